// Version strings and the version text of a package header, from arbitrary
// bytes, in buffers of exactly their size so that any read past them shows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "package/format.h"
#include "package/ver_cmp.h"

namespace {

std::vector<char> Terminated(const uint8_t* data, size_t size)
{
    std::vector<char> text(size + 1, '\0');
    if (size != 0) memcpy(text.data(), data, size);
    return text;
}

bool EndsWithT(const char* version)
{
    size_t len = strnlen(version, UPDATE_VERSION_TEXT_SIZE - 1);
    return len > 0 && version[len - 1] == 'T';
}

void Check(bool ok)
{
    if (!ok) abort();
}

void ParseOne(const char* version)
{
    char value[VER_VALUE_SIZE];
    char type[VER_TYPE_SIZE];
    int cflag = -1;
    int valid = VER_Parse(version, value, type, &cflag);
    Check(valid == 0 || valid == 1);
    Check(cflag == 0 || cflag == 1);
    Check(value[VER_VALUE_SIZE - 1] == '\0' && type[VER_TYPE_SIZE - 1] == '\0');
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The comparison echoes its log lines on the console.
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Two versions, split at the first NUL byte.
    const uint8_t* nul = static_cast<const uint8_t*>(memchr(data, 0, size));
    size_t first = nul != nullptr ? static_cast<size_t>(nul - data) : size;
    size_t secondStart = nul != nullptr ? first + 1 : size;
    std::vector<char> img = Terminated(data, first);
    std::vector<char> board = Terminated(data + secondStart, size - secondStart);

    ParseOne(img.data());
    ParseOne(board.data());
    int r = VER_Compare(img.data(), board.data());
    Check(r >= -1 && r <= 1);
    if (EndsWithT(img.data()) || EndsWithT(board.data())) Check(r == 1);
    if (!EndsWithT(img.data())) Check(VER_Compare(img.data(), img.data()) == 0);

    // The whole input as a header's version text: a full field need not be
    // terminated, a shorter one is.
    std::vector<char> text = size >= UPDATE_VERSION_FIELD_SIZE
        ? std::vector<char>(data, data + UPDATE_VERSION_FIELD_SIZE)
        : Terminated(data, size);
    char compat[] = "BRD";
    VersionInfo st {};
    UPDATE_CopyText(st.pubVersion, board.data());
    UPDATE_CopyText(st.innerVersion, "INN");
    UPDATE_CopyText(st.boardType, "BRD");
    uint32_t crc = 0;
    int valid = UPDATE_CheckUpdateValidWith(0, text.data(), compat, &crc, st);
    Check(valid == 0 || valid == -2);
    // Left holding the kept inner version, terminated inside the buffer.
    Check(strnlen(text.data(), text.size()) < UPDATE_VERSION_TEXT_SIZE);
    return 0;
}

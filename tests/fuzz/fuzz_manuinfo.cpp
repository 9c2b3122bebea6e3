// The manufacturing-information line rewrite on arbitrary files, with the
// device queries answered from the input instead of a shell.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "custom/manuinfo.h"
#include "support/support.h"

namespace {
std::string g_dir;
std::string g_in;
std::string g_out;
std::string g_answer;
bool g_answers = false;

bool Query(const char*, char* pszLine, size_t size)
{
    if (!g_answers) return false;
    snprintf(pszLine, size, "%s", g_answer.c_str());
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_dir = testsupport::MakeTempDir();
    if (g_dir.empty()) abort();
    g_in = g_dir + "/in.txt";
    g_out = g_dir + "/out.txt";
    atexit([] { testsupport::RemoveTree(g_dir); });
    return 0;
}

// First byte: whether the queries answer; up to the first NUL after it: the
// answer; the rest: the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    g_answers = (data[0] & 1) != 0;
    const char* rest = reinterpret_cast<const char*>(data + 1);
    size_t restSize = size - 1;
    size_t answerLen = strnlen(rest, restSize);
    g_answer.assign(rest, answerLen);
    std::string file = answerLen < restSize ? std::string(rest + answerLen + 1, restSize - answerLen - 1) : "";
    if (!testsupport::WriteFile(g_in, file)) abort();
    if (UPDATE_AdaptManuInfo(g_in.c_str(), g_out.c_str(), Query) != 0) abort();
    if (!g_answers && file.find('\0') == std::string::npos) {
        // With no device values every line goes through unchanged.
        if (testsupport::ReadFile(g_out) != file) abort();
    }
    return 0;
}

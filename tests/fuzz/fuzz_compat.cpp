// The board match on arbitrary compatibility lists and board types, checked
// against a plain restatement of the matching rule.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/text.h"
#include "package/format.h"
#include "package/running.h"
#include "package/ver_cmp.h"

namespace {

bool Expected(const std::string& list, const std::string& board)
{
    size_t start = 0;
    for (int n = 0; n < UPDATE_COMPAT_MAX_ENTRIES; ++n) {
        size_t sep = list.find('$', start);
        std::string entry = list.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        entry = entry.substr(0, UPDATE_COMPAT_ENTRY_WIDTH);
        if (board.substr(0, UPDATE_COMPAT_ENTRY_WIDTH) == entry) return true;
        if (sep == std::string::npos) return false;
        start = sep + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Board type up to the first line feed (as read from /proc), list after it.
    const uint8_t* lf = static_cast<const uint8_t*>(memchr(data, '\n', size));
    size_t boardLen = lf != nullptr ? static_cast<size_t>(lf - data) : 0;
    size_t listStart = lf != nullptr ? boardLen + 1 : 0;
    std::string boardBytes(reinterpret_cast<const char*>(data), boardLen);
    char board[UPDATE_BOARD_TEXT_SIZE];
    UPDATE_CopyText(board, boardBytes.c_str());

    size_t listLen = size - listStart;
    // A full field need not be terminated; a shorter list is.
    std::vector<char> list;
    if (listLen >= UPDATE_COMPAT_FIELD_SIZE) {
        list.assign(data + listStart, data + listStart + UPDATE_COMPAT_FIELD_SIZE);
    } else {
        list.assign(data + listStart, data + size);
        list.push_back('\0');
    }
    std::string listText(list.data(), strnlen(list.data(), list.size()));
    std::vector<char> before = list;

    int r = UPDATE_CheckBoardCompatible(list.data(), board);
    if (r != 0 && r != -1) abort();
    if ((r == 0) != Expected(listText, board)) abort();
    // Splitting only ever ends entries: '$' becomes NUL, nothing else changes.
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] != before[i] && !(before[i] == '$' && list[i] == '\0')) abort();
    }
    return 0;
}

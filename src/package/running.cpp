/*
 * Reads version texts from a key file and single lines from /proc into buffers of the caller, and
 * prints them on request. Both kinds of reader put "Unknown" in place of text when the file cannot
 * be opened, while a key missing from an open version file leaves its buffer alone. The display
 * function relies on this by filling its buffers before it calls the readers.
 */
#include "package/running.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "base/log.h"
#include "base/owners.h"
#include "base/text.h"

namespace {

constexpr const char* kVersionFile = "/.version";
constexpr size_t kVersionLineSize = 128; // lines of at most 127 characters
constexpr size_t kProcLineSize = 256;    // first lines of at most 255 characters
constexpr const char* kUnknown = "Unknown";


// A fixed set that does not depend on the locale and, unlike isspace, takes negative char values
// without harm.
bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Copies the first word of text into dst (cut to size-1 characters) and gives
// the rest behind it. No word leaves dst as it was.
const char* TakeWord(const char* text, char* dst, size_t size)
{
    while (*text != '\0' && IsBlank(*text)) ++text;
    const char* end = text;
    while (*end != '\0' && !IsBlank(*end)) ++end;
    // A null dst still moves past the word, so a caller can skip the build date and get the time.
    if (end != text && dst != nullptr) {
        size_t n = static_cast<size_t>(end - text);
        // One byte is kept for the terminator: with size 9, "12:34:56" fits whole and a ninth
        // character would be cut.
        if (n > size - 1) n = size - 1;
        memcpy(dst, text, n);
        dst[n] = '\0';
    }
    return end;
}

// An empty file fails like a missing one, because fgets then returns null.
int ReadFirstLine(const char* path, char (&line)[kProcLineSize])
{
    FilePtr f(fopen(path, "re"));
    if (f == nullptr || fgets(line, sizeof line, f.get()) == nullptr) return -1;
    return 0;
}

int ReadBoardText(const char* path, char* out)
{
    char line[kProcLineSize];
    if (ReadFirstLine(path, line) != 0) {
        UPDATE_CopyText(out, UPDATE_BOARD_TEXT_SIZE, kUnknown);
        return -1;
    }
    // Without a newline the index is that of the terminator, so the write changes nothing.
    line[strcspn(line, "\n")] = '\0';
    UPDATE_CopyText(out, UPDATE_BOARD_TEXT_SIZE, line);
    return 0;
}

// A plain substring search: the name counts wherever it stands in the part of the line that was
// read.
int CmdlineNames(const char* fsName)
{
    char line[kProcLineSize];
    if (ReadFirstLine("/proc/cmdline", line) != 0) return -1;
    return strstr(line, fsName) != nullptr ? 0 : -1;
}

} // namespace

int UPDATE_ReadVersionFileAt(const char* path, char* pubVersion, char* innerVersion, char* buildDate,
                             char* buildTime)
{
    FilePtr f(fopen(path, "re"));
    if (f == nullptr) {
        UPDATE_LOG("open version file error");
        if (pubVersion != nullptr) UPDATE_CopyText(pubVersion, UPDATE_VERSION_TEXT_SIZE, kUnknown);
        if (innerVersion != nullptr) UPDATE_CopyText(innerVersion, UPDATE_VERSION_TEXT_SIZE, kUnknown);
        return -1;
    }
    char line[kVersionLineSize];
    // When a key occurs twice, the later line overwrites the earlier one.
    while (fgets(line, sizeof line, f.get()) != nullptr) {
        if (strncmp(line, "PUB:", 4) == 0) {
            TakeWord(line + 4, pubVersion, UPDATE_VERSION_TEXT_SIZE);
        } else if (strncmp(line, "INN:", 4) == 0) {
            TakeWord(line + 4, innerVersion, UPDATE_VERSION_TEXT_SIZE);
        } else if (strncmp(line, "BUILD:", 6) == 0) {
            // "BUILD: 2020-01-02 03:04:05" gives the date here and leaves the rest for the time;
            // with no second word the time stays as it was.
            const char* rest = TakeWord(line + 6, buildDate, UPDATE_BUILD_DATE_SIZE);
            TakeWord(rest, buildTime, UPDATE_BUILD_TIME_SIZE);
        }
    }
    return 0;
}

int UPDATE_ReadVersionFile(char* pubVersion, char* innerVersion, char* buildDate, char* buildTime)
{
    return UPDATE_ReadVersionFileAt(kVersionFile, pubVersion, innerVersion, buildDate, buildTime);
}

int UPDATE_GetBoardType(char* boardType)
{
    return ReadBoardText("/proc/board_type", boardType);
}

int UPDATE_GetUbootRev(char* ubootRev)
{
    return ReadBoardText("/proc/uboot_rev", ubootRev);
}

int UPDATE_IsRootfsYaffs2()
{
    return CmdlineNames("yaffs2");
}

int UPDATE_IsRootfsJffs2()
{
    return CmdlineNames("jffs2");
}

int UPDATE_IsRootfsSquashfs()
{
    return CmdlineNames("squashfs");
}

void UPDATE_ShowVersion(int mode)
{
    // Zeroed, so a missing build date or time prints as empty text.
    VersionInfo info{};
    UPDATE_CopyText(info.pubVersion, kUnknown);
    UPDATE_CopyText(info.innerVersion, kUnknown);
    UPDATE_CopyText(info.boardType, kUnknown);
    UPDATE_CopyText(info.ubootRev, kUnknown);
    // Only a missing version file says so; the other readers leave "Unknown".
    UPDATE_ReadVersionFile(info.pubVersion, info.innerVersion, info.buildDate, info.buildTime);
    UPDATE_GetBoardType(info.boardType);
    UPDATE_GetUbootRev(info.ubootRev);

    if (mode == 0) {
        printf("Inerversion: %s\n", info.innerVersion);
    } else if (mode == 20) {
        printf("Current version: %s\n", info.pubVersion);
        printf("Inerversion: %s\n", info.innerVersion);
        printf("Board type: %s\n", info.boardType);
        printf("Uboot version: %s\n", info.ubootRev);
        printf("Build date: %s %s\n", info.buildDate, info.buildTime);
    }
    // Pushes the lines out at once even when stdout is a pipe or file and therefore fully
    // buffered.
    fflush(stdout);
}

// The running system's version information and the small /proc queries
// other modules need. Buffer sizes are those the callers pass.
#pragma once

constexpr unsigned UPDATE_VERSION_TEXT_SIZE = 129; // 128 characters
constexpr unsigned UPDATE_BUILD_DATE_SIZE = 11;    // 10 characters
constexpr unsigned UPDATE_BUILD_TIME_SIZE = 9;     // 8 characters
constexpr unsigned UPDATE_BOARD_TEXT_SIZE = 128;   // 127 characters

struct VersionInfo {
    char pubVersion[UPDATE_VERSION_TEXT_SIZE];
    char innerVersion[UPDATE_VERSION_TEXT_SIZE];
    char buildDate[UPDATE_BUILD_DATE_SIZE];
    char buildTime[UPDATE_BUILD_TIME_SIZE];
    char boardType[UPDATE_BOARD_TEXT_SIZE];
    char ubootRev[UPDATE_BOARD_TEXT_SIZE];
};

// Reads /.version. 0, or -1 with "Unknown" in both versions and
// "open version file error" logged. A missing key leaves its output as it was.
// The four outputs are buffers of the sizes above; a null one is skipped.
int UPDATE_ReadVersionFile(char* pubVersion, char* innerVersion, char* buildDate, char* buildTime);
// The same for another file; tests use it outside the recorder.
int UPDATE_ReadVersionFileAt(const char* path, char* pubVersion, char* innerVersion, char* buildDate,
                             char* buildTime);
// First line of "cat /proc/board_type" / "cat /proc/uboot_rev" (128-byte
// buffers); -1 with "Unknown" stored when nothing could be read.
int UPDATE_GetBoardType(char* boardType);
int UPDATE_GetUbootRev(char* ubootRev);
// 0 when /proc/cmdline names the file system, -1 otherwise.
int UPDATE_IsRootfsYaffs2();
int UPDATE_IsRootfsJffs2();
int UPDATE_IsRootfsSquashfs();
// Mode 0: the inner version line; mode 20: the five-line block. Console only.
void UPDATE_ShowVersion(int mode);

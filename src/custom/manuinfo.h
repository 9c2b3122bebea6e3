// Manufacturing information of a customisation archive, adapted to this
// device (its serial numbers and MAC address) before loadtools loads it.
#pragma once
#include <cstddef>

constexpr const char* UPDATE_MANUINFO_PATH = "/tmp/oem/manuinfo.txt";
constexpr const char* UPDATE_MANUINFO_TMP_PATH = "/tmp/oem/manuinfoTmp.txt";
constexpr size_t UPDATE_MANUINFO_LINE_SIZE = 512;

// Runs one fixed query command and stores the first line of its output (at
// most size-1 characters, newline included). false when nothing came.
using ManuInfoQuery = bool (*)(const char* pszCmd, char* pszLine, size_t size);

// The device's own query: the command through the shell, its output read.
bool UPDATE_QueryNvram(const char* pszCmd, char* pszLine, size_t size);

// Copies input to output line by line, the lines keyed DEVICE_SERIAL_NUMBER,
// MAC_ADDRESS or BOARD_SERIAL_NUMBER replaced by the query's line. 0 or -1.
int UPDATE_AdaptManuInfo(const char* pszInFile, const char* pszOutFile, ManuInfoQuery query = UPDATE_QueryNvram);

// 0 when there is no file at path; else the adaptation's failure or the
// result of "loadtools UPDATE_MANUINFO_TMP_PATH ManuInfo".
int UPDATE_LoadManuInfo(const char* pszFile);

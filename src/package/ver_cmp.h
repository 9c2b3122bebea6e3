// Version strings of the firmware, their comparison, the board match of a
// package's compatibility list and the acceptance check built on them.
#pragma once
#include <cstddef>
#include <cstdint>

#include "package/running.h"

constexpr size_t VER_TYPE_SIZE = 6;   // 5 characters
constexpr size_t VER_VALUE_SIZE = 10; // 9 characters
constexpr size_t UPDATE_COMPAT_ENTRY_WIDTH = 19;
constexpr int UPDATE_COMPAT_MAX_ENTRIES = 64;

// Parses a version string (read as at most 128 characters, positions beyond
// its end as NUL) into its Value (VER_VALUE_SIZE bytes), Type (VER_TYPE_SIZE
// bytes) and C flag. 1 when the version is valid, 0 when not.
int VER_Parse(const char* pszVersion, char* pszValue, char* pszType, int* piCFlag);

// -1 when the types differ in their first typeWidth characters, otherwise the
// sign of the text comparison of the values over valueWidth characters.
int VER_CompareFields(const char* pszType1, const char* pszType2, const char* pszValue1,
                      const char* pszValue2, size_t typeWidth, size_t valueWidth);

// 1 when the image version is to be installed over the board (running)
// version; 0 when one is invalid or both are equal; -1 for another product
// line or an older image.
int VER_Compare(const char* pszImgVersion, const char* pszBoardVersion);

// 0 when the board type matches one of the first 64 '$'-separated entries of
// the list (at most UPDATE_COMPAT_FIELD_SIZE bytes are read), -1 otherwise.
// The list is split in place.
[[nodiscard]] int UPDATE_CheckBoardCompatible(char* pszCompat, const char* pszBoardType);

// The acceptance check of a package header: 0 (install), -2 (running version
// unreadable, or package not newer) or -3 (board not compatible). The version
// text (at most UPDATE_VERSION_FIELD_SIZE bytes read) and the list are split
// in place; afterwards the version text holds only the image inner version.
// *puCrcNum gets the expected package CRC when the text has a fourth field.
[[nodiscard]] int UPDATE_CheckUpdateValid(int iForceFlag, char* pszVersion, char* pszCompat, uint32_t* puCrcNum);

// The same check on running versions and a board type already read (its
// pubVersion, innerVersion and boardType are used).
[[nodiscard]] int UPDATE_CheckUpdateValidWith(int iForceFlag, char* pszVersion, char* pszCompat, uint32_t* puCrcNum,
                                const VersionInfo& stRunning);

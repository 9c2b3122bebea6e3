/*
 * Prepares a manufacturing text file for this device and hands it to loadtools.
 * UPDATE_LoadManuInfo has UPDATE_AdaptManuInfo write a copy in which FindDeviceKey picks the lines
 * to replace and the query supplies the device's own line for each, and then runs loadtools on
 * that copy, leaving the input as it was.
 */
#include "custom/manuinfo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/owners.h"
#include "base/log.h"
#include "base/runner.h"

namespace {
struct DeviceKey {
    const char* key;
    const char* query;
};

// Tested in this order, each as a prefix of the line's key.
const DeviceKey kDeviceKeys[] = {
    {"DEVICE_SERIAL_NUMBER", "cat /proc/nvram | grep DEVICE_SERIAL_NUMBER"},
    {"MAC_ADDRESS", "cat /proc/nvram | grep MAC_ADDRESS"},
    {"BOARD_SERIAL_NUMBER", "cat /proc/nvram | grep BOARD_SERIAL_NUMBER"},
};


// The key is the text before the first colon, leading colons skipped; a line
// without a colon is its own key. nullptr for a line of colons only.
const DeviceKey* FindDeviceKey(const char* line)
{
    // "MAC_ADDRESS:00" has an 11-character key and matches. A line without a colon keeps its
    // newline in the key, which the prefix test tolerates; "MAC:00" is too short to match.
    line += strspn(line, ":");
    size_t keyLength = strcspn(line, ":");
    if (keyLength == 0) return nullptr;
    for (const DeviceKey& k : kDeviceKeys) {
        size_t n = strlen(k.key);
        if (keyLength >= n && memcmp(line, k.key, n) == 0) return &k;
    }
    return nullptr;
}
} // namespace

// The text goes to a shell, so it must stay a fixed command. A grep that finds nothing prints
// nothing, which comes back as false.
bool UPDATE_QueryNvram(const char* pszCmd, char* pszLine, size_t size)
{
    PipePtr pipe(popen(pszCmd, "re"));
    if (!pipe) return false;
    return fgets(pszLine, static_cast<int>(size), pipe.get()) != nullptr;
}

int UPDATE_AdaptManuInfo(const char* pszInFile, const char* pszOutFile, ManuInfoQuery query)
{
    // Opened before the old output is removed, so a missing input leaves that output alone.
    FilePtr in(fopen(pszInFile, "r+e"));
    if (!in) {
        UPDATE_LOG("Read MaunInfoFile: %s failed", pszInFile);
        return -1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(pszOutFile, ignored); // as rm -rf would
    UniqueFd out(open(pszOutFile, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
    if (out.get() < 0) {
        UPDATE_LOG("Write MaunInfoFile: %s failed", pszOutFile);
        return -1;
    }

    char szLine[UPDATE_MANUINFO_LINE_SIZE] = {};
    // A line of more than 511 characters arrives in pieces, and each piece is tested for a key as
    // if it were a line.
    while (fgets(szLine, sizeof szLine, in.get()) != nullptr) {
        if (const DeviceKey* key = FindDeviceKey(szLine)) {
            char szValue[UPDATE_MANUINFO_LINE_SIZE] = {};
            // Both buffers have the same size, so the copy brings the terminator and the device's
            // own newline along. Without an answer the archive's line stays.
            if (query(key->query, szValue, sizeof szValue)) memcpy(szLine, szValue, sizeof szLine);
        }
        size_t len = strlen(szLine);
        if (write(out.get(), szLine, len) != static_cast<ssize_t>(len)) {
            UPDATE_LOG("Write MaunInfoFile: %s failed", pszOutFile);
            return -1;
        }
        memset(szLine, 0, sizeof szLine);
    }
    // loadtools reads the copy next: a failed close is a failed write.
    if (out.reset() != 0) {
        UPDATE_LOG("Write MaunInfoFile: %s failed", pszOutFile);
        return -1;
    }
    return 0;
}

int UPDATE_LoadManuInfo(const char* pszFile)
{
    UPDATE_LOG_FILE("UPDATE_LoadManuInfo file : %s.", pszFile);
    if (access(pszFile, F_OK) != 0) return 0;
    int iRet = UPDATE_AdaptManuInfo(pszFile, UPDATE_MANUINFO_TMP_PATH);
    // A copy that failed part way may still lie on disk; returning here keeps it from loadtools.
    if (iRet != 0) {
        UPDATE_LOG_FILE("UPDATE_AdaptManuInfo file failed: %s.", pszFile);
        return iRet;
    }
    std::vector<std::string> cmd{"loadtools", UPDATE_MANUINFO_TMP_PATH, "ManuInfo"};
    UPDATE_LOG_FILE("%s", UPDATE_JoinWords(cmd).c_str());
    return UPDATE_RunArgv(cmd);
}

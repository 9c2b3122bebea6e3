// The acceptance check on the device: the running versions from /.version and
// the board type from /proc, then the check of ver_cmp on them.
#include "base/log.h"
#include "base/results.h"
#include "base/text.h"
#include "package/running.h"
#include "package/ver_cmp.h"

namespace {
constexpr const char* UNKNOWN_TEXT = "Unknown";
} // namespace

int UPDATE_CheckUpdateValid(int iForceFlag, char* pszVersion, char* pszCompat, uint32_t* puCrcNum)
{
    VersionInfo stRunning {};
    UPDATE_CopyText(stRunning.pubVersion, UNKNOWN_TEXT);
    UPDATE_CopyText(stRunning.innerVersion, UNKNOWN_TEXT);
    if (UPDATE_ReadVersionFile(stRunning.pubVersion, stRunning.innerVersion, stRunning.buildDate,
                               stRunning.buildTime) != 0) {
        UPDATE_LOG_FILE("get Currentversion failed!");
        return UPDATE_RESULT_NOT_NEWER;
    }
    if (UPDATE_GetBoardType(stRunning.boardType) != 0) UPDATE_CopyText(stRunning.boardType, UNKNOWN_TEXT);
    return UPDATE_CheckUpdateValidWith(iForceFlag, pszVersion, pszCompat, puCrcNum, stRunning);
}

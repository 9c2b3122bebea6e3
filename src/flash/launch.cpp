#include "flash/launch.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "base/names.h"
#include "base/progress.h"
#include "base/runner.h"

namespace {
// While the started updater writes flash this run makes no progress of its
// own; its watchdog must not take that for a stall.
class WatchHold {
public:
    WatchHold() { UPDATE_HoldWatch(); }
    ~WatchHold() { UPDATE_ReleaseWatch(); }
    WatchHold(const WatchHold&) = delete;
    WatchHold& operator=(const WatchHold&) = delete;
};
} // namespace

int UPDATE_LaunchUpdater(const char* pszPackageDir, const char* pszUpdatePara)
{
    const std::string chmod = std::string("chmod +x ") + UPDATE_UPDATER_PATH;
    (void)UPDATE_RunShell(chmod.c_str());

    std::vector<std::string> args = {UPDATE_UPDATER_PATH, "update", "-local",
                                     pszPackageDir != nullptr ? pszPackageDir : ""};
    for (const char* p = pszUpdatePara != nullptr ? pszUpdatePara : ""; *p != '\0';) {
        while (*p == ' ') ++p;
        const char* start = p;
        while (*p != '\0' && *p != ' ') ++p;
        if (p != start) args.emplace_back(start, p);
    }
    args.emplace_back("-loop");

    const std::string text = UPDATE_JoinWords(args);
    UPDATE_LOG_FILE("%s", text.c_str());
    UPDATE_LOG("Launch update cmd (%s)", text.c_str());
    int iRet;
    {
        WatchHold hold;
        iRet = UPDATE_RunArgv(args);
    }
    if (iRet != 0) UPDATE_LOG("Launch update cmd (%s) failed", text.c_str());
    return iRet;
}

#include "flash/launch.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "base/names.h"
#include "base/progress.h"
#include "base/runner.h"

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
    // This run's watchdog follows the started updater while it runs and ends
    // it when it stalls; that end is this run's stall too, whatever status
    // the killed updater left.
    bool stalled = false;
    const RunGroupHooks hooks{[](pid_t group) { UPDATE_WatchChild(group); },
                              [&stalled] { stalled = UPDATE_UnwatchChild(); }};
    int iRet = UPDATE_RunGroup(args, hooks);
    if (stalled) iRet = UPDATE_WATCH_STALLED;
    if (iRet != 0) UPDATE_LOG("Launch update cmd (%s) failed", text.c_str());
    return iRet;
}

// Interim: stand-ins for the installation routines declared in src/flash
// until their implementations are merged; removed then.
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/names.h"
#include "base/runner.h"
#include "flash/install.h"
#include "flash/launch.h"
#include "flash/single_image.h"

int UPDATE_InstallRequest(InstallContext*)
{
    UPDATE_LOG("installation not available in this build");
    return -1;
}

int UPDATE_InstallSingleImage(const UpdateRequest*)
{
    UPDATE_LOG("single-image installation not available in this build");
    // UPDATE_RunUpdate answers this non-zero result by removing the temporary files and rebooting.
    return -1;
}

int UPDATE_LaunchUpdater(const char* pszPackageDir, const char* pszUpdatePara)
{
    UPDATE_RunShell("chmod +x /tmp/busybox");
    // The started UPDATE_Main skips "update" as its own applet name, so its options begin at
    // "-local".
    std::vector<std::string> args = {UPDATE_UPDATER_PATH, "update", "-local", pszPackageDir};
    std::istringstream words(pszUpdatePara);
    // Splits at whitespace: "-f -w " adds two arguments, and the trailing blank adds no empty one.
    for (std::string word; words >> word;) args.push_back(word);
    // With this word, a started updater that cannot parse its arguments shows the usage and ends.
    args.push_back("-loop");
    std::string text = UPDATE_JoinWords(args);
    UPDATE_LOG_FILE("%s", text.c_str());
    UPDATE_LOG("Launch update cmd (%s)", text.c_str());
    int iRet = UPDATE_RunArgv(args);
    if (iRet != 0) UPDATE_LOG("Launch update cmd (%s) failed", text.c_str());
    return iRet;
}

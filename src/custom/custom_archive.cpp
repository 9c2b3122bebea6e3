#include "custom/custom_archive.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "custom/language.h"
#include "custom/manuinfo.h"
#include "base/log.h"
#include "base/runner.h"

namespace {
std::string OemFile(const char* pszName)
{
    return std::string(UPDATE_OEM_DIR) + "/" + pszName;
}

int FlashTool(const std::string& file)
{
    std::vector<std::string> cmd{"flash_tool", "w", file};
    UPDATE_LOG_FILE("%s", UPDATE_JoinWords(cmd).c_str());
    return UPDATE_RunArgv(cmd);
}
} // namespace

int UPDATE_LoadCustom(const char* pszArchive)
{
    std::vector<std::string> mkdirCmd{"mkdir", "-p", UPDATE_OEM_DIR};
    // unzip asks on its standard input before replacing a file; the update
    // has nobody to answer, so it replaces without asking and reads nothing.
    // The archive path stays an argument of its own ("$1"), never shell text.
    std::vector<std::string> unzipCmd{"sh", "-c", "exec unzip -o \"$1\" -d /tmp </dev/null", "unzip", pszArchive};
    UPDATE_LOG_FILE("%s;unzip -o %s -d /tmp </dev/null .", UPDATE_JoinWords(mkdirCmd).c_str(), pszArchive);
    UPDATE_RunArgv(mkdirCmd);
    int iRet = UPDATE_RunArgv(unzipCmd);
    if (iRet != 0) {
        UPDATE_LOG_FILE("tar file %s failed.", pszArchive);
        return iRet;
    }

    if (UPDATE_LoadManuInfo(OemFile("manuinfo.txt").c_str()) != 0) UPDATE_LOG_FILE("UPDATE_LoadManuInfo failed.");
    if (UPDATE_LoadCfgInfo(OemFile("cfginfo.txt").c_str()) != 0) UPDATE_LOG_FILE("UPDATE_LoadCfgInfo failed.");
    if (UPDATE_LoadLogoFile(UPDATE_LOGO_NAME) != 0) UPDATE_LOG_FILE("UPDATE_LoadLogoFile %s failed.", UPDATE_LOGO_NAME);
    if (UPDATE_LoadResFile(UPDATE_RES_NAME) != 0) UPDATE_LOG_FILE("UPDATE_LoadLogoFile %s failed.", UPDATE_RES_NAME);
    return 0;
}

int UPDATE_LoadLogoFile(const char* pszName)
{
    std::string source = OemFile(pszName);
    if (access(source.c_str(), F_OK) != 0) return 0;
    UPDATE_RunArgv({"mv", source, UPDATE_TMP_DIR});
    return FlashTool(std::string(UPDATE_TMP_DIR) + pszName);
}

int UPDATE_LoadResFile(const char* pszName)
{
    if (access(OemFile(pszName).c_str(), F_OK) != 0) return 0;
    std::string archive = std::string(UPDATE_TMP_DIR) + UPDATE_RES_ARCHIVE_NAME;
    UPDATE_RunArgv({"tar", "zcvf", archive, pszName}, UPDATE_OEM_DIR);
    return FlashTool(archive);
}

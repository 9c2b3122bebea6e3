#include "custom/custom_archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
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

// A file of the archive that is a symbolic link would hand the device
// programs whatever file of the device it names.
bool RefusedLink(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    UPDATE_LOG_FILE("%s is a symbolic link, not applied.", path.c_str());
    return true;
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

    std::string manuInfo = OemFile("manuinfo.txt");
    std::string cfgInfo = OemFile("cfginfo.txt");
    if (RefusedLink(manuInfo) || UPDATE_LoadManuInfo(manuInfo.c_str()) != 0)
        UPDATE_LOG_FILE("UPDATE_LoadManuInfo failed.");
    if (RefusedLink(cfgInfo) || UPDATE_LoadCfgInfo(cfgInfo.c_str()) != 0) UPDATE_LOG_FILE("UPDATE_LoadCfgInfo failed.");
    if (UPDATE_LoadLogoFile(UPDATE_LOGO_NAME) != 0) UPDATE_LOG_FILE("UPDATE_LoadLogoFile %s failed.", UPDATE_LOGO_NAME);
    if (UPDATE_LoadResFile(UPDATE_RES_NAME) != 0) UPDATE_LOG_FILE("UPDATE_LoadLogoFile %s failed.", UPDATE_RES_NAME);
    return 0;
}

int UPDATE_LoadLogoFile(const char* pszName)
{
    std::string source = OemFile(pszName);
    if (RefusedLink(source)) return -1;
    if (access(source.c_str(), F_OK) != 0) return 0;
    UPDATE_RunArgv({"mv", source, UPDATE_TMP_DIR});
    return FlashTool(std::string(UPDATE_TMP_DIR) + pszName);
}

int UPDATE_LoadResFile(const char* pszName)
{
    std::string source = OemFile(pszName);
    if (RefusedLink(source)) return -1;
    if (access(source.c_str(), F_OK) != 0) return 0;
    std::string archive = std::string(UPDATE_TMP_DIR) + UPDATE_RES_ARCHIVE_NAME;
    // The archive may have planted a link there, and tar would write through
    // it onto the link's target.
    std::error_code ignored;
    std::filesystem::remove_all(archive, ignored);
    UPDATE_RunArgv({"tar", "zcvf", archive, pszName}, UPDATE_OEM_DIR);
    return FlashTool(archive);
}

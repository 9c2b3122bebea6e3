#include "front/relocate.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "acquire/adaptive.h"
#include "acquire/fetch.h"
#include "acquire/transfer.h"
#include "acquire/progress_files.h"
#include "base/log.h"
#include "base/names.h"
#include "base/owners.h"
#include "base/platform.h"
#include "base/private_file.h"
#include "base/relaunch_words.h"
#include "base/results.h"
#include "base/runner.h"
#include "base/text.h"
#include "flash/launch.h"
#include "front/cmdline.h"
#include "package/auth.h"
#include "package/extract.h"
#include "package/format.h"
#include "package/proved_package.h"

namespace {
constexpr size_t kWorkTextSize = 512;
} // namespace

int UPDATE_RunFromRam(char* const argv[])
{
    char szExe[UPDATE_EXE_PATH_SIZE] = {};
    if (UPDATE_ReadExePath(szExe) != 0) return -1;
    if (strcmp(szExe, UPDATE_RAM_COPY_PATH) == 0 || strcmp(szExe, UPDATE_UPDATER_PATH) == 0) return 0;

    // A file of this process's own: nothing planted under the name (a link,
    // another user's file) is written through or run.
    const std::vector<std::string> copy = {"cp", "-f", szExe, UPDATE_RAM_COPY_PATH};
    int iRet = -1;
    {
        UniqueFd self(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
        if (self) iRet = UPDATE_CopyToPrivateFile(self.get(), UPDATE_RAM_COPY_PATH, 0755);
    }
    if (iRet != 0) {
        UPDATE_LOG_FILE("failed to exec cmd %s, iRet %d", UPDATE_JoinWords(copy).c_str(), iRet);
        return iRet;
    }
    execv(UPDATE_RAM_COPY_PATH, argv);
    UPDATE_LOG_FILE("failed to start progress %s ", UPDATE_RAM_COPY_PATH);
    return -1;
}

int RelocateUpdate(const UpdateRequest* pstRequest, const char* pszUnknownWords)
{
    if (UPDATE_FindTransfer(pstRequest->TransType) == nullptr) {
        UPDATE_ShowUsage();
        return -1;
    }
    int iRet = UPDATE_CheckRemote(pstRequest);
    if (iRet != 0) {
        UPDATE_CloseLog();
        return iRet;
    }

    char szRemoteFile[kWorkTextSize] = {};
    char szLocalFile[kWorkTextSize] = {};
    UPDATE_GetPackageNames(pstRequest, szRemoteFile, szLocalFile);
    // A download may take from the partitions of the kinds it will write.
    UPDATE_SetAdaptiveKinds(pstRequest->UpdateType);
    iRet = UPDATE_GetRemoteFile(pstRequest->TransType, pstRequest->remote, pstRequest->user, pstRequest->password,
                                szRemoteFile, pstRequest->url);
    if (iRet != 0) {
        UPDATE_LOG("Get File failed.");
        UPDATE_ReportFailure(iRet);
        return iRet;
    }

    // Nothing of the package is believed, least of all the code it carries,
    // before its signature holds; then only the proved bytes are read.
    ProvedPackage proved;
    iRet = UPDATE_ProveFile(szLocalFile, UPDATE_PACKAGE_PATH, &proved);
    if (iRet != 0) {
        if (iRet == -1) UPDATE_LOG("open package %s failed, package refused.", szLocalFile);
        UPDATE_LOG("RelocateUpdate failed.");
        UPDATE_ReportFailure(UPDATE_SIGNATURE_REFUSED);
        return UPDATE_SIGNATURE_REFUSED;
    }

    SubImageTable table;
    if (!UPDATE_ReadSubImageTableAt(proved.fd.get(), szLocalFile, &table)) {
        UPDATE_LOG("update failed! please try again!");
        UPDATE_ReportFailure(-1);
        return -1;
    }
    if (UPDATE_CheckSubImageRows(table) != 0) {
        UPDATE_ReportFailure(UPDATE_RESULT_DAMAGED);
        return UPDATE_RESULT_DAMAGED;
    }
    const PlatformProfile* profile = PLATFORM_Profile();
    const SubImageEntry* updater = profile != nullptr ? table.Row(PLATFORM_UpdaterIndex(*profile)) : nullptr;
    if (updater == nullptr) {
        UPDATE_LOG("RelocateUpdate failed.");
        UPDATE_ReportFailure(-1);
        return -1;
    }
    iRet = UPDATE_UnpackUpdater(*updater, proved.fd.get(), proved.path.c_str());
    if (iRet != 0) {
        UPDATE_LOG("RelocateUpdate failed.");
        UPDATE_ReportFailure(iRet);
        return iRet;
    }

    char szPackageDir[kWorkTextSize] = {};
    iRet = UPDATE_GetPackageDir(proved.path.c_str(), szPackageDir, sizeof szPackageDir);
    if (iRet != 0) return iRet;
    iRet = UPDATE_PlaceProvedSignature(proved, proved.path.c_str());
    if (iRet != 0) return iRet;

    char szUpdatePara[kWorkTextSize] = {};
    uint32_t type = pstRequest->UpdateType & ~UPDATE_TYPE_FIRST_STAGE;
    // On a board that supports only part of "all", the parser's share of it
    // is still "all" to the next updater, not a mix that has no word.
    if (type != 0 && type == (profile->imageMask & UPDATE_TYPE_ALL)) type = UPDATE_TYPE_ALL;
    UPDATE_AppendTypeWord(type, 1, szUpdatePara);
    if (pstRequest->ForceFlag == 1) UPDATE_AppendText(szUpdatePara, "-f ");
    if (pstRequest->RebootFlag == 0) UPDATE_AppendText(szUpdatePara, "-w ");
    UPDATE_AppendText(szUpdatePara, pszUnknownWords);
    return UPDATE_LaunchUpdater(szPackageDir, szUpdatePara);
}

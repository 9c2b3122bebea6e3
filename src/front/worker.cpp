#include "front/worker.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "acquire/adaptive.h"
#include "acquire/fetch.h"
#include "acquire/transfer.h"
#include "acquire/progress_files.h"
#include "base/log.h"
#include "base/owners.h"
#include "base/platform.h"
#include "base/progress.h"
#include "base/results.h"
#include "base/runner.h"
#include "base/text.h"
#include "custom/env.h"
#include "package/auth.h"
#include "package/format.h"
#include "package/proved_package.h"
#include "package/running.h"
#include "package/ver_cmp.h"

namespace {

constexpr unsigned char kCarriageReturn = 13;
constexpr unsigned char kBackspace = 8;
constexpr unsigned char kEscape = 27;

// The answer of the confirmation dialogue.
char g_szAnswer[UPDATE_ANSWER_SIZE];

void Echo(const char* text, size_t len)
{
    fwrite(text, 1, len, stdout);
    fflush(stdout);
}

// The package's names of the kinds of an UpdateType, blank-separated.
std::string KindWords(uint32_t kinds)
{
    std::string words;
    for (unsigned bit = 0; bit < std::size(UPDATE_KindNames); ++bit) {
        const uint32_t kind = 1u << bit;
        if (kind == UPDATE_TYPE_FIRST_STAGE || (kinds & kind) == 0) continue;
        if (!words.empty()) words += ' ';
        words += UPDATE_KindNames[bit];
    }
    return words;
}

void ApplyAttributes(const termios& attributes, const char* failure)
{
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &attributes) != 0) UPDATE_LOG("%s", failure);
}

} // namespace

void UPDATE_LoadUpdate(const UpdateRequest* pstRequest, const UpdateInstallRoutine& install)
{
    const uint16_t updateType = pstRequest->UpdateType;
    const uint16_t transType = pstRequest->TransType;
    const uint16_t forceFlag = pstRequest->ForceFlag;
    const uint16_t checkFlag = pstRequest->CheckFlag;
    UPDATE_LOG_FILE("UPDATE_LoadUpdate");

    if (UPDATE_IsFileTransfer(transType) && UPDATE_DaemonsStopped() == 0) UPDATE_StopDaemons();

    std::vector<char> compat;
    try {
        compat.assign(UPDATE_COMPAT_FIELD_SIZE, '\0');
    } catch (const std::bad_alloc&) {
        UPDATE_LOG("compare version failed.");
        UPDATE_ReportFailure(-1);
        return;
    }
    char szRemoteFile[UPDATE_PACKAGE_NAME_SIZE] = {};
    char szLocalFile[UPDATE_PACKAGE_NAME_SIZE] = {};
    char szVersion[UPDATE_VERSION_FIELD_SIZE] = {};
    UPDATE_GetPackageNames(pstRequest, szRemoteFile, szLocalFile);

    // A download may take from the partitions of the kinds it will write.
    UPDATE_SetAdaptiveKinds(pstRequest->UpdateType);
    int iRet = UPDATE_GetRemoteFile(transType, pstRequest->remote, pstRequest->user, pstRequest->password,
                                    szRemoteFile, pstRequest->url);
    if (iRet != 0) {
        UPDATE_LOG("Get remote bin file failed.");
        UPDATE_LOG("compare version failed.");
        UPDATE_ReportFailure(iRet);
        return;
    }

    // The proof right after the package has arrived, before anything of its
    // header is believed; from here on every read of the package is of the
    // proved bytes. The same read gives the package CRC.
    UPDATE_LOG_FILE("open file:%s", szLocalFile);
    ProvedPackage proved;
    iRet = UPDATE_ProveFile(szLocalFile, UPDATE_PACKAGE_PATH, &proved);
    if (iRet == -1) {
        UPDATE_LOG("Get version failed (error %s)", strerror(errno));
        UPDATE_LOG("compare version failed.");
        UPDATE_ReportFailure(-1);
        return;
    }
    if (iRet != 0) {
        UPDATE_LOG("check package signature failed.");
        UPDATE_ReportFailure(iRet);
        return;
    }
    if (UPDATE_ReadProvedHead(proved, szVersion, compat.data()) != 0) {
        UPDATE_LOG("Read version file failed!");
        UPDATE_LOG("compare version failed.");
        UPDATE_ReportFailure(-1);
        return;
    }
    UPDATE_LOG_FILE("read head:%.*s, compatlist: %.*s", static_cast<int>(UPDATE_VERSION_FIELD_SIZE), szVersion,
                    static_cast<int>(UPDATE_COMPAT_FIELD_SIZE), compat.data());
    const uint32_t countCrc = proved.hashes.crc;

    SubImageTable table;
    if (!UPDATE_ReadSubImageTableAt(proved.fd.get(), szLocalFile, &table)) {
        UPDATE_LOG("update failed! please try again!");
        UPDATE_ReportFailure(-1);
        return;
    }
    // A row outside the file is a damaged package, refused like one whose
    // CRC fails, by -check as well, before anything is erased.
    if (UPDATE_CheckSubImageRows(table) != 0) {
        UPDATE_ReportFailure(UPDATE_RESULT_DAMAGED);
        return;
    }
    // A request the package has nothing for would end in a success that
    // wrote nothing. Decided once, on the request as given: an updater
    // started for one kind of it logs an absent image as the first would.
    const uint32_t kinds = updateType & ~static_cast<uint32_t>(UPDATE_TYPE_FIRST_STAGE);
    if ((updateType & UPDATE_TYPE_FIRST_STAGE) != 0 && UPDATE_KindsWithImage(kinds, &table) == 0) {
        UPDATE_LOG("no image in the package for the requested kinds (%s), nothing written.",
                   KindWords(kinds).c_str());
        UPDATE_ReportFailure(-1);
        return;
    }

    if ((updateType & UPDATE_TYPE_UBOOT) && !(updateType & UPDATE_TYPE_FIRST_STAGE)) {
        UPDATE_LOG("warning: it will be a risk to update u-boot!");
        if (UPDATE_ConfirmUboot() != 0) {
            UPDATE_LOG("\r\nuser quit updating u-boot.bin!");
            UPDATE_ReportFailure(-1);
            return;
        }
    }

    uint32_t expectedCrc = 0;
    iRet = UPDATE_CheckUpdateValid(forceFlag, szVersion, compat.data(), &expectedCrc);
    if (iRet != 0) {
        UPDATE_LOG("check update valid failed.");
        UPDATE_ReportFailure(iRet);
        return;
    }

    if (updateType & UPDATE_TYPE_UBOOT) {
        if (UPDATE_NeedUpdateEnv() == 1) {
            iRet = UPDATE_UpdateEnvCrc();
            if (iRet != 0) {
                UPDATE_LOG("\nfailed to update back env iRet %d.\n", iRet);
                UPDATE_ReportFailure(-1);
                return;
            }
            UPDATE_LOG("\nsuccess to update envcrc bakenvcrc. ");
        } else {
            UPDATE_LOG("\nno need to update envcrc bakenvcrc. ");
        }
    }
    std::vector<char>().swap(compat);

    if (checkFlag == 1) {
        // A check reboots nothing: a copy made for it would hold RAM until the next boot.
        UPDATE_DropProvedCopy(proved);
        UPDATE_LOG_FILE("Read head crc: %u, count file crc: %u.", expectedCrc, countCrc);
        if (countCrc == expectedCrc) {
            UPDATE_SetProgress(0, 0, 1);
        } else {
            UPDATE_LOG("update check crc failed.");
            UPDATE_CleanAllTmpFiles();
            UPDATE_ReportFailure(UPDATE_RESULT_DAMAGED);
        }
        return;
    }

    if (UPDATE_DaemonsStopped() == 0) UPDATE_StopDaemons();

    InstallContext context{};
    context.request = pstRequest;
    context.pszBinFile = proved.path.c_str();
    context.pstFileStruct = &table;
    context.expectedCrc = expectedCrc;
    context.proved = &proved;
    int ulRet = install(&context);
    if (ulRet != 0) {
        UPDATE_LOG("update failed! please try again!, ulRet=%d", ulRet);
        UPDATE_ReportFailure(ulRet);
        return;
    }

    // 100 comes last: it ends the driver's watch, and nothing of the worker
    // may be left to do once the driver winds up.
    UPDATE_SetRate(99);
    const PlatformProfile* profile = PLATFORM_Profile();
    const uint32_t supported = profile != nullptr ? profile->imageMask : 0;
    if (UPDATE_IsWholeUpdate(supported, updateType)) {
        VersionInfo running{};
        UPDATE_CopyText(running.pubVersion, "Unknown");
        UPDATE_CopyText(running.innerVersion, "Unknown");
        UPDATE_ReadVersionFile(running.pubVersion, running.innerVersion, running.buildDate, running.buildTime);
        UPDATE_WriteUpdateRecord(running.innerVersion, szVersion);
    }
    UPDATE_LOG("done!");
    UPDATE_CleanTmpFiles();
    UPDATE_SetRate(100);
}

int UPDATE_ConfirmUboot()
{
    termios kept{};
    bool haveKept = tcgetattr(STDIN_FILENO, &kept) == 0;
    termios quiet = kept;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);

    printf("\r\nplease make sure the device will not be powered off or rebooted while updating!");
    printf("\r\nplease confirm (y/n):");
    fflush(stdout);

    ApplyAttributes(quiet, "Set Attributes First Failed!");
    cfmakeraw(&quiet);
    ApplyAttributes(quiet, "Set Attributes Second Failed!");

    int iRet = UPDATE_ReadAnswer(g_szAnswer);
    if (haveKept) tcsetattr(STDIN_FILENO, TCSANOW, &kept);
    if (iRet != 0) return -1;
    g_szAnswer[UPDATE_ANSWER_SIZE - 1] = '\0';
    return strcmp(g_szAnswer, "yes") == 0 || strcmp(g_szAnswer, "y") == 0 ? 0 : -1;
}

int UPDATE_ReadAnswer(char (&szAnswer)[UPDATE_ANSWER_SIZE])
{
    size_t len = 0;
    bool escape = false;
    bool control = false;
    for (;;) {
        unsigned char c = 0;
        ssize_t n = UPDATE_ReadSome(STDIN_FILENO, &c, 1);
        if (n != 1) {
            // End of input (or a broken terminal) before the answer: no answer.
            szAnswer[len] = '\0';
            return -1;
        }
        if (c == kCarriageReturn) break;
        if (c == kBackspace) {
            if (len > 0) {
                --len;
                Echo("\b \b", 3);
            }
        } else if (c == kEscape) {
            escape = true;
        } else if (c == '[') {
            if (escape) control = true;
        } else if (c >= 'A' && c <= 'D' && control) {
            escape = false;
            control = false;
        } else if (c >= 32 && c <= 126) {
            if (len + 1 < UPDATE_ANSWER_SIZE) {
                szAnswer[len++] = static_cast<char>(c);
                Echo(reinterpret_cast<const char*>(&c), 1);
            }
        }
    }
    szAnswer[len] = '\0';
    return 0;
}

void UPDATE_WriteUpdateRecord(const char* pszPrevious, const char* pszUpgraded)
{
    FilePtr file(fopen(UPDATE_RECORD_PATH, "w+e"));
    if (!file) {
        printf("Open recent update log file %s failed\n", UPDATE_RECORD_PATH);
        fflush(stdout);
        return;
    }
    // "Verion": the record's readers expect these lines as they stand.
    fprintf(file.get(), "Previous Verion: %s\n", pszPrevious);
    fprintf(file.get(), "Upgraded Verion: %s\n", pszUpgraded);
    fflush(file.get());
    UPDATE_RunShell("date>>/var/runtime/log/update_record.log");
}

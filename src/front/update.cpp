#include "front/update.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "acquire/progress_files.h"
#include "base/log.h"
#include "base/owners.h"
#include "base/platform.h"
#include "base/private_file.h"
#include "base/progress.h"
#include "base/runner.h"
#include "flash/install.h"
#include "flash/single_image.h"
#include "front/applets.h"
#include "front/cmdline.h"
#include "front/process_state.h"
#include "front/relocate.h"
#include "front/worker.h"
#include "package/running.h"

namespace {
constexpr const char* kRebootHelper = "/tmp/reboot";

// The words the parser did not understand, handed on by the relocation path.
char g_szUnknownWords[UPDATE_UNKNOWN_WORDS_SIZE];

void ShowInfo(uint16_t infoAction)
{
    switch (infoAction) {
    case UPDATE_INFO_INNER_VERSION:
        UPDATE_ShowVersion(0);
        break;
    case UPDATE_INFO_VERSION_BLOCK:
        UPDATE_ShowVersion(20);
        break;
    case UPDATE_INFO_USAGE:
        UPDATE_ShowUsage();
        break;
    default:
        break;
    }
}

// An updater started by another one carries "-loop". Relocating it again
// for a word it does not know would start updaters without end.
bool IsRelaunched(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-loop") == 0) return true;
    }
    return false;
}

} // namespace

int UPDATE_RunUpdate(int argc, char* argv[], std::shared_ptr<UpdateRequest> pstRequest,
                     const UpdateRunOptions& options)
{
    // pidof matches program names, not paths: an updater started by its full
    // path would never find the one that runs.
    const char* pszName = strrchr(argv[0], '/');
    if (FUNC_CountPid(pszName != nullptr ? pszName + 1 : argv[0]) > 1) {
        printf("Update is running, please wait.\n");
        fflush(stdout);
        return -1;
    }
    UPDATE_OpenLog();
    UPDATE_LogStart(argc, argv, pstRequest.get());

    int iRet = UPDATE_CheckRemote(pstRequest.get());
    if (iRet != 0) {
        UPDATE_CloseLog();
        return iRet;
    }

    // The driver's own copy: the request stays as the worker reads it.
    int rebootFlag = pstRequest->RebootFlag;
    const uint16_t checkFlag = pstRequest->CheckFlag;
    bool workerStarted = false;
    int result = 0;
    if (pstRequest->DebugFlag == 1) {
        result = UPDATE_InstallSingleImage(pstRequest.get());
        if (result != 0) {
            UPDATE_LOG("load or update failed!");
            // /tmp/reboot runs as root only when nobody else can have put it there.
            const bool ownReboot = UPDATE_IsTrustedProgram(kRebootHelper);
            struct stat st {};
            if (!ownReboot && lstat(kRebootHelper, &st) == 0)
                UPDATE_LOG_FILE("%s is not a file of root's closed to others, not run.", kRebootHelper);
            pstRequest.reset();
            UPDATE_CloseLog();
            UPDATE_CleanAllTmpFiles();
            UPDATE_RunShell(ownReboot ? "sleep 3;/tmp/reboot;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test"
                                      : "sleep 3;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test");
            return result;
        }
    } else {
        if (UPDATE_InitProgress() != 0) {
            UPDATE_LOG("Init mutex failed!");
            pstRequest.reset();
            UPDATE_CloseLog();
            UPDATE_Reboot(options.rebootDelays);
            return -1;
        }
        UpdateWorkerRoutine worker = options.worker;
        if (!worker) worker = [](const UpdateRequest* pstReq) { UPDATE_LoadUpdate(pstReq); };
        if (UPDATE_StartWorker(std::move(worker), pstRequest) != 0) {
            UPDATE_LOG("load or update failed!");
            pstRequest.reset();
            UPDATE_CloseLog();
            UPDATE_Reboot(options.rebootDelays);
            return -1;
        }
        workerStarted = true;
        result = UPDATE_Watch(options.pollInterval, options.stallLimit, options.endGrace);
        if (result != 0) {
            if (checkFlag == 0) {
                UPDATE_LOG("Update failed. System reboot soon...");
                rebootFlag = 1; // a failed update reboots, "-wait" or not
            } else {
                UPDATE_LOG("load or update failed!err:%d", result);
                rebootFlag = 0;
                UPDATE_CleanAllTmpFiles();
            }
        }
    }

    UPDATE_UnlockFlash();
    // A single image that installed is the one kind the request names.
    if (result == 0) {
        UPDATE_ShowSummary(pstRequest.get(),
                           pstRequest->DebugFlag == 1 ? pstRequest->UpdateType : UPDATE_WrittenKinds());
    }
    if (rebootFlag == 1 && checkFlag == 0) {
        if (result == 0) UPDATE_LOG("Update success. System reboot now...");
        UPDATE_Reboot(options.rebootDelays);
    }

    // The worker may still log and read the request after its last report;
    // the request is shared with it, the log is closed only once it is done.
    pstRequest.reset();
    if (!workerStarted || UPDATE_WaitWorker(options.workerGrace)) {
        UPDATE_CloseLog();
    } else {
        UPDATE_LOG_FILE("update worker still busy, the log stays open until the process ends");
    }
    return result;
}

int UPDATE_Main(int argc, char* argv[])
{
    g_szUnknownWords[0] = '\0';
    UPDATE_ResetProcessState();

    const PlatformProfile* pstProfile = nullptr;
    if (PLATFORM_Init(&pstProfile) != 0) return -1;

    // A word naming the updater itself would call this entry again; skipped
    // here instead, so that no run of them can exhaust the stack.
    while (argc > 1 && UPDATE_FindApplet(argv[1]) == UPDATE_Main) {
        --argc;
        ++argv;
    }

    if (argc <= 1) {
        UPDATE_ShowUsage();
        return -1;
    }

    if (argv[1][0] != '-') {
        UpdateAppletEntry applet = UPDATE_FindApplet(argv[1]);
        if (applet != nullptr) return applet(argc - 1, argv + 1);
    }

    // Zero-filled; shared with the worker once it runs.
    std::shared_ptr<UpdateRequest> pstRequest;
    if (!UPDATE_TryAlloc([&] { pstRequest = std::make_shared<UpdateRequest>(); })) {
        UPDATE_Reboot();
        return -1;
    }

    int iRet = UPDATE_ParseCmdLine(argc, argv, pstRequest.get(), g_szUnknownWords);
    if (iRet == -1) {
        if (IsRelaunched(argc, argv)) {
            UPDATE_ShowUsage();
            return -1;
        }
        return RelocateUpdate(pstRequest.get(), g_szUnknownWords);
    }

    if (pstRequest->FixFlag == 1) return UPDATE_FixAction(pstRequest->FixValue);

    if (pstRequest->UpdateType == 0) {
        ShowInfo(pstRequest->InfoAction);
        fflush(stdout);
        return 0;
    }

    if (UPDATE_RunFromRam(argv) != 0) {
        pstRequest.reset();
        UPDATE_Reboot();
        return -1;
    }
    return UPDATE_RunUpdate(argc, argv, std::move(pstRequest));
}

#include "front/update.h"

#include <cstdio>
#include <memory>

#include "acquire/progress_files.h"
#include "base/owners.h"
#include "base/platform.h"
#include "front/applets.h"
#include "front/cmdline.h"
#include "base/progress.h"
#include "base/request.h"
#include "package/running.h"

namespace {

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

} // namespace

int UPDATE_Main(int argc, char* argv[])
{
    g_szUnknownWords[0] = '\0';
    UPDATE_ResetProgress();
    UPDATE_ResetDownloadStat();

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

    // Zero-filled; it lives until the run ends.
    std::unique_ptr<UpdateRequest> pstRequest;
    if (!UPDATE_TryAlloc([&] { pstRequest = std::make_unique<UpdateRequest>(); })) {
        // The reboot sequence belongs here; it arrives with the end phase of
        // the update path.
        return -1;
    }

    int iRet = UPDATE_ParseCmdLine(argc, argv, pstRequest.get(), g_szUnknownWords);
    if (iRet == -1) {
        // RelocateUpdate(pstRequest, g_szUnknownWords) is wired here when the
        // relocation path exists; until then a line the parser refuses only
        // shows the usage text.
        UPDATE_ShowUsage();
        return -1;
    }

    if (pstRequest->FixFlag == 1) return UPDATE_FixAction(pstRequest->FixValue);

    if (pstRequest->UpdateType == 0) {
        ShowInfo(pstRequest->InfoAction);
        fflush(stdout);
        return 0;
    }

    // The update path (running from RAM, single-instance check, update log,
    // start line, address check, worker and watchdog, end phase) is wired in
    // here. Not there yet: an update request ends like an unusable line.
    UPDATE_ShowUsage();
    return -1;
}

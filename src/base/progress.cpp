#include "base/progress.h"

namespace {
std::mutex g_progressMutex;
UpdateProgress g_progress{0, 0, 0};
int g_watchHolds = 0;
} // namespace

std::mutex& UPDATE_ProgressMutex()
{
    return g_progressMutex;
}

int UPDATE_InitProgress()
{
    return 0;
}

void UPDATE_ResetProgress()
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    g_progress = UpdateProgress{0, 0, 0};
    g_watchHolds = 0;
}

void UPDATE_SetProgress(int32_t errorCode, int32_t percent, int32_t done)
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    if (errorCode != 0) {
        g_progress.errorCode = errorCode;
    } else {
        g_progress.percent = percent;
        g_progress.done = done;
    }
}

UpdateProgress UPDATE_GetProgress()
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    return g_progress;
}

void UPDATE_HoldWatch()
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    ++g_watchHolds;
}

void UPDATE_ReleaseWatch()
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    if (g_watchHolds > 0) --g_watchHolds;
}

bool UPDATE_WatchHeld()
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    return g_watchHolds > 0;
}

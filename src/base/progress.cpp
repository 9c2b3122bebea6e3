#include "base/progress.h"

#include <csignal>
#include <mutex>

namespace {
// Held only for a few field accesses (and the signal to a watched child):
// never across a file write, a log call or a wait.
std::mutex g_progressMutex;
UpdateProgress g_progress{0, 0, 0};
WatchedChild g_child{0, 0};
bool g_childEnded = false; // by the watchdog
} // namespace

int UPDATE_InitProgress()
{
    return 0;
}

void UPDATE_ResetProgress()
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    g_progress = UpdateProgress{0, 0, 0};
    g_child.group = 0; // the serial goes on: a start is never taken for an earlier one
    g_childEnded = false;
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

void UPDATE_WatchChild(pid_t group)
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    g_child.group = group;
    ++g_child.serial;
    g_childEnded = false;
}

bool UPDATE_UnwatchChild()
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    const bool ended = g_childEnded;
    if (ended && g_child.group > 0) kill(-g_child.group, SIGKILL);
    g_child.group = 0;
    g_childEnded = false;
    return ended;
}

WatchedChild UPDATE_GetWatchedChild()
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    return g_child;
}

bool UPDATE_SignalWatchedChild(unsigned serial, int sig)
{
    std::lock_guard<std::mutex> lock(g_progressMutex);
    if (g_child.group <= 0 || g_child.serial != serial) return false;
    g_childEnded = true;
    kill(-g_child.group, sig);
    return true;
}

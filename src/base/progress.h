// The shared progress of an update: written by the worker and the rate
// writer, read by the watchdog. One mutex guards it and the download counters.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <mutex>

struct UpdateProgress {
    int32_t errorCode;
    int32_t percent;
    int32_t done;
};

// The one mutex of the program. Held only for a few field accesses (and the
// signal to a watched child): never across a file write, a log call or a wait.
std::mutex& UPDATE_ProgressMutex();

// 0; the mutex is usable from program start.
int UPDATE_InitProgress();
// All three fields back to 0, as at program start.
void UPDATE_ResetProgress();
// A non-zero error is stored alone; otherwise percent and done are stored.
void UPDATE_SetProgress(int32_t errorCode, int32_t percent, int32_t done);
UpdateProgress UPDATE_GetProgress();

// The watchdog's verdict when the update made no progress for its limit.
constexpr int32_t UPDATE_WATCH_STALLED = -5;

// The updater a hand-over started, as the watchdog sees it. While it runs
// this run makes no progress of its own; the watchdog follows the started
// one's instead and may have to end it.
struct WatchedChild {
    pid_t group;     // its process group (its pid); 0 while none is watched
    unsigned serial; // which start this is: each one's progress counts afresh
};

// From the child's start until just before it is reaped, so that its pid,
// and with it the group, cannot be another process's while it is watched.
void UPDATE_WatchChild(pid_t group);
// The end of the watch, before the reap: true when the watchdog ended the
// child. What the watchdog ended is killed as a whole here, while the
// group's number is still the child's: nothing of it outlives the leader.
bool UPDATE_UnwatchChild();
WatchedChild UPDATE_GetWatchedChild();
// sig to the whole group of that start, which now counts as ended by the
// watchdog; false when that child is not watched (any more).
bool UPDATE_SignalWatchedChild(unsigned serial, int sig);

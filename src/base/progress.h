// The shared progress of an update: written by the worker and the rate
// writer, read by the watchdog. A mutex of this module's own guards it and
// the watched child; only the functions below take it.
#pragma once
#include <sys/types.h>

#include <cstdint>

#include "base/results.h"

struct UpdateProgress {
    int32_t errorCode;
    int32_t percent;
    int32_t done;
};

// 0; the mutex is usable from program start.
int UPDATE_InitProgress();
// All three fields back to 0, as at program start; part of
// UPDATE_ResetProcessState.
void UPDATE_ResetProgress();
// A non-zero error is stored alone; otherwise percent and done are stored.
void UPDATE_SetProgress(int32_t errorCode, int32_t percent, int32_t done);
UpdateProgress UPDATE_GetProgress();

// The watchdog's verdict when the update made no progress for its limit.
constexpr int32_t UPDATE_WATCH_STALLED = UPDATE_RESULT_STALLED;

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

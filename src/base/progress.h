// The shared progress of an update: written by the worker and the rate
// writer, read by the watchdog. One mutex guards it and the download counters.
#pragma once
#include <cstdint>
#include <mutex>

struct UpdateProgress {
    int32_t errorCode;
    int32_t percent;
    int32_t done;
};

// The one mutex of the program. Held only for a few field accesses: never
// across a file write, a log call or a wait.
std::mutex& UPDATE_ProgressMutex();

// 0; the mutex is usable from program start.
int UPDATE_InitProgress();
// All three fields back to 0, as at program start.
void UPDATE_ResetProgress();
// A non-zero error is stored alone; otherwise percent and done are stored.
void UPDATE_SetProgress(int32_t errorCode, int32_t percent, int32_t done);
UpdateProgress UPDATE_GetProgress();

// While another updater does the installation (the hand-over), this run makes
// no progress of its own: the watchdog does not count stalled polls then.
// Nested holds add up; the reset clears them.
void UPDATE_HoldWatch();
void UPDATE_ReleaseWatch();
bool UPDATE_WatchHeld();

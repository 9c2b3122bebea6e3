// The update driver's own routines: the single-instance check, the start
// line, the worker thread and the watchdog over it, the reboot sequence, the
// NOR flash unlock and the success summary.
#pragma once
#include <array>
#include <chrono>
#include <functional>
#include <memory>

#include "base/names.h"
#include "base/request.h"

// Number of running processes of that name (pidof), or -1 when it cannot be
// told. Log lines go to the update log only.
int FUNC_CountPid(const char* pszName);

// "Start update process: ..." with the argument words (no password, no
// credentials or query of a download address), then the request's fields to
// the update log only.
void UPDATE_LogStart(int argc, const char* const argv[], const UpdateRequest* pstRequest);

using UpdateWorkerRoutine = std::function<void(const UpdateRequest*)>;

// Runs the routine in one detached thread. The thread holds its own share of
// the request, so the request outlives it whatever the driver does. 0 or -1.
int UPDATE_StartWorker(UpdateWorkerRoutine routine, std::shared_ptr<const UpdateRequest> pstRequest);
// true once every worker started has returned; waits at most timeout.
bool UPDATE_WaitWorker(std::chrono::milliseconds timeout);

constexpr std::chrono::milliseconds UPDATE_WATCH_POLL{1000};
constexpr unsigned UPDATE_WATCH_STALL_LIMIT = 601;
// How long a stalled started updater has between SIGTERM and SIGKILL.
constexpr std::chrono::milliseconds UPDATE_WATCH_END_GRACE{3000};

// The watchdog: 0 when the worker reported 100 percent or the done flag, the
// reported error code, or UPDATE_WATCH_STALLED (-5) after stallLimit polls
// without progress. Progress is a new highest percentage of this run's, or,
// while a started updater is watched (UPDATE_GetWatchedChild), its start and
// each new highest rate up to 100 it writes to the rate file (what the file
// held at its start is not its own). A stall while one is watched first ends
// it with its process group: one line, SIGTERM, SIGKILL after endGrace.
int UPDATE_Watch(std::chrono::milliseconds pollInterval = UPDATE_WATCH_POLL,
                 unsigned stallLimit = UPDATE_WATCH_STALL_LIMIT,
                 std::chrono::milliseconds endGrace = UPDATE_WATCH_END_GRACE);

using UpdateRebootDelays = std::array<std::chrono::milliseconds, 3>;
constexpr UpdateRebootDelays UPDATE_REBOOT_DELAYS{std::chrono::seconds(6), std::chrono::seconds(2),
                                                  std::chrono::seconds(1)};

// Three times: wait, sync, SIGTERM to process 1; then 'r' into /proc/rmc/test.
// Returns when the system is still running afterwards.
void UPDATE_Reboot(const UpdateRebootDelays& delays = UPDATE_REBOOT_DELAYS);

// Unlocks the whole of /dev/mtd0 on a NOR platform; nothing elsewhere.
void UPDATE_UnlockFlash();

// "update all success!" or one line per requested kind among the written
// ones (UpdateType bits); nothing for a first-stage run.
void UPDATE_ShowSummary(const UpdateRequest* pstRequest, uint32_t written);

// The entry routine of the updater (also its applet "update").
#pragma once
#include <chrono>
#include <memory>

#include "base/request.h"
#include "front/driver.h"

// The program's result; its low 8 bits are the exit status.
int UPDATE_Main(int argc, char* argv[]);

// What the update path waits for and runs; the program uses the defaults,
// tests make the waits short and put a worker of their own in.
struct UpdateRunOptions {
    UpdateWorkerRoutine worker; // empty: UPDATE_LoadUpdate
    std::chrono::milliseconds pollInterval = UPDATE_WATCH_POLL;
    unsigned stallLimit = UPDATE_WATCH_STALL_LIMIT;
    std::chrono::milliseconds endGrace = UPDATE_WATCH_END_GRACE;
    UpdateRebootDelays rebootDelays = UPDATE_REBOOT_DELAYS;
    // How long the end phase waits for a worker still busy after the watch.
    std::chrono::milliseconds workerGrace = std::chrono::seconds(60);
};

// The update path of the entry routine once the process runs from RAM: the
// single-instance check, the update log, the start line, the address check,
// the single-image installation or the worker under the watchdog, and the
// end phase. The program's result.
int UPDATE_RunUpdate(int argc, char* argv[], std::shared_ptr<UpdateRequest> pstRequest,
                     const UpdateRunOptions& options = UpdateRunOptions());

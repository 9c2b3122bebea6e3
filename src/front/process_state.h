// The state a process of the updater keeps from its start to its end, each
// piece in the module that owns it.
#pragma once

// Back to the state of program start: progress and the watched child, the
// download statistics, the daemons-stopped flag, the running versions and
// the kept package hashes. The entry routine starts with it; tests call it
// for a fresh process.
void UPDATE_ResetProcessState();

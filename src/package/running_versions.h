// The versions the acceptance check keeps for the rest of the process: the
// running public and inner version and the package's public version. The
// boot environment decision reads them later.
#pragma once

const char* UPDATE_RunningPubVersion();
const char* UPDATE_RunningInnerVersion();
const char* UPDATE_ImagePubVersion();
// Store (each cut to 128 characters); the acceptance check and tests use these.
void UPDATE_SetRunningVersions(const char* pubVersion, const char* innerVersion);
void UPDATE_SetImagePubVersion(const char* pubVersion);
// All three empty, as at program start; part of UPDATE_ResetProcessState.
void UPDATE_ResetRunningVersions();

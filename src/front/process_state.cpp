/*
 * Calls the reset routines of the modules that keep run state, before UPDATE_Main parses anything.
 */
#include "front/process_state.h"

#include "acquire/adaptive.h"
#include "acquire/progress_files.h"
#include "base/progress.h"
#include "base/runner.h"
#include "package/package_hashes.h"
#include "package/running_versions.h"

void UPDATE_ResetProcessState()
{
    UPDATE_ResetProgress();
    UPDATE_ResetDownloadStat();
    // Stays 0 until a download path sets the request's kinds.
    UPDATE_SetAdaptiveKinds(0);
    UPDATE_ResetDaemonsStopped();
    UPDATE_ResetRunningVersions();
    UPDATE_ForgetPackageHashes();
}

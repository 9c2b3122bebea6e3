// Starting another updater (the one a package carries) and waiting for it.
#pragma once

// Runs UPDATE_UPDATER_PATH with the relaunch command line built from the
// package directory and the encoded parameters, as an argument list, in a
// process group of its own that the watchdog follows (UPDATE_WatchChild).
// The started updater's exit status (0 on success), UPDATE_WATCH_STALLED
// when the watchdog ended it, or a failure code.
int UPDATE_LaunchUpdater(const char* pszPackageDir, const char* pszUpdatePara);

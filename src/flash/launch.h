// Starting another updater (the one a package carries) and waiting for it.
#pragma once

// Runs UPDATE_UPDATER_PATH with the relaunch command line built from the
// package directory and the encoded parameters, as an argument list. The
// started updater's exit status (0 on success), or a failure code.
int UPDATE_LaunchUpdater(const char* pszPackageDir, const char* pszUpdatePara);

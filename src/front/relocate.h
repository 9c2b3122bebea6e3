// Handing the run to another executable: the copy of the updater in RAM, and
// the updater a package carries for a command line this one does not know.
#pragma once
#include <cstddef>

#include "base/names.h"
#include "base/request.h"

// The buffer the executable's path is read into: at most 63 characters.

// 0 when the process already runs from UPDATE_RAM_COPY_PATH or
// UPDATE_UPDATER_PATH. Otherwise copies the executable there and replaces
// the process by the copy with the same arguments; returns only on failure,
// with a non-zero code.
int UPDATE_RunFromRam(char* const argv[]);

// Fetches the package, proves it, extracts the updater it carries and lets
// that updater interpret the words: its exit status, or a failure code.
int RelocateUpdate(const UpdateRequest* pstRequest, const char* pszUnknownWords);

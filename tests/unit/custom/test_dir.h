// A scratch directory with the update log opened inside it.
#pragma once
#include "support/support.h"

using ScratchDirTest = testsupport::LoggedScratchTest;
using testsupport::ReadFile;
using testsupport::WriteFile;

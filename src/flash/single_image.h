// Installing one bare image file (-debug): fetched beside its signature,
// checked, and written into its partition.
#pragma once

#include "base/request.h"

// 0 on success; -1 for an unsupported kind or a failed transfer; otherwise
// the result of UPDATE_WriteFlashFile.
[[nodiscard]] int UPDATE_InstallSingleImage(const UpdateRequest* pstRequest);

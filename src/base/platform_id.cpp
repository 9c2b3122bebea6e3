#include "base/platform.h"

const uint32_t PLATFORM_ID = UPDATE_PLATFORM_ID;

#include "base/platform.h"

#define UPDATE_STRINGIFY_(x) #x
#define UPDATE_STRINGIFY(x) UPDATE_STRINGIFY_(x)

const uint32_t PLATFORM_ID = UPDATE_PLATFORM_ID;
const char UPDATE_PROJECT_VERSION_TEXT[] = UPDATE_PROJECT_VERSION;
// retain: no code reads it, and the device build collects unused sections.
__attribute__((used, retain, section(".update.build"))) const char UPDATE_BUILD_INFO[] =
    "update build " UPDATE_PROJECT_VERSION ", version text " UPDATE_VERSION_TEXT ", platform " UPDATE_STRINGIFY(
        UPDATE_PLATFORM_ID);

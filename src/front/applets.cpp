/*
 * Maps an applet name to its entry point by an exact, case-sensitive search of a fixed table. A
 * null or unlisted name gives nullptr, so test the result before calling it.
 */
#include "front/applets.h"

#include <cstring>

#include "front/update.h"
#include "tools/tools.h"

namespace {

struct Applet {
    const char* name;
    UpdateAppletEntry entry;
};

// Searched in this order; an applet is one row here.
constexpr Applet kApplets[] = {
    {"update", UPDATE_Main},
    {"flashcp", TOOL_Flashcp},
    {"flash_eraseall", TOOL_FlashEraseall},
};

} // namespace

UpdateAppletEntry UPDATE_FindApplet(const char* pszName)
{
    if (pszName == nullptr) return nullptr;
    for (const Applet& applet : kApplets) {
        if (strcmp(pszName, applet.name) == 0) return applet.entry;
    }
    return nullptr;
}

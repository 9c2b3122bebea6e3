#include "front/applets.h"

#include <cstring>

#include "front/update.h"

namespace {

struct Applet {
    const char* name;
    UpdateAppletEntry entry;
};

// Searched in this order; an applet is one row here.
constexpr Applet kApplets[] = {
    {"update", UPDATE_Main},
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

// The partition writer and the settings driver of the updater, one call per
// run, for the emulated board:
//   board-flash write DEVICE FILE OFFSET LENGTH   UPDATE_WriteFlash of the bound profile
//   board-flash nvram NAME VALUE                  SetEnvToFlash
// The exit status is 0 when the routine returned 0, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/platform.h"
#include "flash/writer.h"

int main(int argc, char** argv)
{
    const PlatformProfile* profile = nullptr;
    if (PLATFORM_Init(&profile) != 0) {
        fprintf(stderr, "board-flash: no platform profile\n");
        return 1;
    }
    if (argc == 6 && strcmp(argv[1], "write") == 0) {
        UPDATE_OpenLog();
        auto number = [](const char* text) { return static_cast<uint32_t>(strtoul(text, nullptr, 0)); };
        int ret = UPDATE_WriteFlash(argv[2], argv[3], profile->flashKind, number(argv[4]), number(argv[5]), 0);
        printf("UPDATE_WriteFlash %s: %d\n", argv[2], ret);
        return ret == 0 ? 0 : 1;
    }
    if (argc == 4 && strcmp(argv[1], "nvram") == 0) {
        NvramItem item{};
        snprintf(item.name, sizeof item.name, "%s", argv[2]);
        snprintf(item.value, sizeof item.value, "%s", argv[3]);
        int ret = SetEnvToFlash(item);
        printf("SetEnvToFlash %s: %d\n", argv[2], ret);
        return ret == 0 ? 0 : 1;
    }
    fprintf(stderr, "usage: board-flash write DEVICE FILE OFFSET LENGTH | nvram NAME VALUE\n");
    return 2;
}

// Runs UPDATE_RunFromRam as the updater does at the start of an update and
// tells where the process ended up and with which arguments.
#include <cstdio>
#include <unistd.h>

#include "front/relocate.h"

int main(int argc, char* argv[])
{
    int rc = UPDATE_RunFromRam(argv);
    char exe[256] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) exe[n] = '\0';
    printf("rc=%d exe=%s args", rc, exe);
    for (int i = 1; i < argc; ++i) printf("|%s", argv[i]);
    printf("\n");
    return rc & 0xff;
}

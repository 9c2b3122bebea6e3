// /bin/busybox of the simulated recorder: a thin dispatcher.
//
// flashcp and flash_eraseall go to the freshly built updater
// ($UPDATE_BUILD/update), every other applet to Debian's BusyBox, which the
// launcher makes available at /run/recorder/busybox. Each call is recorded in
// $RECORDER_STATE/calls/<applet>, one line of arguments per call, with FTP
// passwords masked.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "calls.h"
#include "recorder_paths.h"

static const char kRealBusybox[] = SIM_REAL_BUSYBOX;

static const char* BaseName(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

static int IsOneOf(const char* name, const char* const* list)
{
    for (; *list; list++)
        if (strcmp(name, *list) == 0)
            return 1;
    return 0;
}

// The arguments as recorded, with FTP passwords masked.
static void RecordCall(const char* applet, char** args)
{
    const char* state = getenv("RECORDER_STATE");
    if (!state || !*state)
        return;
    static const char* const ftp[] = {"ftpget", "ftpput", NULL};
    int mask = IsOneOf(applet, ftp);
    size_t n = 0;
    while (args[n + 1])
        n++;
    const char* words[n + 1];
    int hideNext = 0;
    for (size_t i = 0; i < n; i++) {
        const char* word = args[i + 1];
        if (hideNext)
            word = "***";
        hideNext = mask && (strcmp(args[i + 1], "-p") == 0 || strcmp(args[i + 1], "--password") == 0);
        if (mask && strncmp(args[i + 1], "--password=", 11) == 0)
            word = "--password=***";
        else if (mask && strncmp(args[i + 1], "-p", 2) == 0 && args[i + 1][2] != '\0')
            word = "-p***";
        words[i] = word;
    }
    words[n] = NULL;
    if (SimRecordCall(state, applet, words) < 0)
        perror("busybox: calls");
}

int main(int argc, char* argv[])
{
    char** args = argv; // args[0] is the applet name
    if (strcmp(BaseName(argv[0]), "busybox") == 0) {
        if (argc < 2) {
            execv(kRealBusybox, argv);
            fprintf(stderr, "busybox: %s: %s\n", kRealBusybox, strerror(errno));
            return 127;
        }
        args = argv + 1;
    }
    const char* applet = BaseName(args[0]);
    RecordCall(applet, args);

    if (strcmp(applet, "flashcp") == 0 || strcmp(applet, "flash_eraseall") == 0) {
        const char* build = getenv("UPDATE_BUILD");
        char update[4096];
        snprintf(update, sizeof update, "%s/update", build && *build ? build : "/nonexistent");
        // The updater picks the applet by its first argument.
        char* av[argc + 2];
        memset(av, 0, sizeof av);
        av[0] = update;
        av[1] = (char*)applet;
        for (int i = 1; args[i]; i++)
            av[i + 1] = args[i];
        execv(update, av);
        fprintf(stderr, "busybox: %s: %s\n", update, strerror(errno));
        return 127;
    }

    args[0] = (char*)applet;
    execv(kRealBusybox, args);
    fprintf(stderr, "busybox: %s: %s\n", kRealBusybox, strerror(errno));
    return 127;
}

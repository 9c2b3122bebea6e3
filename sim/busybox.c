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

static const char kRealBusybox[] = "/run/recorder/busybox";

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

static void RecordCall(const char* applet, char** args)
{
    const char* state = getenv("RECORDER_STATE");
    if (!state || !*state)
        return;
    char path[4096];
    snprintf(path, sizeof path, "%s/calls", state);
    mkdir(path, 0755);
    snprintf(path, sizeof path, "%s/calls/%s", state, applet);

    static const char* const ftp[] = {"ftpget", "ftpput", NULL};
    int mask = IsOneOf(applet, ftp);
    char line[8192];
    size_t len = 0;
    int hideNext = 0;
    for (char** a = args + 1; *a; a++) {
        const char* word = *a;
        if (hideNext)
            word = "***";
        hideNext = mask && (strcmp(*a, "-p") == 0 || strcmp(*a, "--password") == 0);
        if (mask && (strncmp(*a, "--password=", 11) == 0))
            word = "--password=***";
        else if (mask && strncmp(*a, "-p", 2) == 0 && (*a)[2] != '\0')
            word = "-p***";
        int n = snprintf(line + len, sizeof line - len, "%s%s", a == args + 1 ? "" : " ", word);
        if (n < 0 || (size_t)n >= sizeof line - len)
            break;
        len += (size_t)n;
    }
    if (len < sizeof line - 1)
        line[len++] = '\n';
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line, len) < 0)
            perror(path);
        close(fd);
    }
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

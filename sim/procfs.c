// The device's /proc entries; see procfs.h.
#define _GNU_SOURCE
#include "procfs.h"
#include "recorder_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define MAX_NAMES 32

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static char g_names[MAX_NAMES][64];
static int g_count;

// The device's entries: those the launcher wrote, and always the usual ones,
// so that a test may remove one and write it again.
static void LoadNames(void)
{
    static const char* const usual[] = {"board_type", "uboot_rev", "cmdline", "mtd", "nvram", "rmc"};
    for (size_t i = 0; i < sizeof usual / sizeof usual[0]; i++)
        strcpy(g_names[g_count++], usual[i]);
    // Listed through the kernel: opendir is one of the interposed calls.
    int fd = (int)syscall(SYS_openat, AT_FDCWD, SIM_DEVICE_PROC, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : NULL;
    if (!dir) {
        if (fd >= 0)
            syscall(SYS_close, fd);
        return;
    }
    for (struct dirent* e; (e = readdir(dir)) && g_count < MAX_NAMES;) {
        if (e->d_name[0] != '.' && strlen(e->d_name) < sizeof g_names[0])
            strcpy(g_names[g_count++], e->d_name);
    }
    closedir(dir);
}

const char* SimProcPath(int dirfd, const char* path, char* buf, size_t size)
{
    if (!path || strncmp(path, "/proc/", 6) != 0 || (dirfd != AT_FDCWD && path[0] != '/'))
        return path;
    const char* rest = path + 6;
    size_t len = strcspn(rest, "/");
    if (len == 0 || len >= sizeof g_names[0] || (rest[0] >= '0' && rest[0] <= '9'))
        return path;
    pthread_once(&g_once, LoadNames);
    for (int i = 0; i < g_count; i++) {
        if (strlen(g_names[i]) == len && strncmp(g_names[i], rest, len) == 0) {
            snprintf(buf, size, "%s/%s", SIM_DEVICE_PROC, rest);
            return buf;
        }
    }
    return path;
}

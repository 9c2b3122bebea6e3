// Recording the calls of the device's programs; see calls.h.
#define _GNU_SOURCE
#include "calls.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

// Calls already in the file: its lines.
static int CountLines(int fd)
{
    char buf[4096];
    int lines = 0;
    off_t at = 0;
    for (ssize_t got; (got = syscall(SYS_pread64, fd, buf, sizeof buf, at)) > 0; at += got)
        for (ssize_t i = 0; i < got; i++)
            lines += buf[i] == '\n';
    return lines;
}

int SimRecordCall(const char* state, const char* program, const char* const* words)
{
    char path[PATH_MAX], line[8192];
    size_t len = 0;
    // A line too long for the buffer keeps its leading words.
    for (const char* const* w = words; *w; w++) {
        int n = snprintf(line + len, sizeof line - len, "%s%s", w == words ? "" : " ", *w);
        if (n < 0 || (size_t)n >= sizeof line - len)
            break;
        len += (size_t)n;
    }
    if (len < sizeof line - 1)
        line[len++] = '\n';

    snprintf(path, sizeof path, "%s/calls", state);
    if (syscall(SYS_mkdirat, AT_FDCWD, path, 0755) != 0 && errno != EEXIST)
        return -1;
    snprintf(path, sizeof path, "%s/calls/%s", state, program);
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    // Programs of the device may run side by side: count and append as one.
    flock(fd, LOCK_EX);
    int call = CountLines(fd) + 1;
    int written = syscall(SYS_write, fd, line, len) == (ssize_t)len;
    syscall(SYS_close, fd);
    if (!written) {
        errno = EIO;
        return -1;
    }
    return call;
}

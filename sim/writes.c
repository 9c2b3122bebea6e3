// The write history of named files; see writes.h. File work goes straight to
// the kernel, never through the interposed functions.
#define _GNU_SOURCE
#include "writes.h"
#include "recorder_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

// Descriptors from this number on are not tracked: their writes leave no line in the history.
#define MAX_FDS 4096
// One byte goes to the final NUL, so paths past the first 8191 bytes of the list are not found.
#define MAX_LIST 8192

// Per descriptor: 0, or the line of record-writes that names its file.
static int g_line[MAX_FDS];

static int Valid(int fd)
{
    return fd >= 0 && fd < MAX_FDS;
}

// Follows the state link anew on each call. The link's text comes back without a NUL, so one byte
// of the buffer is held back for it. A result too long for OUT counts as failure, not as a
// shortened path.
static int StatePath(char* out, size_t size, const char* name)
{
    char state[PATH_MAX];
    ssize_t n = syscall(SYS_readlinkat, AT_FDCWD, SIM_STATE_LINK, state, sizeof state - 1);
    if (n <= 0)
        return -1;
    state[n] = '\0';
    return snprintf(out, size, "%s/%s", state, name) < (int)size ? 0 : -1;
}

// The list of record-writes, NUL-terminated; 0 when there is none.
static int ReadList(char* buf, size_t size)
{
    char path[PATH_MAX];
    if (StatePath(path, sizeof path, "record-writes") != 0)
        return 0;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = syscall(SYS_pread64, fd, buf, size - 1, 0);
    syscall(SYS_close, fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    return 1;
}

// Line K (from 1) of the list as a string in place, or NULL.
static const char* ListLine(char* list, int k)
{
    // Cuts the buffer up as it goes by turning newlines into NULs, so the caller hands in a copy
    // it can spoil.
    char* line = list;
    for (int i = 1; line; i++) {
        char* end = strchr(line, '\n');
        if (end)
            *end = '\0';
        if (i == k)
            return line;
        line = end ? end + 1 : NULL;
    }
    return NULL;
}

static int LineOf(const char* path)
{
    // This also drops link targets that are not paths, such as those of pipes and sockets.
    if (!path || path[0] != '/')
        return 0;
    char list[MAX_LIST];
    if (!ReadList(list, sizeof list))
        return 0;
    char* line = list;
    // Counting starts at 1 because 0 in g_line means "not recorded".
    for (int k = 1; line; k++) {
        char* end = strchr(line, '\n');
        if (end)
            *end = '\0';
        if (strcmp(line, path) == 0)
            return k;
        line = end ? end + 1 : NULL;
    }
    return 0;
}

void SimWritesOpened(int fd, const char* path)
{
    // A 0 is stored too, so a reused descriptor number loses the mark of the file it had before.
    if (Valid(fd))
        __atomic_store_n(&g_line[fd], LineOf(path), __ATOMIC_RELAXED);
}

void SimWritesInherited(int fd, const char* target)
{
    SimWritesOpened(fd, target);
}

void SimWritesCopied(int from, int to)
{
    // Copying from an untracked descriptor clears the target, whose old file dup2 has closed.
    if (Valid(to))
        __atomic_store_n(&g_line[to], Valid(from) ? __atomic_load_n(&g_line[from], __ATOMIC_RELAXED) : 0,
                         __ATOMIC_RELAXED);
}

void SimWritesClosed(int fd)
{
    if (Valid(fd))
        __atomic_store_n(&g_line[fd], 0, __ATOMIC_RELAXED);
}

void SimWritesWrote(int fd, const void* buf, ssize_t n)
{
    int k = Valid(fd) ? __atomic_load_n(&g_line[fd], __ATOMIC_RELAXED) : 0;
    if (k == 0 || n < 0)
        return;
    char list[MAX_LIST], path[PATH_MAX];
    // The list is read again here and the stored number looked up in it, so lines must keep their
    // places while descriptors are open.
    const char* file = ReadList(list, sizeof list) ? ListLine(list, k) : NULL;
    if (!file || StatePath(path, sizeof path, "writes") != 0)
        return;

    // One line per call; a very long write keeps its beginning.
    char line[8192];
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int len = snprintf(line, sizeof line, "%s %ld %lld.%09ld ", file, (long)syscall(SYS_getpid),
                       (long long)now.tv_sec, now.tv_nsec);
    if (len < 0 || (size_t)len >= sizeof line)
        return;
    const unsigned char* p = buf;
    // An escape needs four characters and snprintf's NUL. The last pass starts at len 8186 at most
    // and ends at 8190, which leaves room for the newline.
    for (ssize_t i = 0; i < n && (size_t)len + 5 < sizeof line; i++) {
        if (p[i] >= 32 && p[i] < 127 && p[i] != '\\')
            line[len++] = (char)p[i];
        else
            len += snprintf(line + len, sizeof line - (size_t)len, "\\x%02x", p[i]);
    }
    line[len++] = '\n';

    int out = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0)
        return;
    // The lock keeps lines of several processes whole; closing the descriptor releases it.
    flock(out, LOCK_EX);
    (void)syscall(SYS_write, out, line, (size_t)len);
    syscall(SYS_close, out);
}

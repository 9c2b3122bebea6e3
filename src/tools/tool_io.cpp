/*
 * Wraps the system calls of the applets so that a failure prints one line and exits with 1. Reads
 * and writes come in layers: the Retry calls hide interruptions by signals, the Full calls loop
 * over partial transfers, and TOOL_ReadExact turns a shortfall into an exit. The Retry and Full
 * calls leave the reaction to the caller.
 */
#include "tools/tools.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <new>

ToolFd::~ToolFd()
{
    if (m_fd >= 0) close(m_fd);
}

int TOOL_OpenOrDie(const char* path, int flags)
{
    // Replaced before the call so that the message, too, has a string to print; opening an empty
    // path fails.
    if (path == nullptr) path = "";
    int fd = open(path, flags, 0666);
    if (fd < 0) {
        fprintf(stderr, "update: can't open '%s' (error %s)\n", path, strerror(errno));
        exit(1);
    }
    return fd;
}

void TOOL_SeekOrDie(int fd, unsigned long offset)
{
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        fprintf(stderr, "update: lseek(%lu) (error %s)\n", offset, strerror(errno));
        exit(1);
    }
}

// End of file comes back as 0 and is not retried.
ssize_t TOOL_ReadRetry(int fd, void* buf, size_t n)
{
    ssize_t r;
    do {
        r = read(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Returns fewer than n bytes at end of file. An error after some bytes also yields the count so
// far: 5000 bytes and then a failure return 5000, while a failure at once returns -1.
ssize_t TOOL_ReadFull(int fd, void* buf, size_t n)
{
    size_t total = 0;
    while (total < n) {
        ssize_t r = TOOL_ReadRetry(fd, static_cast<char*>(buf) + total, n - total);
        if (r < 0) return total > 0 ? static_cast<ssize_t>(total) : r;
        if (r == 0) break;
        total += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(total);
}

void TOOL_ReadExact(int fd, void* buf, size_t n)
{
    if (n == 0) return;
    // End of file and a read error both end here, with the same message.
    if (TOOL_ReadFull(fd, buf, n) != static_cast<ssize_t>(n)) {
        fputs("update: short read\n", stderr);
        exit(1);
    }
}

ssize_t TOOL_WriteRetry(int fd, const void* buf, size_t n)
{
    ssize_t r;
    do {
        r = write(fd, buf, n);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Counts like TOOL_ReadFull, so callers must compare the result with n; testing for a negative
// value misses a partial write.
ssize_t TOOL_WriteFull(int fd, const void* buf, size_t n)
{
    size_t total = 0;
    while (total < n) {
        ssize_t r = TOOL_WriteRetry(fd, static_cast<const char*>(buf) + total, n - total);
        if (r < 0) return total > 0 ? static_cast<ssize_t>(total) : r;
        // A device that takes nothing would otherwise be asked for ever.
        if (r == 0) break;
        total += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(total);
}

std::vector<unsigned char> TOOL_AllocOrDie(size_t n)
{
    try {
        return std::vector<unsigned char>(n);
    } catch (const std::bad_alloc&) {
        fputs("update: out-of-memory\n", stderr);
        exit(1);
    }
}

// For requests whose failure is always fatal. The bad block query calls ioctl directly, because
// there one error is an acceptable answer.
int TOOL_IoctlOrDie(int fd, unsigned long request, void* arg)
{
    int r = ioctl(fd, request, arg);
    if (r < 0) {
        fprintf(stderr, "update: ioctl %#x failed (error %s)\n", static_cast<unsigned>(request), strerror(errno));
        exit(1);
    }
    return r;
}

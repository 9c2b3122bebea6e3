/*
 * Wraps read, pread and write so that a signal's interruption is retried; the two full reads share
 * one loop and differ only in the call they pass it.
 */
#include "base/owners.h"

#include <cerrno>

// Package offsets and sizes run up to 4 GiB, on the 32-bit device too.
static_assert(sizeof(off_t) == 8, "64-bit file offsets (-D_FILE_OFFSET_BITS=64)");

bool UPDATE_WriteAll(int fd, const void* data, size_t len)
{
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        // A write that takes nothing counts as failure, since retrying it could loop forever.
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t UPDATE_ReadSome(int fd, void* buf, size_t len)
{
    ssize_t n;
    do {
        n = read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

namespace {
template <typename ReadAt>
ssize_t ReadUntilFull(void* buf, size_t len, ReadAt readAt)
{
    auto* p = static_cast<unsigned char*>(buf);
    size_t got = 0;
    while (got < len) {
        // The count so far goes along because pread must move its offset itself: after 4 of 10
        // bytes from offset 100 it asks for 6 at 104. Plain read ignores it.
        ssize_t n = readAt(p + got, len - got, got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}
} // namespace

ssize_t UPDATE_ReadFull(int fd, void* buf, size_t len)
{
    return ReadUntilFull(buf, len, [fd](void* p, size_t n, size_t) { return read(fd, p, n); });
}

ssize_t UPDATE_ReadFullAt(int fd, void* buf, size_t len, off_t offset)
{
    return ReadUntilFull(buf, len, [fd, offset](void* p, size_t n, size_t done) {
        return pread(fd, p, n, offset + static_cast<off_t>(done));
    });
}

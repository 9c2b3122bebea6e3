/*
 * Writes a buffer in a loop; on false, part of data may already be written.
 */
#include "acquire/unique_fd.h"

#include <cerrno>

bool UPDATE_WriteAll(int fd, const char* data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

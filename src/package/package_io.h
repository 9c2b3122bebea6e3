// Small owners for the package readers: a file descriptor closed on every
// path, and the zeroed copy buffer whose allocation failure has a message.
#pragma once
#include <cerrno>
#include <cstddef>
#include <new>
#include <unistd.h>
#include <vector>

// In a namespace of its own: acquire and custom define other classes named
// UniqueFd, and one program must not see two definitions of one class.
namespace update_package {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor now; the result of close, 0 when none was open.
    int reset(int fd = -1)
    {
        int rc = 0;
        if (fd_ >= 0) rc = close(fd_);
        fd_ = fd;
        return rc;
    }

private:
    int fd_;
};

} // namespace update_package
using update_package::UniqueFd;

// Fills buf with size zero bytes; false when the memory cannot be had.
inline bool UPDATE_AllocZeroed(std::vector<unsigned char>* buf, size_t size)
{
    try {
        buf->assign(size, 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// read() that retries when a signal interrupts it.
inline ssize_t UPDATE_ReadSome(int fd, void* buf, size_t len)
{
    ssize_t n;
    do {
        n = read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

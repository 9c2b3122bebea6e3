// Owners of descriptors and streams, so that every path closes what it opened,
// and the write and read loops that go with them.
#pragma once
#include <cstddef>
#include <cstdio>
#include <memory>
#include <sys/types.h>
#include <unistd.h>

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

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct PipeCloser {
    void operator()(FILE* f) const { pclose(f); }
};
using PipePtr = std::unique_ptr<FILE, PipeCloser>;

// Writes all of data, retrying short writes and interruptions; false on an
// error or a write that takes nothing.
bool UPDATE_WriteAll(int fd, const void* data, size_t len);
// read() that retries when a signal interrupts it.
ssize_t UPDATE_ReadSome(int fd, void* buf, size_t len);

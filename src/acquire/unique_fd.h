// Owner of one file descriptor, closed when the owner goes.
#pragma once
#include <cstddef>
#include <unistd.h>

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd()
    {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Writes all of data, retrying short writes and interruptions.
bool UPDATE_WriteAll(int fd, const char* data, size_t len);

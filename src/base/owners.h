// Owners of descriptors and streams, so that every path closes what it opened,
// the write and read loops that go with them, and allocation without
// exceptions.
#pragma once
#include <cstddef>
#include <cstdio>
#include <memory>
#include <new>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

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

// Closes the stream now: the result of fclose, 0 when none was open. After
// writing, a failure here is a failed write.
inline int UPDATE_CloseFile(FilePtr& file)
{
    FILE* f = file.release();
    return f != nullptr ? fclose(f) : 0;
}

struct PipeCloser {
    void operator()(FILE* f) const { pclose(f); }
};
using PipePtr = std::unique_ptr<FILE, PipeCloser>;

// Writes all of data, retrying short writes and interruptions; false on an
// error or a write that takes nothing.
bool UPDATE_WriteAll(int fd, const void* data, size_t len);
// read() that retries when a signal interrupts it.
ssize_t UPDATE_ReadSome(int fd, void* buf, size_t len);
// Reads until len bytes are in or the file ends, retrying interruptions: the
// count read (short only at the end of the file), or -1 on an error.
ssize_t UPDATE_ReadFull(int fd, void* buf, size_t len);
// The same from offset on, leaving the file position alone.
ssize_t UPDATE_ReadFullAt(int fd, void* buf, size_t len, off_t offset);

// Runs an allocating step; false instead of an exception when the memory
// cannot be had. Callers report the failure in their own words.
template <typename Step>
bool UPDATE_TryAlloc(Step&& step)
{
    try {
        step();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// buf becomes size zero bytes; false when the memory cannot be had.
inline bool UPDATE_AllocZeroed(std::vector<unsigned char>* buf, size_t size)
{
    return UPDATE_TryAlloc([&] { buf->assign(size, 0); });
}

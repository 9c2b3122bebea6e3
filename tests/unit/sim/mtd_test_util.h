// Small helpers for driving the simulated MTD devices the way the updater and
// the device's tools do: descriptors, MTD requests and state files.
#pragma once
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mtd/mtd-user.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

// Wraps the system calls the flash tests need, so that a test can state the expected result and
// errno in one line. Fd owns a descriptor and closes it at the end of its scope; the request
// helpers borrow the raw number from get() and must not outlive it. Erase, BadBlock and Write hand
// failures back for the test to judge, while OpenDevice, Info and Read record a test failure
// themselves and carry on.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // The source is set to -1 so that the descriptor is closed once, by its new owner.
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

inline Fd OpenDevice(const std::string& path, int flags = O_RDWR | O_SYNC)
{
    Fd fd(open(path.c_str(), flags));
    EXPECT_GE(fd.get(), 0) << path << ": " << strerror(errno);
    return fd;
}

inline std::string StatePath(const std::string& name)
{
    const char* state = getenv("RECORDER_STATE");
    EXPECT_NE(state, nullptr);
    // The fallback keeps a null pointer out of std::string; the failure is already recorded above.
    return std::string(state ? state : "/nonexistent") + "/" + name;
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline mtd_info_user Info(int fd)
{
    mtd_info_user info{};
    EXPECT_EQ(ioctl(fd, MEMGETINFO, &info), 0) << strerror(errno);
    return info;
}

// The request's result, and errno when it failed (0 otherwise).
struct Answer {
    int result;
    int error;
};

inline Answer Erase(int fd, uint32_t start, uint32_t length)
{
    erase_info_user req{start, length};
    errno = 0;
    int rc = ioctl(fd, MEMERASE, &req);
    // errno means something only after a failed call, so success reports 0.
    return {rc, rc < 0 ? errno : 0};
}

inline Answer BadBlock(int fd, int64_t offset)
{
    errno = 0;
    int rc = ioctl(fd, MEMGETBADBLOCK, &offset);
    return {rc, rc < 0 ? errno : 0};
}

inline Answer Write(int fd, const std::vector<uint8_t>& data, off_t at)
{
    errno = 0;
    ssize_t rc = pwrite(fd, data.data(), data.size(), at);
    return {static_cast<int>(rc), rc < 0 ? errno : 0};
}

inline std::vector<uint8_t> Read(int fd, size_t n, off_t at)
{
    std::vector<uint8_t> buf(n);
    ssize_t got = pread(fd, buf.data(), n, at);
    EXPECT_GE(got, 0) << strerror(errno);
    // Cut to the bytes really read, so a short read fails a comparison instead of passing as
    // trailing zeros.
    buf.resize(got < 0 ? 0 : static_cast<size_t>(got));
    return buf;
}

inline std::vector<uint8_t> Pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

inline bool AllErased(const std::vector<uint8_t>& v)
{
    for (uint8_t b : v)
        if (b != 0xff)
            return false;
    // An empty buffer does not count as erased, otherwise a failed read would pass.
    return !v.empty();
}

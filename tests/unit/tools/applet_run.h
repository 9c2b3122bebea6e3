// Runs an applet entry routine in a child process, as the updater's
// executable would, and collects its exit status and both output streams.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct AppletResult {
    int status; // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
};

inline std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// With a null applet, args are executed as a program instead.
inline AppletResult RunApplet(int (*applet)(int, char**), std::vector<std::string> args)
{
    char outName[] = "/tmp/appletoutXXXXXX";
    char errName[] = "/tmp/appleterrXXXXXX";
    int outFd = mkstemp(outName);
    int errFd = mkstemp(errName);
    EXPECT_GE(outFd, 0);
    EXPECT_GE(errFd, 0);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (applet == nullptr) {
            execv(argv[0], argv.data());
            _exit(127);
        }
        int rc = applet(static_cast<int>(args.size()), argv.data());
        fflush(nullptr);
        _exit(rc);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    AppletResult r{WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, ReadWhole(outName), ReadWhole(errName)};
    close(outFd);
    close(errFd);
    unlink(outName);
    unlink(errName);
    return r;
}

// The updater's executable of this build, as /tmp/busybox links to it.
inline AppletResult RunUpdate(std::vector<std::string> args)
{
    args.insert(args.begin(), UPDATE_BINARY_DIR "/update");
    return RunApplet(nullptr, std::move(args));
}

// Byte-for-byte equality that names the first difference instead of
// printing whole partitions.
inline ::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
    auto at = [](const std::string& s, size_t k) {
        return k < s.size() ? std::to_string(static_cast<unsigned char>(s[k])) : std::string("end");
    };
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                         << ", first difference at offset " << i << ": " << at(actual, i)
                                         << " instead of " << at(expected, i);
}

// A file of the recorder's state directory (fault switches, call records).
inline std::string StateFile(const std::string& name)
{
    const char* state = getenv("RECORDER_STATE");
    EXPECT_NE(state, nullptr) << "runs inside the recorder only";
    return std::string(state != nullptr ? state : "/nonexistent") + "/" + name;
}

inline std::string Erased(size_t n)
{
    return std::string(n, '\xff');
}

// Reads a flash device with plain descriptor calls, as the device's
// programs do.
inline std::string ReadDevice(const char* device, off_t offset, size_t n)
{
    std::string data(n, '\0');
    int fd = open(device, O_RDONLY);
    EXPECT_GE(fd, 0) << device;
    if (fd < 0) return {};
    ssize_t got = pread(fd, data.data(), n, offset);
    close(fd);
    EXPECT_EQ(got, static_cast<ssize_t>(n)) << device;
    return data;
}

// A scratch directory made with mkdtemp, and the files a test puts there.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/toolstestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }
    std::string Make(const std::string& name, const std::string& content)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string Bytes(size_t n, unsigned seed)
    {
        std::mt19937 gen(seed);
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(gen());
        return s;
    }
    std::string dir_;
};

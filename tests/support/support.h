// Helpers every test area shares: scratch directories, whole-file reads and
// writes, position-dependent byte patterns, the update log of a test, waits
// with a deadline, test servers as child processes, and a guard that keeps
// the tests that write fixed device paths inside the recorder.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <string>
#include <vector>

namespace testsupport {

// Ends the process at once unless it runs inside the simulated recorder.
void RequireRecorder();

std::string ServersDir();
std::string MakeTempDir();
void RemoveTree(const std::string& dir);

// A scratch directory under /tmp, removed with everything in it when the
// owner goes.
class TempDir {
public:
    TempDir() : path_(MakeTempDir()) {}
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() { RemoveTree(path_); }
    const std::string& path() const { return path_; }
    std::string Path(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The update log opened at a file of a scratch directory for one test, and
// closed again when the owner goes.
class LogCapture {
public:
    explicit LogCapture(const std::string& path);
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture();
    // Everything logged so far; records are flushed as they are written.
    std::string Text() const;

private:
    std::string path_;
};

// Polls pred until it holds or the deadline passes; the last poll's result.
template <typename Pred>
bool WaitUntil(Pred pred, double seconds)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}
bool Exists(const std::string& path);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// Byte i is byte (i % 4) of the little-endian 32-bit word i / 4: a copy
// shifted by any amount differs from the original.
std::string Pattern(size_t offset, size_t size);
void WritePatternFile(const std::string& path, size_t size);
// Success when path holds exactly Pattern(0, size); otherwise names the
// first differing offset.
::testing::AssertionResult HoldsPattern(const std::string& path, size_t size);

// A child process, stopped (SIGTERM, then SIGKILL) and reaped when the
// owner goes. Its output goes to logFile.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::string& logFile);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();
    pid_t pid() const { return pid_; }
    bool Running();

private:
    pid_t pid_ = -1;
};

// Waits (at most seconds) until something listens on 127.0.0.1:port.
bool WaitForTcpPort(int port, double seconds);
bool WaitForUdpPort(int port, double seconds);
bool WaitForFile(const std::string& path, double seconds);

// The fault-injecting HTTP server on an ephemeral port of 127.0.0.1.
class FaultyHttp {
public:
    FaultyHttp(const std::string& root, const std::vector<std::string>& options);
    ~FaultyHttp();
    int port() const { return port_; }
    std::string Url(const std::string& path) const;
    // The request lines it received so far.
    std::vector<std::string> Requests() const;

private:
    std::string dir_;
    std::unique_ptr<Process> process_;
    int port_ = 0;
};

// Lines of text that contain needle.
bool Contains(const std::string& text, const std::string& needle);

} // namespace testsupport

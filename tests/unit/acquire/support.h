// Helpers of the acquisition tests: files with a position-dependent pattern,
// test servers as child processes, and a guard that keeps the tests that
// write fixed device paths inside the recorder.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace acqtest {

// Ends the process at once unless it runs inside the simulated recorder.
void RequireRecorder();

std::string ServersDir();
std::string MakeTempDir();
void RemoveTree(const std::string& dir);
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

} // namespace acqtest

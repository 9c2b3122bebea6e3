// Helpers every test area shares: scratch directories, whole-file reads and
// writes, byte patterns, the update log of a test, waits with a deadline,
// routines and programs run in a child, test servers as child processes, and
// the recorder's side: a guard that keeps the tests that write fixed device
// paths inside it, its state directory and its flash devices.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace testsupport {

// Ends the process at once unless it runs inside the simulated recorder.
void RequireRecorder();

// Inside the recorder: waits until PID 1 has taken every SIGTERM sent to it
// (none pending, back asleep), so that its reboot record is complete. false
// when that does not happen within the deadline.
bool SettleInit(double seconds);

std::string ServersDir();
// A new directory under base; empty when it cannot be made.
std::string MakeTempDir(const std::string& base = "/tmp");
void RemoveTree(const std::string& dir);

// A scratch directory (under /tmp unless told), removed with everything in
// it when the owner goes.
class TempDir {
public:
    explicit TempDir(const std::string& base = "/tmp") : path_(MakeTempDir(base)) {}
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
    // The message of each record, without its date, time and source prefix.
    std::vector<std::string> Messages() const;
    // Empties the log; the records that follow land in the emptied file.
    void Clear();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A test with a scratch directory of its own, dir_, made before SetUp.
class ScratchTest : public ::testing::Test {
protected:
    explicit ScratchTest(const std::string& base = "/tmp") : scratch_(base), dir_(scratch_.path()) {}
    void SetUp() override;
    std::string Path(const std::string& name) const { return scratch_.Path(name); }
    // Writes a file of the directory; its path.
    std::string Make(const std::string& name, const std::string& content);

    TempDir scratch_;
    std::string dir_;
};

// The same with the update log opened at dir_/update.log for the test.
class LoggedScratchTest : public ScratchTest {
protected:
    using ScratchTest::ScratchTest;
    void SetUp() override;
    void TearDown() override;
    std::string Log() const { return log_->Text(); }
    std::vector<std::string> Messages() const { return log_->Messages(); }
    void ClearLog() { log_->Clear(); }

    std::optional<LogCapture> log_;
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
// Replaces the file's content; false when not every byte was written.
bool WriteFile(const std::string& path, const std::string& data);
// The lines of a text, without their line feeds.
std::vector<std::string> Lines(const std::string& text);
// How often needle occurs in text (overlapping occurrences count).
size_t CountOf(const std::string& text, const std::string& needle);

// Byte i is byte (i % 4) of the little-endian 32-bit word i / 4: a copy
// shifted by any amount differs from the original.
std::string Pattern(size_t offset, size_t size);
// n bytes from std::mt19937 seeded with seed, one byte per draw.
std::string RandomBytes(size_t n, unsigned seed);
void WritePatternFile(const std::string& path, size_t size);
// Success when path holds exactly Pattern(0, size); otherwise names the
// first differing offset.
::testing::AssertionResult HoldsPattern(const std::string& path, size_t size);

// Byte-for-byte equality that names the first difference instead of
// printing whole partitions.
::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected);

// What a routine or program run in a child left behind.
struct ChildResult {
    int status; // exit status, or -1 when the child did not exit normally
    std::string out;
    std::string err;
};
// Runs entry(argc, argv) of args in a forked child, as an executable's main
// would, collecting its exit status and both output streams. With a null
// entry, args are executed as a program instead.
ChildResult RunInChild(int (*entry)(int, char**), std::vector<std::string> args);
// The updater's executable of this build with args (only applet and
// information words outside the recorder).
ChildResult RunUpdate(std::vector<std::string> args);
std::string UpdateExecutable();

// The recorder's state directory (RECORDER_STATE); empty outside it.
std::string RecorderState();
// A file of the state directory: fault switches, call records
// ("calls/PROGRAM"), the reboot record ("reboot"), flash images ("flash/CHIP.img").
std::string StateFile(const std::string& name);
// The lines of a state file, for instance the calls of a recorded program.
std::vector<std::string> StateLines(const std::string& name);
// n bytes of a flash device from offset, read with plain descriptor calls as
// the device's programs read them.
std::string ReadDevice(const std::string& device, off_t offset, size_t n);
// What n bytes of erased flash read as.
inline std::string Erased(size_t n)
{
    return std::string(n, '\xff');
}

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
// Reaps the child pid once it has ended, waiting at most seconds; false
// (and the child left alone) when it is still running then.
bool WaitForExit(pid_t pid, int* status, double seconds);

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

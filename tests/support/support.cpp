/*
 * Gives the tests their surroundings: scratch directories, captured logs, child processes, local
 * servers and byte patterns to compare against. Waiting is done by polling a condition through
 * WaitUntil with a limit in seconds, and the process and server classes build on those waits.
 * Objects that start something also end it in their destructors. Helpers that look into the
 * recorder find its directory through RECORDER_STATE.
 */
#include "support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/log.h"

namespace testsupport {

// Ends the whole process with status 2 instead of failing one test, so that no later test in it
// reaches the device paths.
void RequireRecorder()
{
    if (getenv("RECORDER_STATE") == nullptr) {
        fprintf(stderr, "this test writes fixed device paths: run it inside sim/recorder\n");
        _exit(2);
    }
}

namespace {
// The hexadecimal mask after "FIELD:" in /proc/1/status.
unsigned long long StatusMask(const std::string& status, const char* field)
{
    // The newline in front ties the match to the start of a line. The caller therefore puts one
    // before the text, so that the first line can match too.
    size_t at = status.find(std::string("\n") + field + ":");
    // A missing field reads as all bits set, so SettleInit takes the signal as still pending and
    // goes on waiting.
    if (at == std::string::npos) return ~0ull;
    return strtoull(status.c_str() + at + strlen(field) + 2, nullptr, 16);
}
} // namespace

// Waits until process 1 has no SIGTERM pending and is asleep. Both are needed: a signal already
// taken may still be in handling while the process runs.
bool SettleInit(double seconds)
{
    return WaitUntil(
        [] {
            // Signal n is bit n - 1 of the mask, so SIGTERM, number 15, is 0x4000.
            const unsigned long long term = 1ull << (SIGTERM - 1);
            std::string status = "\n" + ReadFile("/proc/1/status");
            bool pending = ((StatusMask(status, "SigPnd") | StatusMask(status, "ShdPnd")) & term) != 0;
            return !pending && status.find("\nState:\tS") != std::string::npos;
        },
        seconds);
}

std::string ServersDir()
{
    return std::string(UPDATE_SOURCE_DIR) + "/tests/servers";
}

// Returns an empty string on failure, which RemoveTree accepts and ignores. mkdtemp replaces the
// six X characters in place, so tmpl then holds the real name.
std::string MakeTempDir(const std::string& base)
{
    std::string tmpl = base + "/testXXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return std::string();
    chmod(tmpl.c_str(), 0755); // servers that drop privileges read from here
    return tmpl;
}

void RemoveTree(const std::string& dir)
{
    if (dir.empty()) return;
    pid_t pid = fork();
    if (pid == 0) {
        // No shell is involved, so spaces and quotes in the name need no escaping, and "--" keeps
        // a leading dash from being read as an option.
        execlp("rm", "rm", "-rf", "--", dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
}

// The log calls take no handle, so captures share one log: keep only one alive at a time, since
// the destructor closes whatever is open.
LogCapture::LogCapture(const std::string& path) : path_(path)
{
    UPDATE_OpenLogAt(path_.c_str());
}

LogCapture::~LogCapture()
{
    UPDATE_CloseLog();
}

std::string LogCapture::Text() const
{
    return ReadFile(path_);
}

// Drops everything up to the first ']' of each line and keeps what follows, including a leading
// space: "[x] done" gives " done". A line without a bracket is kept whole.
std::vector<std::string> LogCapture::Messages() const
{
    std::vector<std::string> messages;
    for (const std::string& line : Lines(Text())) {
        size_t close = line.find(']');
        messages.push_back(close == std::string::npos ? line : line.substr(close + 1));
    }
    return messages;
}

void LogCapture::Clear()
{
    // The stream appends, so its next record starts the emptied file.
    if (truncate(path_.c_str(), 0) != 0) ADD_FAILURE() << "cannot empty " << path_;
}

void ScratchTest::SetUp()
{
    ASSERT_FALSE(dir_.empty()) << "no scratch directory";
}

std::string ScratchTest::Make(const std::string& name, const std::string& content)
{
    std::string path = Path(name);
    EXPECT_TRUE(WriteFile(path, content)) << path;
    return path;
}

void LoggedScratchTest::SetUp()
{
    ScratchTest::SetUp();
    log_.emplace(Path("update.log"));
}

void LoggedScratchTest::TearDown()
{
    // Closes the log now, while the rest of the fixture still exists.
    log_.reset();
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// A missing file and an empty one both give an empty string. Reading to the end of the stream,
// without asking for a size, also works for files under /proc.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WriteFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    // Closing first writes out the buffer, so that a late error such as a full disk shows in
    // good().
    out.close();
    return out.good();
}

// A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives "a",
// "" and "b".
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Overlapping matches count, since the search moves on by one character: "aa" occurs twice in
// "aaa".
size_t CountOf(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Each four-byte word holds its own index, low byte first, so a block that lands in the wrong
// place is noticed. Offset 1024 is word 256 and gives the bytes 0, 1, 0, 0. Any piece can be made
// alone, as the content depends only on the absolute position.
std::string Pattern(size_t offset, size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        size_t pos = offset + i;
        uint32_t word = static_cast<uint32_t>(pos / 4);
        data[i] = static_cast<char>((word >> (8 * (pos % 4))) & 0xff);
    }
    return data;
}

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string data(n, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    return data;
}

void WritePatternFile(const std::string& path, size_t size)
{
    WriteFile(path, Pattern(0, size));
    // Sets the mode explicitly, so that the umask has no say in who can read the file.
    chmod(path.c_str(), 0644);
}

::testing::AssertionResult HoldsPattern(const std::string& path, size_t size)
{
    std::string data = ReadFile(path);
    std::string want = Pattern(0, size);
    // Compares the common part first, so a wrong byte is reported ahead of a wrong length.
    size_t n = std::min(data.size(), want.size());
    for (size_t i = 0; i < n; ++i) {
        if (data[i] != want[i]) return ::testing::AssertionFailure() << path << " differs at offset " << i;
    }
    if (data.size() != size) {
        return ::testing::AssertionFailure() << path << " holds " << data.size() << " bytes, not " << size;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
    // Where one string has run out, "end" stands in for the byte value: "ab" against "abc" reports
    // offset 2, end instead of 99.
    auto at = [](const std::string& s, size_t k) {
        return k < s.size() ? std::to_string(static_cast<unsigned char>(s[k])) : std::string("end");
    };
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                         << ", first difference at offset " << i << ": " << at(actual, i)
                                         << " instead of " << at(expected, i);
}

// Runs entry in a forked child, so that its changes to globals stay out of the test process. With
// a null entry it executes args[0] instead, which must be a path because execv does not search
// PATH. Output goes to files, so a child that prints a lot cannot block on a full pipe while the
// parent waits.
ChildResult RunInChild(int (*entry)(int, char**), std::vector<std::string> args)
{
    TempDir dir;
    const std::string outName = dir.Path("out");
    const std::string errName = dir.Path("err");
    // Output still buffered at the fork would be copied into the child and printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int outFd = open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int errFd = open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (outFd < 0 || errFd < 0) _exit(126);
        dup2(outFd, STDOUT_FILENO);
        dup2(errFd, STDERR_FILENO);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (entry == nullptr) {
            execv(argv[0], argv.data());
            _exit(127);
        }
        int rc = entry(static_cast<int>(args.size()), argv.data());
        // _exit does not flush stdio, so without this the captured output could be lost.
        fflush(nullptr);
        _exit(rc);
    }
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return ChildResult{-1, "", "fork or wait failed"};
    // A child ended by a signal gives -1. Status 126 can mean that the output files could not be
    // opened, and 127 that the program could not be started.
    return ChildResult{WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1, ReadFile(outName), ReadFile(errName)};
}

std::string UpdateExecutable()
{
    return std::string(UPDATE_BINARY_DIR) + "/update";
}

ChildResult RunUpdate(std::vector<std::string> args)
{
    args.insert(args.begin(), UpdateExecutable());
    return RunInChild(nullptr, std::move(args));
}

std::string RecorderState()
{
    const char* state = getenv("RECORDER_STATE");
    return state != nullptr ? state : "";
}

std::string StateFile(const std::string& name)
{
    std::string state = RecorderState();
    EXPECT_FALSE(state.empty()) << "runs inside the recorder only";
    // With an empty state the path would become "/name" in the root directory, so a directory that
    // should not exist takes its place.
    return (state.empty() ? std::string("/nonexistent") : state) + "/" + name;
}

std::vector<std::string> StateLines(const std::string& name)
{
    return Lines(ReadFile(StateFile(name)));
}

// A short read fails the test, yet the result keeps its n bytes, with zeros where nothing was
// read. Only a failed open returns an empty string.
std::string ReadDevice(const std::string& device, off_t offset, size_t n)
{
    std::string data(n, '\0');
    int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << device;
    if (fd < 0) return {};
    ssize_t got = pread(fd, data.data(), n, offset);
    close(fd);
    EXPECT_EQ(got, static_cast<ssize_t>(n)) << device;
    return data;
}

Process::Process(const std::vector<std::string>& argv, const std::string& logFile)
{
    std::vector<const char*> args;
    for (const std::string& a : argv) args.push_back(a.c_str());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // The child leads its own process group, so the destructor can also reach processes it has
        // started.
        setpgid(0, 0);
        int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            close(fd);
        }
        execvp(args[0], const_cast<char* const*>(args.data()));
        _exit(127);
    }
}

// Reaps the child once it has ended. Clearing pid_ then matters, because the number may be reused
// and the destructor would signal a stranger.
bool Process::Running()
{
    if (pid_ <= 0) return false;
    int status = 0;
    pid_t w = waitpid(pid_, &status, WNOHANG);
    if (w == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Asks with SIGTERM, allows one second, then kills and reaps.
Process::~Process()
{
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    // The group may not exist yet if the child has not reached setpgid, so the child is signalled
    // by its own number as well.
    kill(pid_, SIGTERM);
    if (WaitUntil([this] { return !Running(); }, 1.0)) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
}

namespace {
bool ListedIn(const char* table, int port)
{
    // The kernel's table prints ports as four upper-case hexadecimal digits: 8080 is looked for as
    // ":1F90 ". The colon and the space keep it from matching part of a longer field.
    char want[16];
    snprintf(want, sizeof want, ":%04X ", port);
    std::string text = ReadFile(table);
    return text.find(want) != std::string::npos;
}
} // namespace

// Proves the port by a real connection to the loopback address, so the server sees one or more
// connections that close without sending data.
bool WaitForTcpPort(int port, double seconds)
{
    return WaitUntil(
        [port] {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            close(fd);
            return ok;
        },
        seconds);
}

// UDP has no handshake to try, so the socket is looked up in the kernel's IPv4 table. One bound
// only to IPv6 is not found there.
bool WaitForUdpPort(int port, double seconds)
{
    return WaitUntil([port] { return ListedIn("/proc/net/udp", port); }, seconds);
}

bool WaitForFile(const std::string& path, double seconds)
{
    return WaitUntil([&path] { return Exists(path); }, seconds);
}

// Success reaps the child, so the caller must not wait for the same pid again. An error from
// waitpid counts as not yet ended and runs into the time limit.
bool WaitForExit(pid_t pid, int* status, double seconds)
{
    return WaitUntil([pid, status] { return waitpid(pid, status, WNOHANG) == pid; }, seconds);
}

FaultyHttp::FaultyHttp(const std::string& root, const std::vector<std::string>& options) : dir_(MakeTempDir())
{
    std::vector<std::string> argv = {"python3", ServersDir() + "/faulty_http.py", "--root", root,
                                     "--ready", dir_ + "/port", "--log", dir_ + "/requests",
                                     "--lifetime", "300"};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<Process>(argv, dir_ + "/server.log");
    // The port number is taken from the file given as --ready. If it does not appear within 20
    // seconds, port_ keeps its initial value.
    if (WaitForFile(dir_ + "/port", 20)) port_ = atoi(ReadFile(dir_ + "/port").c_str());
}

FaultyHttp::~FaultyHttp()
{
    // The server must end before its directory goes, because its log and request files lie there.
    process_.reset();
    RemoveTree(dir_);
}

std::string FaultyHttp::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> FaultyHttp::Requests() const
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_ + "/requests"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool Contains(const std::string& text, const std::string& needle)
{
    return text.find(needle) != std::string::npos;
}

} // namespace testsupport

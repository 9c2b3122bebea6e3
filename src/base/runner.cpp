#include "base/runner.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>

#include "base/log.h"
#include "base/names.h"
#include "base/owners.h"

namespace {
std::atomic<int> g_daemonsStopped{0};

constexpr size_t kMaxCmdLine = 512;
constexpr size_t kMaxWords = 30;
constexpr size_t kWordSlot = 64;

// The files to try for a program name, in order: the name itself when it
// has a slash, else the name in each directory of PATH (an empty entry is the
// working directory). Worked out before the fork, which leaves the child
// nothing to allocate.
std::vector<std::string> ProgramFiles(const char* name)
{
    if (strchr(name, '/') != nullptr) return {name};
    if (*name == '\0') return {};
    const char* path = getenv("PATH");
    if (path == nullptr) path = "/bin:/usr/bin";
    std::vector<std::string> files;
    for (const char* p = path;;) {
        const char* end = strchrnul(p, ':');
        files.push_back(end == p ? std::string(name) : std::string(p, end) + "/" + name);
        if (*end == '\0') return files;
        p = end + 1;
    }
}

// Child side (of a vfork: it shares the parent's memory): only system calls
// between the vfork and the exec, nothing allocated or freed. A failure to
// start is reported to the parent through the close-on-exec pipe.

// Runs the first of files that can be executed; the error number otherwise.
// Only a missing or unusable entry moves on to the next one. A file the
// kernel refuses (no "#!" line, another processor's image, a cut-off file)
// is an error, never a script for /bin/sh as execvp would make it.
int ExecFirst(const char* const files[], const char* const argv[])
{
    int err = ENOENT;
    bool denied = false;
    for (const char* const* f = files; *f != nullptr; ++f) {
        execv(*f, const_cast<char* const*>(argv));
        err = errno;
        switch (err) {
        case EACCES:
            denied = true;
            break;
        case ENOENT:
        case ENOTDIR:
        case ESTALE:
        case ENODEV:
        case ETIMEDOUT:
            break;
        default:
            return err;
        }
    }
    return denied ? EACCES : err;
}

// Opens path onto the descriptor target; 0 or the error number.
int Redirect(const char* path, int flags, int target)
{
    UniqueFd fd(open(path, flags | O_CLOEXEC, 0644));
    if (!fd) return errno;
    // Opened as the target itself (it was closed): dup2 would keep the
    // close-on-exec flag, so it is cleared here.
    if (fd.get() == target) return fcntl(fd.release(), F_SETFD, 0) == 0 ? 0 : errno;
    return dup2(fd.get(), target) < 0 ? errno : 0;
}

// How a child of UPDATE_RunGroup stands to this process's terminal.
enum class Group { kNone, kOwn, kOwnWithTerminal };

// Makes this process's group the terminal's foreground. A background group
// asks that with SIGTTOU, which stays blocked for the call (in this thread:
// after the fork it is the only one).
void TakeTerminal()
{
    sigset_t ttou, saved;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &saved);
    tcsetpgrp(STDIN_FILENO, getpgrp());
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// A group of its own can be ended as a whole. The child takes the terminal
// before it runs anything: a program that read it from a background group
// would stop there.
void EnterGroup(Group group)
{
    if (group == Group::kNone) return;
    setpgid(0, 0);
    if (group == Group::kOwnWithTerminal) TakeTerminal();
}

[[noreturn]] void StartChild(const char* const argv[], const char* const files[], const char* workDir,
                             const char* outFile, const char* errFile, int reportFd, Group group)
{
    EnterGroup(group);
    int err = 0;
    if (workDir != nullptr && chdir(workDir) != 0) err = errno;
    if (err == 0 && outFile != nullptr) err = Redirect(outFile, O_WRONLY | O_CREAT | O_TRUNC, STDOUT_FILENO);
    if (err == 0 && errFile != nullptr) err = Redirect(errFile, O_WRONLY | O_CREAT | O_APPEND, STDERR_FILENO);
    if (err == 0) err = ExecFirst(files, argv);
    ssize_t ignored = write(reportFd, &err, sizeof err);
    (void)ignored;
    _exit(1);
}
} // namespace

int UPDATE_RunShell(const char* cmdLine)
{
    int status = system(cmdLine);
    if (status == 0) return 0;
    if (status > 0 && WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}

namespace {
// The exit status of a reaped child as UPDATE_RunArgv gives it; -2 while
// it has not ended but only stopped or continued.
int ExitResult(pid_t pid, int status)
{
    if (WIFSIGNALED(status)) {
        UPDATE_LOG("%d killed by signal %d", pid, WTERMSIG(status));
        return -1;
    }
    if (WIFSTOPPED(status)) {
        UPDATE_LOG("%d stopped by signal %d", pid, WSTOPSIG(status));
    } else if (WIFCONTINUED(status)) {
        UPDATE_LOG("%d continued by signal", pid);
    } else if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return -2;
}

// Waits for the child of a group run: its end is seen first without the
// reap, so the hook runs while the pid is still the child's.
int WaitGroupChild(pid_t pid, bool terminalGiven, const RunGroupHooks& hooks)
{
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            UPDATE_LOG("Failed to waitpid %s", strerror(errno));
            if (hooks.ended) hooks.ended();
            return -1;
        }
    }
    if (terminalGiven) TakeTerminal(); // back to this process
    if (hooks.ended) hooks.ended();
    int status = 0;
    while (waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR) {
            UPDATE_LOG("Failed to waitpid %s", strerror(errno));
            return -1;
        }
    }
    return ExitResult(pid, status);
}

// vfork: the child borrows this process's memory until its exec, so no page
// table is copied (a fork of the updater costs about a millisecond more a
// command). The child side above makes only system calls, and this program
// installs no signal handler that could run in it. A frame of its own, which
// holds nothing the child could change under the parent.
__attribute__((noinline)) pid_t StartVforked(const char* const argv[], const char* const files[], const char* workDir,
                                             const char* outFile, const char* errFile, int reportFd, Group group)
{
    pid_t pid = vfork();
    if (pid == 0) StartChild(argv, files, workDir, outFile, errFile, reportFd, group);
    return pid;
}

// A group run's child gets a group of its own, and the terminal with it when
// this process has it in the foreground.
Group GroupOf(const RunGroupHooks* hooks)
{
    if (hooks == nullptr) return Group::kNone;
    const bool foreground = isatty(STDIN_FILENO) == 1 && tcgetpgrp(STDIN_FILENO) == getpgrp();
    return foreground ? Group::kOwnWithTerminal : Group::kOwn;
}

int Run(const char* const argv[], const char* workDir, const char* outFile, const char* errFile,
        const RunGroupHooks* hooks)
{
    if (argv == nullptr || argv[0] == nullptr) return -1;
    const std::vector<std::string> files = ProgramFiles(argv[0]);
    std::vector<const char*> fileList;
    for (const std::string& f : files) fileList.push_back(f.c_str());
    fileList.push_back(nullptr);
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        int err = errno;
        // "vfork" although fork() and pipes are used: the device's readers expect this wording as it stands.
        UPDATE_LOG("Failed to vfork %s", strerror(err));
        return -err;
    }
    UniqueFd reportIn(report[0]);
    UniqueFd reportOut(report[1]);
    const Group group = GroupOf(hooks);
    pid_t pid = StartVforked(argv, fileList.data(), workDir, outFile, errFile, reportOut.get(), group);
    if (pid < 0) {
        int err = errno;
        UPDATE_LOG("Failed to vfork %s", strerror(err));
        return -err;
    }

    if (hooks != nullptr) {
        // Here as well as in the child: the group exists before anyone
        // learns its number, whichever of the two runs first.
        setpgid(pid, pid);
        if (hooks->started) hooks->started(pid);
    }
    reportOut.reset();
    int startErr = 0;
    ssize_t got = UPDATE_ReadFull(reportIn.get(), &startErr, sizeof startErr);
    reportIn.reset();
    if (got == static_cast<ssize_t>(sizeof startErr)) UPDATE_LOG("Failed to exe cmd %s", strerror(startErr));

    if (hooks != nullptr) return WaitGroupChild(pid, group == Group::kOwnWithTerminal, *hooks);
    int status = 0;
    for (;;) {
        pid_t w = waitpid(pid, &status, WUNTRACED | WCONTINUED);
        if (w != pid) {
            if (w < 0 && errno == EINTR) continue;
            UPDATE_LOG("Failed to waitpid %s", strerror(errno));
            return -1;
        }
        int result = ExitResult(pid, status);
        if (result != -2) return result;
    }
}

std::vector<const char*> ArgvOf(const std::vector<std::string>& args)
{
    std::vector<const char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return argv;
}
} // namespace

int UPDATE_RunArgv(const char* const argv[], const char* workDir, const char* outFile, const char* errFile)
{
    return Run(argv, workDir, outFile, errFile, nullptr);
}

int UPDATE_RunArgv(const std::vector<std::string>& args, const char* workDir, const char* outFile,
                   const char* errFile)
{
    return UPDATE_RunArgv(ArgvOf(args).data(), workDir, outFile, errFile);
}

int UPDATE_RunGroup(const std::vector<std::string>& args, const RunGroupHooks& hooks)
{
    return Run(ArgvOf(args).data(), nullptr, nullptr, nullptr, &hooks);
}

std::string UPDATE_JoinWords(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& a : args) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

int UPDATE_RunCmdLine(const char* cmdLine)
{
    size_t len = strlen(cmdLine);
    if (len >= kMaxCmdLine) {
        UPDATE_LOG("Invalid argument: cmd len %d", static_cast<int>(len));
        return -1;
    }
    std::vector<std::array<char, kWordSlot>> slots;
    // Positive on purpose: the system error number, as the device returns it.
    if (!UPDATE_TryAlloc([&] { slots.resize(kMaxWords + 1); })) return ENOMEM;
    std::array<const char*, kMaxWords + 1> argv{};
    size_t n = 0;
    const char* p = cmdLine;
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '\0') break;
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
        size_t wordLen = static_cast<size_t>(p - start);
        if (n == kMaxWords || wordLen > kWordSlot - 1) {
            UPDATE_LOG("Invalid argument: arg num %d arg len %d", static_cast<int>(n), static_cast<int>(wordLen));
            return -1;
        }
        memcpy(slots[n].data(), start, wordLen);
        slots[n][wordLen] = '\0';
        argv[n] = slots[n].data();
        ++n;
    }
    argv[n] = nullptr;
    return UPDATE_RunArgv(argv.data());
}

void UPDATE_StopDaemons(unsigned pauseSeconds)
{
    g_daemonsStopped = 1;
    int ignored = system("killall daemon core");
    (void)ignored;
    sleep(pauseSeconds);
}

int UPDATE_DaemonsStopped()
{
    return g_daemonsStopped;
}

void UPDATE_ResetDaemonsStopped()
{
    g_daemonsStopped = 0;
}

int UPDATE_CleanTmpFiles()
{
    const std::string line =
        std::string("rm -rf ") + UPDATE_PACKAGE_PATH + " " + UPDATE_SIGNATURE_PATH + " " + UPDATE_PS_RESULT_PATH;
    return UPDATE_RunShell(line.c_str());
}

int UPDATE_CleanAllTmpFiles()
{
    UPDATE_CleanTmpFiles();
    const std::string line = std::string("rm -rf ") + UPDATE_RATE_PATH;
    return UPDATE_RunShell(line.c_str());
}

int UPDATE_ReadExePath(char (&path)[UPDATE_EXE_PATH_SIZE])
{
    ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        UPDATE_LOG("read update link failed, error: %s", strerror(n < 0 ? errno : ENAMETOOLONG));
        return -1;
    }
    path[n] = '\0';
    return 0;
}

#include "base/runner.h"
#include "base/log.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/support.h"

namespace {

class RunnerTest : public testsupport::LoggedScratchTest {
protected:
    std::string Read(const std::string& name) const { return testsupport::ReadFile(Path(name)); }
};

TEST_F(RunnerTest, ShellResults)
{
    EXPECT_EQ(UPDATE_RunShell("exit 0"), 0);
    EXPECT_EQ(UPDATE_RunShell("exit 3"), 3);
    EXPECT_EQ(UPDATE_RunShell("exit 255"), 255);
    EXPECT_EQ(UPDATE_RunShell("kill -9 $$"), -1);
}

TEST_F(RunnerTest, ArgvResultsAndMessages)
{
    EXPECT_EQ(UPDATE_RunArgv({"/bin/sh", "-c", "exit 3"}), 3);
    EXPECT_EQ(UPDATE_RunArgv({"true"}), 0); // looked up along PATH

    EXPECT_EQ(UPDATE_RunArgv({"/bin/sh", "-c", "kill -9 $$"}), -1);
    EXPECT_NE(Log().find("killed by signal 9"), std::string::npos);

    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_RunArgv({"/nonexistent/program", "x"}), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Failed to exe cmd No such file or directory\n");
}

TEST_F(RunnerTest, ArgumentsReachProgramUnchangedWithDirAndFiles)
{
    const std::string tricky = "a b'c\"d;e $(id)";
    std::string out = dir_ + "/out";
    std::string err = dir_ + "/err";
    {
        ASSERT_TRUE(testsupport::WriteFile(out, "old content that must go\n"));
        ASSERT_TRUE(testsupport::WriteFile(err, "kept\n"));
    }
    EXPECT_EQ(UPDATE_RunArgv({"/bin/sh", "-c", "printf '%s|' \"$1\" \"$(pwd)\"; echo oops >&2", "sh", tricky},
                             dir_.c_str(), out.c_str(), err.c_str()),
              0);
    EXPECT_EQ(Read("out"), tricky + "|" + dir_ + "|");
    EXPECT_EQ(Read("err"), "kept\noops\n");
}

// The process state letter of /proc/PID/stat ('T' when stopped).
char ProcessState(const std::string& pid)
{
    std::string stat = testsupport::ReadFile("/proc/" + pid + "/stat");
    size_t close = stat.rfind(") ");
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

TEST_F(RunnerTest, StoppedAndContinuedChildIsWaitedFor)
{
    // The shell stops itself; the test continues it once the runner has seen
    // the stop, and lets it exit with 4 once the runner has seen it continue.
    // Each step waits for the one before, so no signal can come too early.
    const std::string pidFile = Path("pid");
    const std::string goFile = Path("go");
    int iRet = -100;
    std::thread runner([&] {
        iRet = UPDATE_RunArgv({"/bin/sh", "-c", "echo $$ > \"$1\"; kill -STOP $$; until [ -e \"$2\" ]; do :; done; exit 4",
                               "sh", pidFile, goFile});
    });
    std::string pid;
    if (testsupport::WaitUntil([&] { return !(pid = testsupport::ReadFile(pidFile)).empty() && pid.back() == '\n'; }, 10))
        pid.pop_back();
    EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::Contains(Log(), "stopped by signal 19"); }, 10))
        << Log();
    EXPECT_EQ(ProcessState(pid), 'T');
    if (!pid.empty()) kill(atoi(pid.c_str()), SIGCONT);
    EXPECT_TRUE(testsupport::WaitUntil([&] { return testsupport::Contains(Log(), "continued by signal"); }, 10))
        << Log();
    // Whatever happened above, the shell may end now.
    testsupport::WriteFile(goFile, "");
    runner.join();
    EXPECT_EQ(iRet, 4) << Log();
}

// A child that may have to be ended as a whole leads a group of its own; it
// is told when it ended before the reap, so its pid cannot be another's yet.
TEST_F(RunnerTest, AGroupChildLeadsItsGroupAndIsToldOfItsEndBeforeTheReap)
{
    pid_t started = 0;
    char stateAtEnd = '?';
    const RunGroupHooks hooks{[&](pid_t pid) { started = pid; },
                              [&] { stateAtEnd = ProcessState(std::to_string(started)); }};
    const std::string out = Path("group");
    EXPECT_EQ(UPDATE_RunGroup({"/bin/sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat) > \"$1\"; exit 4", "sh", out},
                              hooks),
              4);
    ASSERT_GT(started, 0);
    EXPECT_EQ(Read("group"), std::to_string(started) + " " + std::to_string(started) + "\n");
    EXPECT_EQ(stateAtEnd, 'Z');
    EXPECT_TRUE(kill(started, 0) != 0 && errno == ESRCH);

    EXPECT_EQ(UPDATE_RunGroup({"/bin/sh", "-c", "kill -9 $$"}, {}), -1);
    EXPECT_TRUE(testsupport::Contains(Log(), "killed by signal 9"));
}

// Run from a terminal's foreground, the child's group holds the terminal
// while it runs (a program reading it from the background would stop), and
// the terminal comes back afterwards.
TEST_F(RunnerTest, AGroupChildReadsTheTerminalAndGivesItBack)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(write(master, "typed\n", 6), 6);
    const std::string out = Path("read");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(master);
        setsid();
        if (ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, STDIN_FILENO) < 0) _exit(20);
        alarm(10); // a child stopped on the terminal ends the test, not hangs it
        int r = UPDATE_RunGroup({"/bin/sh", "-c", "read x; echo \"$x\" > \"$1\"", "sh", out}, {});
        if (r != 0) _exit(21);
        _exit(tcgetpgrp(STDIN_FILENO) == getpgrp() ? 0 : 22);
    }
    close(slave);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    EXPECT_EQ(Read("read"), "typed\n");
}

TEST_F(RunnerTest, CmdLineLimits)
{
    std::string base = "/bin/true";
    std::string line511 = base + std::string(511 - base.size(), ' ');
    EXPECT_EQ(UPDATE_RunCmdLine(line511.c_str()), 0);
    std::string line512 = line511 + "x";
    EXPECT_EQ(UPDATE_RunCmdLine(line512.c_str()), -1);
    EXPECT_NE(Log().find("Invalid argument: cmd len 512"), std::string::npos);

    std::string words30 = "/bin/true";
    for (int i = 1; i < 30; ++i) words30 += " w";
    EXPECT_EQ(UPDATE_RunCmdLine(words30.c_str()), 0);
    EXPECT_EQ(UPDATE_RunCmdLine((words30 + " thirty-first").c_str()), -1);
    EXPECT_NE(Log().find("Invalid argument: arg num 30 arg len 12"), std::string::npos);

    std::string longSixth = "/bin/true a b c d " + std::string(64, 'x');
    EXPECT_EQ(UPDATE_RunCmdLine(longSixth.c_str()), -1);
    EXPECT_NE(Log().find("Invalid argument: arg num 5 arg len 64"), std::string::npos);
}

TEST_F(RunnerTest, CmdLineSeparatorsGiveNoEmptyWords)
{
    // An empty argument would make test(1) fail with status 2.
    std::string counting = " \t /usr/bin/test  \t 3 \t -eq   3 ";
    EXPECT_EQ(UPDATE_RunCmdLine(counting.c_str()), 0);
    std::string wrong = "/usr/bin/test 3 -eq  4";
    EXPECT_EQ(UPDATE_RunCmdLine(wrong.c_str()), 1);
}

} // namespace

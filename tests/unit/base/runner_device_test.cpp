// The runner's fixed device commands: they stop processes and remove files
// under /tmp, so they run only inside the recorder.
#include "base/runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "front/process_state.h"
#include "support/support.h"

namespace {

using testsupport::Exists;

// A child running a copy of sleep under the given name. It returns once the
// child has executed that copy: before, the child still bears the test's
// name, and a killall by name would miss it.
pid_t StartNamed(const std::string& name)
{
    const std::string path = "/tmp/" + name;
    std::error_code ec;
    std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec || chmod(path.c_str(), 0755) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        execl(path.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    if (!testsupport::WaitUntil([&] { return testsupport::ReadFile(comm) == name + "\n"; }, 10)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

class RunnerDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::RequireRecorder();
        UPDATE_ResetProcessState();
    }
};

TEST_F(RunnerDeviceTest, StopDaemonsEndsTheApplicationProcessesEveryTime)
{
    pid_t daemon = StartNamed("daemon");
    pid_t core = StartNamed("core");
    pid_t other = StartNamed("recorder_ui");
    ASSERT_GT(daemon, 0);
    ASSERT_GT(core, 0);
    ASSERT_GT(other, 0);

    UPDATE_StopDaemons(0);
    EXPECT_EQ(UPDATE_DaemonsStopped(), 1);
    for (pid_t pid : {daemon, core}) {
        int status = 0;
        if (!testsupport::WaitForExit(pid, &status, 10)) {
            ADD_FAILURE() << pid << " lives on after the stop";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            continue;
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
    int status = 0;
    EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "a process of another name must live on";
    kill(other, SIGKILL);
    waitpid(other, &status, 0);

    // The flag only lets callers skip a second stop; the command itself runs again.
    UPDATE_StopDaemons(0);
    std::string calls = testsupport::ReadFile(testsupport::StateFile("calls/killall"));
    size_t first = calls.find("daemon core");
    ASSERT_NE(first, std::string::npos) << calls;
    EXPECT_NE(calls.find("daemon core", first + 1), std::string::npos) << calls;
}

TEST_F(RunnerDeviceTest, CleaningRemovesThePackageAndScratchFileThenTheRateFile)
{
    for (const char* path :
         {"/tmp/Program.bin", "/tmp/Program.bin.sig", "/tmp/psResult", "/tmp/update_rate.log", "/tmp/keep"}) {
        ASSERT_TRUE(testsupport::WriteFile(path, "x"));
    }
    EXPECT_EQ(UPDATE_CleanTmpFiles(), 0);
    EXPECT_FALSE(Exists("/tmp/Program.bin"));
    // The signature goes with its package.
    EXPECT_FALSE(Exists("/tmp/Program.bin.sig"));
    EXPECT_FALSE(Exists("/tmp/psResult"));
    EXPECT_TRUE(Exists("/tmp/update_rate.log"));

    EXPECT_EQ(UPDATE_CleanAllTmpFiles(), 0);
    EXPECT_FALSE(Exists("/tmp/update_rate.log"));
    EXPECT_TRUE(Exists("/tmp/keep"));
}

} // namespace

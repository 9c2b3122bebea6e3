// The runner's fixed device commands: they stop processes and remove files
// under /tmp, so they run only inside the recorder.
#include "base/runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool Exists(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0;
}

// Reads what the recorder noted for one program. RECORDER_STATE must be set, which SetUp ensures
// by skipping the test otherwise. A missing file reads as empty text.
std::string Calls(const std::string& program)
{
    std::ifstream in(std::string(getenv("RECORDER_STATE")) + "/calls/" + program);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A child running a copy of sleep under the given name.
pid_t StartNamed(const char* name)
{
    std::string path = std::string("/tmp/") + name;
    std::string cmd = "cp /bin/sleep " + path;
    if (system(cmd.c_str()) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        execl(path.c_str(), name, "30", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit leaves without the exit handlers that the forked
        // child shares with the test program.
        _exit(127);
    }
    // Until execl has happened the child still bears the test program's name and killall would
    // miss it.
    usleep(100 * 1000);
    return pid;
}

class RunnerDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (getenv("RECORDER_STATE") == nullptr) GTEST_SKIP() << "runs only inside the recorder";
        // The flag belongs to the whole process and would otherwise carry over from an earlier
        // test.
        UPDATE_ResetDaemonsStopped();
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
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Ended by SIGTERM, so the processes get the chance to shut down; an exit of their own
        // after 30 seconds would not count.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
    int status = 0;
    // With WNOHANG a result of 0 means that the child exists and has not ended.
    EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "a process of another name must live on";
    kill(other, SIGKILL);
    waitpid(other, &status, 0);

    // The flag only lets callers skip a second stop; the command itself runs again.
    UPDATE_StopDaemons(0);
    std::string calls = Calls("killall");
    size_t first = calls.find("daemon core");
    ASSERT_NE(first, std::string::npos) << calls;
    // Searching on from first + 1 finds only a second call, not the first one again.
    EXPECT_NE(calls.find("daemon core", first + 1), std::string::npos) << calls;
}

TEST_F(RunnerDeviceTest, CleaningRemovesThePackageAndScratchFileThenTheRateFile)
{
    for (const char* path : {"/tmp/Program.bin", "/tmp/psResult", "/tmp/update_rate.log", "/tmp/keep"}) {
        std::ofstream(path) << "x";
    }
    EXPECT_EQ(UPDATE_CleanTmpFiles(), 0);
    EXPECT_FALSE(Exists("/tmp/Program.bin"));
    EXPECT_FALSE(Exists("/tmp/psResult"));
    // The first cleaning must spare the rate file; only the second takes it away, and neither
    // touches a file it does not know.
    EXPECT_TRUE(Exists("/tmp/update_rate.log"));

    EXPECT_EQ(UPDATE_CleanAllTmpFiles(), 0);
    EXPECT_FALSE(Exists("/tmp/update_rate.log"));
    EXPECT_TRUE(Exists("/tmp/keep"));
}

} // namespace

// The driver's short routines on a nand8 recorder: the watchdog over a
// worker of the test's own, the single-instance check, the start line, the
// reboot sequence, the flash unlock and the success summary.
#include "front/driver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/log.h"
#include "base/names.h"
#include "base/progress.h"
#include "flash/launch.h"
#include "driver_fixture.h"

using namespace std::chrono_literals;
using drivertest::DriverTest;
using testsupport::Contains;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WaitUntil;

namespace {

using WatchTest = DriverTest;

constexpr auto kPoll = 5ms;
constexpr unsigned kLimit = 60;

std::future<int> StartWatch(std::chrono::milliseconds poll = kPoll, unsigned limit = kLimit)
{
    return std::async(std::launch::async, [poll, limit] { return UPDATE_Watch(poll, limit); });
}

bool Ended(std::future<int>& watch, std::chrono::milliseconds within)
{
    return watch.wait_for(within) == std::future_status::ready;
}

TEST_F(WatchTest, EndsOnWhatTheWorkerReports)
{
    struct Case {
        const char* what;
        int32_t error, percent, done;
        int result;
    } cases[] = {
        {"100 percent", 0, 100, 0, 0},
        {"done flag of a check-only run", 0, 0, 1, 0},
        {"error code", -3, 0, 0, -3},
    };
    for (const Case& c : cases) {
        UPDATE_ResetProgress();
        auto watch = StartWatch(kPoll, 100000);
        std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(Ended(watch, 0ms)) << c.what;
        if (c.error != 0) {
            UPDATE_SetProgress(c.error, 0, 0);
        } else {
            UPDATE_SetProgress(0, c.percent, c.done);
        }
        ASSERT_TRUE(Ended(watch, 5s)) << c.what;
        EXPECT_EQ(watch.get(), c.result) << c.what;
    }
    EXPECT_TRUE(Contains(Log(), "Begin to start watch!\n"));
    EXPECT_TRUE(Contains(Log(), "err:-3!\n"));
}

TEST_F(WatchTest, AnErrorReportedWithTheCompletionIsAFailure)
{
    UPDATE_SetProgress(0, 100, 1);
    UPDATE_SetProgress(-7, 0, 0);
    EXPECT_EQ(UPDATE_Watch(kPoll, kLimit), -7);
}

// The rate file's 101 goes with an error of its own; a watchdog polling at
// that moment must still end with the code the worker reported.
TEST_F(WatchTest, AReportedFailureEndsTheWatchWithItsOwnCode)
{
    for (int round = 0; round < 300; ++round) {
        UPDATE_ResetProgress();
        std::thread worker([] {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            UPDATE_ReportFailure(-3);
        });
        int result = UPDATE_Watch(0ms, 1000000000u);
        worker.join();
        ASSERT_EQ(result, -3) << "round " << round;
    }
    EXPECT_EQ(ReadFile(UPDATE_RATE_PATH), "101");
}

TEST_F(WatchTest, GivesUpAfterTheStallLimitWithoutANewHighestPercentage)
{
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UPDATE_Watch(kPoll, kLimit), -5);
    // The limit counts polls, with a pause between two of them.
    EXPECT_GE(std::chrono::steady_clock::now() - start, (kLimit - 1) * kPoll);

    // Still at 0 percent, the first poll is already a stall: a limit of one
    // ends the watch before its first pause.
    auto first = StartWatch(10s, 1);
    ASSERT_TRUE(Ended(first, 5s));
    EXPECT_EQ(first.get(), -5);

    // A percentage that goes down is no progress.
    UPDATE_SetProgress(0, 50, 0);
    std::atomic<bool> stop{false};
    std::thread falling([&stop] {
        for (int p = 49; p > 0 && !stop; --p) {
            UPDATE_SetProgress(0, p, 0);
            std::this_thread::sleep_for(kPoll);
        }
    });
    EXPECT_EQ(UPDATE_Watch(kPoll, kLimit), -5);
    stop = true;
    falling.join();
}

TEST_F(WatchTest, EachNewHighestPercentageStartsTheCountAgain)
{
    // New percentages well inside the limit, over a time many limits long.
    auto watch = StartWatch(kPoll, kLimit);
    for (int p = 1; p <= 20; ++p) {
        std::this_thread::sleep_for(kPoll * kLimit / 4);
        ASSERT_FALSE(Ended(watch, 0ms)) << "stalled at " << p;
        UPDATE_SetProgress(0, p * 5, 0);
    }
    ASSERT_TRUE(Ended(watch, 5s));
    EXPECT_EQ(watch.get(), 0);
}

// While a started updater runs, this run makes no progress of its own; its
// start and the rates it publishes are the progress, each start's counted on
// their own: a value the file held before it (the 60 that a download makes
// of this run's 20) is not its, its own 60 is; a second hand-over of the same
// request publishes below the first one's values and still works on.
TEST_F(WatchTest, EachStartedUpdaterIsFollowedThroughItsOwnRates)
{
    // The stand-in publishes the words it was given after "update -local
    // DIR" and its pause, one after each pause.
    ASSERT_TRUE(testsupport::WriteFile(UPDATE_UPDATER_PATH,
                                       "#!/bin/sh\nshift 3\npause=$1; shift\n"
                                       "for r in \"$@\"; do [ \"$r\" = -loop ] && break\n"
                                       "sleep $pause; printf $r > /tmp/update_rate.log; done\n"));
    constexpr unsigned kLongLimit = 300; // 1.5 s and more: two of the long pauses
    int first = -100, second = -100;
    std::thread worker([&] {
        testsupport::WriteFile(UPDATE_RATE_PATH, "60");
        first = UPDATE_LaunchUpdater("/tmp", "0.9 60 65 70");
        UPDATE_SetRate(20);
        second = UPDATE_LaunchUpdater("/tmp", "0.25 25 30 35 40 45 50 55 60 65");
        UPDATE_SetRate(100);
    });
    const int result = UPDATE_Watch(kPoll, kLongLimit);
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_FALSE(Contains(Log(), "made no progress")) << Log();
    EXPECT_EQ(UPDATE_GetWatchedChild().group, 0);
    unlink(UPDATE_UPDATER_PATH);
}

class CountPidTest : public DriverTest {
protected:
    // A sleeping process whose program file has that name.
    std::unique_ptr<testsupport::Process> StartNamed(const std::string& name)
    {
        std::string path = dir_.Path(name);
        if (!Exists(path)) {
            EXPECT_EQ(UPDATE_RunArgv({"cp", "/bin/sleep", path}), 0);
        }
        auto p = std::make_unique<testsupport::Process>(std::vector<std::string>{path, "30"}, "/dev/null");
        return p;
    }
};

TEST_F(CountPidTest, CountsTheProcessesOfTheName)
{
    EXPECT_EQ(FUNC_CountPid(nullptr), -1);
    EXPECT_EQ(FUNC_CountPid("no-such-program"), -1);
    EXPECT_TRUE(Contains(Log(), "fgets psResult file failed"));

    auto first = StartNamed("nvr-twin");
    ASSERT_TRUE(WaitUntil([] { return FUNC_CountPid("nvr-twin") == 1; }, 5));
    auto second = StartNamed("nvr-twin");
    ASSERT_TRUE(WaitUntil([] { return FUNC_CountPid("nvr-twin") == 2; }, 5));
    EXPECT_TRUE(Contains(Log(), "Runing nvr-twin count is: 2\n"));
    EXPECT_FALSE(Exists(UPDATE_PS_RESULT_PATH));
}

TEST_F(CountPidTest, TheNameNeverReachesAShell)
{
    std::string marker = dir_.Path("ran");
    FUNC_CountPid(("x;touch " + marker).c_str());
    FUNC_CountPid(("$(touch " + marker + ")").c_str());
    EXPECT_FALSE(Exists(marker));
}

using LogStartTest = DriverTest;

// The start line of a request: what the log may show of the words.
TEST_F(LogStartTest, NeverShowsPasswordsOrAddressCredentials)
{
    struct Case {
        std::vector<const char*> argv;
        const char* line;
        std::vector<const char*> hidden;
    } cases[] = {
        {{"update", "-ftp", "10.0.0.1", "all", "-username", "op", "-password", "s3cret"},
         "Start update process: update -ftp 10.0.0.1 all -username op -password \n",
         {"s3cret"}},
        {{"update", "-p", "pw1", "-ftp", "10.0.0.1", "all", "-p", "pw2"},
         "Start update process: update -p -ftp 10.0.0.1 all -p \n",
         {"pw1", "pw2"}},
        // "-p" or "-password" as the value of another option is that value,
        // and the password still follows its own option.
        {{"update", "-ftp", "10.0.0.1", "all", "-u", "-p", "-password", "pw3"},
         "Start update process: update -ftp 10.0.0.1 all -u -p -password \n",
         {"pw3"}},
        {{"update", "-ftp", "10.0.0.1", "all", "-username", "-password", "-p", "pw4"},
         "Start update process: update -ftp 10.0.0.1 all -username -password -p \n",
         {"pw4"}},
        {{"update", "-mycloud", "https://alice:tok3n@dl.example/fw/Program.bin?sig=abc&exp=9#frag", "all"},
         "Start update process: update -mycloud https://******@dl.example/fw/Program.bin?******#****** all \n",
         {"alice", "tok3n", "sig=abc", "frag"}},
        {{"update", "-mycloud", "http://dl.example/fw/Program.bin", "all"},
         "Start update process: update -mycloud http://dl.example/fw/Program.bin all \n",
         {}},
        // No scheme: still the address of -mycloud.
        {{"update", "-mycloud", "bob:pw@dl.example/p?k=v", "all"},
         "Start update process: update -mycloud ******@dl.example/p?****** all \n",
         {"bob", "pw@", "k=v"}},
        // Not an address libcurl can read: not shown at all.
        {{"update", "-mycloud", "http://u:p w@[bad/Program.bin", "all"},
         "Start update process: update -mycloud ****** all \n",
         {"u:p", "bad"}},
    };
    for (const Case& c : cases) {
        std::string path = dir_.Path("start.log");
        unlink(path.c_str());
        UPDATE_OpenLogAt(path.c_str());
        UpdateRequest request{};
        request.TransType = 1;
        request.UpdateType = 0xe3;
        request.ForceFlag = 1;
        snprintf(request.remote, sizeof request.remote, "10.0.0.1");
        snprintf(request.user, sizeof request.user, "op");
        snprintf(request.password, sizeof request.password, "s3cret");
        UPDATE_LogStart(static_cast<int>(c.argv.size()), c.argv.data(), &request);
        std::string log = ReadFile(path);
        EXPECT_TRUE(Contains(log, c.line)) << log;
        EXPECT_TRUE(Contains(log, "]TransType:1, UpdateType:227, ForceFlag:1, remote:10.0.0.1, user:op\n")) << log;
        EXPECT_FALSE(Contains(log, "s3cret")) << log;
        for (const char* secret : c.hidden) EXPECT_FALSE(Contains(log, secret)) << secret << " in " << log;
    }
}

TEST_F(LogStartTest, TheLineKeepsItsLimit)
{
    std::string longWord(600, 'w');
    const char* argv[] = {"update", "-local", longWord.c_str(), "all"};
    UpdateRequest request{};
    UPDATE_LogStart(4, argv, &request);
    std::string log = Log();
    size_t at = log.find("Start update process: ");
    ASSERT_NE(at, std::string::npos);
    size_t end = log.find('\n', at);
    EXPECT_EQ(end - at - strlen("Start update process: "), 511u);
}

class RebootTest : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        // PID 1 records the requests and keeps the device running.
        testsupport::WriteFile(drivertest::StatePath("keep-power"), "");
        drivertest::ClearReboots();
    }
    void TearDown() override
    {
        unlink(drivertest::StatePath("keep-power").c_str());
        DriverTest::TearDown();
    }
    static int Requests()
    {
        std::string text = ReadFile(drivertest::StatePath("reboot"));
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
};

TEST_F(RebootTest, ThreeRequestsToInitThenTheBoardReset)
{
    const char* reset = "/run/recorder/proc/rmc/test";
    testsupport::WriteFile(reset, "");
    auto start = std::chrono::steady_clock::now();
    // Apart enough for init to take each request on its own.
    UPDATE_Reboot({300ms, 200ms, 200ms});
    EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);
    ASSERT_TRUE(WaitUntil([] { return Requests() == 3; }, 5)) << Requests();
    EXPECT_TRUE(Contains(ReadFile(drivertest::StatePath("reboot")), "SIGTERM from pid " + std::to_string(getpid())));
    EXPECT_EQ(ReadFile(reset), "r");

    // Without the board's reset entry the sequence ends after its requests.
    unlink(reset);
    UPDATE_Reboot({200ms, 200ms, 200ms});
    ASSERT_TRUE(WaitUntil([] { return Requests() == 6; }, 5)) << Requests();
    EXPECT_FALSE(Exists(reset));
}

using SummaryTest = DriverTest;

// One line for "all" once its partitions are written, else one line per
// requested kind that was written.
TEST_F(SummaryTest, OneLineForAllOrOneLinePerWrittenKind)
{
    constexpr uint32_t kParts = UPDATE_TYPE_KERNEL | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_ACTIVEX;
    struct Case {
        uint16_t type;
        uint32_t written;
        std::vector<const char*> lines;
    } cases[] = {
        {UPDATE_TYPE_ALL | UPDATE_TYPE_FIRST_STAGE, UPDATE_TYPE_ALL, {}},
        {UPDATE_TYPE_ALL, UPDATE_TYPE_ALL, {"update all success!"}},
        {UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT, UPDATE_TYPE_ALL | UPDATE_TYPE_UBOOT, {"update all success!"}},
        // No customisation in the package: still all.
        {UPDATE_TYPE_ALL, kParts, {"update all success!"}},
        // No ActiveX image: the kinds written, one by one.
        {UPDATE_TYPE_ALL, UPDATE_TYPE_KERNEL | UPDATE_TYPE_PROGRAM | UPDATE_TYPE_OEM,
         {"update uImage success!", "update program success!", "update oem success!"}},
        {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_UBOOT, UPDATE_TYPE_PROGRAM | UPDATE_TYPE_UBOOT,
         {"update program success!", "update uboot success!"}},
        {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_UBOOT, UPDATE_TYPE_UBOOT, {"update uboot success!"}},
        {UPDATE_TYPE_KERNEL | UPDATE_TYPE_TVCONFIG, UPDATE_TYPE_KERNEL | UPDATE_TYPE_TVCONFIG,
         {"update uImage success!"}},
        // Only what was requested, however much was written.
        {UPDATE_TYPE_KERNEL, 0xfff, {"update uImage success!"}},
        {UPDATE_TYPE_KERNEL, 0, {}},
    };
    for (const Case& c : cases) {
        std::string path = dir_.Path("summary.log");
        unlink(path.c_str());
        UPDATE_OpenLogAt(path.c_str());
        UpdateRequest request{};
        request.UpdateType = c.type;
        UPDATE_ShowSummary(&request, c.written);
        std::string log = ReadFile(path);
        size_t records = static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
        EXPECT_EQ(records, c.lines.size()) << c.type << ": " << log;
        size_t at = 0;
        for (const char* line : c.lines) {
            size_t found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << " (in order) in " << log;
            at = found;
        }
    }
}

TEST_F(SummaryTest, NandFlashNeedsNoUnlock)
{
    UPDATE_UnlockFlash();
    EXPECT_EQ(Log(), "");
}

} // namespace

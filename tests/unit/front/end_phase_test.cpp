// The update path of the entry routine with a worker of the test's own: the
// exits before the worker, the watch, and the end phase, which must never
// release what the worker still uses.
#include "front/update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

#include "acquire/progress_files.h"
#include "base/log.h"
#include "base/progress.h"
#include "driver_fixture.h"

using namespace std::chrono_literals;
using testsupport::Contains;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WaitUntil;

namespace {

class EndPhaseTest : public drivertest::DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        log_.reset(); // the update path opens the device's own log
        unlink(UPDATE_LOG_PATH);
        testsupport::WriteFile(drivertest::StatePath("keep-power"), "");
        drivertest::ClearReboots();
        // Limits with room for a loaded machine: only the cases about them
        // reach them.
        options_.pollInterval = 2ms;
        options_.stallLimit = 1000;
        options_.rebootDelays = {0ms, 0ms, 0ms};
        options_.workerGrace = 20s;
    }
    void TearDown() override
    {
        // Every worker of a test has ended before the next one starts.
        EXPECT_TRUE(UPDATE_WaitWorker(10s));
        UPDATE_CloseLog();
        // A reboot request of the last case still being taken would power
        // the device off once the file is gone.
        EXPECT_TRUE(testsupport::SettleInit(10)) << "PID 1 did not take its signals";
        unlink(drivertest::StatePath("keep-power").c_str());
        DriverTest::TearDown();
    }

    // A request as the parser leaves it for "update -tftp 127.0.0.1 all".
    std::shared_ptr<UpdateRequest> Request(uint16_t type = UPDATE_TYPE_ALL | UPDATE_TYPE_FIRST_STAGE)
    {
        auto r = std::make_shared<UpdateRequest>();
        r->UpdateType = type;
        r->RebootFlag = 1;
        snprintf(r->remote, sizeof r->remote, "127.0.0.1");
        snprintf(r->user, sizeof r->user, "admin");
        return r;
    }
    int Run(std::shared_ptr<UpdateRequest> r, UpdateWorkerRoutine worker)
    {
        options_.worker = std::move(worker);
        char* argv[] = {const_cast<char*>("update-under-test"), const_cast<char*>("-tftp"),
                        const_cast<char*>("127.0.0.1"), const_cast<char*>("all"), nullptr};
        return UPDATE_RunUpdate(4, argv, std::move(r), options_);
    }
    static std::string DeviceLog() { return ReadFile(UPDATE_LOG_PATH); }
    static int Reboots()
    {
        std::string text = ReadFile(drivertest::StatePath("reboot"));
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }

    UpdateRunOptions options_;
};

// A worker whose closing steps come after its 100 percent, as the real one's
// may: the end phase must wait for them.
struct LateWorker {
    std::atomic<bool> finished{false};
    std::atomic<uint16_t> seenType{0};
    void operator()(const UpdateRequest* r, int32_t error, int32_t percent, int32_t done)
    {
        if (error != 0) {
            UPDATE_ReportFailure(error);
        } else {
            UPDATE_SetProgress(0, percent, done);
        }
        std::this_thread::sleep_for(100ms);
        seenType = r->UpdateType; // still the request it was given
        UPDATE_LOG("worker closing step");
        finished = true;
    }
};

TEST_F(EndPhaseTest, TheEndWaitsForTheWorkerWithWaitAndCheckToo)
{
    struct Case {
        const char* what;
        int16_t rebootFlag;
        uint16_t checkFlag;
        int32_t error, percent, done;
        int result;
        bool reboots;
    } cases[] = {
        {"-wait, success", 0, 0, 0, 100, 0, 0, false},
        {"-check, package good", 1, 1, 0, 0, 1, 0, false},
        {"-check, CRC mismatch", 1, 1, -4, 0, 0, -4, false},
        {"reboot after success", 1, 0, 0, 100, 0, 0, true},
        {"-wait, failure reboots anyway", 0, 0, -3, 0, 0, -3, true},
    };
    for (const Case& c : cases) {
        UPDATE_ResetProgress();
        unlink(UPDATE_LOG_PATH);
        drivertest::ClearReboots();
        auto r = Request();
        r->RebootFlag = c.rebootFlag;
        r->CheckFlag = c.checkFlag;
        const uint16_t type = r->UpdateType;
        auto worker = std::make_shared<LateWorker>();
        int result = Run(r, [worker, c](const UpdateRequest* req) {
            (*worker)(req, c.error, c.percent, c.done);
        });
        r.reset();
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_TRUE(worker->finished) << c.what << ": the end phase did not wait for the worker";
        EXPECT_EQ(worker->seenType, type) << c.what;
        EXPECT_FALSE(UPDATE_LogIsOpen()) << c.what;
        std::string log = DeviceLog();
        EXPECT_TRUE(Contains(log, "worker closing step")) << c.what << ":\n" << log;
        EXPECT_TRUE(Contains(log, "Start update process: update-under-test -tftp 127.0.0.1 all")) << c.what;
        // Requests close together may reach init as one signal.
        if (c.reboots) {
            EXPECT_TRUE(WaitUntil([] { return Reboots() >= 1; }, 5)) << c.what;
        } else {
            EXPECT_EQ(Reboots(), 0) << c.what;
        }
        if (c.result != 0 && c.checkFlag == 0) {
            EXPECT_TRUE(Contains(log, "Update failed. System reboot soon..."));
        }
        if (c.result != 0 && c.checkFlag == 1) {
            EXPECT_TRUE(Contains(log, "load or update failed!err:" + std::to_string(c.result))) << log;
            EXPECT_FALSE(Exists(UPDATE_RATE_PATH));
        }
        EXPECT_EQ(Contains(log, "Update success. System reboot now..."), c.result == 0 && c.reboots) << c.what;
        // A first-stage run leaves the summary to the updater it handed over to.
        EXPECT_FALSE(Contains(log, "success!")) << c.what;
    }
}

// The summary names what the installation wrote (SummaryTest); a worker that
// wrote nothing is not summed up as a success.
TEST_F(EndPhaseTest, ASecondStageRunReportsWhatItInstalled)
{
    auto r = Request(UPDATE_TYPE_ALL);
    r->RebootFlag = 0;
    EXPECT_EQ(Run(r, [](const UpdateRequest*) { UPDATE_SetProgress(0, 100, 0); }), 0);
    EXPECT_FALSE(Contains(DeviceLog(), "success!")) << DeviceLog();
    EXPECT_EQ(Reboots(), 0);
}

// A worker stuck past the watchdog's limit (a transfer that hangs, an
// operator who never answers): the driver ends without waiting for ever,
// and what the worker still reads stays valid.
TEST_F(EndPhaseTest, AStalledWorkerKeepsItsRequestAndTheLog)
{
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::atomic<bool> finished{false};
    auto r = Request();
    r->CheckFlag = 1;
    options_.stallLimit = 100;
    options_.workerGrace = 200ms;
    std::weak_ptr<UpdateRequest> watch = r;
    int result = Run(r, [&](const UpdateRequest* req) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&go] { return go; });
        UPDATE_LOG("worker woke for %s", req->remote);
        finished = true;
    });
    r.reset();
    EXPECT_EQ(result, -5);
    EXPECT_FALSE(finished);
    EXPECT_FALSE(watch.expired()) << "the request went while the worker holds it";
    EXPECT_TRUE(UPDATE_LogIsOpen());
    {
        std::lock_guard<std::mutex> lock(m);
        go = true;
    }
    cv.notify_all();
    ASSERT_TRUE(UPDATE_WaitWorker(10s));
    EXPECT_TRUE(watch.expired());
    UPDATE_CloseLog();
    EXPECT_TRUE(Contains(DeviceLog(), "worker woke for 127.0.0.1"));
    EXPECT_TRUE(Contains(DeviceLog(), "load or update failed!err:-5"));
}

// A hand-over with the real worker and a package whose carried updater is a
// stand-in script: while it runs, this run's watchdog follows the rates it
// publishes. One that never ends is ended with its whole process group after
// the stall limit, and this run fails as a stall with its reboot sequence;
// one that works slowly but keeps publishing is never interrupted.
TEST_F(EndPhaseTest, AHandOverIsWatchedThroughTheStartedUpdatersRates)
{
    const std::string d = dir_.path();
    // Records its group (its own pid) and a member of it, publishes once,
    // then waits for ever on the member.
    const std::string hang = "echo $$ > " + d + "/group\n"
                             "printf 60 > /tmp/update_rate.log\n"
                             "sleep 1000 &\necho $! > " + d + "/member\nwait\n";
    struct Case {
        const char* what;
        std::string script;
        int result;
        int endSignal; // what the leader died of; 0: it exited
    } cases[] = {
        {"never ends", "#!/bin/sh\n" + hang, -5, SIGTERM},
        {"never ends and ignores SIGTERM", "#!/bin/sh\ntrap '' TERM\n" + hang, -5, SIGKILL},
        // Each step well inside the stall limit, the whole many limits long.
        {"slow but publishing",
         "#!/bin/sh\nfor r in 60 65 70 75 80 85 90 95 99 100; do sleep 0.8; printf $r > /tmp/update_rate.log; done\n"
         "rm -f /tmp/Program.bin /tmp/Program.bin.sig\n",
         0, 0},
    };
    const std::string pkgDir = dir_.Path("usb");
    mkdir(pkgDir.c_str(), 0755);
    options_.stallLimit = 1000; // 2 s and more without progress
    options_.endGrace = 300ms;
    UPDATE_StopDaemons(0); // once per run; the worker does not wait for it again
    for (const Case& c : cases) {
        UPDATE_ResetProgress();
        unlink(UPDATE_LOG_PATH);
        unlink((d + "/group").c_str());
        drivertest::ClearReboots();
        ASSERT_TRUE(drivertest::BuildPackage(pkgDir, drivertest::PackagePlan().Updater(c.script))) << c.what;
        auto r = std::make_shared<UpdateRequest>(
            drivertest::LocalRequest(pkgDir, UPDATE_TYPE_ALL | UPDATE_TYPE_FIRST_STAGE));
        EXPECT_EQ(Run(r, UpdateWorkerRoutine()), c.result) << c.what;
        EXPECT_TRUE(WaitUntil([] { return Reboots() >= 1; }, 5)) << c.what;
        EXPECT_EQ(UPDATE_GetWatchedChild().group, 0) << c.what;
        const std::string log = DeviceLog();
        if (c.result == 0) {
            EXPECT_TRUE(Contains(log, "Update success. System reboot now...")) << c.what << ":\n" << log;
            EXPECT_FALSE(Contains(log, "made no progress")) << c.what << ":\n" << log;
            EXPECT_EQ(ReadFile(UPDATE_RATE_PATH), "100") << c.what;
            continue;
        }
        // The group is gone, the member with it.
        const pid_t group = std::stoi(ReadFile(d + "/group"));
        const pid_t member = std::stoi(ReadFile(d + "/member"));
        EXPECT_TRUE(WaitUntil([group] { return kill(-group, 0) != 0 && errno == ESRCH; }, 5)) << c.what;
        EXPECT_TRUE(kill(member, 0) != 0 && errno == ESRCH) << c.what;
        const std::string line = "update process " + std::to_string(group) + " made no progress, stopping it";
        EXPECT_EQ(testsupport::CountOf(log, line), 1u) << c.what << ":\n" << log;
        EXPECT_TRUE(Contains(log, std::to_string(group) + " killed by signal " + std::to_string(c.endSignal)))
            << c.what << ":\n" << log;
        // The worker's report of the ended hand-over keeps the stall's code.
        EXPECT_TRUE(Contains(log, "update failed! please try again!, ulRet=-5")) << c.what << ":\n" << log;
        EXPECT_TRUE(Contains(log, "Update failed. System reboot soon...")) << c.what;
        EXPECT_EQ(UPDATE_GetProgress().errorCode, -5) << c.what;
        EXPECT_EQ(ReadFile(UPDATE_RATE_PATH), "101") << c.what;
    }
}

TEST_F(EndPhaseTest, ExitsBeforeTheWorker)
{
    std::atomic<int> workers{0};
    auto count = [&workers](const UpdateRequest*) { ++workers; };

    // A malformed server address: the log is closed again, nothing started.
    auto r = Request();
    snprintf(r->remote, sizeof r->remote, "nvr.local");
    EXPECT_EQ(Run(r, count), -1);
    EXPECT_FALSE(UPDATE_LogIsOpen());
    EXPECT_TRUE(Contains(DeviceLog(), "invalid remote address: nvr.local"));

    // Another updater of the same name: a console line, the log untouched.
    unlink(UPDATE_LOG_PATH);
    std::string twin = dir_.Path("update-under-test");
    ASSERT_EQ(UPDATE_RunArgv({"cp", "/bin/sleep", twin}), 0);
    testsupport::Process one({twin, "30"}, "/dev/null");
    testsupport::Process two({twin, "30"}, "/dev/null");
    ASSERT_TRUE(WaitUntil([&twin] { return FUNC_CountPid("update-under-test") == 2; }, 5));
    std::string out;
    {
        drivertest::Console console(dir_.Path("console"));
        EXPECT_EQ(Run(Request(), count), -1);
        out = console.Text();
    }
    EXPECT_EQ(out, "Update is running, please wait.\n");
    EXPECT_FALSE(Exists(UPDATE_LOG_PATH));
    EXPECT_EQ(workers, 0);
}

} // namespace

namespace {

// "-debug": one bare image installed in the driver's own thread, then the
// same end phase; a failure ends with the shell's reboot line instead.
TEST_F(EndPhaseTest, ADebugRunInstallsOneImageWithoutAWorker)
{
    std::string dir = dir_.Path("images");
    mkdir(dir.c_str(), 0755);
    std::string image = testsupport::Pattern(0, 70000);
    testsupport::WriteFile(dir + "/uImage", image);
    const std::string key = std::string(UPDATE_BINARY_DIR) + "/sim/keys/package-signing-key.pem";
    ASSERT_EQ(UPDATE_RunArgv({UPDATE_BINARY_DIR "/update-pack", "sign", "--key", key, dir + "/uImage"}, nullptr,
                             "/dev/null"),
              0);
    std::atomic<int> workers{0};
    auto count = [&workers](const UpdateRequest*) { ++workers; };

    auto r = drivertest::LocalRequest(dir, UPDATE_TYPE_KERNEL);
    auto shared = std::make_shared<UpdateRequest>(r);
    shared->DebugFlag = 1;
    EXPECT_EQ(Run(shared, count), 0);
    EXPECT_EQ(workers, 0);
    std::string log = DeviceLog();
    EXPECT_TRUE(Contains(log, "update uImage success!")) << log;
    EXPECT_TRUE(Contains(log, "Update success. System reboot now...")) << log;
    EXPECT_TRUE(WaitUntil([] { return Reboots() >= 1; }, 5));
    std::string flash(image.size(), '\0');
    int fd = open("/dev/mtd4", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, flash.data(), flash.size(), 0), static_cast<ssize_t>(flash.size()));
    close(fd);
    EXPECT_EQ(flash, image);

    // No image there: nothing erased, the shell's reboot line, its code.
    unlink(UPDATE_LOG_PATH);
    drivertest::ClearReboots();
    testsupport::WriteFile("/run/recorder/proc/rmc/test", "");
    unlink((dir + "/uImage").c_str());
    shared = std::make_shared<UpdateRequest>(r);
    shared->DebugFlag = 1;
    EXPECT_EQ(Run(shared, count), -1);
    EXPECT_EQ(workers, 0);
    EXPECT_TRUE(Contains(DeviceLog(), "load or update failed!"));
    EXPECT_FALSE(UPDATE_LogIsOpen());
    EXPECT_EQ(ReadFile("/run/recorder/proc/rmc/test"), "r\n");
}

} // namespace

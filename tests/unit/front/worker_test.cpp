// The update worker on a nand8 recorder, with packages read in place
// (-local) and the installation replaced by a routine of the test's own; and
// the confirmation dialogue on a pipe, a file and a pseudo-terminal.
#include "front/worker.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>

#include <optional>
#include <string>

#include "acquire/progress_files.h"
#include "base/log.h"
#include "base/progress.h"
#include "base/runner.h"
#include "base/text.h"
#include "driver_fixture.h"
#include "package/format.h"

using drivertest::BuildPackage;
using drivertest::PackagePlan;
using testsupport::Contains;
using testsupport::Exists;
using testsupport::ReadFile;
using testsupport::WriteFile;

namespace {

// What the installation routine was handed.
struct InstallSeen {
    // Stays false when the worker refuses a package or only checks it.
    bool called = false;
    // Kept only to compare the address with that of the test's request.
    const UpdateRequest* request = nullptr;
    std::string binFile;
    size_t rows = 0;
    uint32_t expectedCrc = 0;
};

// Work is the centre of most tests: it runs the worker on a request, notes in seen_ what reached
// the installation, and returns the progress, where the worker leaves its result. Progress, seen_
// and the log outlive a single run, so a test with several runs resets whichever of them it
// checks.
class WorkerTest : public drivertest::DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        UPDATE_StopDaemons(0); // once per run; the test does not wait for it again
        // The record's directory must exist for a record to be written, and an old record must not
        // pass for a new one.
        ASSERT_EQ(UPDATE_RunShell("mkdir -p /var/runtime/log && rm -f /var/runtime/log/update_record.log"), 0);
        pkgDir_ = dir_.Path("usb");
        mkdir(pkgDir_.c_str(), 0755);
    }

    UpdateRequest LocalRequest(uint16_t type = UPDATE_TYPE_ALL | UPDATE_TYPE_FIRST_STAGE) { return drivertest::LocalRequest(pkgDir_, type); }

    // Runs the worker; the installation reports installResult.
    UpdateProgress Work(const UpdateRequest& r, int installResult = 0)
    {
        // The routine takes the place of the real installation, so nothing is written to flash. It
        // copies the values out of the context while the call lasts, and its return value is what
        // the worker takes as the outcome of the installation.
        UPDATE_LoadUpdate(&r, [this, installResult](InstallContext* ctx) {
            seen_.called = true;
            seen_.request = ctx->request;
            seen_.binFile = ctx->pszBinFile;
            seen_.rows = ctx->pstFileStruct->count();
            seen_.expectedCrc = ctx->expectedCrc;
            return installResult;
        });
        return UPDATE_GetProgress();
    }

    std::string pkgDir_;
    InstallSeen seen_;
};

TEST_F(WorkerTest, AnInstalledPackageEndsAtOneHundredWithItsRecord)
{
    ASSERT_TRUE(BuildPackage(pkgDir_, {}));
    UpdateRequest r = LocalRequest();
    UpdateProgress p = Work(r);
    EXPECT_EQ(p.errorCode, 0);
    EXPECT_EQ(p.percent, 100);
    EXPECT_EQ(ReadFile(UPDATE_RATE_PATH), "100");

    ASSERT_TRUE(seen_.called);
    // The same object, not a copy: the installation sees the caller's own request.
    EXPECT_EQ(seen_.request, &r);
    EXPECT_EQ(seen_.binFile, pkgDir_ + "/Program.bin");
    EXPECT_EQ(seen_.rows, 14u);
    // The CRC the header promised, which the package holds.
    EXPECT_EQ(UPDATE_CheckPackageCrc(seen_.expectedCrc, seen_.binFile.c_str()), 0);

    std::string record = ReadFile(UPDATE_RECORD_PATH);
    // rfind with position 0 tests only the beginning, so the result 0 means "starts with". The
    // count of three line ends shows that exactly one more line follows the two versions; what it
    // says is left open.
    EXPECT_EQ(record.rfind("Previous Verion: NVRNQ816T001H01\nUpgraded Verion: IMG-INN-2\n", 0), 0u) << record;
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 3) << record;
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "package signature " + pkgDir_ + "/Program.bin.sig verified"));
    EXPECT_TRUE(Contains(log, "done!"));

    // A single kind writes no record.
    unlink(UPDATE_RECORD_PATH);
    // The first run left the progress at 100, which would satisfy the next check even if the
    // second run did nothing.
    UPDATE_ResetProgress();
    EXPECT_EQ(Work(LocalRequest(UPDATE_TYPE_KERNEL | UPDATE_TYPE_FIRST_STAGE)).percent, 100);
    EXPECT_FALSE(Exists(UPDATE_RECORD_PATH));
}

// The package holds a kernel (and a row 0) only. A request none of whose
// kinds it has an image for is refused before the installation, by a
// check-only run too; one kind it has is enough, the configuration needs
// none. The share of one kind that a hand-over gives the package's updater
// (no first-stage mark) is installed, which logs the absent image.
TEST_F(WorkerTest, ARequestThePackageHasNothingForIsRefused)
{
    ASSERT_TRUE(BuildPackage(pkgDir_, {}));
    constexpr uint16_t kFirst = UPDATE_TYPE_FIRST_STAGE;
    // The refusal names the image file of each requested kind. The cases without one cover a
    // request that is served in part, the configuration that needs no image, and a request without
    // the first-stage mark.
    struct Case {
        uint16_t type;
        uint16_t checkFlag;
        const char* refusal; // nullptr: installed
    } cases[] = {
        {UPDATE_TYPE_PROGRAM | kFirst, 0,
         "no image in the package for the requested kinds (Program.bin), nothing written."},
        {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_ACTIVEX | UPDATE_TYPE_OEM | kFirst, 1,
         "no image in the package for the requested kinds (Program.bin Activex.bin Oem.bin), nothing written."},
        {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_KERNEL | kFirst, 0, nullptr},
        {UPDATE_TYPE_CONFIG | kFirst, 0, nullptr},
        {UPDATE_TYPE_PROGRAM, 0, nullptr},
    };
    for (const Case& c : cases) {
        UPDATE_ResetProgress();
        UpdateRequest r = LocalRequest(c.type);
        r.CheckFlag = c.checkFlag;
        // Forgets the call seen in an earlier case, so that called speaks of this run.
        seen_ = {};
        UpdateProgress p = Work(r);
        if (c.refusal != nullptr) {
            EXPECT_EQ(p.errorCode, -1) << c.type;
            // The bracket before the text and the line end after it pin down the whole message, so
            // a list with a name too many would not match. The log grows from case to case, but
            // the two refusals differ in their lists and cannot stand in for each other.
            EXPECT_TRUE(Contains(Log(), std::string("]") + c.refusal + "\n")) << Log();
            EXPECT_FALSE(seen_.called) << c.type;
        } else {
            EXPECT_EQ(p.errorCode, 0) << c.type;
            EXPECT_TRUE(seen_.called) << c.type;
        }
    }
}

TEST_F(WorkerTest, ARecordRewrittenHoldsTheLastUpdateOnly)
{
    UPDATE_WriteUpdateRecord("OLD-1", "NEW-1");
    UPDATE_WriteUpdateRecord("OLD-2", "NEW-2");
    std::string record = ReadFile(UPDATE_RECORD_PATH);
    // The second record replaces the first one instead of following it, so the file does not grow
    // with the number of updates.
    EXPECT_EQ(record.rfind("Previous Verion: OLD-2\nUpgraded Verion: NEW-2\n", 0), 0u) << record;
    EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 3) << record;

    // With its directory gone the record cannot be opened. That is reported on the console, and
    // the call returns all the same.
    ASSERT_EQ(UPDATE_RunShell("rm -rf /var/runtime/log"), 0);
    drivertest::Console console(dir_.Path("console"));
    UPDATE_WriteUpdateRecord("OLD-3", "NEW-3");
    EXPECT_EQ(console.Text(), "Open recent update log file /var/runtime/log/update_record.log failed\n");
}

TEST_F(WorkerTest, EachFailureReportsItsCode)
{
    // The cases fail at different steps, and each step has its own code: -1 without a package to
    // compare, -2 for a version that is not newer, -3 for a board that is not listed, -4 for a
    // wrong CRC. A failed installation passes its own result on, so 7 comes back as 7.
    struct Case {
        const char* what;
        PackagePlan plan;
        bool build;
        uint16_t checkFlag;
        int installResult;
        int32_t code;
        const char* message;
    } cases[] = {
        {"no package in the directory", PackagePlan(), false, 0, 0, -1, "compare version failed."},
        {"package not newer", PackagePlan().Version("B1016P01"), true, 0, 0, -2, "check update valid failed."},
        {"board not listed", PackagePlan().Board("NVR8-N16-A0"), true, 1, 0, -3, "check update valid failed."},
        {"installation failed", PackagePlan(), true, 0, 7, 7, "update failed! please try again!, ulRet=7"},
        {"check-only, CRC differs", PackagePlan().DamagedData(), true, 1, 0, -4, "update check crc failed."},
    };
    for (const Case& c : cases) {
        UPDATE_ResetProgress();
        // The case that builds no package must find none, and the others must not meet the package
        // of the case before.
        unlink((pkgDir_ + "/Program.bin").c_str());
        if (c.build) {
            ASSERT_TRUE(BuildPackage(pkgDir_, c.plan)) << c.what;
        }
        UpdateRequest r = LocalRequest();
        r.CheckFlag = c.checkFlag;
        seen_ = {};
        UpdateProgress p = Work(r, c.installResult);
        EXPECT_EQ(p.errorCode, c.code) << c.what;
        // 101 in the rate file marks a failed run, whichever step failed; the code itself is found
        // in the progress only.
        EXPECT_EQ(ReadFile(UPDATE_RATE_PATH), "101") << c.what;
        EXPECT_TRUE(Contains(Log(), c.message)) << c.what;
        // Only the case with an installResult other than 0 gets as far as the installation; the
        // others have to stop before it.
        EXPECT_EQ(seen_.called, c.installResult != 0) << c.what;
    }
}

TEST_F(WorkerTest, AGoodPackageInACheckOnlyRunSetsTheDoneFlag)
{
    ASSERT_TRUE(BuildPackage(pkgDir_, {}));
    UpdateRequest r = LocalRequest();
    r.CheckFlag = 1;
    UpdateProgress p = Work(r);
    EXPECT_EQ(p.errorCode, 0);
    // A check-only run shows its success through done. The installation is not called, although
    // the package passed each check.
    EXPECT_EQ(p.done, 1);
    EXPECT_FALSE(seen_.called);
    EXPECT_TRUE(Contains(Log(), "Read head crc: "));
}

// Nothing of the header is believed before the signature holds, in
// check-only runs too.
TEST_F(WorkerTest, APackageWithoutAValidSignatureIsRefusedBeforeItsHeader)
{
    struct Case {
        const char* what;
        bool sign;
        bool tamper;
        const char* reason;
    } cases[] = {
        {"no signature", false, false, "Program.bin.sig missing, package refused."},
        {"changed after signing", true, true, "does not match package"},
    };
    for (const Case& c : cases) {
        // Each kind of bad signature is tried in a normal run and in a check-only run.
        for (uint16_t check : {0, 1}) {
            UPDATE_ResetProgress();
            // The signature of an earlier round must go, or the unsigned package would have one
            // beside it.
            unlink((pkgDir_ + "/Program.bin.sig").c_str());
            ASSERT_TRUE(BuildPackage(pkgDir_, PackagePlan().Signed(c.sign))) << c.what;
            if (c.tamper) {
                // The header's version text, not the data: the CRC alone would not notice.
                int fd = open((pkgDir_ + "/Program.bin").c_str(), O_WRONLY);
                // Overwrites the first byte of the package after signing, while the signature
                // stays as it was.
                pwrite(fd, "Z", 1, 0);
                close(fd);
            }
            // The old capture ends before its file is removed and a new one begins. The checks
            // below look for messages that must be absent, so the log may hold this run only.
            log_.reset();
            unlink(dir_.Path("refused.log").c_str());
            log_ = std::make_unique<testsupport::LogCapture>(dir_.Path("refused.log"));
            UpdateRequest r = LocalRequest();
            r.CheckFlag = check;
            UpdateProgress p = Work(r);
            EXPECT_EQ(p.errorCode, -4) << c.what << " check " << check;
            std::string log = Log();
            EXPECT_TRUE(Contains(log, c.reason)) << log;
            EXPECT_TRUE(Contains(log, "check package signature failed.")) << log;
            // These three messages belong to steps after the signature check. If one of them shows
            // up, the order of the steps has been changed and header data was used too early.
            EXPECT_FALSE(Contains(log, "read head:")) << "header read: " << log;
            EXPECT_FALSE(Contains(log, "sub image count")) << "table read: " << log;
            EXPECT_FALSE(Contains(log, "Board version")) << "version compared: " << log;
            EXPECT_FALSE(seen_.called);
        }
    }
}

TEST_F(WorkerTest, OnlyARunStartedByAnotherUpdaterAsksBeforeABootLoader)
{
    ASSERT_TRUE(BuildPackage(pkgDir_, {}));
    struct Case {
        // asks tells whether the warning must appear and code how the run ends. Without the
        // first-stage mark the run counts as started by another updater. An empty input stands for
        // an operator who gives no answer, which is taken as a refusal.
        const char* what;
        uint16_t type;
        const char* input;
        bool asks;
        int32_t code;
    } cases[] = {
        {"first stage", UPDATE_TYPE_UBOOT | UPDATE_TYPE_FIRST_STAGE, "", false, 0},
        {"relaunched, answer y", UPDATE_TYPE_UBOOT, "y\r", true, 0},
        {"relaunched, no answer", UPDATE_TYPE_UBOOT, "", true, -1},
        {"relaunched, answer n", UPDATE_TYPE_UBOOT, "n\r", true, -1},
    };
    for (const Case& c : cases) {
        UPDATE_ResetProgress();
        // The distance from the start of the table is the index of the case, which gives
        // uboot-0.log, uboot-1.log and so on. Each case thus has its own log, and the checks for
        // absent messages do not meet those of an earlier one.
        std::string logPath = dir_.Path(std::string("uboot-") + std::to_string(&c - cases) + ".log");
        log_.reset();
        log_ = std::make_unique<testsupport::LogCapture>(logPath);
        WriteFile(dir_.Path("answer"), c.input);
        UpdateRequest r = LocalRequest(c.type);
        // Check-only, so the run ends after the question and the checks without reaching the
        // installation.
        r.CheckFlag = 1;
        UpdateProgress p;
        {
            // Input and console are replaced only for the length of the run; the checks after the
            // block print to the real output again.
            drivertest::InputFrom input(dir_.Path("answer"));
            drivertest::Console console(dir_.Path("console"));
            p = Work(r);
        }
        std::string log = Log();
        EXPECT_EQ(p.errorCode, c.code) << c.what << ": " << log;
        EXPECT_EQ(Contains(log, "warning: it will be a risk to update u-boot!"), c.asks) << c.what;
        bool refused = c.code != 0;
        EXPECT_EQ(Contains(log, "user quit updating u-boot.bin!"), refused) << c.what;
        // The environment is looked at only once the boot loader may go on.
        EXPECT_EQ(Contains(log, "update envcrc bakenvcrc. "), !refused) << c.what << ": " << log;
    }
}

TEST_F(WorkerTest, OnlyYOrYesGoesOn)
{
    // The answer has to be exactly "y" or "yes" in small letters and ended by a carriage return.
    // "yx\b" passes because the backspace takes the x away before the comparison. A "y" at which
    // the input ends without the carriage return is refused, so a broken connection cannot confirm
    // anything.
    struct Case {
        const char* input;
        int result;
    } cases[] = {
        {"y\r", 0}, {"yes\r", 0}, {"Y\r", -1}, {"YES\r", -1}, {"n\r", -1},
        {"\r", -1}, {"yes please\r", -1}, {"yx\b\r", 0}, {"", -1}, {"y", -1},
    };
    for (const Case& c : cases) {
        WriteFile(dir_.Path("answer"), c.input);
        drivertest::InputFrom input(dir_.Path("answer"));
        drivertest::Console console(dir_.Path("console"));
        int result = UPDATE_ConfirmUboot();
        std::string out = console.Text();
        EXPECT_EQ(result, c.result) << testing::PrintToString(std::string(c.input));
        // The whole prompt must come first in the output; what follows it is the echo of the
        // answer.
        EXPECT_EQ(out.rfind("\r\nplease make sure the device will not be powered off or rebooted while updating!"
                            "\r\nplease confirm (y/n):",
                            0),
                  0u)
            << out;
    }
}

TEST_F(WorkerTest, TheAnswerKeepsOnlyWhatWasTyped)
{
    // result tells only whether a carriage return ended the input; judging the words is left to
    // UPDATE_ConfirmUboot, so "ABC" gives 0 here. answer is what the buffer must hold and echo
    // what the operator must see.
    struct Case {
        std::string input;
        int result;
        std::string answer;
        std::string echo;
    } cases[] = {
        {"yes\r", 0, "yes", "yes"},
        {"yx\b\r", 0, "y", "yx\b \b"},
        {"\b\by\r", 0, "y", "y"},
        {"y\x1b[Ab\r", 0, "yb", "yb"},
        {"y\x1b[D\x1b[C\r", 0, "y", "y"},
        {"[y\r", 0, "y", "y"},
        // The escape note outlives ordinary characters.
        {"\x1bx[A\r", 0, "x", "x"},
        {"ABC\r", 0, "ABC", "ABC"},
        {"\n y\x7f\x01\xc3\r", 0, " y", " y"},
        {"no end", -1, "", "no end"},
        {"", -1, "", ""},
        {std::string(600, 'a') + "\r", 0, std::string(511, 'a'), std::string(511, 'a')},
    };
    for (const Case& c : cases) {
        WriteFile(dir_.Path("answer"), c.input);
        char szAnswer[UPDATE_ANSWER_SIZE];
        // Filled with a letter that no case types, so a missing terminator would show up as extra
        // letters after the answer.
        memset(szAnswer, 'Q', sizeof szAnswer);
        int result;
        std::string echo;
        {
            drivertest::InputFrom input(dir_.Path("answer"));
            drivertest::Console console(dir_.Path("echo"));
            result = UPDATE_ReadAnswer(szAnswer);
            echo = console.Text();
        }
        std::string shown = testing::PrintToString(c.input);
        EXPECT_EQ(result, c.result) << shown;
        // The buffer is compared only after a success; on a failure the test asks nothing of its
        // content.
        if (c.result == 0) {
            EXPECT_EQ(std::string(szAnswer), c.answer) << shown;
        }
        EXPECT_EQ(echo, c.echo) << shown;
    }
}

// On a real terminal the dialogue reads raw keys without echo and gives the
// terminal back as it found it.
TEST_F(WorkerTest, TheTerminalIsRestoredAfterTheAnswer)
{
    int master = -1;
    int slave = -1;
    // The slave side becomes standard input and behaves like a terminal; what is written to the
    // master side arrives there as typed keys.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    // Echo must be on at first, or the comparison of the flags at the end could not show that it
    // was switched back on.
    ASSERT_TRUE(before.c_lflag & ECHO);

    // The test program's own standard input is kept aside and put back once the dialogue is over.
    int savedIn = dup(STDIN_FILENO);
    dup2(slave, STDIN_FILENO);
    int result;
    {
        drivertest::Console console(dir_.Path("console"));
        // Typed once the dialogue has put the terminal in raw mode: input
        // pending before that is discarded.
        std::thread typist([slave, master] {
            // Cleared ICANON is the sign that the terminal no longer gathers whole lines. The wait
            // has a limit, so the typist ends even if the mode is never changed.
            testsupport::WaitUntil(
                [slave] {
                    termios now{};
                    return tcgetattr(slave, &now) == 0 && (now.c_lflag & ICANON) == 0;
                },
                20);
            ssize_t n = write(master, "y\r", 2);
            (void)n;
        });
        result = UPDATE_ConfirmUboot();
        // A thread must be joined before its object is destroyed, otherwise the whole test program
        // is terminated.
        typist.join();
    }
    dup2(savedIn, STDIN_FILENO);
    close(savedIn);

    EXPECT_EQ(result, 0);
    termios after{};
    // Read through slave, which still refers to the terminal although standard input has been put
    // back; it may be closed only after this.
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    // The text belongs to a complaint about setting the terminal's attributes; its absence shows
    // that neither the change nor the return was reported as failed.
    EXPECT_FALSE(Contains(Log(), "Set Attributes"));
    close(slave);
    close(master);
}

} // namespace

// The acceptance check on the device: /.version and /proc/board_type of the
// nand8 recorder (B1016P01 on board NVR8-N16-A1), changed per test.
#include "package/ver_cmp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "base/log.h"
#include "front/process_state.h"
#include "package/running_versions.h"
#include "support/support.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Runs the acceptance check against the real paths. SetUp keeps the contents of both files and
// TearDown writes them back, so a test may change or delete either one without affecting the next.
class CheckDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // It rewrites /.version and /proc entries: only ever inside the recorder.
        testsupport::RequireRecorder();
        ASSERT_EQ(0, access("/run/recorder/profile", F_OK));
        version_ = ReadFile("/.version");
        board_ = ReadFile("/proc/board_type");
        ASSERT_NE(std::string::npos, version_.find("PUB:B1016P01"));
        // Set only after both files are read and the expected version is found. If an assertion
        // above ends SetUp early, TearDown sees false and doesn't overwrite the files with empty
        // strings.
        inDevice_ = true;
        // Removing the old log first means a search in it finds only what this test caused.
        unlink(UPDATE_LOG_PATH);
        UPDATE_OpenLog();
        ASSERT_TRUE(UPDATE_LogIsOpen());
        UPDATE_ResetProcessState();
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
        // TearDown runs after a failed SetUp too: restore only what was read.
        if (!inDevice_) return;
        WriteFile("/.version", version_);
        WriteFile("/proc/board_type", board_);
    }
    // The check takes writable text, so the literals are copied into local strings. The copies end
    // with the call, so a test that inspects the text afterwards must call UPDATE_CheckUpdateValid
    // itself.
    int Check(int force, const char* versionText, const char* compatText, uint32_t* crc)
    {
        std::string text(versionText);
        std::string compat(compatText);
        return UPDATE_CheckUpdateValid(force, text.data(), compat.data(), crc);
    }
    bool inDevice_ = false;
    std::string version_;
    std::string board_;
};

// The board list is split at the dollar signs: A0$A1 accepts the running A1, while A0 alone gives
// -3. Version P02 is newer than the running P01, and an equal P01 gives -2.
TEST_F(CheckDeviceTest, ReadsTheRunningVersionsAndBoardOfTheDevice)
{
    struct Case {
        const char* versionText;
        const char* compat;
        int result;
        const char* logLine;
    } cases[] = {
        {"IMG-INN$r$B1016P02$58124007", "NVR8-N16-A0$NVR8-N16-A1", 0,
         "Board version B1016P01 (Type 10000, Value 416010000, C 0)"},
        {"IMG-INN$r$B1016P01$58124007", "NVR8-N16-A1", -2,
         "Local version bigger than or equal as update version, not need update!"},
        {"IMG-INN$r$B1016P02$58124007", "NVR8-N16-A0", -3, "Board type is not compatible."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.versionText);
        // Reset for each case, so the value expected below must come from this call; the refused
        // cases deliver the package's CRC too.
        uint32_t crc = 0;
        EXPECT_EQ(c.result, Check(0, c.versionText, c.compat, &crc));
        EXPECT_EQ(58124007u, crc);
        EXPECT_STREQ("B1016P01", UPDATE_RunningPubVersion());
        EXPECT_STREQ("NVRNQ816T001H01", UPDATE_RunningInnerVersion());
    }
    std::string log = ReadFile(UPDATE_LOG_PATH);
    for (const auto& c : cases) EXPECT_NE(std::string::npos, log.find(c.logLine)) << c.logLine;
    EXPECT_NE(std::string::npos, log.find("pszBoardType: NVR8-N16-A1"));
}

TEST_F(CheckDeviceTest, ChangedVersionFileAndBoardAreSeen)
{
    WriteFile("/.version", "INN:LOCAL-T\nPUB:B1016P05T\n");
    WriteFile("/proc/board_type", "NVR8-N16-B2\n");
    uint32_t crc = 0;
    // A running version ending in T takes an older package.
    EXPECT_EQ(0, Check(0, "I$r$B1016P01$1", "NVR8-N16-B2", &crc));
    EXPECT_STREQ("B1016P05T", UPDATE_RunningPubVersion());
    EXPECT_STREQ("LOCAL-T", UPDATE_RunningInnerVersion());
    // The same version was accepted above, so -3 comes from the board alone: the file now says B2
    // and the list holds only A1.
    EXPECT_EQ(-3, Check(0, "I$r$B1016P01$1", "NVR8-N16-A1", &crc));
}

TEST_F(CheckDeviceTest, UnreadableBoardTypeIsUnknown)
{
    // TearDown creates the file again from the saved text.
    ASSERT_EQ(0, unlink("/proc/board_type"));
    uint32_t crc = 0;
    EXPECT_EQ(-3, Check(0, "I$r$B1016P02$1", "NVR8-N16-A1", &crc));
    // The fallback name is matched like any other board name, so a package that lists Unknown is
    // accepted.
    EXPECT_EQ(0, Check(0, "I$r$B1016P02$1", "NVR8-N16-A1$Unknown", &crc));
    EXPECT_NE(std::string::npos, ReadFile(UPDATE_LOG_PATH).find("pszBoardType: Unknown"));
}

TEST_F(CheckDeviceTest, MissingVersionFileRefusesBeforeReadingThePackage)
{
    ASSERT_EQ(0, unlink("/.version"));
    std::string text = "I$r$B1016P02$58124007";
    std::string compat = "NVR8-N16-A1";
    // A nonzero start value shows that the refused call leaves the output alone; zero could not be
    // told from a cleared result.
    uint32_t crc = 7;
    // Even with force set to 1 the missing version file gives -2. The direct call keeps text in
    // view, so the next lines can show that it was not modified.
    EXPECT_EQ(-2, UPDATE_CheckUpdateValid(1, text.data(), compat.data(), &crc));
    EXPECT_EQ(7u, crc);
    EXPECT_EQ("I$r$B1016P02$58124007", std::string(text.c_str()));
    EXPECT_STREQ("", UPDATE_RunningPubVersion());
    std::string log = ReadFile(UPDATE_LOG_PATH);
    EXPECT_NE(std::string::npos, log.find("open version file error"));
    EXPECT_NE(std::string::npos, log.find("get Currentversion failed!"));
}

} // namespace

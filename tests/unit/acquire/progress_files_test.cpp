// The two status files as the device's user interfaces see them, and what
// the watchdog sees through UpdateProgress. Runs inside the recorder.
#include "acquire/download.h"
#include "acquire/progress_files.h"
#include "base/log.h"
#include "base/progress.h"
#include "base/text.h"
#include "front/process_state.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "support/support.h"

namespace {

using testsupport::Contains;
using testsupport::Exists;
using testsupport::ReadFile;

// Gives each test absent status files, reset process state and an open log. The helpers drive a
// download through the real progress callback and read both files back as text, so a test can
// compare what is on disk with what UPDATE_GetProgress holds in the process.
class ProgressFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::RequireRecorder();
        // The permission test expects mode 0644 on both files, so the mask is fixed here instead
        // of inherited from the calling shell.
        umask(022);
        mkdir("/var/log", 0755);
        unlink(UPDATE_LOG_PATH);
        unlink(UPDATE_DOWNLOAD_STAT_PATH);
        unlink(UPDATE_RATE_PATH);
        // One test puts a directory at this path, which unlink cannot remove. Both calls may fail
        // when nothing is there, and that is ignored.
        rmdir(UPDATE_RATE_PATH);
        UPDATE_ResetProcessState();
        UPDATE_OpenLog();
    }
    void TearDown() override { UPDATE_CloseLog(); }

    std::string Log()
    {
        // The log is closed for the read and opened again, so that the code under test can go on
        // logging afterwards.
        UPDATE_CloseLog();
        std::string s = ReadFile(UPDATE_LOG_PATH);
        UPDATE_OpenLog();
        return s;
    }
    // A download set up and reported by libcurl's callback as received of total.
    void DownloadAt(double received, double total)
    {
        // ASSERT_EQ returns without a value, so this helper has to stay void.
        ASSERT_EQ(UPDATE_InitDownloadStat(), 0);
        UPDATE_SetDownloadSource("http://127.0.0.1/Program.bin", "");
        // libcurl passes the total before the received bytes, the reverse of this helper's order.
        // A result of 0 lets the transfer go on.
        EXPECT_EQ(UPDATE_DownloadProgress(nullptr, total, received, 0, 0), 0);
    }
    static std::string Stat() { return ReadFile(UPDATE_DOWNLOAD_STAT_PATH); }
    static std::string Rate() { return ReadFile(UPDATE_RATE_PATH); }
    // The two described fields as a user interface reads them.
    struct ReadStat {
        // Both fields start at 9, which no test expects, so a read that leaves one untouched is
        // noticed.
        uint32_t rate = 9;
        uint32_t state = 9;
        ReadStat() { UPDATE_ReadDownloadStat(&rate, &state); }
    };
};

TEST_F(ProgressFilesTest, DownloadProgressIsHalfTheOverallRate)
{
    // 600 of 1000 bytes are 60 percent of the download, and 60 / 2 = 30 of the whole update.
    DownloadAt(600, 1000);
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:60");
    EXPECT_EQ(Rate(), "30");
    EXPECT_EQ(UPDATE_GetProgress().percent, 30);

    // Unknown length: the rate stays 0.
    EXPECT_EQ(UPDATE_DownloadProgress(nullptr, 0, 5000, 0, 0), 0);
    // The earlier 60 is not kept: with a total of 0 there is nothing to divide by, and both files
    // fall back to 0.
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:0");
    EXPECT_EQ(Rate(), "0");
}

TEST_F(ProgressFilesTest, BytesFromTheFlashFollowTheRateUntilTheNextDownload)
{
    DownloadAt(600, 1000);
    UPDATE_SetDownloadFromFlash(450);
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:60,FromFlash:450");
    // What the user interfaces read of it is unchanged.
    const ReadStat read;
    EXPECT_EQ(read.rate, 60u);
    EXPECT_EQ(read.state, 0u);
    // A new download (the whole one after a failed adaptive try) starts without it.
    DownloadAt(100, 1000);
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:10");
}

TEST_F(ProgressFilesTest, RatesMergeWithAFinishedDownload)
{
    DownloadAt(1000, 1000);
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:100");
    EXPECT_EQ(Rate(), "50");

    struct Step {
        unsigned reported;
        const char* shown;
        int32_t percent;
        int32_t error;
    };
    // The finished download's 100 and the reported rate are added and then halved: (100 + 20) / 2
    // = 60, and (100 + 99) / 2 is cut down to 99, so 100 appears when both are complete. 101 is
    // not merged. The steps build on each other, since the last one expects the percent left by
    // the step before it.
    const Step steps[] = {{20, "60", 60, 0}, {99, "99", 99, 0}, {100, "100", 100, 0}, {101, "101", 100, -1}};
    for (const Step& s : steps) {
        UPDATE_SetRate(s.reported);
        EXPECT_EQ(Rate(), s.shown) << s.reported;
        UpdateProgress p = UPDATE_GetProgress();
        EXPECT_EQ(p.percent, s.percent) << s.reported;
        EXPECT_EQ(p.errorCode, s.error) << s.reported;
    }
    // 101 is published as it is: the statistics stay.
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:100");
}

TEST_F(ProgressFilesTest, WithoutDownloadRatesAreWrittenAsTheyAre)
{
    // The rates go down as well as up, because a lower one must replace a higher one too.
    for (unsigned p : {20u, 0u, 100u}) {
        UPDATE_SetRate(p);
        EXPECT_EQ(Rate(), std::to_string(p));
        EXPECT_EQ(UPDATE_GetProgress().percent, static_cast<int32_t>(p));
    }
    UPDATE_SetRate(101);
    EXPECT_EQ(Rate(), "101");
    EXPECT_EQ(UPDATE_GetProgress().errorCode, -1);
    // Setting rates must not create the statistics file, whose presence would suggest a download.
    EXPECT_FALSE(Exists(UPDATE_DOWNLOAD_STAT_PATH));
}

TEST_F(ProgressFilesTest, FailedOrMissingDownloadTurnsEveryRateInto101)
{
    struct Case {
        const char* statContent; // nullptr: no statistics file
        const char* logged;
    };
    const Case cases[] = {
        {"Stat:2,DownladRate:0", "Download failed err is[2]"},
        {"Stat:4,DownladRate:37", "Download failed err is[4]"},
        {nullptr, "Download failed err is[4]"},
    };
    for (const Case& c : cases) {
        UPDATE_ResetProgress();
        // This tells the process that a download took place. Without it a missing statistics file
        // would mean an update without download, and 20 would be written as 20.
        DownloadAt(10, 100);
        if (c.statContent != nullptr) {
            testsupport::WriteFile(UPDATE_DOWNLOAD_STAT_PATH, c.statContent);
        } else {
            unlink(UPDATE_DOWNLOAD_STAT_PATH);
        }
        UPDATE_SetRate(20);
        EXPECT_EQ(Rate(), "101") << c.logged;
        EXPECT_EQ(UPDATE_GetProgress().errorCode, -1);
        // After a failed download the statistics are removed, unlike after a 101 that follows a
        // good one.
        EXPECT_FALSE(Exists(UPDATE_DOWNLOAD_STAT_PATH));
        EXPECT_TRUE(Contains(Log(), c.logged));
    }
}

TEST_F(ProgressFilesTest, DamagedStatisticsCannotFakeCompletion)
{
    DownloadAt(10, 100);
    // The number fits into 32 bits but is no percentage. It counts as 100 at most, giving (100 +
    // 0) / 2 = 50, where the raw value would give 2000000000.
    testsupport::WriteFile(UPDATE_DOWNLOAD_STAT_PATH, "Stat:0,DownladRate:4000000000");
    UPDATE_SetRate(0);
    EXPECT_EQ(Rate(), "50");
}

TEST_F(ProgressFilesTest, ShorterLineReplacesALongerOne)
{
    DownloadAt(1000, 1000);
    ASSERT_EQ(Stat(), "Stat:0,DownladRate:100");
    // The first line of a new download, written without the lock.
    ASSERT_EQ(UPDATE_InitDownloadStat(), 0);
    // The new line is two characters shorter, so without truncation the old tail would make the
    // rate read 000.
    EXPECT_EQ(Stat(), "Stat:1,DownladRate:0");

    // And the locked rewrite.
    testsupport::WriteFile(UPDATE_DOWNLOAD_STAT_PATH, "Stat:0,DownladRate:100 and more");
    // Written over the longer text without truncation, this line would end in "700 and more".
    UPDATE_CountDownload(100, 7, 0); // state 0, rate 7
    EXPECT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:7");
}

TEST_F(ProgressFilesTest, RestartCountsFromZeroAndShowsAfterTheRateUntilTheNextDownload)
{
    DownloadAt(600, 1000);
    // The restart writes both files itself, with no separate write call.
    UPDATE_RestartDownloadCount();
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:0,Restart:1");
    EXPECT_EQ(Rate(), "0");
    UPDATE_CountDownload(2000, 500, 0);
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:25,Restart:1");
    // A reader of the two described fields reads them as before.
    const ReadStat read;
    EXPECT_EQ(read.state, 0u);
    EXPECT_EQ(read.rate, 25u);
    // The sum is halved, not each part: (25 + 75) / 2 = 50, while 25 / 2 + 75 / 2 in whole numbers
    // would give 49.
    UPDATE_SetRate(75);
    EXPECT_EQ(Rate(), "50");
    UPDATE_RestartDownloadCount();
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:0,Restart:2");

    ASSERT_EQ(UPDATE_InitDownloadStat(), 0);
    EXPECT_EQ(Stat(), "Stat:1,DownladRate:0");
    UPDATE_CountDownload(1000, 100, 0);
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:10");
}

TEST_F(ProgressFilesTest, ReaderHoldingTheLockSkipsAProgressLineAndBoundsTheFinalOne)
{
    DownloadAt(200, 1000);
    ASSERT_EQ(Stat(), "Stat:0,DownladRate:20");
    int reader = open(UPDATE_DOWNLOAD_STAT_PATH, O_RDONLY);
    ASSERT_GE(reader, 0);
    // flock belongs to the open file description, so this separate open blocks the writer even
    // though both are in one process.
    ASSERT_EQ(flock(reader, LOCK_SH), 0);
    // The callback returns 0 although its line was skipped, since another value would make libcurl
    // abort the transfer.
    EXPECT_EQ(UPDATE_DownloadProgress(nullptr, 1000, 800, 0, 0), 0);
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:20");
    EXPECT_EQ(Rate(), "10"); // the rate follows the file, not the record

    // A final line waits, but not past its bound.
    EXPECT_EQ(UPDATE_WriteDownloadStat(50), -1);
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:20");
    // The unwritten line shows 80: the record in memory moved on while the file stayed at 20.
    EXPECT_TRUE(Contains(Log(), "failed to lock /tmp/download_stat.log, Stat:0,DownladRate:80 not written"));

    // Closing the sole descriptor of this open releases the lock, so the same report now gets
    // through.
    close(reader);
    EXPECT_EQ(UPDATE_DownloadProgress(nullptr, 1000, 800, 0, 0), 0);
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:80");
    EXPECT_EQ(Rate(), "40");
}

TEST_F(ProgressFilesTest, FilesAreReadableByAllWritableByOwner)
{
    DownloadAt(1, 2);
    struct stat st {};
    ASSERT_EQ(stat(UPDATE_DOWNLOAD_STAT_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(UPDATE_RATE_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(ProgressFilesTest, ReportFailureLeavesItsOwnCode)
{
    UPDATE_SetRate(40);
    // The rate file shows the same 101 for every failure here. The code -3 is kept in the process,
    // beside the last good percent.
    UPDATE_ReportFailure(-3);
    EXPECT_EQ(Rate(), "101");
    UpdateProgress p = UPDATE_GetProgress();
    EXPECT_EQ(p.errorCode, -3);
    EXPECT_EQ(p.percent, 40);
}

TEST_F(ProgressFilesTest, UnwritableRateFileIsLoggedOnlyAndProgressStillSet)
{
    // A directory in the file's place makes the open fail even for root, whom permission bits
    // would not stop.
    ASSERT_EQ(mkdir(UPDATE_RATE_PATH, 0755), 0);
    testing::internal::CaptureStdout();
    UPDATE_SetRate(30);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(Contains(Log(), "failed to open /tmp/update_rate.log fd -1 \n"));
    EXPECT_EQ(UPDATE_GetProgress().percent, 30);
    rmdir(UPDATE_RATE_PATH);
}

} // namespace

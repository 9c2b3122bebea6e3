/*
 * Checks what a log call sends to the file and to the console, under a fixed clock so that whole
 * records can be compared. The fixture opens a log in a scratch file, the tests write through the
 * two macros, and File() closes the log before reading it back. A test that wants to write to the
 * file after that has to open the log again.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "support/support.h"

namespace {

// 2024-03-05 09:07:02 local time.
time_t FixedClock()
{
    // Years count from 1900 and months from 0, so 124 and 2 mean March 2024.
    struct tm t {};
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 7;
    t.tm_sec = 2;
    // Lets mktime find out whether summer time applies, so the local time stays 09:07:02 in any
    // zone.
    t.tm_isdst = -1;
    return mktime(&t);
}

class LogTest : public testsupport::ScratchTest {
protected:
    void SetUp() override
    {
        ScratchTest::SetUp();
        path_ = Make("update.log", "");
        UPDATE_SetLogClock(FixedClock);
        UPDATE_OpenLogAt(path_.c_str());
        ASSERT_TRUE(UPDATE_LogIsOpen());
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
        UPDATE_SetLogClock(nullptr);
    }
    // Closing brings all records into the file, but later ones no longer reach it until the log is
    // reopened.
    std::string File()
    {
        UPDATE_CloseLog();
        return testsupport::ReadFile(path_);
    }
    std::string path_;
};

TEST_F(LogTest, RecordCarriesDateTimeFileAndLineAndOneBreakEach)
{
    // A missing final break is added, an existing one is not doubled, and a leading one stays,
    // after the prefix in the file.
    struct Case {
        const char* msg;
        const char* fileText; // after the prefix
        const char* console;
    } cases[] = {
        {"Begin to start watch!\n", "Begin to start watch!\n", "Begin to start watch!\n"},
        {"Update success. System reboot now...", "Update success. System reboot now...\n",
         "Update success. System reboot now...\n"},
        {"\nno need to update envcrc bakenvcrc. ", "\nno need to update envcrc bakenvcrc. \n",
         "\nno need to update envcrc bakenvcrc. \n"},
    };
    for (const Case& c : cases) {
        // File() closed the log in the round before.
        UPDATE_OpenLogAt(path_.c_str());
        testing::internal::CaptureStdout();
        // The prefix carries the line of the UPDATE_LOG call, so that call must stay directly
        // below this line.
        int line = __LINE__ + 1;
        UPDATE_LOG("%s", c.msg);
        std::string out = testing::internal::GetCapturedStdout();
        std::string expected = "2024-03-05 09:07:02[log_test.cpp " + std::to_string(line) + "]" + c.fileText;
        EXPECT_EQ(File(), expected) << c.msg;
        EXPECT_EQ(out, c.console);
        // Opening appends, so without this the next round would read two records.
        truncate(path_.c_str(), 0);
    }
}

TEST_F(LogTest, FileOnlyVariantSkipsConsoleAndClosedLogSkipsFile)
{
    testing::internal::CaptureStdout();
    UPDATE_LOG_FILE("Runing %s count is: %d\n", "update", 1);
    // From here UPDATE_LOG reaches the console alone, and UPDATE_LOG_FILE writes nowhere.
    UPDATE_CloseLog();
    UPDATE_LOG("invalid remote address: %s", "nvr.local");
    UPDATE_LOG_FILE("lost %d", 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "invalid remote address: nvr.local\n");
    std::string file = File();
    EXPECT_NE(file.find("]Runing update count is: 1\n"), std::string::npos);
    EXPECT_EQ(file.find("invalid remote"), std::string::npos);
    EXPECT_EQ(file.find("lost"), std::string::npos);
}

TEST_F(LogTest, OpenAppendsAndFailureIsReportedOnConsole)
{
    UPDATE_LOG_FILE("first");
    UPDATE_OpenLogAt(path_.c_str()); // reopening closes the old stream first
    UPDATE_LOG_FILE("second");
    std::string file = File();
    // Had reopening emptied the file, the search for "first" would give npos, the largest value,
    // and the comparison would fail.
    EXPECT_LT(file.find("first"), file.find("second"));

    testing::internal::CaptureStdout();
    UPDATE_OpenLogAt("/nonexistent-dir/update.log");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Open log file /nonexistent-dir/update.log failed\n");
    EXPECT_FALSE(UPDATE_LogIsOpen());
}

} // namespace

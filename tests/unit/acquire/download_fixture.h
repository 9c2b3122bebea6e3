// Common ground of the download tests: a clean device state before each
// test, and readers of the log and the two status files.
#pragma once
#include "acquire/download.h"
#include "acquire/fetch.h"
#include "front/process_state.h"
#include "acquire/progress_files.h"
#include "base/log.h"
#include "base/progress.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/support.h"

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::RequireRecorder();
        umask(022);
        mkdir("/var/log", 0755);
        unlink(UPDATE_LOG_PATH);
        Clean();
        root_ = testsupport::MakeTempDir();
        ASSERT_FALSE(root_.empty());
        UPDATE_OpenLog();
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
        testsupport::RemoveTree(root_);
    }
    // The state of a device that has not downloaded anything yet.
    static void Clean()
    {
        for (const char* p : {UPDATE_PACKAGE_PATH, UPDATE_SIGNATURE_PATH, UPDATE_DOWNLOAD_STAT_PATH, UPDATE_RATE_PATH})
            unlink(p);
        UPDATE_ResetProcessState();
    }
    void ClearLog()
    {
        UPDATE_CloseLog();
        unlink(UPDATE_LOG_PATH);
        UPDATE_OpenLog();
    }
    std::string Log()
    {
        UPDATE_CloseLog();
        std::string s = testsupport::ReadFile(UPDATE_LOG_PATH);
        UPDATE_OpenLog();
        return s;
    }
    static std::string Stat() { return testsupport::ReadFile(UPDATE_DOWNLOAD_STAT_PATH); }
    static std::string Rate() { return testsupport::ReadFile(UPDATE_RATE_PATH); }
    // What a failed download leaves: no package, no statistics, rate 101 and
    // error -1 for the watchdog.
    void ExpectFailedDownloadLeftovers(const std::string& what)
    {
        EXPECT_FALSE(testsupport::Exists(UPDATE_PACKAGE_PATH)) << what;
        EXPECT_FALSE(testsupport::Exists(UPDATE_DOWNLOAD_STAT_PATH)) << what;
        EXPECT_EQ(Rate(), "101") << what;
        EXPECT_EQ(UPDATE_GetProgress().errorCode, -1) << what;
    }
    void Serve(const std::string& name, size_t size) { testsupport::WritePatternFile(root_ + "/" + name, size); }

    std::string root_;
};

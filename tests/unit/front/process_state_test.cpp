// The reset of what a process keeps, by itself and as the entry routine
// starts with it.
#include "front/process_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "acquire/progress_files.h"
#include "base/owners.h"
#include "base/platform.h"
#include "base/progress.h"
#include "base/runner.h"
#include "front/update.h"
#include "package/format.h"
#include "package/package_hashes.h"
#include "package/running_versions.h"
#include "support/support.h"

namespace {

// Disturb hashes this file and ExpectProgramStart looks its hashes up again.
constexpr const char* kPackage = "/tmp/state-package.bin";

class ProcessStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first because Disturb really stops daemons later on, which must not reach the
        // processes of a developer's machine.
        testsupport::RequireRecorder();
        ASSERT_EQ(PLATFORM_Init(nullptr), 0);
        ASSERT_TRUE(testsupport::WriteFile(kPackage, std::string(4096, 'p')));
        // The descriptor stays open through the whole test. The hashes are computed and looked up
        // through this same one, so a miss after the reset means that they were dropped, not that
        // another file was asked about.
        package_.reset(open(kPackage, O_RDONLY | O_CLOEXEC));
        ASSERT_GE(package_.get(), 0);
    }
    void TearDown() override { unlink(kPackage); }

    // Every piece away from its state at program start.
    void Disturb()
    {
        UPDATE_SetProgress(0, 40, 1);
        UPDATE_SetProgress(-3, 0, 0);
        UPDATE_WatchChild(999999);
        ASSERT_EQ(UPDATE_InitDownloadStat(), 0);
        UPDATE_SetDownloadSource("http://127.0.0.1/Program.bin", "/tmp/Program.bin");
        UPDATE_CountDownload(1000, 500, 0);
        UPDATE_StopDaemons(0);
        UPDATE_SetRunningVersions("PUB-RUN", "INNER-RUN");
        UPDATE_SetImagePubVersion("PUB-IMG");
        uint32_t crc = 0;
        unsigned char sha[UPDATE_SHA256_SIZE];
        ASSERT_EQ(UPDATE_HashPackage(package_.get(), &crc, sha), 0);
        PackageHashes kept;
        // The checks from here on prove that the state has really moved. Without them a setter
        // that did nothing would let the reset tests pass on state that never left its start
        // values.
        ASSERT_TRUE(UPDATE_FindPackageHashes(package_.get(), &kept));
        ASSERT_EQ(UPDATE_DaemonsStopped(), 1);
        ASSERT_STREQ(UPDATE_RunningPubVersion(), "PUB-RUN");
    }
    // The label in what tells which of the two ways to the reset left a piece behind. The checks
    // are EXPECTs, so one run names each piece that was left.
    void ExpectProgramStart(const char* what)
    {
        UpdateProgress p = UPDATE_GetProgress();
        EXPECT_EQ(p.errorCode, 0) << what;
        EXPECT_EQ(p.percent, 0) << what;
        EXPECT_EQ(p.done, 0) << what;
        EXPECT_EQ(UPDATE_GetWatchedChild().group, 0) << what;
        DownloadStat d = UPDATE_GetDownloadStat();
        EXPECT_EQ(d.total, 0) << what;
        EXPECT_EQ(d.received, 0) << what;
        EXPECT_EQ(d.rate, 0u) << what;
        EXPECT_EQ(d.state, 0u) << what;
        EXPECT_STREQ(d.url, "") << what;
        EXPECT_STREQ(d.path, "") << what;
        EXPECT_EQ(UPDATE_DaemonsStopped(), 0) << what;
        EXPECT_STREQ(UPDATE_RunningPubVersion(), "") << what;
        EXPECT_STREQ(UPDATE_RunningInnerVersion(), "") << what;
        EXPECT_STREQ(UPDATE_ImagePubVersion(), "") << what;
        PackageHashes kept;
        EXPECT_FALSE(UPDATE_FindPackageHashes(package_.get(), &kept)) << what;
    }

    UniqueFd package_;
};

TEST_F(ProcessStateTest, ResetReturnsEveryPieceToProgramStart)
{
    Disturb();
    UPDATE_ResetProcessState();
    ExpectProgramStart("the reset");
}

TEST_F(ProcessStateTest, EntryRoutineStartsFromProgramStart)
{
    Disturb();
    // UPDATE_Main takes writable words, so they live in strings rather than literals. The list
    // ends in a null pointer, as the one given to main does.
    std::string word0 = "update";
    std::string word1 = "-version";
    char* argv[] = {word0.data(), word1.data(), nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_Main(2, argv), 0);
    testing::internal::GetCapturedStdout();
    // A run that only prints the version still has to clear the old state, so what is checked here
    // was reset on the way in.
    ExpectProgramStart("update -version");
}

} // namespace

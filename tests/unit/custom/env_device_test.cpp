// The environment rewrite on the recorder's simulated NAND flash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "custom/env.h"
#include "env_blocks.h"
#include "base/log.h"
#include "front/process_state.h"
#include "package/running_versions.h"
#include "support/support.h"

namespace {

using envblocks::Pattern;
using envblocks::ReadCopy;
using Block = std::vector<unsigned char>;

// Only the log and the process state start fresh for each test. The flash and the /proc files keep
// what the last test left, so a test sets up what it depends on.
class EnvDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::RequireRecorder();
        // The old log goes before the capture starts on the same path, so a line from an earlier
        // test cannot satisfy Logged.
        remove(UPDATE_LOG_PATH);
        log_.emplace(UPDATE_LOG_PATH);
        UPDATE_ResetProcessState();
    }
    void TearDown() override { log_.reset(); }
    // The lengths choose only which stored CRC each copy starts with; the full partition is
    // written either way.
    void Prepare(uint32_t mainLength, uint32_t bakLength) const
    {
        ASSERT_TRUE(envblocks::WriteCopy(0, mainLength));
        ASSERT_TRUE(envblocks::WriteCopy(1, bakLength));
    }
    bool Logged(const std::string& message) const
    {
        return log_->Text().find("]" + message + "\n") != std::string::npos;
    }
    std::optional<testsupport::LogCapture> log_;
};

// Both copies carry the CRC for the length and their own variable area in
// full, also behind the rewritten length.
void ExpectRewritten(uint32_t length)
{
    for (int copy = 0; copy < 2; ++copy) {
        SCOPED_TRACE(envblocks::kDevices[copy]);
        Block block = ReadCopy(copy);
        // ReadCopy returns an empty block on failure, so the size must hold before the CRC bytes
        // and begin() + 4 are used.
        ASSERT_EQ(block.size(), envblocks::kPartition);
        Block pattern = Pattern(copy);
        EXPECT_EQ(envblocks::StoredCrc(block), envblocks::KnownCrc(copy, length));
        // Runs to the end of the partition: for length 0x20000 this includes the 0x60000 bytes
        // behind it.
        EXPECT_TRUE(std::equal(block.begin() + 4, block.end(), pattern.begin() + 4));
    }
}

TEST_F(EnvDeviceTest, RewriteGivesBothCopiesTheCrcOfThePackagesLength)
{
    struct Case {
        const char* pub;
        uint32_t mainBefore, bakBefore, length;
    };
    // The third case starts with copies of different lengths, and both must end at the package's
    // length.
    const Case cases[] = {
        {"V1.22.15", 0x80000, 0x80000, 0x20000}, // CRC over 131068 bytes from offset 4
        {"V1.22", 0x20000, 0x20000, 0x80000},    // CRC over 524284 bytes
        {"V1.23.01", 0x20000, 0x80000, 0x20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pub);
        Prepare(c.mainBefore, c.bakBefore);
        // Must come before the rewrite, which takes its length from this version.
        UPDATE_SetImagePubVersion(c.pub);
        EXPECT_EQ(UPDATE_UpdateEnvCrc(), 0);
        ExpectRewritten(c.length);
    }
}

TEST_F(EnvDeviceTest, SameLengthWritesTheSameBlocksBack)
{
    Prepare(0x20000, 0x20000);
    // Read back from flash, so the comparison covers the CRC bytes as well as the variable area.
    Block before[2] = {ReadCopy(0), ReadCopy(1)};
    UPDATE_SetImagePubVersion("V1.22.15");
    EXPECT_EQ(UPDATE_UpdateEnvCrc(), 0);
    EXPECT_EQ(ReadCopy(0), before[0]);
    EXPECT_EQ(ReadCopy(1), before[1]);
}

TEST_F(EnvDeviceTest, DecisionReadsTheBoardAndBootLoader)
{
    // The inner version matches on its first 15 characters. With the package at V1.22.15 the boot
    // loader decides, and 57 is below 58.
    UPDATE_SetRunningVersions("V1.21.00", "WPKSQ410T001H11-B");
    UPDATE_SetImagePubVersion("V1.22.15");
    testsupport::WriteFile("/proc/uboot_rev", "UB57.01\n");
    testsupport::WriteFile("/proc/board_type", "NVR8-N16-A1\n");
    EXPECT_EQ(UPDATE_NeedUpdateEnv(), 1);
    EXPECT_TRUE(Logged("Local need to update env"));

    testsupport::WriteFile("/proc/uboot_rev", "UB58.00\n");
    EXPECT_EQ(UPDATE_NeedUpdateEnv(), 0);

    // No revision to read: "Unknown" compares above 58.
    remove("/proc/uboot_rev");
    // One step below the threshold the package alone asks for the rewrite, so the missing revision
    // plays no part.
    UPDATE_SetImagePubVersion("V1.22.14");
    EXPECT_EQ(UPDATE_NeedUpdateEnv(), 1);
    UPDATE_SetImagePubVersion("V1.22.15");
    EXPECT_EQ(UPDATE_NeedUpdateEnv(), 0);

    // V1.22.14 gave 1 on the other board, so the 0 here comes from the excluded board name. The
    // file's trailing newline must not spoil the exact match.
    testsupport::WriteFile("/proc/board_type", "HUB-K700-M24+A2-X\n");
    UPDATE_SetImagePubVersion("V1.22.14");
    EXPECT_EQ(UPDATE_NeedUpdateEnv(), 0);
}

} // namespace

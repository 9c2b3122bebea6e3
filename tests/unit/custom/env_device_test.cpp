// The environment rewrite on the recorder's simulated NAND flash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "custom/env.h"
#include "env_blocks.h"
#include "base/log.h"
#include "package/running_versions.h"

namespace {

using envblocks::Pattern;
using envblocks::ReadCopy;
using Block = std::vector<unsigned char>;

std::string ReadText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

class EnvDeviceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(getenv("RECORDER_STATE"), nullptr) << "runs inside the recorder";
        remove(UPDATE_LOG_PATH);
        UPDATE_OpenLog();
        UPDATE_ResetRunningVersions();
    }
    void TearDown() override { UPDATE_CloseLog(); }
    void Prepare(uint32_t mainLength, uint32_t bakLength) const
    {
        ASSERT_TRUE(envblocks::WriteCopy(0, mainLength));
        ASSERT_TRUE(envblocks::WriteCopy(1, bakLength));
    }
    static bool Logged(const std::string& message)
    {
        return ReadText(UPDATE_LOG_PATH).find("]" + message + "\n") != std::string::npos;
    }
};

// Both copies carry the CRC for the length and their own variable area in
// full, also behind the rewritten length.
void ExpectRewritten(uint32_t length)
{
    for (int copy = 0; copy < 2; ++copy) {
        SCOPED_TRACE(envblocks::kDevices[copy]);
        Block block = ReadCopy(copy);
        ASSERT_EQ(block.size(), envblocks::kPartition);
        Block pattern = Pattern(copy);
        EXPECT_EQ(envblocks::StoredCrc(block), UPDATE_Crc32(0, pattern.data() + 4, length - 4));
        EXPECT_TRUE(std::equal(block.begin() + 4, block.end(), pattern.begin() + 4));
    }
}

TEST_F(EnvDeviceTest, RewriteGivesBothCopiesTheCrcOfThePackagesLength)
{
    struct Case {
        const char* pub;
        uint32_t mainBefore, bakBefore, length;
    };
    const Case cases[] = {
        {"V1.22.15", 0x80000, 0x80000, 0x20000}, // CRC over 131068 bytes from offset 4
        {"V1.22", 0x20000, 0x20000, 0x80000},    // CRC over 524284 bytes
        {"V1.23.01", 0x20000, 0x80000, 0x20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pub);
        Prepare(c.mainBefore, c.bakBefore);
        UPDATE_SetImagePubVersion(c.pub);
        EXPECT_EQ(UPDATE_UpdateEnvCrc(), 0);
        ExpectRewritten(c.length);
    }
}

TEST_F(EnvDeviceTest, SameLengthWritesTheSameBlocksBack)
{
    Prepare(0x20000, 0x20000);
    Block before[2] = {ReadCopy(0), ReadCopy(1)};
    UPDATE_SetImagePubVersion("V1.22.15");
    EXPECT_EQ(UPDATE_UpdateEnvCrc(), 0);
    EXPECT_EQ(ReadCopy(0), before[0]);
    EXPECT_EQ(ReadCopy(1), before[1]);
}

TEST_F(EnvDeviceTest, DecisionReadsTheBoardAndBootLoader)
{
    UPDATE_SetRunningVersions("V1.21.00", "WPKSQ410T001H11-B");
    UPDATE_SetImagePubVersion("V1.22.15");
    WriteText("/proc/uboot_rev", "UB57.01\n");
    WriteText("/proc/board_type", "NVR8-N16-A1\n");
    EXPECT_EQ(UPDATE_NeedUpdateEnv(), 1);
    EXPECT_TRUE(Logged("Local need to update env"));

    WriteText("/proc/uboot_rev", "UB58.00\n");
    EXPECT_EQ(UPDATE_NeedUpdateEnv(), 0);

    // No revision to read: "Unknown" compares above 58.
    remove("/proc/uboot_rev");
    UPDATE_SetImagePubVersion("V1.22.14");
    EXPECT_EQ(UPDATE_NeedUpdateEnv(), 1);
    UPDATE_SetImagePubVersion("V1.22.15");
    EXPECT_EQ(UPDATE_NeedUpdateEnv(), 0);

    WriteText("/proc/board_type", "HUB-K700-M24+A2-X\n");
    UPDATE_SetImagePubVersion("V1.22.14");
    EXPECT_EQ(UPDATE_NeedUpdateEnv(), 0);
}

} // namespace

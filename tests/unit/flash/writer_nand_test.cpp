// The partition writer on the platform-8 recorder (NAND, yaffs2 root).
#include "writer_fixture.h"

#include "front/runner.h"

namespace {

using NandWriter = WriterTest;

TEST_F(NandWriter, EraseFailureIsReturnedUnchangedAndNothingIsWritten)
{
    FakeBusybox(3);
    std::string pkg = Package(4096, Bytes(5000, 3));
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd5", pkg.c_str(), PLATFORM_FLASH_NAND, 4096, 5000, 0, 1ms), 3);
    EXPECT_EQ(BusyboxCalls(), "flash_eraseall /dev/mtd5\n");
    const std::vector<std::string> expected = {
        "Begin write flash, mtd:/dev/mtd5",
        "/tmp/busybox flash_eraseall /dev/mtd5",
        "Erase flash failed, err=3",
        "Erase flash failed.",
    };
    EXPECT_EQ(Messages(), expected);
}

TEST_F(NandWriter, ImageLongerThanItsPartitionIsRefusedBeforeTheErase)
{
    FakeBusybox(3);
    std::string pkg = Package(0, "x");
    // Layout 8's kernel partition holds 0x800000 bytes.
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", pkg.c_str(), PLATFORM_FLASH_NAND, 0, 0x800001, 0, 1ms), -1);
    EXPECT_EQ(UPDATE_WriteFlashFile("/dev/mtd4", pkg.c_str(), PLATFORM_FLASH_NAND, 0, 0x800001, 0, 1ms), -1);
    EXPECT_EQ(BusyboxCalls(), "");
    const std::vector<std::string> expected = {
        "Begin write flash, mtd:/dev/mtd4",
        "Image " + pkg + " of 8388609 bytes is larger than partition /dev/mtd4 of 8388608 bytes",
        "Begin write flash, mtd:/dev/mtd4",
        "Image " + pkg + " of 8388609 bytes is larger than partition /dev/mtd4 of 8388608 bytes",
    };
    EXPECT_EQ(Messages(), expected);

    // A full partition is not refused: the erase runs (and fails here).
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", pkg.c_str(), PLATFORM_FLASH_NAND, 0, 0x800000, 0, 1ms), 3);
    EXPECT_EQ(BusyboxCalls(), "flash_eraseall /dev/mtd4\n");
}

class MtdCount : public WriterTest {
protected:
    void SetUp() override
    {
        WriterTest::SetUp();
        saved_ = ReadWhole("/proc/mtd");
    }
    void TearDown() override
    {
        std::ofstream("/proc/mtd") << saved_;
        WriterTest::TearDown();
    }
    std::string saved_;
};

TEST_F(MtdCount, CountsMtdLinesAndKillsOneCollectorEach)
{
    // The profile's table: a header and eight partitions.
    EXPECT_EQ(UPDATE_CountMtd(), 8);

    std::ofstream("/proc/mtd") << "dev:    size   erasesize  name\n"
                               << "mtd0: 00100000 00020000 \"a\"\n"
                               << " mtd1: 00100000 00020000 \"indented\"\n"
                               << "mtd2: 00100000 00020000 \"" << std::string(600, 'n') << "mtd\"\n"
                               << "mtd3: 00100000 00020000 \"c\"";
    EXPECT_EQ(UPDATE_CountMtd(), 3);

    ClearLog();
    UPDATE_KillJffs2Gc();
    const std::vector<std::string> expected = {
        "kill cmd killall -9 jffs2_gcd_mtd0",
        "kill cmd killall -9 jffs2_gcd_mtd1",
        "kill cmd killall -9 jffs2_gcd_mtd2",
    };
    EXPECT_EQ(Messages(), expected);
}

TEST_F(MtdCount, MissingTableCountsNothing)
{
    ASSERT_EQ(unlink("/proc/mtd"), 0);
    EXPECT_EQ(UPDATE_CountMtd(), 0);
    UPDATE_KillJffs2Gc();
    const std::vector<std::string> expected = {"Failed to open /proc/mtd", "Failed to open /proc/mtd"};
    EXPECT_EQ(Messages(), expected);
}

} // namespace

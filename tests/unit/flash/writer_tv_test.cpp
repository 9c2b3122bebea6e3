// The partition writer of the platform-6 build on a UBI-style recorder: the
// TV configuration goes into the UBI volume and asks for a settings sync.
#include "writer_fixture.h"

namespace {

using TvWriter = WriterTest;

TEST_F(TvWriter, TvConfigurationGoesIntoTheUbiVolume)
{
    LinkBusybox();
    const std::string image = Bytes(70000, 90);
    const std::string pkg = Package(1024, image);
    ::testing::internal::CaptureStdout();
    int iRet = UPDATE_WriteFlash("/dev/mtd9", pkg.c_str(), PLATFORM_FLASH_NAND, 1024, 70000, 0, 1ms);
    std::string console = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(iRet, 0);
    const std::string command = "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 1024 -s 70000 " + pkg;
    const std::vector<std::string> expected = {
        "Begin write flash, mtd:/dev/mtd9",
        "/tmp/busybox flash_eraseall /dev/mtd9",
        command,
        "Write flash over.",
    };
    EXPECT_EQ(Messages(), expected);
    EXPECT_NE(console.find("MTD_BOOTLOAD\n"), std::string::npos);
    EXPECT_TRUE(SameBytes(ReadFile(StateFile("flash/ubi0_0.img")), image));
    EXPECT_EQ(ReadFile(StateFile("calls/hal_nvram")), "sync_mmap=1\n");

    // A volume update that keeps failing asks for no sync.
    ASSERT_TRUE(testsupport::WriteFile(StateFile("ubiupdatevol.status"), "1\n"));
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd9", pkg.c_str(), PLATFORM_FLASH_NAND, 1024, 70000, 0, 1ms), -1);
    unlink(StateFile("ubiupdatevol.status").c_str());
    EXPECT_EQ(ReadFile(StateFile("calls/hal_nvram")), "sync_mmap=1\n");
}

// The single-image path knows no boot-like targets: the TV configuration is
// an ordinary NAND partition there.
TEST_F(TvWriter, SingleImageWritesTheTvPartitionDirectly)
{
    const std::string image = Bytes(6000, 91);
    const std::string file = Make("tvconfig.bin", image);
    ASSERT_EQ(UPDATE_WriteFlashFile("/dev/mtd9", file.c_str(), PLATFORM_FLASH_NAND, 0, 6000, 0, 1ms), 0);
    const std::vector<std::string> expected = {
        "Begin write flash, mtd:/dev/mtd9",
        "/bin/busybox flash_eraseall /dev/mtd9",
        "/usr/sbin/nandwrite -p /dev/mtd9 -g 0 -l 6000 -m " + file,
        "Write flash over.",
    };
    EXPECT_EQ(Messages(), expected);
    EXPECT_TRUE(SameBytes(ReadDevice("/dev/mtd9", 0, image.size()), image));
}

} // namespace

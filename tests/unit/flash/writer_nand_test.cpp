// The partition writer on the platform-8 recorder (NAND, yaffs2 root).
#include "writer_fixture.h"

#include <cstring>
#include <sys/resource.h>

namespace {

using NandWriter = WriterTest;

// The program goes through the program-like writer ("-o"), the kernel
// through the plain one ("-p"); both partitions are erased first, so a
// second image replaces the first.
TEST_F(NandWriter, ProgramAndKernelOnAYaffs2Root)
{
    LinkBusybox();
    struct Case {
        const char* device;
        const char* mode;
        bool programLike;
    };
    const Case cases[] = {{"/dev/mtd5", "-o", true}, {"/dev/mtd4", "-p", false}};
    unsigned seed = 20;
    for (const Case& c : cases) {
        for (int round = 0; round < 2; ++round) {
            const std::string image = Bytes(300000 - 5000 * round, ++seed);
            const std::string pkg = Package(4096, image);
            ClearLog();
            ::testing::internal::CaptureStdout();
            int iRet = UPDATE_WriteFlash(c.device, pkg.c_str(), PLATFORM_FLASH_NAND, 4096,
                                         static_cast<uint32_t>(image.size()), 0x740000, 1ms);
            std::string console = ::testing::internal::GetCapturedStdout();
            ASSERT_EQ(iRet, 0) << c.device;
            const std::vector<std::string> expected = {
                std::string("Begin write flash, mtd:") + c.device,
                std::string("/tmp/busybox flash_eraseall ") + c.device,
                std::string("/usr/sbin/nandwrite ") + c.mode + " " + c.device + " -g 4096 -l " +
                    std::to_string(image.size()) + " -m " + pkg,
                "Write flash over.",
            };
            EXPECT_EQ(Messages(), expected);
            EXPECT_EQ(console.find("MTD_PROGRAM\n") != std::string::npos, c.programLike) << c.device;
            EXPECT_TRUE(SameBytes(ReadDevice(c.device, 0, image.size()), image)) << c.device << " " << round;
        }
    }
}

// The single-image path writes with the device's BusyBox and treats the
// program as program-like whatever the root file system.
TEST_F(NandWriter, SingleImageUsesTheDeviceBusybox)
{
    const std::string image = Bytes(150000, 31);
    // The path reaches the program as one argument, blank and all.
    const std::string file = Make("my program.bin", image);
    ASSERT_EQ(UPDATE_WriteFlashFile("/dev/mtd5", file.c_str(), PLATFORM_FLASH_NAND, 0, 150000, 0, 1ms), 0);
    const std::vector<std::string> expected = {
        "Begin write flash, mtd:/dev/mtd5",
        "/bin/busybox flash_eraseall /dev/mtd5",
        "/usr/sbin/nandwrite -o /dev/mtd5 -g 0 -l 150000 -m " + file,
        "Write flash over.",
    };
    EXPECT_EQ(Messages(), expected);
    EXPECT_TRUE(SameBytes(ReadDevice("/dev/mtd5", 0, image.size()), image));
}

// On a yaffs2 root the configuration partition is erased and not written.
TEST_F(NandWriter, ConfigurationIsErasedOnly)
{
    LinkBusybox();
    Prefill("/dev/mtd3", 0x40000);
    const std::string pkg = Package(0, Bytes(200000, 41));
    ASSERT_EQ(UPDATE_WriteFlash("/dev/mtd3", pkg.c_str(), PLATFORM_FLASH_NAND, 0, 200000, 0, 1ms), 0);
    ExpectErasedOnly("/tmp/busybox", "/dev/mtd3", 0x200000);
}

// Every retry starts from an erased partition, as the first try does.
TEST_F(NandWriter, WriteFailingEveryTimeIsTriedTenTimes)
{
    LinkBusybox();
    ASSERT_TRUE(testsupport::WriteFile(StateFile("nandwrite.status"), "1\n"));
    const std::string pkg = Package(2048, Bytes(4096, 8));
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", pkg.c_str(), PLATFORM_FLASH_NAND, 2048, 4096, 0, 1ms), -1);
    unlink((StateFile("nandwrite.status")).c_str());

    const std::string args = "-p /dev/mtd4 -g 2048 -l 4096 -m " + pkg;
    std::vector<std::string> expected = {
        "Begin write flash, mtd:/dev/mtd4",
        "/tmp/busybox flash_eraseall /dev/mtd4",
        "/usr/sbin/nandwrite " + args,
    };
    for (int i = 0; i < 10; ++i) {
        expected.push_back("NAND flash write failed[" + std::to_string(i) + "].");
        if (i < 9) expected.push_back("/tmp/busybox flash_eraseall /dev/mtd4");
    }
    expected.push_back("NAND flash write final failed.");
    EXPECT_EQ(Messages(), expected);
    EXPECT_EQ(testsupport::CountOf(ReadFile(StateFile("calls/nandwrite")), args + "\n"), 10u);
}

// One write call of the flash fails part way through the image: the pages
// programmed before it take no second write until erased, so the retry
// erases the partition again and then writes the whole image.
TEST_F(NandWriter, OneFailedWriteIsRecoveredByTheRetry)
{
    LinkBusybox();
    // No other test writes the ActiveX partition, so its second write call
    // (the second page) is the one that fails.
    ASSERT_TRUE(testsupport::WriteFile(StateFile("fail-write"), "mtd6 2\n"));
    const std::string image = Bytes(100000, 77);
    const std::string pkg = Package(4096, image);
    ClearLog();
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd6", pkg.c_str(), PLATFORM_FLASH_NAND, 4096,
                                static_cast<uint32_t>(image.size()), 0, 1ms),
              0);
    unlink(StateFile("fail-write").c_str());
    const std::vector<std::string> expected = {
        "Begin write flash, mtd:/dev/mtd6",
        "/tmp/busybox flash_eraseall /dev/mtd6",
        "/usr/sbin/nandwrite -o /dev/mtd6 -g 4096 -l 100000 -m " + pkg,
        "NAND flash write failed[0].",
        "/tmp/busybox flash_eraseall /dev/mtd6",
        "Write flash over.",
    };
    EXPECT_EQ(Messages(), expected);
    // Byte for byte, and erased behind the image's last page.
    const size_t page = 2048;
    const size_t written = (image.size() + page - 1) / page * page;
    std::string expectedFlash = image + std::string(written - image.size(), '\xff');
    EXPECT_TRUE(SameBytes(ReadDevice("/dev/mtd6", 0, written), expectedFlash));
    EXPECT_TRUE(SameBytes(ReadDevice("/dev/mtd6", written, 0x200000 - written), Erased(0x200000 - written)));
}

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

TEST_F(NandWriter, SetEnvToFlashStoresTheItemOrSaysWhy)
{
    NvramItem item{};
    strcpy(item.name, "sync_mmap");
    strcpy(item.value, "1");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(SetEnvToFlash(item), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ReadFile(StateFile("calls/hal_nvram")), "sync_mmap=1\n");

    ASSERT_TRUE(testsupport::WriteFile(StateFile("fail-nvram"), ""));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(SetEnvToFlash(item), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Failed to set nvram value(1) of sync_mmap, errno(Input/output error)\n");
    unlink((StateFile("fail-nvram")).c_str());

    // A process out of descriptors cannot open the device.
    auto noDescriptors = [](int, char**) -> int {
        rlimit limit{3, 3};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
        NvramItem item{};
        strcpy(item.name, "sync_mmap");
        strcpy(item.value, "1");
        return SetEnvToFlash(item) == -1 ? 0 : 3;
    };
    AppletResult r = RunApplet(noDescriptors, {"setenv"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "open /dev/hal_nvram failed in SetEnvToFlash at line 143\n");
    EXPECT_EQ(ReadFile(StateFile("calls/hal_nvram")), "sync_mmap=1\n");
    // Nothing of it reaches the update log.
    EXPECT_TRUE(Messages().empty());
}

class MtdCount : public WriterTest {
protected:
    void SetUp() override
    {
        WriterTest::SetUp();
        saved_ = ReadFile("/proc/mtd");
    }
    void TearDown() override
    {
        testsupport::WriteFile("/proc/mtd", saved_);
        WriterTest::TearDown();
    }
    std::string saved_;
};

TEST_F(MtdCount, CountsMtdLinesAndKillsOneCollectorEach)
{
    // The profile's table: a header and eight partitions.
    EXPECT_EQ(UPDATE_CountMtd(), 8);

    ASSERT_TRUE(testsupport::WriteFile("/proc/mtd", "dev:    size   erasesize  name\n"
                                                    "mtd0: 00100000 00020000 \"a\"\n"
                                                    " mtd1: 00100000 00020000 \"indented\"\n"
                                                    "mtd2: 00100000 00020000 \"" +
                                                        std::string(600, 'n') +
                                                        "mtd\"\n"
                                                        "mtd3: 00100000 00020000 \"c\""));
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

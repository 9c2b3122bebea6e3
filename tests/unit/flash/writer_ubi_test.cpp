// The partition writer on a platform-8 recorder whose kernel command line
// names none of yaffs2, jffs2 and squashfs (a UBI-style system).
#include "writer_fixture.h"

#include <dirent.h>

namespace {

using UbiWriter = WriterTest;

std::vector<std::string> Entries(const char* path)
{
    std::vector<std::string> names;
    DIR* d = opendir(path);
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

TEST_F(UbiWriter, ConfigurationEmptiesTheRuntimeTreeWithoutFlashPrograms)
{
    FakeBusybox(0);
    ASSERT_EQ(system("mkdir -p /var/runtime/log/sub && echo a > /var/runtime/cfg.dat && "
                     "echo b > /var/runtime/log/sub/x"),
              0);
    std::string pkg = Package(100, Bytes(300, 4));
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd3", pkg.c_str(), PLATFORM_FLASH_NAND, 100, 300, 0, 1ms), 0);
    EXPECT_TRUE(Entries("/var/runtime").empty());
    struct stat st {};
    EXPECT_EQ(stat("/var/runtime", &st), 0); // the mount point stays
    EXPECT_EQ(BusyboxCalls(), "");
    const std::vector<std::string> expected = {"Begin write flash, mtd:/dev/mtd3", "rm -rf /var/runtime/*."};
    EXPECT_EQ(Messages(), expected);
}

// The single-image path has no UBI-style clearing: the configuration
// partition is erased like on any other NAND system.
TEST_F(UbiWriter, SingleImageConfigurationIsErasedOnly)
{
    FakeBusybox(0);
    Prefill("/dev/mtd3", 0x40000);
    ASSERT_EQ(system("mkdir -p /var/runtime && echo a > /var/runtime/keep"), 0);
    std::string pkg = Package(0, Bytes(300, 4));
    EXPECT_EQ(UPDATE_WriteFlashFile("/dev/mtd3", pkg.c_str(), PLATFORM_FLASH_NAND, 0, 300, 0, 1ms), 0);
    EXPECT_EQ(Entries("/var/runtime"), std::vector<std::string>{"keep"});
    ExpectErasedOnly("/bin/busybox", "/dev/mtd3", 0x200000);
}

// With neither yaffs2 nor jffs2 nor squashfs named, the program is not
// program-like and the boot loader goes through its own writer. The kernel is
// compared with the boot loader's slot and with the empty TV-configuration
// slot, and neither matches.
TEST_F(UbiWriter, WriteCommandsOfAUbiStyleSystem)
{
    LinkBusybox();
    struct Case {
        const char* device;
        size_t length;
        std::string command; // after the package offset and length
        const char* console;
    };
    const Case cases[] = {
        {"/dev/mtd4", 200000, "/usr/sbin/nandwrite -p /dev/mtd4 -g 512 -l 200000 -m ", nullptr},
        {"/dev/mtd5", 300000, "/usr/sbin/nandwrite -p /dev/mtd5 -g 512 -l 300000 -m ", nullptr},
        {"/dev/mtd1", 90000, "/usr/sbin/nandwrite_mboot -g 512 -l 90000 -m ", "MTD_BOOTLOAD\n"},
    };
    unsigned seed = 50;
    for (const Case& c : cases) {
        const std::string image = Bytes(c.length, ++seed);
        const std::string pkg = Package(512, image);
        ClearLog();
        ::testing::internal::CaptureStdout();
        int iRet = UPDATE_WriteFlash(c.device, pkg.c_str(), PLATFORM_FLASH_NAND, 512,
                                     static_cast<uint32_t>(c.length), 0, 1ms);
        std::string console = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(iRet, 0) << c.device;
        const std::vector<std::string> expected = {
            std::string("Begin write flash, mtd:") + c.device,
            std::string("/tmp/busybox flash_eraseall ") + c.device,
            c.command + pkg,
            "Write flash over.",
        };
        EXPECT_EQ(Messages(), expected);
        EXPECT_EQ(console.find("MTD_PROGRAM"), std::string::npos) << c.device;
        if (c.console != nullptr) {
            EXPECT_NE(console.find(c.console), std::string::npos) << c.device;
        }
        EXPECT_TRUE(SameBytes(ReadDevice(c.device, 0, c.length), image)) << c.device;
    }
}

} // namespace

// The partition writer on the platform-3 recorder (NOR flash, jffs2 root).
#include "writer_fixture.h"

#include <chrono>

namespace {

using NorWriter = WriterTest;

// The one test that waits for the real pauses between tries.
TEST_F(NorWriter, WriteFailingEveryTimeIsTriedTenTimes)
{
    FakeBusybox(1);
    std::string pkg = Package(64, Bytes(100, 5));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", pkg.c_str(), PLATFORM_FLASH_NOR, 64, 100, 0x270000), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);

    const std::string command = "flashcp -g 64 -l 100 -o 2555904 " + pkg + " /dev/mtd0";
    std::string calls;
    for (int i = 0; i < 10; ++i) calls += command + "\n";
    EXPECT_EQ(BusyboxCalls(), calls);

    std::vector<std::string> expected = {"Begin write flash, mtd:/dev/mtd4", "/tmp/busybox " + command};
    for (int i = 0; i < 10; ++i) expected.push_back("NOR flash write failed[" + std::to_string(i) + "] error [1]");
    expected.push_back("NOR flash write final failed.");
    EXPECT_EQ(Messages(), expected);
}

// The configuration partition is only erased, and the erase is retried like
// a write; a later try that succeeds ends the retries with success.
TEST_F(NorWriter, ConfigurationIsOnlyErasedAndRetriedLikeAWrite)
{
    FakeBusyboxScript("[ $(wc -l < " + dir_ + "/busybox.calls) -ge 3 ]\n");
    std::string pkg = Package(0, Bytes(100, 5));
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd3", pkg.c_str(), PLATFORM_FLASH_NOR, 0, 100, 0xa0000, 1ms), 0);
    EXPECT_EQ(BusyboxCalls(), "flash_eraseall /dev/mtd3\nflash_eraseall /dev/mtd3\nflash_eraseall /dev/mtd3\n");
    const std::vector<std::string> expected = {
        "Begin write flash, mtd:/dev/mtd3",
        "/tmp/busybox flash_eraseall /dev/mtd3",
        "NOR flash write failed[0] error [1]",
        "NOR flash write failed[1] error [1]",
        "Write flash over.",
    };
    EXPECT_EQ(Messages(), expected);
}

// Every image but the configuration is written through the whole chip at its
// flash offset and reads back through its own partition device; the bytes
// around each partition are left alone.
TEST_F(NorWriter, ImagesGoThroughTheChipAtTheirFlashOffsets)
{
    LinkBusybox();
    struct Target {
        const char* device;
        uint32_t flashOffset; // layout 3
        size_t length;
    };
    const Target targets[] = {
        {"/dev/mtd1", 0x0, 70000},        {"/dev/mtd4", 0x270000, 150000}, {"/dev/mtd5", 0x570000, 200000},
        {"/dev/mtd6", 0x14e0000, 66000}, {"/dev/mtd9", 0x16e0000, 0x20000}, {"/dev/mtd10", 0x1700000, 100000},
        {"/dev/mtd11", 0x1a00000, 131073},
    };
    // One package holding all images, one after the other.
    std::string content = Bytes(1000, 60);
    std::vector<uint32_t> offsets;
    std::vector<std::string> images;
    unsigned seed = 60;
    for (const Target& t : targets) {
        offsets.push_back(static_cast<uint32_t>(content.size()));
        images.push_back(Bytes(t.length, ++seed));
        content += images.back();
    }
    const std::string pkg = Make("Program.bin", content);
    const std::string chipBefore = ReadDevice("/dev/mtd0", 0, 0x2100000);

    for (size_t i = 0; i < std::size(targets); ++i) {
        const Target& t = targets[i];
        ClearLog();
        ASSERT_EQ(UPDATE_WriteFlash(t.device, pkg.c_str(), PLATFORM_FLASH_NOR, offsets[i],
                                    static_cast<uint32_t>(t.length), t.flashOffset, 1ms),
                  0)
            << t.device;
        const std::vector<std::string> expected = {
            std::string("Begin write flash, mtd:") + t.device,
            "/tmp/busybox flashcp -g " + std::to_string(offsets[i]) + " -l " + std::to_string(t.length) + " -o " +
                std::to_string(t.flashOffset) + " " + pkg + " /dev/mtd0",
            "Write flash over.",
        };
        EXPECT_EQ(Messages(), expected);
        EXPECT_TRUE(SameBytes(ReadDevice(t.device, 0, t.length), images[i])) << t.device;
    }

    // Outside the written ranges (whole erase blocks) the chip is as before.
    std::string chipAfter = ReadDevice("/dev/mtd0", 0, 0x2100000);
    std::string expectedChip = chipBefore;
    for (size_t i = 0; i < std::size(targets); ++i) {
        size_t blocks = (targets[i].length + 0xffff) / 0x10000;
        expectedChip.replace(targets[i].flashOffset, blocks * 0x10000, Erased(blocks * 0x10000));
        expectedChip.replace(targets[i].flashOffset, targets[i].length, images[i]);
    }
    EXPECT_TRUE(SameBytes(chipAfter, expectedChip));
}

// The single-image path writes the partition device itself, from offset 0.
TEST_F(NorWriter, SingleImageGoesToItsPartitionDevice)
{
    const std::string image = Bytes(100000, 75);
    const std::string file = Make("uImage", image);
    ASSERT_EQ(UPDATE_WriteFlashFile("/dev/mtd10", file.c_str(), PLATFORM_FLASH_NOR, 0, 100000, 0, 1ms), 0);
    const std::vector<std::string> expected = {
        "Begin write flash, mtd:/dev/mtd10",
        "/bin/busybox flashcp -g 0 -l 100000 -o 0 " + file + " /dev/mtd10",
        "Write flash over.",
    };
    EXPECT_EQ(Messages(), expected);
    EXPECT_TRUE(SameBytes(ReadDevice("/dev/mtd10", 0, image.size()), image));
}

TEST_F(NorWriter, ConfigurationPartitionIsErasedWhole)
{
    LinkBusybox();
    Prefill("/dev/mtd3", 0x30000);
    const std::string pkg = Package(0, Bytes(5000, 71));
    ASSERT_EQ(UPDATE_WriteFlash("/dev/mtd3", pkg.c_str(), PLATFORM_FLASH_NOR, 0, 5000, 0xa0000, 1ms), 0);
    ExpectErasedOnly("/tmp/busybox", "/dev/mtd3", 0x1d0000);
}

// Without the length check the whole-chip write of a slave boot loader one
// byte too long would erase and overwrite the start of the slave kernel.
TEST_F(NorWriter, OverlongImageLeavesTheNextPartitionAlone)
{
    LinkBusybox();
    const std::string kernel = Bytes(0x10000, 80);
    ASSERT_EQ(RunUpdate({"flashcp", Make("kernel", kernel), "/dev/mtd10"}).status, 0);
    const std::string pkg = Package(0, Bytes(0x20001, 81));
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd9", pkg.c_str(), PLATFORM_FLASH_NOR, 0, 0x20001, 0x16e0000, 1ms), -1);
    EXPECT_TRUE(SameBytes(ReadDevice("/dev/mtd10", 0, kernel.size()), kernel));
}

// An image no longer than its partition still has to lie inside it from its
// flash offset on: placed too late or too early, the write through the
// whole chip would run into a neighbour.
TEST_F(NorWriter, ImageOutsideItsPartitionIsRefusedBeforeAnyFlashProgram)
{
    LinkBusybox();
    // Written data around the slave boot loader (0x16e0000, 128 KiB), so
    // that an erase shows too.
    const uint32_t around = 0x16d0000;
    const std::string junk = Bytes(0x40000, 84);
    ASSERT_EQ(RunUpdate({"flashcp", "-o", std::to_string(around), Make("junk", junk), "/dev/mtd0"}).status, 0);
    const std::string pkg = Package(0, Bytes(0x20000, 85));
    const struct {
        uint32_t flashOffset;
        uint32_t length;
    } cases[] = {
        {0x16f0000, 0x20000},  // ends 64 KiB into the slave kernel
        {0x16d0000, 0x10000},  // lies in the ActiveX partition in front
        {0xffff0000, 0x10010}, // its end passes 4 GiB and wraps round to 0x10
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flashOffset);
        ClearLog();
        EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd9", pkg.c_str(), PLATFORM_FLASH_NOR, 0, c.length, c.flashOffset, 1ms), -1);
        const std::vector<std::string> expected = {
            "Begin write flash, mtd:/dev/mtd9",
            "Image " + pkg + " of " + std::to_string(c.length) + " bytes at flash offset " +
                std::to_string(c.flashOffset) + " lies outside partition /dev/mtd9 (131072 bytes at 23986176)",
        };
        EXPECT_EQ(Messages(), expected);
        EXPECT_TRUE(SameBytes(ReadDevice("/dev/mtd0", around, junk.size()), junk));
    }
}

} // namespace

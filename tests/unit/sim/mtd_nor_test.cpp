// The simulated NOR flash of the nor3 profile against the behaviour of the
// kernel's MTD character devices.
#include "mtd_test_util.h"

namespace {

// Drives the simulated flash through plain open, ioctl, pread and pwrite calls and compares
// results and errno values with what a NOR chip under MTD gives. The tests reach one chip both
// whole, as mtd0, and through its partitions, so data written by one route can be read back by the
// other. Writes can only clear bits, so tests that check written bytes erase the block first.
constexpr uint32_t kBlock = 0x10000;

TEST(NorDevices, DescribeThemselvesAsTheKernelDoes)
{
    Fd fd = OpenDevice("/dev/mtd0", O_RDONLY);
    mtd_info_user info = Info(fd.get());
    EXPECT_EQ(info.type, MTD_NORFLASH);
    EXPECT_EQ(info.flags, static_cast<uint32_t>(MTD_CAP_NORFLASH));
    EXPECT_EQ(info.size, 0x2100000u);
    EXPECT_EQ(info.erasesize, kBlock);
    EXPECT_EQ(info.writesize, 1u);
    EXPECT_EQ(info.oobsize, 0u);
    for (const char* env : {"/dev/mtd2", "/dev/mtd7"}) {
        Fd e = OpenDevice(env, O_RDONLY);
        EXPECT_EQ(Info(e.get()).size, 0x80000u) << env;
    }
}

TEST(NorWrite, OnlyClearsBits)
{
    Fd fd = OpenDevice("/dev/mtd8"); // custom, one block
    ASSERT_EQ(Erase(fd.get(), 0, kBlock).result, 0);
    EXPECT_EQ(Write(fd.get(), {0xf0, 0x0f, 0x55}, 5).result, 3) << "any offset and length";
    EXPECT_EQ(Write(fd.get(), {0x30}, 5).result, 1) << "clearing more bits is fine";
    EXPECT_EQ(Read(fd.get(), 3, 5), (std::vector<uint8_t>{0x30, 0x0f, 0x55}));
    // The byte holds 0x30 by now, and 0x0f asks for four low bits that are already 0. The call
    // fails, yet the bits are still combined: 0x30 & 0x0f leaves 0x00, which the next read
    // expects.
    EXPECT_EQ(Write(fd.get(), {0x0f}, 5).error, EIO) << "a bit cannot be set again";
    EXPECT_EQ(Read(fd.get(), 1, 5), (std::vector<uint8_t>{0x00}));
    ASSERT_EQ(Erase(fd.get(), 0, kBlock).result, 0);
    EXPECT_TRUE(AllErased(Read(fd.get(), kBlock, 0)));
}

TEST(NorWindows, PartitionsSitAtTheLayoutOffsets)
{
    Fd chip = OpenDevice("/dev/mtd0");
    struct Case {
        int mtd;
        uint32_t offset;
    };
    const Case cases[] = {{1, 0x0},        {3, 0xa0000},    {4, 0x270000},  {5, 0x570000},
                          {6, 0x14e0000},  {8, 0x14d0000},  {9, 0x16e0000}, {10, 0x1700000},
                          {11, 0x1a00000}, {2, 0x2000000},  {7, 0x2080000}};
    for (const Case& c : cases) {
        const std::string path = "/dev/mtd" + std::to_string(c.mtd);
        Fd part = OpenDevice(path);
        // Erased through the partition, then written through the chip. If the two offsets
        // disagreed, the read below would not return the mark.
        ASSERT_EQ(Erase(part.get(), 0, kBlock).result, 0) << path;
        // Seeding with the device number makes the marks differ, so a window that shows another
        // partition's data is noticed.
        const std::vector<uint8_t> mark = Pattern(300, static_cast<uint8_t>(c.mtd));
        // Written through the whole chip at the image's flash offset.
        ASSERT_EQ(Write(chip.get(), mark, c.offset).result, 300) << path;
        EXPECT_EQ(Read(part.get(), 300, 0), mark) << path;
    }
}

TEST(NorRequests, UnlockWorksAndBadBlocksAreNotSupported)
{
    Fd fd = OpenDevice("/dev/mtd0");
    erase_info_user all{0, 0x2100000};
    EXPECT_EQ(ioctl(fd.get(), MEMUNLOCK, &all), 0);
    // Starts one block in but keeps the full chip length, so it ends at 0x2110000, one block past
    // the end.
    erase_info_user beyond{0x10000, 0x2100000};
    EXPECT_EQ(ioctl(fd.get(), MEMUNLOCK, &beyond), -1);
    EXPECT_EQ(errno, EINVAL);
    Fd kernel = OpenDevice("/dev/mtd4");
    erase_info_user block{0x10000, 0x10000};
    EXPECT_EQ(ioctl(kernel.get(), MEMUNLOCK, &block), 0);
    // the granted ranges only, in the device's own offsets
    EXPECT_EQ(ReadFile(StatePath("unlocked")), "mtd0 0x0 0x2100000\nmtd4 0x10000 0x10000\n");
    for (int64_t offset : {int64_t{0}, int64_t{0x20000}}) {
        Answer a = BadBlock(fd.get(), offset);
        EXPECT_EQ(a.result, -1);
        EXPECT_EQ(a.error, EOPNOTSUPP);
    }
    // Start and length must both be multiples of the 64 KiB erase block; 0x8000 is half of one.
    EXPECT_EQ(Erase(fd.get(), 0x8000, kBlock).error, EINVAL);
    EXPECT_EQ(Erase(fd.get(), 0, 0x8000).error, EINVAL);
}

} // namespace

// NOR and NAND behaviour of the simulated MTD devices, driven directly on an
// image file: no preloading, no recorder.
#include "flash.h"
#include "sim_profile_util.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

// These repeat the erase and write sizes given in kProfile and have to change together with it.
constexpr uint32_t kNandBlock = 0x4000, kPage = 0x200, kNorBlock = 0x1000;

// Device 0: the NAND chip, 1: a NAND window at one block, 2: the NOR chip, 3:
// a NOR window; one bad NAND block in the profile.
const char kProfile[] = "chip nand type=nand size=0x20000 erasesize=0x4000 writesize=0x200 oobsize=16\n"
                        "chip nor type=nor size=0x8000 erasesize=0x1000 writesize=1\n"
                        "mtd 0 chip chip=nand offset=0 size=0x20000\n"
                        "mtd 1 window chip=nand offset=0x4000 size=0x10000\n"
                        "mtd 2 norchip chip=nor offset=0 size=0x8000\n"
                        "mtd 3 norwindow chip=nor offset=0x2000 size=0x2000\n"
                        "badblock mtd1 0xc000\n";

// Gives each test two fresh images, index 0 for the NAND chip and 1 for the NOR chip. Devices on
// the same chip share one image, so a write through a window can be checked at its place on the
// chip.
class Flash : public ::testing::Test {
protected:
    void SetUp() override
    {
        parsed_ = Parse(kProfile);
        ASSERT_EQ(parsed_->result, 0) << parsed_->error;
        p_ = parsed_->profile.get();
        for (int c = 0; c < 2; c++) {
            // mkstemp replaces the X characters in place, so each pass needs a new copy of the
            // template.
            char path[] = "/tmp/simflash-XXXXXX";
            image_[c] = mkstemp(path);
            ASSERT_GE(image_[c], 0);
            // Once the name is gone the file lives only through its descriptor, so nothing stays
            // behind in /tmp when a test ends early.
            unlink(path);
            ASSERT_EQ(SimFlashGrowImage(&p_->chips[c], image_[c]), 0);
        }
    }
    void TearDown() override
    {
        // An entry is still -1 when SetUp stopped before opening that image.
        for (int fd : image_)
            if (fd >= 0)
                close(fd);
    }
    int Image(int dev) const { return image_[p_->mtds[dev].chip]; }
    // The offset counts from the start of the chip, not of a device, so callers add the window's
    // offset themselves.
    std::vector<uint8_t> Bytes(int chip, uint32_t at, size_t n) const
    {
        std::vector<uint8_t> v(n);
        EXPECT_EQ(pread(image_[chip], v.data(), n, at), static_cast<ssize_t>(n));
        return v;
    }
    // The position counts from the start of the device. The result is 0 or a negative errno value.
    int Program(int dev, int64_t pos, const std::vector<uint8_t>& data) const
    {
        return SimFlashProgram(p_, dev, &p_->bad, Image(dev), pos, data.data(), data.size());
    }

    std::unique_ptr<Parsed> parsed_;
    // Points into parsed_, which owns the profile and has to outlive each use.
    SimProfile* p_ = nullptr;
    int image_[2] = {-1, -1};
};

std::vector<uint8_t> Fill(size_t n, uint8_t value)
{
    return std::vector<uint8_t>(n, value);
}

TEST_F(Flash, ImagesStartErasedAndGrowWithoutLosingData)
{
    EXPECT_EQ(Bytes(0, 0x1fff0, 16), Fill(16, 0xff));
    EXPECT_EQ(lseek(image_[1], 0, SEEK_END), 0x8000);
    // An image shorter than its chip (an older, smaller profile) is extended.
    ASSERT_EQ(ftruncate(image_[1], 0x10), 0);
    // These bytes lie below the cut at 0x10 and must survive the growth, while those from 0x10 on
    // have to come back as 0xff.
    ASSERT_EQ(pwrite(image_[1], "\x12\x34", 2, 0), 2);
    ASSERT_EQ(SimFlashGrowImage(&p_->chips[1], image_[1]), 0);
    EXPECT_EQ(lseek(image_[1], 0, SEEK_END), 0x8000);
    EXPECT_EQ(Bytes(1, 0, 2), (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_EQ(Bytes(1, 0x10, 16), Fill(16, 0xff));
}

TEST_F(Flash, DevicesDescribeThemselvesAsTheKernelDoes)
{
    mtd_info_user info{};
    SimFlashInfo(p_, 1, &info);
    EXPECT_EQ(info.type, MTD_NANDFLASH);
    EXPECT_EQ(info.flags, static_cast<uint32_t>(MTD_CAP_NANDFLASH));
    EXPECT_EQ(info.size, 0x10000u);
    EXPECT_EQ(info.erasesize, kNandBlock);
    EXPECT_EQ(info.writesize, kPage);
    EXPECT_EQ(info.oobsize, 16u);
    SimFlashInfo(p_, 3, &info);
    EXPECT_EQ(info.type, MTD_NORFLASH);
    EXPECT_EQ(info.flags, static_cast<uint32_t>(MTD_CAP_NORFLASH));
    EXPECT_EQ(info.size, 0x2000u);
    EXPECT_EQ(info.writesize, 1u);
}

TEST_F(Flash, PositionsRunFromZeroToTheDeviceSize)
{
    struct Case {
        int64_t cur, off;
        int whence;
        int64_t result;
    };
    // A position equal to the size is valid, one beyond it is not. From the end, -16 gives 0x10000
    // - 0x10 = 0xfff0. The 7 stands for a whence that does not exist.
    const Case cases[] = {
        {0, 0x10000, SEEK_SET, 0x10000}, {0, 0x10001, SEEK_SET, -EINVAL}, {0, -1, SEEK_SET, -EINVAL},
        {0x100, 0x10, SEEK_CUR, 0x110},  {-1, 0, SEEK_CUR, -EINVAL},      {0, -16, SEEK_END, 0xfff0},
        {0, 1, SEEK_END, -EINVAL},       {0, 0, 7, -EINVAL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SimFlashSeek(p_, 1, c.cur, c.off, c.whence), c.result) << c.cur << " " << c.off << " " << c.whence;

    // Reads are windows onto the chip and stop at the device's end.
    ASSERT_EQ(pwrite(image_[0], "abcd", 4, 0x4000 + 0xfffc), 4);
    char buf[16] = {};
    // Sixteen bytes are asked for but only four are left before 0x10000. The chip goes on after
    // the window, so the limit must come from the device and not from the image's end.
    EXPECT_EQ(SimFlashRead(p_, 1, Image(1), buf, sizeof buf, 0xfffc), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(SimFlashRead(p_, 1, Image(1), buf, sizeof buf, 0x10000), 0);
    EXPECT_EQ(SimFlashRead(p_, 1, Image(1), buf, sizeof buf, -1), -EINVAL);
}

TEST_F(Flash, NandTakesWholeErasedPagesOutsideBadBlocks)
{
    struct Case {
        int64_t pos;
        size_t n;
        ssize_t result;
    };
    // Two pages starting one page before the end are shortened to the one that fits. At the end
    // itself nothing fits, which gives -ENOSPC instead of a length of 0.
    const Case cases[] = {
        {0, 0, 0},          {-512, kPage, -EINVAL}, {0, 100, -EINVAL},         {100, kPage, -EINVAL},
        {0, 3 * kPage, 3 * kPage}, {0x10000, kPage, -ENOSPC}, {0x10000 - kPage, 2 * kPage, kPage},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SimFlashWriteLength(p_, 1, c.pos, c.n), c.result) << c.pos << "+" << c.n;

    const std::vector<uint8_t> page = Fill(kPage, 0x5a);
    EXPECT_EQ(Program(1, kPage, page), 0);
    EXPECT_EQ(Bytes(0, 0x4000 + kPage, kPage), page) << "at the window's offset on the chip";
    EXPECT_EQ(Program(1, kPage, Fill(kPage, 0x00)), -EIO) << "a page is programmed once";
    EXPECT_EQ(Bytes(0, 0x4000 + kPage, kPage), page);
    // The window starts at 0x4000 on the chip, so the bad block at 0xc000 of device 1 is 0x10000
    // on the chip. The next check looks there for bytes that stayed erased.
    EXPECT_EQ(Program(1, 0xc000 + kPage, page), -EIO) << "the bad block";
    EXPECT_EQ(Bytes(0, 0x10000 + kPage, kPage), Fill(kPage, 0xff));
    // Through the whole chip the same block is bad.
    EXPECT_EQ(Program(0, 0x10000, page), -EIO);
}

TEST_F(Flash, NorKeepsOldAndNewAndReportsBitsItCouldNotSet)
{
    EXPECT_EQ(SimFlashWriteLength(p_, 3, 3, 5), 5) << "any offset and length";
    EXPECT_EQ(Program(3, 3, {0xf0, 0x0f}), 0);
    EXPECT_EQ(Program(3, 3, {0x30}), 0) << "clearing more bits";
    EXPECT_EQ(Bytes(1, 0x2003, 2), (std::vector<uint8_t>{0x30, 0x0f}));
    // The old byte 0x0f AND 0xf1 gives 0x01. The upper bits cannot return to 1, so the call
    // reports an error although the byte has changed.
    EXPECT_EQ(Program(3, 4, {0xf1}), -EIO) << "a bit cannot be set again";
    EXPECT_EQ(Bytes(1, 0x2004, 1), (std::vector<uint8_t>{0x01})) << "the flash keeps old AND new";
}

TEST_F(Flash, EraseTakesWholeBlocksAndStopsAtABadOne)
{
    struct Case {
        uint32_t start, length;
        int result;
    };
    // 1 means that there are blocks to erase, 0 that an empty request is fine and needs no work.
    // The start must lie inside the device even for length 0, and 0xc000 + 0x8000 = 0x14000 runs
    // past the window's end at 0x10000.
    const Case cases[] = {
        {0, kNandBlock, 1},        {0, 0, 0},          {0x10000, 0, -EINVAL},          {kPage, kNandBlock, -EINVAL},
        {0, kPage, -EINVAL},       {0xc000, 2 * kNandBlock, -EINVAL},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SimFlashEraseCheck(p_, 1, c.start, c.length), c.result) << c.start << "+" << c.length;

    // Puts zeros into a block on either side of the bad one, so that it shows how far the erase
    // got.
    for (uint32_t at : {0x4000u, 0x14000u})
        ASSERT_EQ(pwrite(image_[0], "\0\0", 2, at), 2);
    // The whole chip; its block 4 (0x10000) is bad.
    EXPECT_EQ(SimFlashErase(p_, 0, &p_->bad, Image(0), 0, 0x20000), -EIO);
    EXPECT_EQ(Bytes(0, 0x4000, 2), Fill(2, 0xff)) << "blocks before the bad one are erased";
    EXPECT_EQ(Bytes(0, 0x14000, 2), Fill(2, 0x00)) << "blocks after it are not";

    // NOR has no bad blocks to stop at.
    ASSERT_EQ(pwrite(image_[1], "\0", 1, 0x2fff), 1);
    EXPECT_EQ(SimFlashEraseCheck(p_, 3, 0, kNorBlock), 1);
    // The window starts at 0x2000, so its first block ends at 0x2fff, where the zero byte was put.
    EXPECT_EQ(SimFlashErase(p_, 3, &p_->bad, Image(3), 0, 2 * kNorBlock), 0);
    EXPECT_EQ(Bytes(1, 0x2fff, 1), Fill(1, 0xff));
}

TEST_F(Flash, UnlockAndBadBlockQueriesAnswerAsTheKernel)
{
    EXPECT_EQ(SimFlashUnlock(p_, 1, 0, 0x10000), -SIM_KERNEL_ENOTSUPP);
    EXPECT_EQ(SimFlashUnlock(p_, 3, 0, 0x2000), 0);
    // The length alone would fit, but 0x1000 + 0x2000 ends beyond the window's 0x2000 bytes.
    EXPECT_EQ(SimFlashUnlock(p_, 3, kNorBlock, 0x2000), -EINVAL);

    struct Case {
        int dev;
        int64_t offset;
        int result;
    };
    // An offset inside a block answers for the whole block: 0xc123 belongs to the one at 0xc000.
    // Chip offset 0x10000 is the same block seen through device 0.
    const Case cases[] = {{1, 0, 0},         {1, 0xc000, 1},   {1, 0xc123, 1}, {0, 0x10000, 1},
                          {1, 0x10000, -EINVAL}, {1, -1, -EINVAL}, {3, 0, -EOPNOTSUPP}};
    for (const Case& c : cases)
        EXPECT_EQ(SimFlashBadBlock(p_, c.dev, &p_->bad, c.offset), c.result) << c.dev << " " << c.offset;
    // The setting belongs to the chip but acts through its window too. The block asked for was
    // just reported as bad, so the changed answer comes from the setting alone.
    p_->chips[0].badQueryUnsupported = 1;
    EXPECT_EQ(SimFlashBadBlock(p_, 1, &p_->bad, 0xc000), -EOPNOTSUPP);
}

} // namespace

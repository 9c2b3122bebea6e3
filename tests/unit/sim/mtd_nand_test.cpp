// The simulated NAND flash of the nand8 profile against the behaviour of the
// kernel's MTD character devices.
#include "mtd_test_util.h"

#include <cstdio>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

namespace {

// An erase block of 128 KiB holds 64 pages of 2 KiB.
constexpr uint32_t kBlock = 0x20000;
constexpr uint32_t kPage = 0x800;

TEST(NandDevices, DescribeThemselvesAsTheKernelDoes)
{
    struct Case {
        int mtd;
        uint32_t size;
    };
    for (const Case& c : {Case{0, 0x1200000}, Case{2, 0x80000}, Case{4, 0x400000}, Case{7, 0x80000}}) {
        const std::string path = "/dev/mtd" + std::to_string(c.mtd);
        Fd fd = OpenDevice(path, O_RDONLY);
        mtd_info_user info = Info(fd.get());
        EXPECT_EQ(info.type, MTD_NANDFLASH) << path;
        EXPECT_EQ(info.flags, static_cast<uint32_t>(MTD_CAP_NANDFLASH)) << path;
        EXPECT_EQ(info.size, c.size) << path;
        EXPECT_EQ(info.erasesize, kBlock) << path;
        EXPECT_EQ(info.writesize, kPage) << path;
        EXPECT_EQ(info.oobsize, 64u) << path;

        struct stat st {};
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << path;
        EXPECT_EQ(major(st.st_rdev), 90u);
        // Each MTD device has two minor numbers in the kernel, the even one for read-write and the
        // odd one for read-only access, so device 4 has minor 8.
        EXPECT_EQ(minor(st.st_rdev), 2u * c.mtd);

        // Positions run from 0 to the size, and reading stops at the end.
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_END), static_cast<off_t>(c.size)) << path;
        char byte;
        EXPECT_EQ(read(fd.get(), &byte, 1), 0) << path;
        EXPECT_EQ(lseek(fd.get(), 1, SEEK_END), -1) << path;
        EXPECT_EQ(errno, EINVAL);
        // Leaves 16 bytes before the end, so the read of 64 below must come back short.
        EXPECT_EQ(lseek(fd.get(), -16, SEEK_END), static_cast<off_t>(c.size - 16)) << path;
        char tail[64];
        EXPECT_EQ(read(fd.get(), tail, sizeof tail), 16) << path;
    }
}

TEST(NandErase, NeedsWholeBlocksInsideTheDevice)
{
    Fd fd = OpenDevice("/dev/mtd3"); // 2 MiB
    struct Case {
        uint32_t start, length;
        int error;
    };
    // An empty erase succeeds. Two blocks from 0x1e0000 would end at 0x220000, past the 2 MiB
    // device, and are refused as a whole instead of being shortened.
    const Case cases[] = {
        {0, kBlock, 0},
        {kBlock, 3 * kBlock, 0},
        {0, 0, 0},
        {kPage, kBlock, EINVAL},
        {0, kPage, EINVAL},
        {0x1e0000, 2 * kBlock, EINVAL},
        {0x200000, kBlock, EINVAL},
    };
    for (const Case& c : cases) {
        Answer a = Erase(fd.get(), c.start, c.length);
        EXPECT_EQ(a.error, c.error) << std::hex << c.start << "+" << c.length;
        EXPECT_EQ(a.result, c.error ? -1 : 0);
    }
    // An erase leaves the block at 0xFF.
    ASSERT_EQ(Write(fd.get(), Pattern(kPage, 1), kBlock).result, static_cast<int>(kPage));
    // The page was programmed just before, so the 0xFF found afterwards can only come from this
    // erase.
    ASSERT_EQ(Erase(fd.get(), kBlock, kBlock).result, 0);
    EXPECT_TRUE(AllErased(Read(fd.get(), kBlock, kBlock)));

    // A read-only descriptor may not erase, as in the kernel.
    Fd ro = OpenDevice("/dev/mtd3", O_RDONLY);
    EXPECT_EQ(Erase(ro.get(), 0, kBlock).error, EPERM);
}

TEST(NandWrite, WholeErasedPagesOnly)
{
    Fd fd = OpenDevice("/dev/mtd6"); // 2 MiB
    // The flash is kept between tests, so both blocks used below are erased first: block 0 for
    // writes at given offsets, block 1 for the write through the file position.
    ASSERT_EQ(Erase(fd.get(), 0, 2 * kBlock).result, 0);
    const std::vector<uint8_t> page = Pattern(kPage, 3);

    // The three refusals cover a short length, an unaligned offset and a length one byte over a
    // page. They leave page 0 erased for the first valid write.
    EXPECT_EQ(Write(fd.get(), Pattern(100, 1), 0).error, EINVAL);
    EXPECT_EQ(Write(fd.get(), page, 100).error, EINVAL);
    EXPECT_EQ(Write(fd.get(), Pattern(kPage + 1, 1), 0).error, EINVAL);
    EXPECT_TRUE(AllErased(Read(fd.get(), kPage, 0))) << "a refused write changes nothing";

    EXPECT_EQ(Write(fd.get(), page, 0).result, static_cast<int>(kPage));
    EXPECT_EQ(Write(fd.get(), Pattern(kPage, 9), 0).error, EIO) << "page programmed twice";
    EXPECT_EQ(Read(fd.get(), kPage, 0), page);
    EXPECT_EQ(Write(fd.get(), page, kPage).result, static_cast<int>(kPage));

    // Through the file position, as a writer with write() does.
    ASSERT_EQ(lseek(fd.get(), kBlock, SEEK_SET), static_cast<off_t>(kBlock));
    ASSERT_EQ(write(fd.get(), page.data(), page.size()), static_cast<ssize_t>(kPage));
    EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(kBlock + kPage));

    // At the end of the device a write is cut short, past it refused.
    const uint32_t size = 0x200000;
    ASSERT_EQ(Erase(fd.get(), size - kBlock, kBlock).result, 0);
    // Two pages are asked for at 0x1ff800, but only one is left before 0x200000.
    EXPECT_EQ(Write(fd.get(), Pattern(2 * kPage, 5), size - kPage).result, static_cast<int>(kPage));
    EXPECT_EQ(Write(fd.get(), page, size).error, ENOSPC);

    Fd ro = OpenDevice("/dev/mtd6", O_RDONLY);
    // A write through a read-only descriptor fails with EBADF, whereas an erase through one fails
    // with EPERM.
    EXPECT_EQ(Write(ro.get(), page, 2 * kPage).error, EBADF);
}

TEST(NandWindows, TheChipAndItsPartitionsShareTheFlash)
{
    Fd chip = OpenDevice("/dev/mtd0");
    Fd kernel = OpenDevice("/dev/mtd4"); // at 0x340000
    const uint32_t at = 0x340000;
    // This one erase prepares two pages: the first is programmed through the chip, the second
    // through the partition, and each is read back through the other device.
    ASSERT_EQ(Erase(chip.get(), at, kBlock).result, 0);
    const std::vector<uint8_t> a = Pattern(kPage, 11), b = Pattern(kPage, 12);
    ASSERT_EQ(Write(chip.get(), a, at).result, static_cast<int>(kPage));
    EXPECT_EQ(Read(kernel.get(), kPage, 0), a);
    ASSERT_EQ(Write(kernel.get(), b, kPage).result, static_cast<int>(kPage));
    EXPECT_EQ(Read(chip.get(), kPage, at + kPage), b);
    // The neighbour before the window is not the window.
    Fd config = OpenDevice("/dev/mtd3", O_RDONLY);
    EXPECT_NE(Read(config.get(), kPage, 0x200000 - kPage), a);
}

class NandBadBlocks : public ::testing::Test {
protected:
    // The list of bad blocks is a file that outlives the test; left in place, it would make block
    // 1 of mtd5 bad for later tests as well.
    void TearDown() override { std::remove(StatePath("badblocks").c_str()); }
};

TEST_F(NandBadBlocks, AreReportedRefusedAndEndAnErase)
{
    Fd program = OpenDevice("/dev/mtd5"); // at 0x740000
    // Block 2 holds data; block 1 goes bad while the device runs.
    ASSERT_EQ(Erase(program.get(), 0, 3 * kBlock).result, 0);
    ASSERT_EQ(Write(program.get(), Pattern(kPage, 1), 0).result, static_cast<int>(kPage));
    ASSERT_EQ(Write(program.get(), Pattern(kPage, 2), 2 * kBlock).result, static_cast<int>(kPage));
    // The device is already open when the list changes, so the answers below depend on the list
    // being read after opening. The entry marks block 1 of mtd5, which is 0x740000 + 0x20000 =
    // 0x760000 on the chip.
    WriteFile(StatePath("badblocks"), "mtd5 0x20000\n");

    struct Case {
        int64_t offset;
        int result, error;
    };
    // A result of 1 means bad, also for an offset inside the block, as 0x20010 shows. Offsets
    // outside the device are an error and not a good block.
    for (const Case& c : {Case{0, 0, 0}, Case{kBlock, 1, 0}, Case{kBlock + 0x10, 1, 0}, Case{2 * kBlock, 0, 0},
                          Case{0x800000, -1, EINVAL}, Case{-1, -1, EINVAL}}) {
        Answer a = BadBlock(program.get(), c.offset);
        EXPECT_EQ(a.result, c.result) << std::hex << c.offset;
        EXPECT_EQ(a.error, c.error) << std::hex << c.offset;
    }
    // The same block seen through the whole chip.
    Fd chip = OpenDevice("/dev/mtd0", O_RDONLY);
    EXPECT_EQ(BadBlock(chip.get(), 0x740000 + kBlock).result, 1);

    // Block 1 was erased above and not written since, so this error comes from the bad mark and
    // not from programming a page twice.
    EXPECT_EQ(Write(program.get(), Pattern(kPage, 3), kBlock).error, EIO);
    // Blocks are taken in ascending order: block 0 is erased, block 1 stops the call and block 2
    // keeps its data. A failed erase can therefore already have destroyed data.
    EXPECT_EQ(Erase(program.get(), 0, 3 * kBlock).error, EIO);
    EXPECT_TRUE(AllErased(Read(program.get(), kPage, 0))) << "blocks before the bad one are erased";
    EXPECT_EQ(Read(program.get(), kPage, 2 * kBlock), Pattern(kPage, 2)) << "blocks after it are not";
}

TEST(NandRequests, UnlockIsNotSupportedAndOthersAreUnknown)
{
    Fd fd = OpenDevice("/dev/mtd0");
    erase_info_user all{0, 0x1200000};
    EXPECT_EQ(ioctl(fd.get(), MEMUNLOCK, &all), -1);
    EXPECT_EQ(errno, 524) << "the kernel's ENOTSUPP";
    Fd ro = OpenDevice("/dev/mtd0", O_RDONLY);
    // The same request gives another error here, so the access mode is looked at before the lack
    // of support.
    EXPECT_EQ(ioctl(ro.get(), MEMUNLOCK, &all), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(access(StatePath("unlocked").c_str(), F_OK), -1) << "nothing was unlocked";
    int locked = 0;
    EXPECT_EQ(ioctl(fd.get(), MEMISLOCKED, &locked), -1);
    EXPECT_EQ(errno, ENOTTY);
}

TEST(NandProcesses, SeeOneFlashAndKeepItInTheStateDirectory)
{
    const uint32_t size = 0x80000; // mtd7, at 0x1140000 on the chip
    {
        // The inner scope closes this descriptor before the fork, so the child has to open the
        // device itself.
        Fd fd = OpenDevice("/dev/mtd7");
        ASSERT_EQ(Erase(fd.get(), 0, size).result, 0);
    }
    const std::vector<uint8_t> page = Pattern(kPage, 42);
    pid_t child = fork();
    if (child == 0) {
        int fd = open("/dev/mtd7", O_RDWR | O_SYNC);
        // _exit ends the child without running the exit handlers and stream flushes inherited from
        // the test process. The exit status tells the parent whether the page was written.
        _exit(fd >= 0 && pwrite(fd, page.data(), page.size(), kPage) == static_cast<ssize_t>(kPage) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    Fd fd = OpenDevice("/dev/mtd7", O_RDONLY);
    EXPECT_EQ(Read(fd.get(), kPage, kPage), page);

    const std::string image = ReadFile(StatePath("flash/nand.img"));
    ASSERT_EQ(image.size(), 0x1200000u);
    // The image covers the whole chip, so page 1 of mtd7 is found at 0x1140000 + 0x800 =
    // 0x1140800.
    EXPECT_EQ(image.substr(0x1140000 + kPage, kPage), std::string(page.begin(), page.end()));

    // A descriptor handed to another program keeps its place and its end.
    ASSERT_EQ(lseek(fd.get(), size - 4096, SEEK_SET), static_cast<off_t>(size - 4096));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    child = fork();
    if (child == 0) {
        // The device becomes the standard input of wc at position 0x80000 - 4096. wc counts 4096
        // bytes only if the new program starts at that place and meets the end of the device.
        dup2(fd.get(), 0);
        dup2(pipeFds[1], 1);
        execl("/usr/bin/wc", "wc", "-c", static_cast<char*>(nullptr));
        // Reached only when execl fails.
        _exit(127);
    }
    // With the parent's copy of the write end still open, the read below would block forever if wc
    // ended without output.
    close(pipeFds[1]);
    char out[64] = {};
    // One byte less than the buffer keeps the final zero, so the result can be used as a string.
    ssize_t n = read(pipeFds[0], out, sizeof out - 1);
    close(pipeFds[0]);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_GT(n, 0);
    EXPECT_EQ(std::string(out), "4096\n");
}

TEST(NandStreams, GoThroughTheDeviceAndKeepTheirDescriptor)
{
    FILE* f = fopen("/dev/mtd2", "r+");
    ASSERT_NE(f, nullptr);
    mtd_info_user info = Info(fileno(f));
    EXPECT_EQ(info.size, 0x80000u);
    ASSERT_EQ(Erase(fileno(f), 0, kBlock).result, 0);
    const std::vector<uint8_t> page = Pattern(kPage, 7);
    ASSERT_EQ(fseek(f, kPage, SEEK_SET), 0);
    EXPECT_EQ(fwrite(page.data(), 1, page.size(), f), page.size());
    // fwrite may leave the data in the stream's buffer; the flush passes it on to the device, so a
    // refused page would show here.
    ASSERT_EQ(fflush(f), 0);
    EXPECT_EQ(ftell(f), static_cast<long>(2 * kPage));
    // C requires a flush or a change of position between writing to and reading from the same
    // update stream.
    ASSERT_EQ(fseek(f, kPage, SEEK_SET), 0);
    std::vector<uint8_t> back(kPage);
    EXPECT_EQ(fread(back.data(), 1, back.size(), f), back.size());
    EXPECT_EQ(back, page);
    ASSERT_EQ(fseek(f, -16, SEEK_END), 0);
    EXPECT_EQ(fread(back.data(), 1, back.size(), f), 16u);
    EXPECT_EQ(fclose(f), 0);
}

TEST(SettingsDriver, StoresItemsAndFailsOnDemand)
{
    // The driver is handed this structure as it lies in memory: 64 bytes of name followed by 1024
    // bytes of value.
    struct NvramItem {
        char name[64];
        char value[1024];
    } item{};
    snprintf(item.name, sizeof item.name, "sync_mmap");
    snprintf(item.value, sizeof item.value, "1");
    // The record is compared as a whole below, so lines left by an earlier run would make the test
    // fail.
    std::remove(StatePath("calls/hal_nvram").c_str());

    Fd fd = OpenDevice("/dev/hal_nvram", O_RDWR);
    struct stat st {};
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(ioctl(fd.get(), 0x40615, &item), 0);
    EXPECT_EQ(ReadFile(StatePath("calls/hal_nvram")), "sync_mmap=1\n");
    EXPECT_EQ(ioctl(fd.get(), 0x40616, &item), -1);

    // The file is empty; its presence alone makes the request fail. The record is read again
    // afterwards to show that the failed request added no second line.
    WriteFile(StatePath("fail-nvram"), "");
    EXPECT_EQ(ioctl(fd.get(), 0x40615, &item), -1);
    EXPECT_EQ(errno, EIO);
    // Left in place, this file would make later stores fail too.
    std::remove(StatePath("fail-nvram").c_str());
    EXPECT_EQ(ReadFile(StatePath("calls/hal_nvram")), "sync_mmap=1\n");
}

TEST(OtherFiles, AreLeftToTheSystem)
{
    // A device number the profile does not have, and a look-alike path.
    Fd made(open("/dev/mtd42", O_RDWR | O_CREAT, 0600));
    ASSERT_GE(made.get(), 0);
    struct stat st {};
    ASSERT_EQ(fstat(made.get(), &st), 0);
    // A regular file shows that the simulation did not take over this path. It also grows with a
    // write, so its end is at 1 and not at a fixed device size.
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(write(made.get(), "x", 1), 1);
    EXPECT_EQ(lseek(made.get(), 0, SEEK_END), 1);
    // The file was really created under /dev, so it has to be removed again.
    unlink("/dev/mtd42");
    EXPECT_LT(open("/tmp/dev/mtd4", O_RDONLY), 0);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace

// NOR and NAND behaviour of the simulated MTD devices; see flash.h. Image
// work goes straight to the kernel: inside the flash library the C library's
// functions are the interposed ones.
#define _GNU_SOURCE
#include "flash.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

// Positions are absolute on the chip. A positioned read leaves the descriptor's own file position
// alone, which matters because SimDeviceRead passes the caller's descriptor and moves it
// separately when asked to.
static ssize_t ImageRead(int image, void* buf, size_t n, uint64_t at)
{
    return syscall(SYS_pread64, image, buf, n, (off_t)at);
}
static ssize_t ImageWrite(int image, const void* buf, size_t n, uint64_t at)
{
    return syscall(SYS_pwrite64, image, buf, n, (off_t)at);
}

static const struct SimMtd* Mtd(const struct SimProfile* p, int dev)
{
    return &p->mtds[dev];
}
// DEV indexes the profile unchecked, here and in Mtd, so callers must have established that the
// device is present.
static const struct SimChip* ChipOf(const struct SimProfile* p, int dev)
{
    return &p->chips[p->mtds[dev].chip];
}

int SimFlashGrowImage(const struct SimChip* chip, int image)
{
    // Filling starts at the current end, so bytes already in the image survive, and an image cut
    // off by a failed write is continued by the next call.
    off_t end = (off_t)syscall(SYS_lseek, image, 0, SEEK_END);
    if (end < 0)
        return -errno;
    static const size_t kChunk = 1 << 20;
    if ((uint64_t)end >= chip->size)
        return 0;
    char* ff = malloc(kChunk);
    if (!ff)
        return -ENOMEM;
    memset(ff, 0xff, kChunk);
    int rc = 0;
    for (uint64_t at = (uint64_t)end; at < chip->size && rc == 0;) {
        // The last chunk is shortened to fit: an empty image of a 2.5 MiB chip gets 1 MiB, 1 MiB
        // and 512 KiB.
        size_t n = chip->size - at < kChunk ? (size_t)(chip->size - at) : kChunk;
        if (ImageWrite(image, ff, n, at) != (ssize_t)n)
            rc = -EIO;
        at += n;
    }
    free(ff);
    return rc;
}

void SimFlashInfo(const struct SimProfile* p, int dev, struct mtd_info_user* info)
{
    const struct SimChip* chip = ChipOf(p, dev);
    memset(info, 0, sizeof *info);
    info->type = chip->nand ? MTD_NANDFLASH : MTD_NORFLASH;
    // The extra NOR flag says that single bits can be cleared in place, which is how
    // SimFlashProgram treats NOR.
    info->flags = chip->nand ? MTD_WRITEABLE : MTD_WRITEABLE | MTD_BIT_WRITEABLE;
    info->size = Mtd(p, dev)->size;
    info->erasesize = chip->erasesize;
    info->writesize = chip->writesize;
    info->oobsize = chip->oobsize;
}

int64_t SimFlashSeek(const struct SimProfile* p, int dev, int64_t cur, int64_t off, int whence)
{
    const struct SimMtd* m = Mtd(p, dev);
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? cur
                   : whence == SEEK_END ? (int64_t)m->size
                                        : -1;
    // Catches an unknown whence, and also a CUR of -1 from a SimDevicePosition that failed.
    if (base < 0)
        return -EINVAL;
    int64_t to = base + off;
    // The end itself is a valid position: a read there gives 0, a non-empty write -ENOSPC.
    if (to < 0 || to > m->size)
        return -EINVAL;
    return to;
}

ssize_t SimFlashRead(const struct SimProfile* p, int dev, int image, void* buf, size_t n, int64_t pos)
{
    const struct SimMtd* m = Mtd(p, dev);
    if (pos < 0)
        return -EINVAL;
    if (pos >= m->size)
        return 0;
    // POS is below the size by now, so the remainder is positive. With size 0x20000 and POS
    // 0x1fff0, a request for 0x40 bytes becomes 0x10.
    if ((int64_t)n > m->size - pos)
        n = (size_t)(m->size - pos);
    ssize_t got = ImageRead(image, buf, n, m->offset + (uint64_t)pos);
    return got < 0 ? -errno : got;
}

ssize_t SimFlashWriteLength(const struct SimProfile* p, int dev, int64_t pos, size_t n)
{
    const struct SimMtd* m = Mtd(p, dev);
    const struct SimChip* chip = ChipOf(p, dev);
    if (pos < 0)
        return -EINVAL;
    // Tested before the end of the device, so an empty write there gives 0 and not -ENOSPC.
    if (n == 0)
        return 0;
    if (pos >= m->size)
        return -ENOSPC;
    if ((int64_t)n > m->size - pos)
        n = (size_t)(m->size - pos);
    // Applies to the count after the cut. With 2048-byte pages, 3000 bytes are refused in
    // mid-device but accepted as 2048 when just one page is left.
    if (chip->nand && (pos % chip->writesize || n % chip->writesize))
        return -EINVAL;
    return (ssize_t)n;
}

int SimFlashIsBad(const struct SimProfile* p, const struct SimBadList* bad, int chip, uint32_t offset)
{
    // List entries match only by the chip offset of their block's start: with 0x20000-byte blocks,
    // 0x2a000 is looked up as 0x20000.
    uint32_t block = offset - offset % p->chips[chip].erasesize;
    for (int i = 0; i < bad->n; i++)
        if (bad->e[i].chip == chip && bad->e[i].offset == block)
            return 1;
    return 0;
}

static int RangeHasBad(const struct SimProfile* p, const struct SimBadList* bad, int chip, uint32_t from,
                       uint32_t len)
{
    uint32_t es = p->chips[chip].erasesize;
    // Starts at the block holding FROM, so partly covered blocks count too: 0x1000 bytes at
    // 0x1f800 check blocks 0 and 0x20000. The 64-bit counter cannot wrap at the top of a 4 GiB
    // chip.
    for (uint64_t at = from - from % es; at < (uint64_t)from + len; at += es)
        if (SimFlashIsBad(p, bad, chip, (uint32_t)at))
            return 1;
    return 0;
}

int SimFlashProgram(const struct SimProfile* p, int dev, const struct SimBadList* bad, int image, int64_t pos,
                    const void* data, size_t n)
{
    const struct SimMtd* m = Mtd(p, dev);
    const struct SimChip* chip = ChipOf(p, dev);
    uint32_t at = m->offset + (uint32_t)pos;
    // malloc(0) may return NULL, which would pass for lack of memory.
    unsigned char* old = malloc(n ? n : 1);
    if (!old)
        return -ENOMEM;
    const unsigned char* in = data;
    int rc = 0;
    if (ImageRead(image, old, n, at) != (ssize_t)n) {
        rc = -EIO;
    } else if (chip->nand) {
        // A NAND page is programmed once after its erase; a bad block
        // refuses programming.
        if (RangeHasBad(p, bad, m->chip, at, (uint32_t)n))
            rc = -EIO;
        // The whole range is checked before anything is written, so one programmed byte refuses
        // all its pages.
        for (size_t i = 0; i < n && rc == 0; i++)
            if (old[i] != 0xff)
                rc = -EIO;
        if (rc == 0 && ImageWrite(image, in, n, at) != (ssize_t)n)
            rc = -EIO;
    } else {
        // NOR programming only clears bits; the chip's check after
        // programming reports a byte that did not take the value.
        int mismatch = 0;
        for (size_t i = 0; i < n; i++) {
            // Old 0xf0 and new 0x3c leave 0x30, a mismatch; old 0xff takes 0x3c exactly.
            mismatch |= (old[i] & in[i]) != in[i];
            old[i] &= in[i];
        }
        // The write must stay first in this condition: bits are cleared in the image even when a
        // mismatch makes the call fail.
        if (ImageWrite(image, old, n, at) != (ssize_t)n || mismatch)
            rc = -EIO;
    }
    free(old);
    return rc;
}

int SimFlashEraseCheck(const struct SimProfile* p, int dev, uint32_t start, uint32_t length)
{
    const struct SimMtd* m = Mtd(p, dev);
    const struct SimChip* chip = ChipOf(p, dev);
    // Subtracting avoids a 32-bit wrap: START 0x20000 plus LENGTH 0xffff0000 would sum to 0x10000
    // and look valid.
    if (start >= m->size || length > m->size - start)
        return -EINVAL;
    if (length == 0)
        return 0;
    if (start % chip->erasesize || length % chip->erasesize)
        return -EINVAL;
    return 1;
}

int SimFlashErase(const struct SimProfile* p, int dev, const struct SimBadList* bad, int image, uint32_t start,
                  uint32_t length)
{
    const struct SimMtd* m = Mtd(p, dev);
    const struct SimChip* chip = ChipOf(p, dev);
    unsigned char* ff = malloc(chip->erasesize);
    if (!ff)
        return -ENOMEM;
    memset(ff, 0xff, chip->erasesize);
    int rc = 0;
    // Blocks are erased in order; a bad one ends the erase.
    for (uint32_t b = 0; b < length && rc == 0; b += chip->erasesize) {
        // START is relative to the device, while the image and the bad list use chip offsets.
        uint32_t at = m->offset + start + b;
        if (chip->nand && SimFlashIsBad(p, bad, m->chip, at))
            rc = -EIO;
        else if (ImageWrite(image, ff, chip->erasesize, at) != (ssize_t)chip->erasesize)
            rc = -EIO;
    }
    free(ff);
    return rc;
}

// Only judges the request: the image is not touched and no lock state is kept, so neither
// programming nor erasing depends on it.
int SimFlashUnlock(const struct SimProfile* p, int dev, uint32_t start, uint32_t length)
{
    const struct SimMtd* m = Mtd(p, dev);
    if (ChipOf(p, dev)->nand)
        return -SIM_KERNEL_ENOTSUPP;
    if (start >= m->size || length > m->size - start)
        return -EINVAL;
    return 0;
}

int SimFlashBadBlock(const struct SimProfile* p, int dev, const struct SimBadList* bad, int64_t offset)
{
    const struct SimMtd* m = Mtd(p, dev);
    const struct SimChip* chip = ChipOf(p, dev);
    if (!chip->nand || chip->badQueryUnsupported)
        return -EOPNOTSUPP;
    if (offset < 0 || offset >= m->size)
        return -EINVAL;
    // Any offset inside a block answers for the whole block.
    return SimFlashIsBad(p, bad, m->chip, m->offset + (uint32_t)offset);
}

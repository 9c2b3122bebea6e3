// NOR and NAND flash as the kernel's MTD character devices present them,
// without any interposition: device DEV of a profile is a window onto its
// chip, whose bytes are those of an image file (descriptor IMAGE, positions
// on the chip). Results are as the kernel's: counts, or -errno.
//
// The caller (the flash library) decides which descriptor may do what,
// locks the image across processes and counts operations; these routines
// only check the request and act on the image.
#pragma once
#include "profile.h"

#include <mtd/mtd-user.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

// The kernel's internal ENOTSUPP, which a NAND unlock lets through.
#define SIM_KERNEL_ENOTSUPP 524

// Grows the image of CHIP to the chip's size with erased bytes (0xFF).
int SimFlashGrowImage(const struct SimChip* chip, int image);

// MEMGETINFO.
void SimFlashInfo(const struct SimProfile* p, int dev, struct mtd_info_user* info);

// A position POS of the device, as lseek computes it from CUR (whence
// SEEK_SET, SEEK_CUR, SEEK_END): 0 up to the device size, or -EINVAL.
int64_t SimFlashSeek(const struct SimProfile* p, int dev, int64_t cur, int64_t off, int whence);

// Reads up to N bytes at POS; 0 at and past the end.
ssize_t SimFlashRead(const struct SimProfile* p, int dev, int image, void* buf, size_t n, int64_t pos);

// How much of a write of N bytes at POS the device takes: 0 (nothing to do),
// the count (cut short at the end of the device), -EINVAL (negative
// position, NAND pages not whole) or -ENOSPC (at or past the end).
ssize_t SimFlashWriteLength(const struct SimProfile* p, int dev, int64_t pos, size_t n);
// Programs N bytes (as SimFlashWriteLength allowed) at POS. NOR keeps old
// AND new and fails (-EIO) when a byte did not take the value; NAND takes
// erased pages outside bad blocks only (-EIO). 0 or -errno.
int SimFlashProgram(const struct SimProfile* p, int dev, const struct SimBadList* bad, int image, int64_t pos,
                    const void* data, size_t n);

// Checks MEMERASE of LENGTH bytes at START: 1 to erase, 0 for nothing
// (length 0), -EINVAL outside the device or off the erase blocks.
int SimFlashEraseCheck(const struct SimProfile* p, int dev, uint32_t start, uint32_t length);
// Erases the blocks in order; a bad NAND block ends the erase (-EIO), the
// blocks before it erased.
int SimFlashErase(const struct SimProfile* p, int dev, const struct SimBadList* bad, int image, uint32_t start,
                  uint32_t length);

// MEMUNLOCK: 0 on NOR (-EINVAL outside the device), the kernel's ENOTSUPP
// on NAND.
int SimFlashUnlock(const struct SimProfile* p, int dev, uint32_t start, uint32_t length);

// MEMGETBADBLOCK: 1 bad, 0 good, -EINVAL outside the device, -EOPNOTSUPP on
// NOR and on a NAND chip without the query.
int SimFlashBadBlock(const struct SimProfile* p, int dev, const struct SimBadList* bad, int64_t offset);

// Whether the erase block holding OFFSET of chip CHIP is in BAD.
int SimFlashIsBad(const struct SimProfile* p, const struct SimBadList* bad, int chip, uint32_t offset);

#ifdef __cplusplus
}
#endif

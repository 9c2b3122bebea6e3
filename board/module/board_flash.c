// SPDX-License-Identifier: GPL-2.0
// A NAND chip that outlives the emulator: an MTD device of NAND geometry
// kept on a block device (the board's virtio disk), for the power-cut
// scenarios. Every program and erase has reached the disk when it returns,
// so whatever the emulator had done when it is killed is there at the next
// boot. The disk holds the chip's bytes inverted, so that an erased block
// is zeros: a fresh sparse image is an erased chip, and an erase is the
// disk's own zeroing, not 128 KiB written. Programming only clears bits, as
// on NAND; the bad blocks come from a parameter, as nandsim's do. No OOB area
// is kept: the updater and the board's tools write none.
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/falloc.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mtd/mtd.h>
#include <linux/mutex.h>
#include <linux/slab.h>

#define FLASH "board_flash: "
#define ERASE_SIZE 0x20000
#define PAGE_BYTES 0x800

static char *disk = "/dev/vda";
module_param(disk, charp, 0444);
MODULE_PARM_DESC(disk, "block device that holds the chip");

static int badblocks[64];
static int badblocks_count;
module_param_array(badblocks, int, &badblocks_count, 0444);
MODULE_PARM_DESC(badblocks, "bad erase blocks, by number");

static unsigned int program_us;
module_param(program_us, uint, 0644);
MODULE_PARM_DESC(program_us, "time a page takes to program, in microseconds (0: none)");

static struct file *disk_file;
static struct mtd_info chip;
static DEFINE_MUTEX(chip_lock);
static u8 *old_bytes;

static bool is_bad(loff_t ofs)
{
	u32 block = (u32)(ofs / ERASE_SIZE);
	int i;

	for (i = 0; i < badblocks_count; i++)
		if (badblocks[i] == block)
			return true;
	return false;
}

static void invert(u8 *p, size_t n)
{
	while (n--) {
		*p = ~*p;
		p++;
	}
}

static int disk_read(loff_t pos, u8 *buf, size_t len)
{
	ssize_t n = kernel_read(disk_file, buf, len, &pos);

	if (n < 0)
		return (int)n;
	return n == len ? 0 : -EIO;
}

static int chip_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u_char *buf)
{
	int ret;

	mutex_lock(&chip_lock);
	ret = disk_read(from, buf, len);
	mutex_unlock(&chip_lock);
	if (ret)
		return ret;
	invert(buf, len);
	*retlen = len;
	return 0;
}

/* Page by page: each page reaches the disk (the file is opened O_SYNC)
 * before the next one is programmed. */
static int chip_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u_char *buf)
{
	size_t done = 0;
	int ret = 0;

	mutex_lock(&chip_lock);
	while (done < len) {
		size_t n = min_t(size_t, len - done, PAGE_BYTES - (size_t)((to + done) % PAGE_BYTES));
		loff_t pos = to + done;
		ssize_t w;
		size_t i;

		if (is_bad(pos)) {
			ret = -EIO;
			break;
		}
		ret = disk_read(pos, old_bytes, n);
		if (ret)
			break;
		/* Stored inverted: clearing a bit of the chip sets it on the disk. */
		for (i = 0; i < n; i++)
			old_bytes[i] |= (u8)~buf[done + i];
		if (program_us)
			usleep_range(program_us, program_us + program_us / 4 + 1);
		w = kernel_write(disk_file, old_bytes, n, &pos);
		if (w != n) {
			ret = w < 0 ? (int)w : -EIO;
			break;
		}
		done += n;
	}
	mutex_unlock(&chip_lock);
	*retlen = done;
	return ret;
}

static int chip_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	loff_t ofs;
	int ret = 0;

	mutex_lock(&chip_lock);
	for (ofs = instr->addr; ofs < instr->addr + instr->len; ofs += ERASE_SIZE) {
		if (is_bad(ofs)) {
			ret = -EIO;
		} else {
			ret = vfs_fallocate(disk_file, FALLOC_FL_ZERO_RANGE, ofs, ERASE_SIZE);
			if (ret == 0)
				ret = vfs_fsync_range(disk_file, ofs, ofs + ERASE_SIZE - 1, 1);
		}
		if (ret) {
			instr->fail_addr = ofs;
			break;
		}
	}
	mutex_unlock(&chip_lock);
	return ret;
}

static int chip_isbad(struct mtd_info *mtd, loff_t ofs)
{
	return is_bad(ofs);
}

static int chip_markbad(struct mtd_info *mtd, loff_t ofs)
{
	pr_info(FLASH "block at 0x%llx marked bad (not kept)\n", ofs);
	return 0;
}

static int __init flash_init(void)
{
	loff_t size;
	int ret;

	old_bytes = kmalloc(PAGE_BYTES, GFP_KERNEL);
	if (!old_bytes)
		return -ENOMEM;
	disk_file = filp_open(disk, O_RDWR | O_SYNC | O_LARGEFILE, 0);
	if (IS_ERR(disk_file)) {
		ret = PTR_ERR(disk_file);
		pr_err(FLASH "cannot open %s (%d)\n", disk, ret);
		kfree(old_bytes);
		return ret;
	}
	size = i_size_read(disk_file->f_mapping->host);
	if (size < ERASE_SIZE || size % ERASE_SIZE) {
		pr_err(FLASH "%s: %lld bytes, no whole number of erase blocks\n", disk, size);
		ret = -EINVAL;
		goto fail;
	}
	chip.name = "board_flash";
	chip.type = MTD_NANDFLASH;
	chip.flags = MTD_CAP_NANDFLASH;
	chip.size = size;
	chip.erasesize = ERASE_SIZE;
	chip.writesize = PAGE_BYTES;
	chip.writebufsize = PAGE_BYTES;
	chip.owner = THIS_MODULE;
	chip._read = chip_read;
	chip._write = chip_write;
	chip._erase = chip_erase;
	chip._block_isbad = chip_isbad;
	chip._block_markbad = chip_markbad;
	ret = mtd_device_register(&chip, NULL, 0);
	if (ret)
		goto fail;
	pr_info(FLASH "mtd%d: %lld bytes on %s, %d bad blocks\n", chip.index, size, disk, badblocks_count);
	return 0;
fail:
	filp_close(disk_file, NULL);
	kfree(old_bytes);
	return ret;
}

static void __exit flash_exit(void)
{
	mtd_device_unregister(&chip);
	filp_close(disk_file, NULL);
	kfree(old_bytes);
}

module_init(flash_init);
module_exit(flash_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("A NAND chip kept on a block device, for the emulated board's power cuts");

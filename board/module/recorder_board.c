// SPDX-License-Identifier: GPL-2.0
// What the recorder's own kernel provides and Debian's armmp kernel lacks,
// for the emulated board: the platform map's partitions on the NAND chip,
// /proc/board_type, /proc/uboot_rev, /proc/nvram, /proc/rmc/test (a written
// 'r' resets the board) and /dev/hal_nvram (the settings driver). Values
// come from module parameters; what the updater asks of the board goes to the
// kernel log, which the board test reads from the serial console.
#include <linux/fs.h>
#include <linux/delay.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>
#include <linux/proc_fs.h>
#include <linux/reboot.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#define BOARD "recorder_board: "
#define MAX_LINES 16

static char *board_type = "NVR8-N16-A1";
module_param(board_type, charp, 0444);
MODULE_PARM_DESC(board_type, "first line of /proc/board_type");

static char *uboot_rev = "UB62.01";
module_param(uboot_rev, charp, 0444);
MODULE_PARM_DESC(uboot_rev, "first line of /proc/uboot_rev");

static char *nvram[MAX_LINES];
static int nvram_lines;
module_param_array(nvram, charp, &nvram_lines, 0444);
MODULE_PARM_DESC(nvram, "lines of /proc/nvram (manufacturing information), comma-separated");

static char *parts[MAX_LINES];
static int parts_count;
module_param_array(parts, charp, &parts_count, 0444);
MODULE_PARM_DESC(parts, "partitions NAME@OFFSET+SIZE of the NAND chip, comma-separated, in mtd order");

static int nand;
module_param(nand, int, 0444);
MODULE_PARM_DESC(nand, "mtd index of a partition of the NAND chip to partition (default 0)");

/* The record of the settings driver's request 0x40615. */
struct nvram_item {
	char name[64];
	char value[1024];
};
#define HAL_NVRAM_SET 0x40615

static struct proc_dir_entry *rmc_dir;
static struct mtd_info *nand_master;
static int added[MAX_LINES];
static int added_count;

static int show_line(struct seq_file *m, void *v)
{
	seq_printf(m, "%s\n", (const char *)m->private);
	return 0;
}

static int show_nvram(struct seq_file *m, void *v)
{
	int i;

	for (i = 0; i < nvram_lines; i++)
		seq_printf(m, "%s\n", nvram[i]);
	return 0;
}

static int show_nothing(struct seq_file *m, void *v)
{
	return 0;
}

static int rmc_open(struct inode *inode, struct file *file)
{
	return single_open(file, show_nothing, NULL);
}

/* A reset of the board, as the recorder's board-reset interface does it:
 * nothing is synced or shut down. The short wait, like the time a reset
 * circuit takes, lets what is already woken run first: PID 1 with the
 * updater's last reboot request, which comes just before. */
static ssize_t rmc_write(struct file *file, const char __user *buf, size_t n, loff_t *pos)
{
	char c;

	if (n == 0)
		return 0;
	if (get_user(c, buf))
		return -EFAULT;
	if (c == 'r') {
		msleep(200);
		pr_emerg(BOARD "reset requested ('r' written to /proc/rmc/test)\n");
		emergency_restart();
	}
	pr_info(BOARD "/proc/rmc/test: %zu bytes written, first 0x%02x\n", n, (unsigned char)c);
	return n;
}

static const struct proc_ops rmc_ops = {
	.proc_open = rmc_open,
	.proc_read = seq_read,
	.proc_write = rmc_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static long hal_nvram_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct nvram_item *item;

	if (cmd != HAL_NVRAM_SET) {
		pr_info(BOARD "hal_nvram: request 0x%x refused\n", cmd);
		return -EINVAL;
	}
	item = kmalloc(sizeof(*item), GFP_KERNEL);
	if (!item)
		return -ENOMEM;
	if (copy_from_user(item, (const void __user *)arg, sizeof(*item))) {
		kfree(item);
		return -EFAULT;
	}
	item->name[sizeof(item->name) - 1] = '\0';
	item->value[sizeof(item->value) - 1] = '\0';
	pr_info(BOARD "hal_nvram %s=%s\n", item->name, item->value);
	kfree(item);
	return 0;
}

static const struct file_operations hal_nvram_ops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = hal_nvram_ioctl,
};

static struct miscdevice hal_nvram = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "hal_nvram",
	.fops = &hal_nvram_ops,
};

static void remove_partitions(void)
{
	while (added_count > 0)
		mtd_del_partition(nand_master, added[--added_count]);
}

/* NAME@OFFSET+SIZE, numbers as kstrtoull reads them (0x for hexadecimal). */
static int add_partition(const char *entry)
{
	char *text, *at, *plus;
	unsigned long long offset, size;
	struct mtd_info *part;
	int ret = -EINVAL;

	text = kstrdup(entry, GFP_KERNEL);
	if (!text)
		return -ENOMEM;
	at = strchr(text, '@');
	plus = at ? strchr(at, '+') : NULL;
	if (!at || !plus || at == text)
		goto out;
	*at++ = '\0';
	*plus++ = '\0';
	if (kstrtoull(at, 0, &offset) || kstrtoull(plus, 0, &size))
		goto out;
	ret = mtd_add_partition(nand_master, text, offset, size);
	if (ret)
		goto out;
	part = get_mtd_device_nm(text);
	if (IS_ERR(part)) {
		ret = PTR_ERR(part);
		goto out;
	}
	added[added_count++] = part->index;
	pr_info(BOARD "mtd%d \"%s\" at 0x%llx, 0x%llx bytes\n", part->index, text, offset, size);
	put_mtd_device(part);
out:
	if (ret)
		pr_err(BOARD "partition \"%s\" not added (%d)\n", entry, ret);
	kfree(text);
	return ret;
}

static int partition_nand(void)
{
	struct mtd_info *mtd;
	int i, ret = 0;

	if (parts_count == 0)
		return 0;
	mtd = get_mtd_device(NULL, nand);
	if (IS_ERR(mtd)) {
		pr_err(BOARD "no mtd%d to partition\n", nand);
		return PTR_ERR(mtd);
	}
	if (mtd->type != MTD_NANDFLASH)
		pr_warn(BOARD "mtd%d is not NAND (type %u)\n", nand, mtd->type);
	nand_master = mtd_get_master(mtd);
	put_mtd_device(mtd);
	for (i = 0; i < parts_count && ret == 0; i++)
		ret = add_partition(parts[i]);
	if (ret)
		remove_partitions();
	return ret;
}

/* The /proc entries, removed in reverse; a missing one is skipped. */
static struct proc_dir_entry *entries[5];

static void remove_entries(void)
{
	int i;

	for (i = ARRAY_SIZE(entries) - 1; i >= 0; i--) {
		proc_remove(entries[i]);
		entries[i] = NULL;
	}
}

static int __init board_init(void)
{
	int ret;

	entries[0] = proc_create_single_data("board_type", 0444, NULL, show_line, board_type);
	entries[1] = proc_create_single_data("uboot_rev", 0444, NULL, show_line, uboot_rev);
	entries[2] = proc_create_single("nvram", 0444, NULL, show_nvram);
	entries[3] = rmc_dir = proc_mkdir("rmc", NULL);
	entries[4] = rmc_dir ? proc_create("test", 0644, rmc_dir, &rmc_ops) : NULL;
	if (!entries[0] || !entries[1] || !entries[2] || !entries[3] || !entries[4]) {
		remove_entries();
		return -ENOMEM;
	}
	ret = misc_register(&hal_nvram);
	if (ret) {
		remove_entries();
		return ret;
	}
	ret = partition_nand();
	if (ret) {
		misc_deregister(&hal_nvram);
		remove_entries();
		return ret;
	}
	pr_info(BOARD "board type %s, boot loader %s, %d nvram lines\n", board_type, uboot_rev, nvram_lines);
	return 0;
}

static void __exit board_exit(void)
{
	remove_partitions();
	misc_deregister(&hal_nvram);
	remove_entries();
}

module_init(board_init);
module_exit(board_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("The recorder's board interfaces on the emulated ARM board");

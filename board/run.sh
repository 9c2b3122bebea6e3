#!/bin/sh
# The board's start-up, run by PID 1 (board/init.c): the BusyBox applets,
# the loopback, the NAND chip (nandsim, or the board's chip on the virtio
# disk where /board/flash-disk says so) and the board's module with the partition map,
# then the scenario of this initramfs (/board/scenario.sh, from tests/board/).
. /board/board.conf
/run/recorder/busybox --install -s
echo 7 >/proc/sys/kernel/printk
ip link set lo up
echo "board: kernel $(uname -r) $(uname -m)"
echo "board: command line $(cat /proc/cmdline)"
m=/board/modules
if [ -f /board/flash-disk ]; then
  # The chip on the virtio disk, which outlives the emulator (power cuts).
  insmod $m/virtio_mmio.ko && insmod $m/virtio_blk.ko || exit 1
  for i in $(seq 50); do [ -b /dev/vda ] && break; sleep 0.1; done
  insmod $m/board_flash.ko disk=/dev/vda badblocks=$BAD_BLOCKS || exit 1
else
  insmod $m/nandsim.ko id_bytes=$NAND_ID badblocks=$BAD_BLOCKS || exit 1
fi
set -- $(cat /board/identity/module-args)
insmod $m/recorder_board.ko parts=$PARTS "$@" || exit 1
insmod $m/mtd_blkdevs.ko && insmod $m/mtdblock.ko || exit 1
# The SHA-256 of the package check: the kernel's, through its crypto socket.
insmod $m/af_alg.ko && insmod $m/algif_hash.ko && insmod $m/sha256-arm.ko || exit 1
sed 's/^/board: \/proc\/mtd: /' /proc/mtd
# The calls of the device's programs (BusyBox applets, NAND writer, loadtools,
# flash_tool) are recorded as on the simulated recorder; flashcp and
# flash_eraseall of /bin/busybox are the updater's.
export RECORDER_STATE=/var/board-state UPDATE_BUILD=/usr/bin
mkdir -p $RECORDER_STATE
exec sh /board/scenario.sh main

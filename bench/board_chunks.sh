#!/usr/bin/env bash
# The adaptive download's partition search on the emulated ARM board:
# bench/chunks_board.cpp, built statically for armhf with the updater's
# partition reader, chunker and search, and its SHA-256 (the kernel's,
# through the crypto socket interface, with its ARM module), over the
# platform-8 partitions that "all" installs: kernel, program and ActiveX
# (8 MiB, 97 MiB and 7.9 MiB of 128 KiB blocks on nandsim's 128 MiB chip of
# 2 KiB pages, the second block of program and the third of ActiveX bad, as
# on the board of the scenarios), holding images of 3, 24 and 6 MiB. Boots
# Debian's armmp kernel under qemu-system-arm -M virt -cpu cortex-a7 twice:
# with -icount shift=0 (ns/byte reads as instructions per byte) and without
# (time).
#   bench/board_chunks.sh
# Needs the unpacked kernel and armhf libraries ('make armhf' or
# scripts/setup armhf); work files in build-armhf/chunks-board/.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
source bench/lib.sh
board_setup chunks-board 512 1800

board_cxx chunks_board bench/chunks_board.cpp src/acquire/partition_source.cpp src/base/owners.cpp \
  src/package/chunker.cpp src/package/chunk_match.cpp src/package/sha256/kernel.cpp
board_modules drivers/mtd/nand/raw/nandsim.ko crypto/af_alg.ko crypto/algif_hash.ko arch/arm/crypto/sha256-arm.ko
cat >"$board_work/root/init" <<'INIT'
#!/bin/sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mount -t devtmpfs devtmpfs /dev
insmod /modules/af_alg.ko
insmod /modules/algif_hash.ko
insmod /modules/sha256-arm.ko
# Partitions of 64, 778 and 63 erase blocks: kernel, program, ActiveX.
insmod /modules/nandsim.ko id_bytes=0x20,0xf1,0x00,0x15 parts=64,778,63 badblocks=65,844
sed 's/^/chunks-board \/proc\/mtd: /' /proc/mtd
/bin/chunks_board kernel 3145728 /dev/mtd0
/bin/chunks_board program 25165824 /dev/mtd1
/bin/chunks_board ActiveX 6291456 /dev/mtd2
echo "chunks-board end"
poweroff -f
INIT
board_initramfs

board_boot instructions "" -icount shift=0
board_boot time ""

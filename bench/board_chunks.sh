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
deps=${UPDATE_ARMHF_DEPS:-/var/cache/update-armhf}
sysroot=$deps/sysroot
kernel=$(ls "$deps"/kernel/boot/vmlinuz-*-armmp | head -n 1)
kver=$(basename "$(ls -d "$deps"/kernel/lib/modules/*-armmp | head -n 1)")
mods=$deps/kernel/lib/modules/$kver/kernel
work=build-armhf/chunks-board
rm -rf "$work"
mkdir -p "$work/root"/{bin,proc,sys,tmp,dev,modules}

arm-linux-gnueabihf-g++ -std=c++20 -O2 -Wall -Wextra -Wno-psabi -static -D_FILE_OFFSET_BITS=64 -Isrc \
  -I"$sysroot/usr/include" bench/chunks_board.cpp src/acquire/partition_source.cpp src/base/owners.cpp \
  src/package/chunker.cpp src/package/chunk_match.cpp src/package/sha256/kernel.cpp \
  -L"$sysroot/usr/lib/arm-linux-gnueabihf" -lmbedcrypto -o "$work/root/bin/chunks_board"
cp "$deps/board/bin/busybox" "$work/root/bin/busybox"
ln -s busybox "$work/root/bin/sh"
cp "$mods/drivers/mtd/nand/raw/nandsim.ko" "$mods/crypto/af_alg.ko" "$mods/crypto/algif_hash.ko" \
  "$mods/arch/arm/crypto/sha256-arm.ko" "$work/root/modules/"
cat >"$work/root/init" <<'INIT'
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
chmod 755 "$work/root/init"
(cd "$work/root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$work/initramfs.cpio"

boot() { # name, qemu options...
  local name=$1
  shift
  echo "== $name"
  timeout 1800 qemu-system-arm -M virt,highmem=off -cpu cortex-a7 -m 512 -smp 1 -display none -monitor none \
    -serial "file:$work/$name.log" -nic none -no-reboot "$@" \
    -kernel "$kernel" -initrd "$work/initramfs.cpio" -append "console=ttyAMA0 quiet rdinit=/init" </dev/null
  tr -d '\r' <"$work/$name.log" | grep '^chunks-board'
}
boot instructions -icount shift=0
boot time

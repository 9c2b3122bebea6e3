#!/usr/bin/env bash
# The device's SHA-256 candidates on the emulated ARM board: mbedTLS's
# portable C (sha256/mbedtls.cpp) and the kernel's own SHA-256 through the
# crypto socket interface (sha256/kernel.cpp), each in bench/sha256_board.cpp
# built statically for armhf. Boots Debian's armmp kernel under
# qemu-system-arm -M virt -cpu cortex-a7 four times: with -icount shift=0
# (one nanosecond of the board's clock per instruction, so ns/byte reads as
# instructions per byte) and without (time), each with the kernel's generic
# C SHA-256 alone and with its ARM module (sha256-arm: NEON and assembler).
#   bench/board_sha256.sh [MiB] [rounds]       (defaults 16, 3)
# Needs the unpacked kernel and armhf libraries ('make armhf' or
# scripts/setup armhf); work files in build-armhf/sha256-board/.
set -euo pipefail
cd "$(dirname "$0")/.."
mib=${1:-16}
rounds=${2:-3}
deps=${UPDATE_ARMHF_DEPS:-/var/cache/update-armhf}
sysroot=$deps/sysroot
kernel=$(ls "$deps"/kernel/boot/vmlinuz-*-armmp | head -n 1)
kver=$(basename "$(ls -d "$deps"/kernel/lib/modules/*-armmp | head -n 1)")
mods=$deps/kernel/lib/modules/$kver/kernel
work=build-armhf/sha256-board
rm -rf "$work"
mkdir -p "$work/root"/{bin,proc,sys,tmp,dev,modules}

for lib in mbedtls kernel; do
  arm-linux-gnueabihf-g++ -std=c++20 -O2 -Wall -Wextra -Wno-psabi -static -D_FILE_OFFSET_BITS=64 -Isrc \
    -I"$sysroot/usr/include" bench/sha256_board.cpp src/package/package_crc.cpp "src/package/sha256/$lib.cpp" \
    -L"$sysroot/usr/lib/arm-linux-gnueabihf" -lmbedcrypto -o "$work/root/bin/sha256_$lib"
done
cp "$deps/board/bin/busybox" "$work/root/bin/busybox"
ln -s busybox "$work/root/bin/sh"
cp "$mods/crypto/af_alg.ko" "$mods/crypto/algif_hash.ko" "$mods/arch/arm/crypto/sha256-arm.ko" "$work/root/modules/"
cat >"$work/root/init" <<EOF
#!/bin/sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
insmod /modules/af_alg.ko
insmod /modules/algif_hash.ko
grep -q sha256arm /proc/cmdline && insmod /modules/sha256-arm.ko
# The kernel's sha256 of the highest priority is the one AF_ALG binds.
awk '/^name/ { n = \$3 } /^driver/ { d = \$3 } /^priority/ { if (n == "sha256") print "sha256-board kernel sha256:", d, "priority", \$3 }' /proc/crypto
for r in 1 2; do
  /bin/sha256_mbedtls mbedtls $mib $rounds
  /bin/sha256_kernel kernel $mib $rounds
done
echo "sha256-board end"
poweroff -f
EOF
chmod 755 "$work/root/init"
(cd "$work/root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$work/initramfs.cpio"

boot() { # name, extra command-line word, qemu options...
  local name=$1 word=$2
  shift 2
  echo "== $name"
  timeout 900 qemu-system-arm -M virt,highmem=off -cpu cortex-a7 -m 256 -smp 1 -display none -monitor none \
    -serial "file:$work/$name.log" -nic none -no-reboot "$@" \
    -kernel "$kernel" -initrd "$work/initramfs.cpio" -append "console=ttyAMA0 quiet rdinit=/init $word" </dev/null
  tr -d '\r' <"$work/$name.log" | grep '^sha256-board'
}
boot "instructions, generic C in the kernel" none -icount shift=0
boot "instructions, sha256-arm in the kernel" sha256arm -icount shift=0
boot "time, generic C in the kernel" none
boot "time, sha256-arm in the kernel" sha256arm

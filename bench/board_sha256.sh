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
# shellcheck source=bench/lib.sh
source bench/lib.sh
board_setup sha256-board 256 900

for lib in mbedtls kernel; do
  board_cxx "sha256_$lib" bench/sha256_board.cpp src/package/package_crc.cpp "src/package/sha256/$lib.cpp"
done
board_modules crypto/af_alg.ko crypto/algif_hash.ko arch/arm/crypto/sha256-arm.ko
cat >"$board_work/root/init" <<EOF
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
board_initramfs

board_boot "instructions, generic C in the kernel" none -icount shift=0
board_boot "instructions, sha256-arm in the kernel" sha256arm -icount shift=0
board_boot "time, generic C in the kernel" none
board_boot "time, sha256-arm in the kernel" sha256arm

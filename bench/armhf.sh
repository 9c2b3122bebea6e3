#!/usr/bin/env bash
# Builds the portable CRC paths for 32-bit ARM (Debian's armhf cross compiler,
# statically linked) and runs them under qemu-arm against the simple table.
# Usage: bench/armhf.sh [MiB per round] [rounds]   (build output in build-armhf/)
# ARMHF_CXXFLAGS replaces the optimisation flags (default -O2, Thumb-2).
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-armhf
mkdir -p "$out"
read -r -a flags <<<"${ARMHF_CXXFLAGS:--O2}"
arm-linux-gnueabihf-g++ -std=c++20 "${flags[@]}" -Wall -Wextra -Wno-psabi -static -Isrc \
  bench/crc_ratio.cpp src/package/package_crc.cpp -o "$out/crc_ratio"
file "$out/crc_ratio" | sed 's/, BuildID[^,]*//'
# qemu ends a translation block at a 4 KiB page boundary and cannot chain
# blocks across one, so a loop that straddles a page runs far slower there
# than the same code a few bytes away; say so rather than mislead.
while read -r addr size _ name; do
  if (( 0x$addr / 4096 != (0x$addr + 0x$size - 1) / 4096 )); then
    echo "note: ${name%%(*} crosses a 4 KiB page; its figure under qemu-arm may be low"
  fi
done < <(arm-linux-gnueabihf-nm -S -C "$out/crc_ratio" | grep ' T UPDATE_PackageCrcBy')
qemu-arm "$out/crc_ratio" "$@"

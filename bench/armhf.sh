#!/usr/bin/env bash
# Builds the portable CRC paths for 32-bit ARM (Debian's armhf cross compiler,
# statically linked) and runs them under qemu-arm against the simple table.
# Usage: bench/armhf.sh [MiB]   (build output in build-armhf/)
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-armhf
mkdir -p "$out"
arm-linux-gnueabihf-g++ -std=c++20 -O2 -Wall -Wextra -static -Isrc \
  bench/crc_ratio.cpp src/package/package_crc.cpp -o "$out/crc_ratio"
file "$out/crc_ratio" | sed 's/, BuildID[^,]*//'
qemu-arm "$out/crc_ratio" "${1:-32}"

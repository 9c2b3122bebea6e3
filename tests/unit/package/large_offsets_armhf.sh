#!/usr/bin/env bash
# Builds the sub-image extraction for 32-bit ARM with the given compile
# definitions and runs it under qemu-arm on sparse packages whose sub-image
# lies just past 2 GiB and just before 4 GiB.
# Usage: large_offsets_armhf.sh SOURCE_DIR WORK_DIR [DEFINITION...]
set -euo pipefail
src=$1
work=$2
shift 2
defs=()
for d in "$@"; do defs+=("-D$d"); done
mkdir -p "$work"
arm-linux-gnueabihf-g++ -std=c++20 -O1 -static -Wall -Wextra -Wno-psabi "${defs[@]}" -I"$src/src" \
  "$src/tests/unit/package/large_offsets_main.cpp" "$src/src/package/extract.cpp" "$src/src/base/log.cpp" \
  "$src/src/base/owners.cpp" "$src/src/base/private_file.cpp" -o "$work/unpack"

dir=$(mktemp -d /tmp/largeoffsetsXXXXXX)
trap 'rm -rf "$dir"' EXIT
head -c 4096 /dev/urandom >"$dir/image"
for offset in $((0x80001000)) $((0xFFFFE000)); do
  rm -f "$dir/Program.bin" "$dir/out"
  dd if="$dir/image" of="$dir/Program.bin" bs=4096 seek=$((offset / 4096)) status=none
  if ! qemu-arm "$work/unpack" "$dir/Program.bin" "$offset" 4096 "$dir/out" || ! cmp "$dir/image" "$dir/out"; then
    echo "sub-image at offset $offset of a $(stat -c %s "$dir/Program.bin")-byte package not copied" >&2
    exit 1
  fi
  echo "offset $offset: copied"
done

# shellcheck shell=bash
# Pieces the benchmark scripts share. Sourced by bash scripts that run with
# set -euo pipefail.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# bench_in_recorder [WORD...] -- ARGS...: runs the calling script again with
# ARGS inside a simulated recorder, unless it runs in one already; the WORDs
# go in front of the recorder (taskset, for one).
bench_in_recorder() {
  [ -z "${RECORDER_STATE:-}" ] || return 0
  local wrap=()
  while [ "$1" != -- ]; do
    wrap+=("$1")
    shift
  done
  shift
  exec "${wrap[@]}" "$bench_root/sim/recorder" -- bash "$(cd "$(dirname "$0")" && pwd)/${0##*/}" "$@"
}

# bench_program PATH: the benchmark program at PATH in the build
# (UPDATE_BUILD, default build/); ends the script when it is not built.
bench_program() {
  local p=${UPDATE_BUILD:-$bench_root/build}/$1
  [ -x "$p" ] || { echo "no $p: build first" >&2; exit 1; }
  echo "$p"
}

# bench_median VALUE...: the middle value; of an even count the lower of the
# two in the middle, so that it is always a value that was measured.
bench_median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# The emulated board: Debian's armmp kernel under qemu-system-arm -M virt
# -cpu cortex-a7, an initramfs of BusyBox and the benchmark's programs.
# Run from the top of the tree.

# board_setup NAME RAM_MIB TIMEOUT_S: the kernel and its modules from the
# armhf cache (UPDATE_ARMHF_DEPS) and a fresh root tree with BusyBox in
# build-armhf/NAME; each boot gets RAM_MIB and at most TIMEOUT_S seconds.
# shellcheck disable=SC2012 # the cache's own names; ls fails when there is none
board_setup() {
  board_name=$1 board_ram=$2 board_timeout=$3
  local deps=${UPDATE_ARMHF_DEPS:-/var/cache/update-armhf} kver
  board_sysroot=$deps/sysroot
  board_kernel=$(ls "$deps"/kernel/boot/vmlinuz-*-armmp | head -n 1)
  kver=$(basename "$(ls -d "$deps"/kernel/lib/modules/*-armmp | head -n 1)")
  board_mods=$deps/kernel/lib/modules/$kver/kernel
  board_work=build-armhf/$board_name
  rm -rf "$board_work"
  mkdir -p "$board_work/root"/{bin,proc,sys,tmp,dev,modules}
  cp "$deps/board/bin/busybox" "$board_work/root/bin/busybox"
  ln -s busybox "$board_work/root/bin/sh"
}

# board_cxx NAME SOURCE...: /bin/NAME of the root, built statically for
# armhf against the cache's mbedTLS.
board_cxx() {
  local name=$1
  shift
  arm-linux-gnueabihf-g++ -std=c++20 -O2 -Wall -Wextra -Wno-psabi -static -D_FILE_OFFSET_BITS=64 -Isrc \
    -I"$board_sysroot/usr/include" "$@" \
    -L"$board_sysroot/usr/lib/arm-linux-gnueabihf" -lmbedcrypto -o "$board_work/root/bin/$name"
}

# board_modules PATH...: kernel modules (paths in the kernel's module tree)
# into the root's /modules.
board_modules() {
  local m
  for m; do cp "$board_mods/$m" "$board_work/root/modules/"; done
}

# board_initramfs: the root tree, its /init written, as the initramfs.
board_initramfs() {
  chmod 755 "$board_work/root/init"
  (cd "$board_work/root" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) \
    >"$board_work/initramfs.cpio"
}

# board_boot TITLE WORD QEMU-OPTION...: one boot, WORD (if not empty) added
# to the kernel's command line; prints the console's lines that begin with
# the board's NAME.
board_boot() {
  local title=$1 word=$2
  shift 2
  echo "== $title"
  timeout "$board_timeout" qemu-system-arm -M virt,highmem=off -cpu cortex-a7 -m "$board_ram" -smp 1 \
    -display none -monitor none -serial "file:$board_work/$title.log" -nic none -no-reboot "$@" \
    -kernel "$board_kernel" -initrd "$board_work/initramfs.cpio" \
    -append "console=ttyAMA0 quiet rdinit=/init${word:+ $word}" </dev/null
  tr -d '\r' <"$board_work/$title.log" | grep "^$board_name"
}

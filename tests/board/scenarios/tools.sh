#!/bin/sh
# The flash applets of /bin/busybox, the NAND writer, the updater's partition
# writer and settings driver and the boot-environment rewrite, one call at a
# time, against the kernel's NAND driver and the board's module.
# ends: power-off
. /board/lib.sh
[ "$1" = main ] || exit 0
d=/tmp/data
mkdir -p $d
# Images whose lengths are no multiple of 8 KiB (the applets' chunk) or of an
# erase block, and one that is no multiple of a page (the writer pads it).
head -c 309248 /dev/urandom >$d/flashcp.img
head -c 1048576 /dev/urandom >$d/fill.img
head -c 700001 /dev/urandom >$d/kernel.img
head -c 1400003 /dev/urandom >$d/program.img
head -c 4096 /dev/urandom >$d/header
cat $d/header $d/kernel.img $d/program.img >$d/package.bin

echo "board: mtd3: $(cat /sys/class/mtd/mtd3/type), page $(cat /sys/class/mtd/mtd3/writesize), erase block $(cat /sys/class/mtd/mtd3/erasesize)"

identity() {
  update -version >$d/version.out 2>&1
  cat $d/version.out
  has $d/version.out "$(cat /proc/board_type)" "$(sed -n 's/^PUB://p' /.version)" "$(cat /proc/uboot_rev)"
}
check identity identity

# flash_eraseall on config (mtd3), written first past its bad block.
eraseall() {
  nandwrite -p /dev/mtd3 -g 0 -l 1048576 -m $d/fill.img || return 1
  /bin/busybox flash_eraseall /dev/mtd3 >$d/eraseall.out 2>&1 || { cat $d/eraseall.out; return 1; }
  tr '\r' '\n' <$d/eraseall.out >$d/eraseall.lines
  grep -F -e Skipping -e '@ 0 -' -e '@ a00000' $d/eraseall.lines
  has $d/eraseall.lines "update: " "Skipping bad block at 0x000a0000" "Erasing 128 Kibyte @ 0 -  0% complete." \
    "Erasing 128 Kibyte @ 80000 -  5% complete." "Erasing 128 Kibyte @ a00000 - 100% complete." &&
    lacks $d/eraseall.lines "Erasing 128 Kibyte @ a0000 -" &&
    board-mtdread erased /dev/mtd3
}
check flash_eraseall-bad-block eraseall

# flashcp into kernel (mtd4): three erase blocks, the last chunk short.
flashcp_whole() {
  /bin/busybox flashcp -g 0 -l 309248 -o 0 $d/flashcp.img /dev/mtd4 >$d/flashcp.out 2>&1 ||
    { cat $d/flashcp.out; return 1; }
  tr '\r' '\n' <$d/flashcp.out | grep -v '^$' >$d/flashcp.lines
  tail -n 1 $d/flashcp.lines
  has $d/flashcp.lines "Erasing block: 1/3 (33%)" "Erasing block: 3/3 (100%)" "Writing kb: 0/302 (0%)" \
    "Writing kb: 296/302 (98%)" "Verifying kb: 296/302 (98%)" &&
    lacks $d/flashcp.lines "Writing kb: 302/302" &&
    [ "$(head -c 309248 /dev/mtd4 | md5sum | cut -d' ' -f1)" = "$(md5sum <$d/flashcp.img | cut -d' ' -f1)" ] &&
    board-mtdread cmp /dev/mtd4 $d/flashcp.img
}
check flashcp-read-back flashcp_whole

# flashcp of a range of the file to a flash offset: the blocks before it stay.
flashcp_range() {
  /bin/busybox flashcp -g 0x800 -l 133120 -o 0x80000 $d/flashcp.img /dev/mtd4 >/dev/null 2>&1 || return 1
  dd if=/dev/mtd4 bs=2048 skip=256 count=65 2>/dev/null >$d/back &&
    dd if=$d/flashcp.img bs=2048 skip=1 count=65 2>/dev/null >$d/want &&
    cmp $d/back $d/want && board-mtdread cmp /dev/mtd4 $d/flashcp.img
}
check flashcp-offsets flashcp_range

# flashcp over a bad block (ActiveX, mtd6, at 0x40000): the kernel refuses the erase.
flashcp_bad() {
  /bin/busybox flashcp -l 393216 $d/fill.img /dev/mtd6 >$d/bad.out 2>&1
  status=$?
  tr '\r' '\n' <$d/bad.out | grep -v '^$' | tail -n 2
  [ $status -eq 1 ] && has $d/bad.out "update: erase error at 0x40000 on /dev/mtd6 (error Input/output error)"
}
check flashcp-bad-block flashcp_bad

# The partition writer (UPDATE_WriteFlash) with the updater's applets in
# /tmp/busybox: the kernel with nandwrite -p, the program with -o (yaffs2 on
# the command line), past the bad second block of program (mtd5).
writer() {
  cp /usr/bin/update /tmp/busybox || return 1
  board-flash write /dev/mtd4 $d/package.bin 4096 700001 >$d/writer.out 2>&1 &&
    board-flash write /dev/mtd5 $d/package.bin 704097 1400003 >>$d/writer.out 2>&1
  status=$?
  cat $d/writer.out
  [ $status -eq 0 ] && board-mtdread cmp /dev/mtd4 $d/kernel.img && board-mtdread cmp /dev/mtd5 $d/program.img &&
    has /var/log/update.log "Begin write flash, mtd:/dev/mtd5" "/tmp/busybox flash_eraseall /dev/mtd5" \
      "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 700001 -m $d/package.bin" \
      "/usr/sbin/nandwrite -o /dev/mtd5 -g 704097 -l 1400003 -m $d/package.bin" "Write flash over."
}
check partition-writer writer

nvram() {
  board-flash nvram sync_mmap 1 && dmesg_has "recorder_board: hal_nvram sync_mmap=1"
}
check hal_nvram nvram

# The boot-environment rewrite on env (mtd2) and backenv (mtd7): both CRCs
# for the new length, the variable areas as they were.
environment() {
  board-env-tool prepare 0x80000 0x80000 &&
    board-env-tool rewrite V1.22.15 && board-env-tool check | grep -x "mtd2 0x20000 mtd7 0x20000" &&
    board-env-tool unchanged 0x20000 0x20000 &&
    board-env-tool rewrite V1.22.14 && board-env-tool check | grep -x "mtd2 0x80000 mtd7 0x80000" &&
    board-env-tool unchanged 0x80000 0x80000
}
check boot-environment environment

# The updater's SHA-256 is the kernel's on this board, and agrees with
# BusyBox's over the package.
kernel_sha256() {
  got=$(board-sha256 $d/package.bin) || return 1
  echo "$got"
  [ "$got" = "kernel $(sha256sum $d/package.bin | cut -d' ' -f1)" ]
}
check kernel-sha256 kernel_sha256

show $RECORDER_STATE/calls/flashcp "calls of flashcp"
show $RECORDER_STATE/calls/flash_eraseall "calls of flash_eraseall"

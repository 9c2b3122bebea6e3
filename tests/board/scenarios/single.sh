#!/bin/sh
# The single-image path (-debug): a bare kernel and a bare program image,
# each with its signature, fetched by TFTP and written into their partitions
# ("-wait": the board goes on), each read back through the kernel; the
# partitions of the other image and the boot loader stay as they were.
# ends: power-off
. /board/lib.sh
[ "$1" = main ] || exit 0
e=/board/expect
board-tftpd /srv/tftp 2>/tmp/tftpd.log &
single() {
  kind=$1
  update -tftp 127.0.0.1 "$kind" -debug -wait >/tmp/$kind.out 2>&1
  status=$?
  mv /var/log/update.log /tmp/$kind.log
  show /tmp/$kind.log "update.log"
  [ $status -eq 0 ] && has /tmp/$kind.log "Start update process: update -tftp 127.0.0.1 $kind -debug -wait" "loading done!"
}
kernel() {
  single uImage && has /tmp/uImage.log "/bin/busybox flash_eraseall /dev/mtd4" \
    "/usr/sbin/nandwrite -p /dev/mtd4 -g 0 -l 700001 -m /tmp/uImage" "Write flash over." &&
    board-mtdread cmp /dev/mtd4 $e/uImage && board-mtdread erased /dev/mtd5
}
check kernel kernel
program() {
  single program && has /tmp/program.log "/bin/busybox flash_eraseall /dev/mtd5" \
    "/usr/sbin/nandwrite -o /dev/mtd5 -g 0 -l 1400003 -m /tmp/program.img" "Write flash over." &&
    board-mtdread cmp /dev/mtd5 $e/program.img && board-mtdread cmp /dev/mtd4 $e/uImage
}
check program program
check untouched sh -c 'board-mtdread erased /dev/mtd1 && board-mtdread erased /dev/mtd6'
check transfers has /tmp/tftpd.log "sent uImage," "sent uImage.sig," "sent program.img," "sent program.img.sig,"
show /tmp/tftpd.log "tftpd"

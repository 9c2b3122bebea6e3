#!/bin/sh
# A package without its signature: refused before any flash is touched. The
# partitions hold old firmware before the run and still do when the updater
# asks for its reboot; then the reset.
# ends: reset
. /board/lib.sh
o=/var/old
case $1 in
main)
  old_firmware $o
  board-env-tool prepare 0x80000 0x80000 || echo "board: FAIL old-firmware: environment"
  board-tftpd /srv/tftp 2>/tmp/tftpd.log &
  on_reboot
  update -tftp 127.0.0.1 all >/tmp/update.out 2>&1
  echo "board: FAIL reset: the updater ended with status $? and the board was not reset"
  show /var/log/update.log "update.log"
  ;;
on-reboot)
  show /tmp/update.out "update's console"
  show /var/log/update.log "update.log"
  check refused has /var/log/update.log "package signature /tmp/Program.bin.sig missing, package refused." \
    "Update failed. System reboot soon..."
  check uboot-untouched board-mtdread cmp /dev/mtd1 $o/mtd1.img
  check kernel-untouched board-mtdread cmp /dev/mtd4 $o/mtd4.img
  check program-untouched board-mtdread cmp /dev/mtd5 $o/mtd5.img
  check activex-untouched board-mtdread cmp /dev/mtd6 $o/mtd6.img
  check environment-untouched board-env-tool unchanged 0x80000 0x80000
  check config-untouched board-mtdread erased /dev/mtd3
  check rate-file grep -x 101 /tmp/update_rate.log
  ;;
esac

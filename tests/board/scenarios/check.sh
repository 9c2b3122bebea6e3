#!/bin/sh
# The check-only run (-check) of a good and of a damaged package (one byte
# of its images flipped, signed as it is), both read in place (-local): the
# good one passes, the damaged one fails its CRC; neither reboots, and every
# partition still holds the old firmware.
# ends: power-off
. /board/lib.sh
[ "$1" = main ] || exit 0
o=/var/old
old_firmware $o
checked() {
  dir=$1
  update -local $dir all -check >/tmp/check.out 2>&1
  status=$?
  mv /var/log/update.log /tmp/check.log
  show /tmp/check.log "update.log"
  echo "exit status $status"
}
good() {
  checked /srv/tftp
  [ $status -eq 0 ] && has /tmp/check.log "Start update process: update -local /srv/tftp all -check" &&
    lacks /tmp/check.log "failed" "Launch update cmd" "Write flash"
}
check good-package good
damaged() {
  checked /srv/damaged
  [ $status -eq 252 ] && has /tmp/check.log "update check crc failed." "load or update failed!err:-4" &&
    lacks /tmp/check.log "Launch update cmd" "Write flash" && [ ! -e /tmp/update_rate.log ]
}
check damaged-package damaged
check uboot-untouched board-mtdread cmp /dev/mtd1 $o/mtd1.img
check kernel-untouched board-mtdread cmp /dev/mtd4 $o/mtd4.img
check program-untouched board-mtdread cmp /dev/mtd5 $o/mtd5.img
check activex-untouched board-mtdread cmp /dev/mtd6 $o/mtd6.img
check config-untouched board-mtdread erased /dev/mtd3

#!/bin/sh
# The whole update: a signed package served by TFTP on the loopback,
# "update -tftp 127.0.0.1 all" with its hand-over to the package's updater,
# the partitions read back against the package's images when the updater
# asks for its reboot, then the reset.
# ends: reset
. /board/lib.sh
e=/board/expect
case $1 in
main)
  board-tftpd /srv/tftp 2>/tmp/tftpd.log &
  on_reboot
  update -tftp 127.0.0.1 all >/tmp/update.out 2>&1
  echo "board: FAIL reset: the updater ended with status $? and the board was not reset"
  show /tmp/update.out "update's console"
  show /var/log/update.log "update.log"
  ;;
on-reboot)
  show /tmp/update.out "update's console"
  show /var/log/update.log "update.log"
  show /tmp/tftpd.log "tftpd"
  check update-log has /var/log/update.log "Start update process: update -tftp 127.0.0.1 all" \
    "Update success. System reboot now..."
  check hand-over has /var/log/update.log "Launch update cmd (/tmp/busybox update -local /tmp/ all -w -loop)" \
    "Start update process: update -local /tmp/ all -w -loop" "update all success!"
  check kernel board-mtdread cmp /dev/mtd4 $e/kernel.img
  check program board-mtdread cmp /dev/mtd5 $e/program.img
  check activex board-mtdread cmp /dev/mtd6 $e/activex.img
  check not-in-request board-mtdread erased /dev/mtd1
  check rate-file grep -x 100 /tmp/update_rate.log
  check transfers has /tmp/tftpd.log "sent Program.bin," "sent Program.bin.sig,"
  ;;
esac

#!/bin/sh
# The whole update by HTTP from a host name of the board's /etc/hosts
# (static glibc's own files lookup): "update -mycloud http://HOST/Program.bin
# all" downloads the package and its signature from the board's HTTP server,
# hands over to the package's updater, and every partition is read back when
# the updater asks for its reboot; then the reset.
# ends: reset
. /board/lib.sh
. /board/board.conf
e=/board/expect
case $1 in
main)
  board-httpd /srv/tftp 2>/tmp/httpd.log &
  listening 80
  # The name is found with no shared NSS library on the board.
  check no-nss-library sh -c '! ls /lib/*/libnss_* /usr/lib/*/libnss_* /lib/libnss_* /usr/lib/libnss_* 2>/dev/null | grep .'
  on_reboot
  update -mycloud "http://$BOARD_HOST/Program.bin" all >/tmp/update.out 2>&1
  echo "board: FAIL reset: the updater ended with status $? and the board was not reset"
  show /tmp/update.out "update's console"
  show /var/log/update.log "update.log"
  show /tmp/httpd.log "httpd"
  ;;
on-reboot)
  show /tmp/update.out "update's console"
  show /var/log/update.log "update.log"
  show /tmp/httpd.log "httpd"
  check update-log has /var/log/update.log "Start update process: update -mycloud http://$BOARD_HOST/Program.bin all" \
    "Update success. System reboot now..."
  check hand-over has /var/log/update.log "Launch update cmd (/tmp/busybox update -local /tmp/ all -w -loop)" \
    "Start update process: update -local /tmp/ all -w -loop" "update all success!"
  check kernel board-mtdread cmp /dev/mtd4 $e/kernel.img
  check program board-mtdread cmp /dev/mtd5 $e/program.img
  check activex board-mtdread cmp /dev/mtd6 $e/activex.img
  check not-in-request board-mtdread erased /dev/mtd1
  check rate-file grep -x 100 /tmp/update_rate.log
  check transfers has /tmp/httpd.log "sent Program.bin, $(stat -c %s /srv/tftp/Program.bin) bytes from 0" \
    "sent Program.bin.sig, $(stat -c %s /srv/tftp/Program.bin.sig) bytes from 0"
  ;;
esac

#!/bin/sh
# The whole update by HTTPS from the board's host name, the server's
# certificate checked against the device's CA bundle: a server whose
# certificate comes from another CA is refused first (a check-only run, so
# that the board goes on), nothing written; then "update -mycloud
# https://HOST/Program.bin all" from the trusted server, every partition read
# back at the updater's reboot request; then the reset.
# ends: reset
. /board/lib.sh
. /board/board.conf
e=/board/expect
t=/board/tls
case $1 in
main)
  board-httpd -c $t/trusted.pem -k $t/trusted.key /srv/tftp 2>/tmp/httpd.log &
  board-httpd -p 8443 -c $t/other.pem -k $t/other.key /srv/tftp 2>/tmp/httpd-other.log &
  listening 443 && listening 8443
  other_ca() {
    update -mycloud "https://$BOARD_HOST:8443/Program.bin" all -check >/tmp/other.out 2>&1
    status=$?
    mv /var/log/update.log /tmp/other.log
    show /tmp/other.log "update.log"
    show /tmp/httpd-other.log "httpd of the other CA"
    [ $status -ne 0 ] && has /tmp/other.log "Fail to call curl_easy_perform, err:60" "load or update failed!" &&
      lacks /tmp/httpd-other.log "sent Program.bin" && [ ! -e /tmp/Program.bin ] &&
      board-mtdread erased /dev/mtd4 && board-mtdread erased /dev/mtd5 && board-mtdread erased /dev/mtd6
  }
  check other-ca-refused other_ca
  on_reboot
  update -mycloud "https://$BOARD_HOST/Program.bin" all >/tmp/update.out 2>&1
  echo "board: FAIL reset: the updater ended with status $? and the board was not reset"
  show /tmp/update.out "update's console"
  show /var/log/update.log "update.log"
  show /tmp/httpd.log "httpd"
  ;;
on-reboot)
  show /tmp/update.out "update's console"
  show /var/log/update.log "update.log"
  show /tmp/httpd.log "httpd"
  check update-log has /var/log/update.log "Start update process: update -mycloud https://$BOARD_HOST/Program.bin all" \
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

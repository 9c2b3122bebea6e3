#!/bin/sh
# The whole update by each of the other transfers, the package and its
# signature from a server on the loopback, the hand-over to the package's
# updater, every partition read back when the updater asks for its reboot,
# then the reset:
# - http: "update -mycloud http://HOST/Program.bin all", HOST a name of the
#   board's /etc/hosts, found by static glibc's own files lookup (the board
#   holds no shared NSS library);
# - https: the same by https, the server's certificate checked against the
#   device's CA bundle; a server whose certificate for the same name comes
#   from another CA is refused first (a check-only run, so that the board
#   goes on), nothing downloaded or written;
# - ftp: "update -ftp 127.0.0.1 all -username USER -password PASSWORD", the
#   device's ftpget against Debian's vsftpd, which logs the user in through
#   PAM (pam_unix, the board's /etc/shadow); a wrong password is refused
#   first; the password (a blank and a semicolon in it) never in the update log.
# A check named VARIANT/NAME belongs to that variant only.
# variants: http https ftp
# ends: reset
. /board/lib.sh
. /board/board.conf
e=/board/expect
t=/board/tls
variant=$(sed -n 's/.*board_variant=\([a-z]*\).*/\1/p' /proc/cmdline)
user=installer
password='Fw pass;2026'
case $variant in
http) set -- "$1" -mycloud "http://$BOARD_HOST/Program.bin" all; log=/tmp/httpd.log ;;
https) set -- "$1" -mycloud "https://$BOARD_HOST/Program.bin" all; log=/tmp/httpd.log ;;
ftp) set -- "$1" -ftp 127.0.0.1 all -username "$user" -password "$password"; log=/tmp/vsftpd.log ;;
esac
phase=$1
shift

# The server's record of both transfers, each of the whole file.
transfers() {
  for f in Program.bin Program.bin.sig; do
    size=$(stat -c %s /srv/tftp/$f)
    if [ $variant = ftp ]; then
      has $log "OK DOWNLOAD: Client \"127.0.0.1\", \"/srv/tftp/$f\", $size bytes" || return 1
    else
      has $log "sent $f, $size bytes from 0" || return 1
    fi
  done
}

ftp_server() {
  echo "$user:x:1000:1000:installer:/srv/tftp:/bin/sh" >>/etc/passwd
  echo "$user:x:1000:" >>/etc/group
  echo "$user:$(mkpasswd -m sha512 "$password"):20000:0:99999:7:::" >>/etc/shadow
  mkdir -p /etc/pam.d /var/empty
  printf 'auth required pam_unix.so nodelay\naccount required pam_unix.so\nsession required pam_permit.so\n' \
    >/etc/pam.d/vsftpd
  printf '%s\n' listen=YES listen_ipv6=NO listen_address=127.0.0.1 background=NO anonymous_enable=NO \
    local_enable=YES write_enable=NO pam_service_name=vsftpd secure_chroot_dir=/var/empty seccomp_sandbox=NO \
    isolate=NO isolate_network=NO syslog_enable=NO xferlog_enable=YES vsftpd_log_file=$log >/tmp/vsftpd.conf
  vsftpd /tmp/vsftpd.conf 2>/tmp/vsftpd.err &
  listening 21 || show /tmp/vsftpd.err vsftpd
}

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

wrong_password() {
  ! ftpget -u "$user" -p "$password." 127.0.0.1 /tmp/refused.bin Program.bin && [ ! -s /tmp/refused.bin ] &&
    grep -F "FAIL LOGIN" $log
}

case $phase in
main)
  case $variant in
  http)
    board-httpd /srv/tftp 2>$log &
    listening 80
    check http/no-nss-library sh -c '! ls /lib/*/libnss_* /usr/lib/*/libnss_* /lib/libnss_* /usr/lib/libnss_* 2>/dev/null | grep .'
    ;;
  https)
    board-httpd -c $t/trusted.pem -k $t/trusted.key /srv/tftp 2>$log &
    board-httpd -p 8443 -c $t/other.pem -k $t/other.key /srv/tftp 2>/tmp/httpd-other.log &
    listening 443 && listening 8443
    check https/other-ca-refused other_ca
    ;;
  ftp)
    ftp_server
    check ftp/wrong-password-refused wrong_password
    ;;
  esac
  update_until_reset "$@"
  show $log "server"
  ;;
on-reboot)
  show /tmp/update.out "update's console"
  show /var/log/update.log "update.log"
  show $log "server"
  start="Start update process: update $*"
  [ $variant = ftp ] && start="Start update process: update -ftp 127.0.0.1 all -username $user -password"
  check update-log has /var/log/update.log "$start" "Update success. System reboot now..."
  if [ $variant = ftp ]; then
    check ftp/password-unlogged lacks /var/log/update.log "$password"
  fi
  check hand-over has /var/log/update.log "Launch update cmd (/tmp/busybox update -local /tmp/ all -w -loop)" \
    "Start update process: update -local /tmp/ all -w -loop" "update all success!"
  check kernel board-mtdread cmp /dev/mtd4 $e/kernel.img
  check program board-mtdread cmp /dev/mtd5 $e/program.img
  check activex board-mtdread cmp /dev/mtd6 $e/activex.img
  check not-in-request board-mtdread erased /dev/mtd1
  check rate-file grep -x 100 /tmp/update_rate.log
  check transfers transfers
  ;;
esac

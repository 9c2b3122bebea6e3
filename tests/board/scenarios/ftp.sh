#!/bin/sh
# The whole update by FTP with a user and password: Debian's vsftpd on the
# loopback logs the user in through PAM (pam_unix, the board's /etc/shadow);
# "update -ftp 127.0.0.1 all -username USER -password PASSWORD" fetches the
# package with the device's ftpget, the password never in the update log (a
# wrong password is refused first);
# every partition read back at the updater's reboot request; then the reset.
# ends: reset
. /board/lib.sh
e=/board/expect
user=installer
password='Fw pass;2026'
case $1 in
main)
  echo "$user:x:1000:1000:installer:/srv/tftp:/bin/sh" >>/etc/passwd
  echo "$user:x:1000:" >>/etc/group
  echo "$user:$(mkpasswd -m sha512 "$password"):20000:0:99999:7:::" >>/etc/shadow
  mkdir -p /etc/pam.d /var/empty
  printf 'auth required pam_unix.so nodelay\naccount required pam_unix.so\nsession required pam_permit.so\n' \
    >/etc/pam.d/vsftpd
  cat >/tmp/vsftpd.conf <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=NO
pam_service_name=vsftpd
secure_chroot_dir=/var/empty
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
syslog_enable=NO
xferlog_enable=YES
vsftpd_log_file=/tmp/vsftpd.log
EOF
  vsftpd /tmp/vsftpd.conf 2>/tmp/vsftpd.err &
  listening 21 || show /tmp/vsftpd.err vsftpd
  refused() {
    ! ftpget -u "$user" -p "$password." 127.0.0.1 /tmp/refused.bin Program.bin && [ ! -s /tmp/refused.bin ] &&
      grep -F "FAIL LOGIN" /tmp/vsftpd.log
  }
  check wrong-password-refused refused
  on_reboot
  update -ftp 127.0.0.1 all -username "$user" -password "$password" >/tmp/update.out 2>&1
  echo "board: FAIL reset: the updater ended with status $? and the board was not reset"
  show /tmp/update.out "update's console"
  show /var/log/update.log "update.log"
  show /tmp/vsftpd.log "vsftpd"
  ;;
on-reboot)
  show /tmp/update.out "update's console"
  show /var/log/update.log "update.log"
  show /tmp/vsftpd.log "vsftpd"
  check update-log has /var/log/update.log "Start update process: update -ftp 127.0.0.1 all -username $user -password" \
    "Update success. System reboot now..."
  check password-unlogged lacks /var/log/update.log "$password"
  check hand-over has /var/log/update.log "Launch update cmd (/tmp/busybox update -local /tmp/ all -w -loop)" \
    "Start update process: update -local /tmp/ all -w -loop" "update all success!"
  check kernel board-mtdread cmp /dev/mtd4 $e/kernel.img
  check program board-mtdread cmp /dev/mtd5 $e/program.img
  check activex board-mtdread cmp /dev/mtd6 $e/activex.img
  check not-in-request board-mtdread erased /dev/mtd1
  check rate-file grep -x 100 /tmp/update_rate.log
  check transfers has /tmp/vsftpd.log "OK LOGIN: Client \"127.0.0.1\"" \
    "OK DOWNLOAD: Client \"127.0.0.1\", \"/srv/tftp/Program.bin\", $(stat -c %s /srv/tftp/Program.bin) bytes" \
    "OK DOWNLOAD: Client \"127.0.0.1\", \"/srv/tftp/Program.bin.sig\""
  ;;
esac

#!/bin/sh
# Serves HOME by FTP on 127.0.0.1:21 in the foreground (vsftpd) to the local
# user USER with PASSWORD, created here if missing. Run it inside the
# recorder only: the user lands in the device's /etc/passwd and /etc/shadow.
set -eu
workdir=$1 user=$2 password=$3 home=$4
if ! id "$user" >/dev/null 2>&1; then
  hash=$(printf '%s\n' "$password" | openssl passwd -6 -stdin)
  useradd -M -d "$home" -s /bin/sh -p "$hash" "$user"
fi
# The device's own PAM service for the test login, without the delay after
# a wrong password.
cat > /etc/pam.d/update-test-ftp <<PAM
auth required pam_unix.so nodelay
account required pam_unix.so
session required pam_permit.so
PAM
mkdir -p "$workdir/empty"
chmod 755 "$workdir/empty"
cat > "$workdir/vsftpd.conf" <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=21
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=NO
pam_service_name=update-test-ftp
secure_chroot_dir=$workdir/empty
isolate=NO
isolate_network=NO
seccomp_sandbox=NO
syslog_enable=NO
xferlog_enable=YES
delay_failed_login=0
delay_successful_login=0
vsftpd_log_file=$workdir/vsftpd.log
CONF
exec /usr/sbin/vsftpd "$workdir/vsftpd.conf"

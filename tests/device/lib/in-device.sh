#!/usr/bin/env bash
# Runs inside the simulated recorder (sim/recorder ... -- bash in-device.sh):
#
#   in-device.sh [--tftp] [--ftp USER PASSWORD] [--https] [--watch-tmp]
#                [--keep PATH]... [--input FILE] -- COMMAND...
#
# Serves the files of $RECORDER_STATE/srv from /srv/update on the device's
# loopback (tftpd-hpa, vsftpd for a real user, nginx HTTPS with a test
# authority that the device trusts), optionally watches /tmp, runs COMMAND
# and keeps what the device would lose at power off in $RECORDER_STATE/after:
# COMMAND's exit status (exit-status), the listing of /tmp (tmp.ls), the
# update record file (update_record.log), /tmp events (tmp.events) and every
# --keep PATH (by its base name). Exits with COMMAND's status.
set -euo pipefail

servers="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../../servers"
state=$RECORDER_STATE
after=$state/after
srv=/srv/update
tftp= ftp_user= ftp_password= https= watch= input=/dev/null
keep=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --tftp) tftp=1; shift ;;
    --ftp) ftp_user=$2; ftp_password=$3; shift 3 ;;
    --https) https=1; shift ;;
    --watch-tmp) watch=1; shift ;;
    --keep) keep+=("$2"); shift 2 ;;
    --input) input=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "in-device: unknown option $1" >&2; exit 2 ;;
  esac
done
rm -rf "$after"
mkdir -p "$after" "$srv"
[[ -d $state/srv ]] && cp -a "$state/srv/." "$srv/"
chmod -R a+rX "$srv"

# Whether something listens on 127.0.0.1:PORT (PROTO tcp or udp).
listening() {
  local hex
  hex=$(printf '0100007F:%04X' "$2")
  if [[ $1 == tcp ]]; then
    awk -v a="$hex" '$2 == a && $4 == "0A" { f = 1 } END { exit !f }' /proc/net/tcp
  else
    awk -v a="$hex" '$2 == a { f = 1 } END { exit !f }' /proc/net/udp
  fi
}

# Waits up to 30 s (a busy machine) for CHECK... to hold.
wait_for() {
  local what=$1 i
  shift
  for i in $(seq 600); do
    "$@" && return 0
    sleep 0.05
  done
  echo "in-device: $what did not come up" >&2
  exit 3
}

logs=/var/log/servers
mkdir -p "$logs"
if [[ -n $tftp ]]; then
  sh "$servers/start_tftpd.sh" "$srv" >"$logs/tftpd.log" 2>&1 &
  wait_for tftpd listening udp 69
fi
if [[ -n $ftp_user ]]; then
  mkdir -p "$logs/vsftpd"
  sh "$servers/start_vsftpd.sh" "$logs/vsftpd" "$ftp_user" "$ftp_password" "$srv" >"$logs/vsftpd.out" 2>&1 &
  wait_for vsftpd listening tcp 21
fi
if [[ -n $https ]]; then
  mkdir -p "$logs/ca" "$logs/nginx"
  sh "$servers/make_test_ca.sh" "$logs/ca"
  # The device trusts the test authority the way it trusts any: in its
  # system bundle, which the download uses.
  cat "$logs/ca/ca.pem" >>/etc/ssl/certs/ca-certificates.crt
  sh "$servers/start_nginx.sh" "$logs/nginx" "$srv" "$logs/ca" >"$logs/nginx.out" 2>&1 &
  wait_for nginx listening tcp 443
fi
if [[ -n $watch ]]; then
  inotifywait -m -e create,delete,moved_from,moved_to --format '%e %f' -o "$after/tmp.events" /tmp \
    2>"$logs/inotifywait.err" &
  wait_for "the /tmp watch" grep -q 'Watches established' "$logs/inotifywait.err"
fi

status=0
"$@" <"$input" || status=$?
echo "$status" >"$after/exit-status"

# The watch reports in order: once it has seen this marker, it has written
# every event before it.
if [[ -n $watch ]]; then
  touch /tmp/.in-device-done
  wait_for "the end of the /tmp watch" grep -q 'CREATE .in-device-done' "$after/tmp.events"
  rm /tmp/.in-device-done
fi
ls -A1 /tmp >"$after/tmp.ls"
[[ -f /var/runtime/log/update_record.log ]] && cp /var/runtime/log/update_record.log "$after/"
for path in "${keep[@]}"; do
  [[ -e $path ]] && cp -a "$path" "$after/"
done
exit "$status"

#!/usr/bin/env bash
# The adaptive download timed against the whole download on a recorder with
# full-size partitions (profile nand8-large) that runs the old firmware:
# update -mycloud ... all from nginx on the recorder's loopback, once with
# the package's signed index beside it (adaptive) and once without (the
# whole download, after the one log line), for each change of the images
# (kernel 3 MiB, program 24 MiB, ActiveX 6 MiB, as bench_adaptive).
#
#   bash bench/adaptive/recorder.sh [RATE] [RUNS]
#
# RATE: nginx's limit_rate for each connection (for example 2m, a site's
# uplink shared by many recorders; default none: the loopback's speed).
# RUNS: runs of each way (default 3, medians). Each run starts from a copy
# of the old firmware's recorder; its partitions are read back byte for
# byte. Times are the recorder's whole run (boot, update, hand-over, reboot
# request) and the download's span in the progress-rate history (its first
# write to the 50 % that ends the download). Needs a build (cmake --build --preset
# default). Figures: bench/README.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tests/device/lib/update.bash"
rate=${1:-}
runs=${2:-3}
MIB=$((1024 * 1024))
work=$(mktemp -d /tmp/adaptive-recorder.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "bench: $*" >&2
  exit 1
}
now() { date +%s.%N; }

# The recorder of the old firmware, put there by an ordinary update.
upd_init "$work/old" nand8-large
head -c $((3 * MIB)) /dev/urandom >"$W/images/kernel.img"
head -c $((24 * MIB)) /dev/urandom >"$W/images/program.img"
head -c $((6 * MIB)) /dev/urandom >"$W/images/activex.img"
upd_package --out "$S/srv/old/Program.bin"
upd_device --https -- update -mycloud http://127.0.0.1/old/Program.bin all >"$W/console" 2>&1 || true
[[ $(upd_exit_status) == 0 ]] || fail "the old firmware's update failed"
mkdir -p "$W/before/flash"
cp "$S/flash/"*.img "$W/before/flash/"
rm -f "$S/update.log" "$S/calls/"*

# change NAME: the new firmware's images in $W/images.
change() {
  case $1 in
    identical) ;;
    scattered)
      # 1 % of the program image in 4 KiB places, 4 KiB aligned.
      local blocks=$((24 * MIB / 4096)) i
      for i in $(seq $((blocks / 100))); do
        head -c 4096 /dev/urandom |
          dd of="$W/images/program.img" bs=4096 seek=$(((i * 7919) % blocks)) conv=notrunc status=none
      done
      ;;
    kernel) head -c $((3 * MIB)) /dev/urandom >"$W/images/kernel.img" ;;
    new)
      head -c $((3 * MIB)) /dev/urandom >"$W/images/kernel.img"
      head -c $((24 * MIB)) /dev/urandom >"$W/images/program.img"
      head -c $((6 * MIB)) /dev/urandom >"$W/images/activex.img"
      ;;
  esac
}

# one CHANGE WAY RUN: one update; appends "wall download sent" to $work/CHANGE-WAY.
one() {
  local c=$1 way=$2 w=$work/$1-$2-$3
  cp -a "$work/old" "$w"
  upd_use "$w" nand8-large
  change "$c"
  upd_package
  [[ $way == whole ]] || "$PACK" sign --index --key "$UPD_SIGNING_KEY" "$S/srv/Program.bin" >/dev/null
  local t0 t1
  t0=$(now)
  NGINX_LIMIT_RATE=$rate NGINX_ACCESS_LOG=$S/access.log \
    upd_device --https -- update -mycloud http://127.0.0.1/Program.bin all >"$W/console" 2>&1 || true
  t1=$(now)
  [[ $(upd_exit_status) == 0 ]] || { tail -5 "$S/update.log"; fail "$c $way: the update failed"; }
  grep -q "update all success!" "$S/update.log" || fail "$c $way: no success line"
  upd_check_flash $UPD_ALL_KINDS >/dev/null || fail "$c $way: partitions differ from the package"
  if [[ $way == adaptive ]]; then
    grep -q "adaptive download: .* bytes reused" "$S/update.log" || fail "$c: not adaptive"
  else
    grep -q "whole download" "$S/update.log" || fail "$c: not a whole download"
  fi
  # The download's span: the progress-rate file from its first write (0)
  # to its first 50, which the end of the download writes.
  local span sent
  span=$(awk '!t0 { t0 = $3 } $4 == 50 { printf "%.3f", $3 - t0; exit }' "$S/writes")
  [[ -n $span ]] || fail "$c $way: no end of the download in the progress history"
  sent=$(awk '{ n += $3 } END { print n + 0 }' "$S/access.log")
  printf '%.3f %s %s\n' "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$span" "$sent" >>"$work/$c-$way"
  rm -rf "$w"
}

median() { # column N of FILE, printf format
  awk -v c="$1" '{ print $c }' "$2" | sort -g |
    awk -v f="$3" '{ a[NR] = $1 } END { printf f, NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}

printf 'nginx limit_rate: %s; %s runs each, medians\n' "${rate:-none}" "$runs"
printf '%-10s %-9s %10s %12s %14s\n' change way "run s" "download s" "nginx sent B"
for c in identical scattered kernel new; do
  for r in $(seq "$runs"); do
    one "$c" adaptive "$r"
    one "$c" whole "$r"
  done
  for way in adaptive whole; do
    printf '%-10s %-9s %10s %12s %14s\n' "$c" "$way" "$(median 1 "$work/$c-$way" %.2f)" \
      "$(median 2 "$work/$c-$way" %.3f)" "$(median 3 "$work/$c-$way" %d)"
  done
done

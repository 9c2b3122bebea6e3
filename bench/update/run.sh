#!/usr/bin/env bash
# The whole update on a recorder with full-size partitions (profile
# nand8-large): update -tftp 127.0.0.1 all with its hand-over, as the device
# scenarios run it.
#
#   bash bench/update/run.sh [time|memory|ram]  (default: time and memory)
#
# time:   a 64 MiB package; the update's own work (its wall time without the
#         fixed pauses) against copying the same images into the same
#         partitions with dd in the same recorder run.
# memory: 16 MiB and 256 MiB packages; the peak resident memory of each
#         updater process.
# ram:    a 64 MiB package by TFTP (proved in place), by -local from a disk
#         directory and from a RAM directory of another user (both proved
#         from a private copy in /tmp): the updaters' peaks and the peak use
#         of /tmp above what it held before the update.
# Needs root and a build (cmake --build --preset default). Figures: bench/README.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tests/device/lib/update.bash"
what=${1:-both}
MIB=$((1024 * 1024))
work=$(mktemp -d /tmp/update-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# make_package DIR TOTAL_MIB KERNEL ACTIVEX [BALLAST]: images of those sizes
# (bytes) in DIR, the program image taking what is left of TOTAL_MIB (at
# most PROGRAM_MAX, the rest then in a row that platform 8 never installs).
make_package() {
  local dir=$1 total=$(($2 * MIB)) kernel=$3 activex=$4 program ballast=0
  upd_init "$dir" nand8-large
  mkdir -p "$W/images"
  local updater
  updater=$(stat -c %s "$UPD_UPDATER")
  program=$(((total - 4096 - kernel - activex - updater) / 2048 * 2048))
  local program_max=$((96 * MIB))
  if ((program > program_max)); then
    ballast=$((program - program_max))
    program=$program_max
  fi
  head -c "$kernel" /dev/urandom >"$W/images/kernel.img"
  head -c "$program" /dev/urandom >"$W/images/program.img"
  head -c "$activex" /dev/urandom >"$W/images/activex.img"
  local kinds="kernel program activex updater"
  if ((ballast > 0)); then
    head -c "$ballast" /dev/urandom >"$W/images/ballast.img"
    kinds="$kinds ballast"
  fi
  upd_package --kinds "$kinds"
  mkdir -p "$S/srv/images"
  cp "$W/images/"{kernel,program,activex}.img "$S/srv/images/"
}

# The time of the Nth write of VALUE by PID in the write history.
write_time() {
  awk -v p="$1" -v v="$2" -v n="${3:-1}" '$2 == p { x = $4; sub(/\\x0a$/, "", x); if (x == v && ++k == n) { print $3; exit } }' "$S/writes"
}
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }

bench_time() {
  make_package "$work/time" 64 $((0x7c0000)) $((4 * MIB))
  local size
  size=$(stat -c %s "$S/srv/Program.bin")
  echo "time: package of $size bytes ($(awk -v s="$size" 'BEGIN { printf "%.1f", s / 1048576 }') MiB): kernel, program, ActiveX, updater"
  upd_device --tftp -- bash "$here/inside.sh" time kernel:/dev/mtd4 program:/dev/mtd5 activex:/dev/mtd6 \
    >"$W/console" 2>&1 || { tail -20 "$W/console"; echo "bench: the run failed" >&2; return 1; }
  [[ $(upd_exit_status) == 0 ]] || { echo "bench: the update failed" >&2; return 1; }

  local b=$S/after/bench first second t0 f20 s60 s100 f99 f100 dd0 dd1 k0 k1 x0 x1 pauses work base base128
  read -r _ t0 < <(grep '^update-start' "$b")
  read -r _ dd0 < <(grep '^dd-start' "$b")
  read -r _ dd1 < <(grep '^dd-end' "$b")
  read -r _ k0 < <(grep '^dd128k-start' "$b")
  read -r _ k1 < <(grep '^dd128k-end' "$b")
  read -r _ x0 < <(grep '^tftp-start' "$b")
  read -r _ x1 < <(grep '^tftp-end' "$b")
  mapfile -t w < <(upd_rate_writers)
  first=${w[0]} second=${w[1]}
  f20=$(write_time "$first" 20)
  s60=$(write_time "$second" 60)
  s100=$(write_time "$second" 100)
  f99=$(write_time "$first" 99)
  f100=$(write_time "$first" 100)
  # Fixed pauses inside the measured span: the 1 s after stopping the
  # device's daemons, once in each updater, and the package updater's end
  # after its 100, which its watchdog notices at its next one-second poll.
  pauses=$(awk -v a="$(sub "$f99" "$s100")" 'BEGIN { printf "%.3f", 2 + a }')
  work=$(sub "$(sub "$f100" "$t0")" "$pauses")
  base=$(sub "$dd1" "$dd0")
  base128=$(sub "$k1" "$k0")
  printf '  %-58s %8s s\n' \
    "start to the first updater's 100 %" "$(sub "$f100" "$t0")" \
    "  of which fixed pauses (2 x 1 s, end poll $(sub "$f99" "$s100") s)" "$pauses" \
    "update's own work" "$work" \
    "  fetch and checks of the first updater, hand-over (to 20 %)" "$(sub "$f20" "$t0")" \
    "  package updater: start, checks, kernel (20 to 60 %)" "$(sub "$s60" "$f20")" \
    "  package updater: program, ActiveX (60 to 100 %)" "$(sub "$s100" "$s60")" \
    "dd, 2 KiB pages (erase + copy of the 3 images)" "$base" \
    "dd, 128 KiB blocks (erase + copy of the 3 images)" "$base128" \
    "the package's TFTP transfer alone (same command)" "$(sub "$x1" "$x0")"
  printf '  %-58s %8s   (target <= 1.5)\n' "ratio update / dd pages" "$(awk -v a="$work" -v b="$base" 'BEGIN { printf "%.2f", a / b }')"
  printf '  %-58s %8s\n' "ratio update / dd 128 KiB" "$(awk -v a="$work" -v b="$base128" 'BEGIN { printf "%.2f", a / b }')"
  # Fresh flash: every partition not written must still be erased.
  upd_check_flash $UPD_ALL_KINDS >/dev/null && echo "  flash checked: the images are in their partitions, byte for byte"
}

bench_memory() {
  local mib peak line
  for mib in 16 256; do
    if ((mib == 16)); then
      make_package "$work/mem$mib" 16 $((2 * MIB)) $((1 * MIB))
    else
      make_package "$work/mem$mib" 256 $((0x7c0000)) $((0x780000))
    fi
    echo "memory: package of $(stat -c %s "$S/srv/Program.bin") bytes ($mib MiB)"
    upd_device --tftp -- bash "$here/inside.sh" memory >"$W/console" 2>&1 ||
      { tail -20 "$W/console"; echo "bench: the run failed" >&2; return 1; }
    [[ $(upd_exit_status) == 0 ]] || { echo "bench: the update failed" >&2; return 1; }
    upd_check_flash $UPD_ALL_KINDS >/dev/null || { echo "bench: flash check failed" >&2; return 1; }
    # pid, peak KiB, reads, command line
    while read -r line; do
      set -- $line
      printf '  %8s KiB peak (%5s reads)  pid %-4s %s\n' "$2" "$3" "$1" "${*:4}"
    done <"$S/after/bench.rss"
    peak=$(upd_updater_peak "$S/after/bench.rss")
    echo "  largest updater process: $peak KiB"
    eval "peak_$mib=$peak"
  done
  printf '  %-58s %8s   (target <= 1.10)\n' "peak 256 MiB / peak 16 MiB" \
    "$(awk -v a="$peak_256" -v b="$peak_16" 'BEGIN { printf "%.3f", a / b }')"
}

bench_ram() {
  local how dir peak first tmp
  for how in tftp disk ram; do
    make_package "$work/ram-$how" 64 $((0x7c0000)) $((4 * MIB))
    case $how in
      tftp) set -- -tftp 127.0.0.1 all ;;
      disk) dir=/mnt/usb ;;
      ram) dir=/var/pub ;;
    esac
    if [[ $how != tftp ]]; then
      mkdir -p "$S/device$dir"
      cp "$S/srv/Program.bin" "$S/srv/Program.bin.sig" "$S/device$dir/"
      set -- -local "$dir" all
    fi
    echo "ram: package of $(stat -c %s "$S/srv/Program.bin") bytes, update $*"
    local prep=
    [[ $how == ram ]] && prep="chown -R nobody:nogroup $dir && "
    upd_device --tftp -- sh -c "${prep}bash $here/inside.sh ram $*" >"$W/console" 2>&1 ||
      { tail -20 "$W/console"; echo "bench: the run failed" >&2; return 1; }
    [[ $(upd_exit_status) == 0 ]] || { echo "bench: the update failed" >&2; return 1; }
    upd_check_flash $UPD_ALL_KINDS >/dev/null || { echo "bench: flash check failed" >&2; return 1; }
    read -r first tmp <"$S/after/bench.tmp"
    peak=$(upd_updater_peak "$S/after/bench.rss")
    printf '  %-44s %8s KiB\n' "largest updater process (VmHWM)" "$peak" \
      "peak use of /tmp above its use before" "$((tmp - first))"
    grep -q "copied to /tmp/Program.bin for its proof" "$S/update.log" && echo "  (proved from a private copy)"
  done
}

case $what in
  time) bench_time ;;
  memory) bench_memory ;;
  ram) bench_ram ;;
  both) bench_time && bench_memory ;;
  *) echo "usage: bench/update/run.sh [time|memory|ram]" >&2; exit 2 ;;
esac

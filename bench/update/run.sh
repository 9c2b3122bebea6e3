#!/usr/bin/env bash
# The whole update on a recorder with full-size partitions (profile
# nand8-large): update -tftp 127.0.0.1 all with its hand-over, as the device
# scenarios run it.
#
#   bash bench/update/run.sh [time|memory|ram]  (default: time and memory)
#
# time:   16, 64 and 256 MiB packages (BENCH_SIZES), RUNS runs each (5):
#         the update's own work (its wall time to its last write without the
#         pauses it takes by design) against what it cannot avoid, measured in the
#         same recorder run: the package's TFTP transfer, one check pass per
#         updater process (two with the hand-over) and copying the same
#         images into the same partitions with dd in NAND pages.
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
# The package carries the updater stripped, as a device's package does, and
# the device runs the same file as /usr/bin/update (BENCH_UPDATER=debug: the
# host build as it is, with its debug information, several times larger).
make_package() {
  local dir=$1 total=$(($2 * MIB)) kernel=$3 activex=$4 program ballast=0
  upd_init "$dir" nand8-large
  mkdir -p "$W/images" "$S/srv"
  if [[ ${BENCH_UPDATER:-stripped} == stripped ]]; then
    strip -o "$S/srv/update.stripped" "$UPD_UPDATER"
    UPD_UPDATER=$S/srv/update.stripped
  fi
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

# time_run MIB RUN: one update of the package made for MIB, then the baseline's
# parts in the same recorder run; appends "own tftp check dd dd128k to20
# to60 to100 pauses steps tftp-in-the-update" to $W/time.runs.
time_run() {
  upd_device --tftp -- bash "$here/inside.sh" time kernel:/dev/mtd4 program:/dev/mtd5 activex:/dev/mtd6 \
    >"$W/console" 2>&1 || { tail -20 "$W/console"; echo "bench: the run failed" >&2; return 1; }
  [[ $(upd_exit_status) == 0 ]] || { echo "bench: the update failed" >&2; return 1; }
  # Every run: the images are in their partitions, byte for byte.
  upd_check_flash $UPD_ALL_KINDS >/dev/null || { echo "bench: flash check failed" >&2; return 1; }
  # BENCH_KEEP=DIR: the run's figures, update log and write history kept there.
  if [[ -n ${BENCH_KEEP:-} ]]; then
    mkdir -p "$BENCH_KEEP/$1-$2"
    cp -r "$S/after" "$S/update.log" "$S/writes" "$BENCH_KEEP/$1-$2/"
  fi
  local b=$S/after/bench first second t0 f20 s60 s100 f99 f100 dd0 dd1 k0 k1 x0 x1 st0 st1 check pauses own
  read -r _ t0 < <(grep '^update-start' "$b")
  read -r _ dd0 < <(grep '^dd-start' "$b")
  read -r _ dd1 < <(grep '^dd-end' "$b")
  read -r _ k0 < <(grep '^dd128k-start' "$b")
  read -r _ k1 < <(grep '^dd128k-end' "$b")
  read -r _ x0 < <(grep '^tftp-start' "$b")
  read -r _ x1 < <(grep '^tftp-end' "$b")
  read -r _ check < <(grep '^check' "$b")
  read -r _ st0 < <(grep '^steps-start' "$b")
  read -r _ st1 < <(grep '^steps-end' "$b")
  local in0 in1
  in0=$(awk '$2 == "loading" && $3 == "Program.bin...." { print $1; exit }' "$b.console")
  in1=$(awk -v t="$in0" '$1 > t && / done!$/ { print $1; exit }' "$b.console")
  mapfile -t w < <(upd_rate_writers)
  first=${w[0]} second=${w[1]}
  f20=$(write_time "$first" 20)
  s60=$(write_time "$second" 60)
  s100=$(write_time "$second" 100)
  f99=$(write_time "$first" 99)
  f100=$(write_time "$first" 100)
  # The pauses by design inside the span from the start to the last write
  # (the first updater's 100; its reboot sequence comes after): the 1 s after
  # stopping the device's daemons, once in each updater, and the rest of the
  # package updater's one-second watchdog wait after its 100 (up to its
  # next poll; taken as its 100 to the first updater's 99, which also holds
  # that process's exit, a few ms). No transfer or write is retried in these
  # runs, so no retry pause falls inside.
  pauses=$(awk -v a="$(sub "$f99" "$s100")" 'BEGIN { printf "%.3f", 2 + a }')
  own=$(sub "$(sub "$f100" "$t0")" "$pauses")
  echo "$own $(sub "$x1" "$x0") $check $(sub "$dd1" "$dd0") $(sub "$k1" "$k0") $(sub "$f20" "$t0") \
$(sub "$s60" "$f20") $(sub "$s100" "$s60") $pauses $(sub "$st1" "$st0") $(sub "$in1" "$in0")" >>"$W/time.runs"
}

# The median and range of the numbers on standard input, printed with
# FORMAT (median, lowest, highest).
median_range() {
  sort -g | awk -v f="$1" '{ a[NR] = $1 } END { printf f, (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2), a[1], a[NR] }'
}

# Median and range of column N of $W/time.runs.
stat_col() {
  awk -v c="$1" '{ print $c }' "$W/time.runs" | median_range "%7.3f  (%.3f to %.3f)"
}

# One line: LABEL, the median and range of the ratios in FILE; with a third
# word "target", whether the median meets the target.
ratio_line() {
  local line verdict
  line=$(median_range "%7.3f  (%.3f to %.3f)" <"$2")
  if [[ ${3:-} == target ]]; then
    verdict=$(median_range "%s" <"$2" | awk '{ print ($1 <= 1.25 ? "met" : "NOT MET") }')
    line="$line   (target <= 1.25: $verdict)"
  fi
  printf '  %-52s %s\n' "$1" "$line"
}

bench_time() {
  local mib r runs=${RUNS:-5} size
  for mib in ${BENCH_SIZES:-16 64 256}; do
    case $mib in
      16) make_package "$work/time$mib" 16 $((2 * MIB)) $((1 * MIB)) ;;
      64) make_package "$work/time$mib" 64 $((0x7c0000)) $((4 * MIB)) ;;
      256) make_package "$work/time$mib" 256 $((0x7c0000)) $((0x780000)) ;;
      *) echo "bench: sizes are 16, 64 and 256 MiB" >&2; return 2 ;;
    esac
    size=$(stat -c %s "$S/srv/Program.bin")
    : >"$W/time.runs"
    for r in $(seq "$runs"); do time_run "$mib" "$r" || return 1; done
    # Per run: own work against the baseline of the same run.
    awk '{ print $1 / ($2 + 2 * $3 + $4) }' "$W/time.runs" >"$W/time.ratios"
    awk '{ print $1 / ($2 + 2 * $3 + $4 + $10) }' "$W/time.runs" >"$W/time.steps"
    awk '{ print $1 / ($11 + 2 * $3 + $4) }' "$W/time.runs" >"$W/time.inrun"
    echo "time: package of $size bytes ($mib MiB), $runs runs: median (range), seconds"
    printf '  %-52s %s\n' \
      "update's own work (start to last write, less pauses)" "$(stat_col 1)" \
      "  designed pauses taken out (2 x 1 s + end poll)" "$(stat_col 9)" \
      "  to 20 %: first updater, fetch, check, hand-over" "$(stat_col 6)" \
      "  20 to 60 %: package updater's start, check, kernel" "$(stat_col 7)" \
      "  60 to 100 %: program, ActiveX" "$(stat_col 8)" \
      "the package's TFTP transfer alone (same tftp)" "$(stat_col 2)" \
      "  the same transfer inside the update" "$(stat_col 11)" \
      "one check pass (CRC + the updater's SHA-256)" "$(stat_col 3)" \
      "dd, 2 KiB pages (erase + copy of the 3 images)" "$(stat_col 4)" \
      "dd, 128 KiB blocks (for comparison)" "$(stat_col 5)" \
      "the described steps alone (commands, starts, copies)" "$(stat_col 10)"
    ratio_line "own work / (transfer + 2 check passes + dd pages)" "$W/time.ratios" target
    ratio_line "own work / (the same + the described steps)" "$W/time.steps"
    ratio_line "own work / (the same, the update's own transfer)" "$W/time.inrun"
  done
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

#!/usr/bin/env bash
# Inside the recorder (bench/update/run.sh starts it through in-device.sh):
#
#   inside.sh time KIND:DEVICE...   the update, then the dd copies of the
#                                   same images into the same partitions
#   inside.sh memory                the update with the peak memory of each
#                                   updater process
#   inside.sh ram WORD...           update WORD... with the same peaks and
#                                   the peak use of /tmp
#
# Writes its figures to $RECORDER_STATE/after/bench.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$RECORDER_STATE/after/bench
now() { date +%s.%N; }
mode=$1
shift

words=(-tftp 127.0.0.1 all)
if [[ $mode == ram ]]; then
  words=("$@")
  mode=memory
fi
if [[ $mode == memory ]]; then
  python3 "$here/peak_rss.py" --tmp "$out.tmp" /tmp/memupdate /tmp/busybox >"$out.rss" 2>"$out.rss.err" &
  sampler=$!
  for _ in $(seq 200); do [[ -s $out.rss.err ]] && break; sleep 0.05; done
  grep -q sampling "$out.rss.err"
fi

# BENCH_TRACE=1: the update's processes, programs and sleeps with their
# times, for finding where the time goes (in $out.strace; slows the run).
trace=()
if [[ ${BENCH_TRACE:-0} == 1 ]]; then
  trace=(strace -f --seccomp-bpf -tt -o "$out.strace" -e trace=${BENCH_TRACE_CALLS:-process,execve,nanosleep,clock_nanosleep,sync,kill,wait4})
fi
# The flash image the simulation makes at the first use of its chip (all of
# it written blank, some 0.7 s for 512 MiB) is made before the clock starts:
# it is no work of the update's, and the dd copies below never pay it.
if [[ $mode == time ]]; then
  for item in "$@"; do dd if="${item#*:}" of=/dev/null bs=2048 count=1 status=none; done
fi
# The updater the package carries is the device's own too (run.sh strips it).
if [[ -f /srv/update/update.stripped ]]; then
  cp /srv/update/update.stripped /usr/bin/update
fi
echo "update-start $(now)" >"$out"
status=0
if [[ $mode == time ]]; then
  # Each console line with the time it came (the updater writes every line
  # at once): the package's transfer inside the update, from "loading
  # Program.bin...." (just before the tftp command) to its "done!".
  set +e
  "${trace[@]}" update "${words[@]}" | while IFS= read -r line; do
    printf '%s %s\n' "$EPOCHREALTIME" "$line"
  done >"$out.console"
  status=${PIPESTATUS[0]}
  set -e
else
  "${trace[@]}" update "${words[@]}" || status=$?
fi
echo "update-end $(now) $status" >>"$out"

if [[ $mode == memory ]]; then
  kill -TERM "$sampler"
  wait "$sampler" || true
  exit "$status"
fi

# The same images, from files in RAM, into the same partitions: each
# partition erased, then the image written in NAND pages, as nandwrite does.
sync
echo "dd-start $(now)" >>"$out"
for item in "$@"; do
  kind=${item%%:*} device=${item#*:}
  busybox flash_eraseall "$device" >/dev/null
  dd if="/srv/update/images/$kind.img" of="$device" bs=2048 status=none
done
echo "dd-end $(now)" >>"$out"
# Large writes instead of pages, for comparison.
echo "dd128k-start $(now)" >>"$out"
for item in "$@"; do
  kind=${item%%:*} device=${item#*:}
  busybox flash_eraseall "$device" >/dev/null
  dd if="/srv/update/images/$kind.img" of="$device" bs=128k status=none
done
echo "dd128k-end $(now)" >>"$out"
# The package's transfer alone, by the command the updater ran.
rm -f /tmp/Program.bin
echo "tftp-start $(now)" >>"$out"
tftp -g -r Program.bin -l /tmp/Program.bin 127.0.0.1 -b 8192 2>/dev/null
echo "tftp-end $(now)" >>"$out"
# One check pass over that package (the package CRC and the SHA-256 in one
# read, UPDATE_HashPackage with the updater's SHA-256), as each updater
# process makes one.
src=$(cd "$here/../.." && pwd)
read -r secs reads < <("${UPDATE_BUILD:-$src/build}/bench/acquire/bench_acquire_download" --check /tmp/Program.bin)
[[ $reads == 1 ]]
echo "check $secs" >>"$out"

# The fixed steps of the described sequence besides the transfer, the checks
# and the writing, in a run's order and started as the updater starts them
# (through /bin/sh -c where it uses the shell), on scratch names: what
# the update could not leave out either. The three starts of the updater are
# runs of -version; the self-copy and the extraction of the carried updater
# are copies of the same size.
single_instance() {
  pidof update >/tmp/bench.ps || true
  sh -c 'cat /tmp/bench.ps' >/dev/null
  sh -c 'rm -rf /tmp/bench.ps'
}
mtds=$(grep -c '^mtd' /proc/mtd)
echo "steps-start $(now)" >>"$out"
update -version >/dev/null
cp -f /usr/bin/update /tmp/bench.memupdate
/tmp/bench.memupdate -version >/dev/null
single_instance
sh -c 'killall daemon core' 2>/dev/null || true
tftp -g -r Program.bin.sig -l /tmp/bench.sig 127.0.0.1 -b 8192 2>/dev/null
sh -c 'rm -rf /tmp/bench.oem'
cp /tmp/bench.memupdate /tmp/bench.busybox
sh -c 'chmod +x /tmp/bench.busybox'
/tmp/bench.busybox -version >/dev/null
single_instance
sh -c 'killall daemon core' 2>/dev/null || true
sh -c 'rm -rf /tmp/bench.oem'
echo '<x/>' >/tmp/bench.cfginfo
loadtools /tmp/bench.cfginfo CfgInfo || true
sh -c 'rm -f /tmp/bench.cfginfo'
for ((i = 0; i < mtds; i++)); do sh -c "killall -9 jffs2_gcd_mtd$i" 2>/dev/null || true; done
for _ in 1 2; do
  sh -c 'date>>/tmp/bench.record'
  sh -c 'rm -rf /tmp/bench.sig /tmp/bench.ps'
done
echo "steps-end $(now)" >>"$out"
rm -f /tmp/bench.memupdate /tmp/bench.busybox /tmp/bench.record
exit "$status"

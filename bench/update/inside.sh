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

echo "update-start $(now)" >"$out"
status=0
update "${words[@]}" || status=$?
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
exit "$status"

#!/usr/bin/env bash
# The -mycloud download from a server that closes every connection after
# 256 KiB, timed against the same server's per-connection rate limit alone:
#   bash bench/acquire/cuts.sh [MIB] (default 4; RATE bytes/s per connection,
#   default 1048576; CUT bytes, default 262144; ROUNDS=3 rounds, medians)
# The server is the fault server of the tests (tests/servers/faulty_http.py).
# Wanted: the cut download within 2x the time the rate limit alone imposes.
# Starts itself inside a recorder; needs a build (cmake --build --preset default).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
# shellcheck source=bench/lib.sh
source "$src/bench/lib.sh"
bench_in_recorder -- "$@"
mib=${1:-4}
rate=${RATE:-1048576}
cut=${CUT:-262144}
rounds=${ROUNDS:-3}
bench=$(bench_program bench/acquire/bench_acquire_download)

work=$(mktemp -d /tmp/cutbench.XXXXXX)
mkdir "$work/www"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/www/Program.bin"
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
# One server with the rate limit alone, one that also cuts.
serve() {
  python3 "$src/tests/servers/faulty_http.py" --root "$work/www" --ready "$work/$1.port" --throttle "$rate" \
    "${@:2}" > "$work/$1.out" 2>&1 &
  pids+=($!)
}
serve plain
serve cut --cut-after "$cut"
for _ in $(seq 100); do
  [ -s "$work/plain.port" ] && [ -s "$work/cut.port" ] && break
  sleep 0.05
done
one() {
  local out bytes secs
  # The updater logs to the console too: the figures are the last line.
  out=$("$bench" "http://127.0.0.1:$(cat "$work/$1.port")/Program.bin" | tail -n 1)
  read -r bytes secs _ <<<"$out"
  [ "$bytes" -eq $((mib * 1024 * 1024)) ] || { echo "$1: $bytes bytes downloaded" >&2; exit 1; }
  cmp -s /tmp/Program.bin "$work/www/Program.bin" || { echo "$1: download differs" >&2; exit 1; }
  echo "$secs"
}
plain=() cuts=()
for _ in $(seq "$rounds"); do
  plain+=("$(one plain)")
  cuts+=("$(one cut)")
done
p=$(bench_median "${plain[@]}")
c=$(bench_median "${cuts[@]}")
awk -v mib="$mib" -v rate="$rate" -v cut="$cut" -v p="$p" -v c="$c" -v n="$rounds" 'BEGIN {
  limit = mib * 1048576 / rate
  printf "file %d MiB, %d bytes/s per connection (%.2f s), cut every %d bytes (%d connections); %d rounds, medians\n",
         mib, rate, limit, cut, int((mib * 1048576 + cut - 1) / cut), n
  printf "rate limit alone   %7.3f s\n", p
  printf "cut every %d  %7.3f s\n", cut, c
  r = c / limit
  printf "cut download / rate limit time %5.2f (at most 2.00 wanted: %s)\n", r, r <= 2 ? "met" : "NOT MET"
  exit !(r <= 2)
}'

#!/usr/bin/env bash
# The -mycloud download of a file from nginx on the recorder's loopback,
# timed beside `curl -o` of the same file in the same run.
#   bash bench/acquire/run.sh [MIB] (default 256; ROUNDS=3 rounds, medians)
# Starts itself inside a recorder; needs a build (cmake --build --preset default).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
if [ -z "${RECORDER_STATE:-}" ]; then
  exec "$src/sim/recorder" -- bash "$here/run.sh" "$@"
fi
mib=${1:-256}
rounds=${ROUNDS:-3}
build=${UPDATE_BUILD:-$src/build}
bench=$build/bench/acquire/bench_acquire_download
[ -x "$bench" ] || { echo "no $bench: build first" >&2; exit 1; }

work=$(mktemp -d /tmp/acqbench.XXXXXX)
chmod 755 "$work"
mkdir "$work/www" "$work/nginx"
head -c $((mib * 1024 * 1024)) /dev/urandom > "$work/www/Program.bin"
sh "$src/tests/servers/make_test_ca.sh" "$work"
sh "$src/tests/servers/start_nginx.sh" "$work/nginx" "$work/www" "$work" > "$work/nginx.out" 2>&1 &
nginx_pid=$!
trap 'kill $nginx_pid 2>/dev/null || true' EXIT
url=http://127.0.0.1/Program.bin
for _ in $(seq 100); do
  curl -s -o /dev/null "$url" -r 0-0 && break
  sleep 0.05
done

now() { date +%s.%N; }
curl_times=() update_times=()
for r in $(seq "$rounds"); do
  rm -f /tmp/curl.bin
  t0=$(now)
  curl -s -o /tmp/curl.bin "$url"
  t1=$(now)
  curl_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
  rm -f /tmp/curl.bin
  read -r bytes secs < <("$bench" "$url")
  [ "$bytes" -eq $((mib * 1024 * 1024)) ] || { echo "round $r: $bytes bytes downloaded" >&2; exit 1; }
  cmp -s /tmp/Program.bin "$work/www/Program.bin" || { echo "round $r: download differs" >&2; exit 1; }
  update_times+=("$secs")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
c=$(median "${curl_times[@]}")
u=$(median "${update_times[@]}")
awk -v mib="$mib" -v c="$c" -v u="$u" -v n="$rounds" 'BEGIN {
  printf "file %d MiB, %d rounds, medians\n", mib, n
  printf "curl -o           %7.3f s  %8.1f MiB/s\n", c, mib / c
  printf "update download   %7.3f s  %8.1f MiB/s\n", u, mib / u
  printf "update / curl     %7.2f (at least 0.25 wanted)\n", c / u
  exit !(c / u >= 0.25)
}'

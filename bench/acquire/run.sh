#!/usr/bin/env bash
# The -mycloud download of a file from nginx on the recorder's loopback,
# timed beside `curl -o` of the same file in the same run.
#   bash bench/acquire/run.sh [MIB] (default 256; ROUNDS=3 rounds, medians)
# Each side is followed by the updater's check of the file it fetched (the
# package CRC and SHA-256): the update's takes what its download hashed.
# The recorder runs on two cores, as the device has (CPUS=2,3 picks them;
# CPUS= leaves it unpinned; default the machine's last two).
# Starts itself inside a recorder; needs a build (cmake --build --preset default).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
# shellcheck source=bench/lib.sh
source "$src/bench/lib.sh"
if [ -z "${RECORDER_STATE:-}" ]; then
  n=$(nproc)
  cpus=${CPUS-$((n - 2)),$((n - 1))}
  if [ -n "$cpus" ]; then
    export BENCH_CPUS=$cpus
    bench_in_recorder taskset -c "$cpus" -- "$@"
  fi
fi
bench_in_recorder -- "$@"
mib=${1:-256}
rounds=${ROUNDS:-3}
bench=$(bench_program bench/acquire/bench_acquire_download)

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
# Each side's download, then the updater's check of what it fetched.
curl_times=() curl_checks=() curl_reads=() update_times=() update_checks=() update_reads=()
for r in $(seq "$rounds"); do
  rm -f /tmp/curl.bin
  t0=$(now)
  curl -s -o /tmp/curl.bin "$url"
  t1=$(now)
  curl_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')")
  read -r secs reads < <("$bench" --check /tmp/curl.bin)
  curl_checks+=("$secs")
  curl_reads+=("$reads")
  rm -f /tmp/curl.bin
  read -r bytes secs check reads < <("$bench" "$url")
  [ "$bytes" -eq $((mib * 1024 * 1024)) ] || { echo "round $r: $bytes bytes downloaded" >&2; exit 1; }
  cmp -s /tmp/Program.bin "$work/www/Program.bin" || { echo "round $r: download differs" >&2; exit 1; }
  update_times+=("$secs")
  update_checks+=("$check")
  update_reads+=("$reads")
done
c=$(bench_median "${curl_times[@]}")
cc=$(bench_median "${curl_checks[@]}")
cr=$(bench_median "${curl_reads[@]}")
u=$(bench_median "${update_times[@]}")
uc=$(bench_median "${update_checks[@]}")
ur=$(bench_median "${update_reads[@]}")
awk -v mib="$mib" -v c="$c" -v cc="$cc" -v cr="$cr" -v u="$u" -v uc="$uc" -v ur="$ur" -v n="$rounds" \
    -v cpus="${BENCH_CPUS:-any}" 'BEGIN {
  printf "file %d MiB, %d rounds, medians; cores %s\n", mib, n, cpus
  printf "                  download       MiB/s   then check   reads   together\n"
  printf "curl -o           %7.3f s  %8.1f    %7.3f s  %5d  %7.3f s\n", c, mib / c, cc, cr, c + cc
  printf "update download   %7.3f s  %8.1f    %7.3f s  %5d  %7.3f s\n", u, mib / u, uc, ur, u + uc
  printf "update / curl, download alone     %5.2f\n", c / u
  printf "update / curl, download and check %5.2f (at least 0.50 wanted)\n", (c + cc) / (u + uc)
  m = c > cc ? c : cc
  t = (u + uc) / m
  printf "update download and check / max(curl -o, check alone) %5.2f (at most 1.10 wanted: %s)\n", t, t <= 1.1 ? "met" : "NOT MET"
  exit !((c + cc) / (u + uc) >= 0.5)
}'

#!/usr/bin/env bash
# The fleet roll-out at site scale: tests/fleet/rollout with the faults of
# the test command's scenario (50 ms delay with 10 ms jitter on every link,
# 2 % loss on every third recorder, a 10 s partition for every third, one
# nginx restart) and the updaters' peak memory sampled, for each fleet size.
#
#   bash bench/fleet/run.sh [N...]      default: 100 200
#
# One line per size: recorders, completed, bytes served / ideal (package
# bytes nginx sent per recorder over the package's size), the slowest
# recorder (seconds from the common start to its reboot request, i.e. until
# the last recorder has rebooted), its slowest download rate, the largest and
# the median updater peak resident memory. Needs root and a build
# (UPDATE_BUILD, default <repo>/build); it starts its own namespaces.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
sizes=("$@")
((${#sizes[@]})) || sizes=(100 200)
echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), kernel $(uname -r)"
for n in "${sizes[@]}"; do
  out=$(mktemp)
  rc=0
  bash "$src/tests/fleet/rollout" --recorders "$n" --delay 50+10 --loss 2 --partition 10 --restart \
    --peaks --deadline 1200 --summary "$out" >"$out.log" 2>&1 || rc=$?
  if ((rc == 0)); then
    echo "fleet: $(cat "$out")"
  else
    echo "fleet: $n recorders FAILED (status $rc):"
    grep -E 'FAIL|summary|too low' "$out.log" | head -20
  fi
  rm -f "$out" "$out.log"
done

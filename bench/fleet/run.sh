#!/usr/bin/env bash
# The fleet roll-out at site scale: tests/fleet/rollout with the faults of
# one of the test command's scenarios, for each fleet size.
#
#   bash bench/fleet/run.sh [SCENARIO...] [N...]
#
# Scenarios (default: rollout; sizes default to 100 200 for that alone,
# else 100):
#   rollout        50 ms delay with 10 ms jitter on every link, 2 % loss on
#                  every third recorder, a 10 s partition for every third,
#                  one nginx restart, the updaters' peak memory sampled
#   outage         the delay, and nginx away for 60 s once every recorder
#                  has a third (connections refused)
#   outage-silent  the same, with the server's port dropping every packet
#                  meanwhile (connections unanswered)
#   swap           the delay, and another signed package under the URL from
#                  an nginx restart on
#   swap-live      the same without the restart: replaced while nginx serves,
#                  so the downloads running finish the first package's body
#   cuts           every connection closed after 256 KiB by a relay in front
#                  of nginx
#   adaptive       the faults of rollout (the peaks aside), every recorder
#                  running the previous firmware and the package with its
#                  signed index: the adaptive download's bytes served
#
# One line per run: recorders, completed, (swap) how many installed the
# replacement, bytes served / ideal (package bytes sent per recorder over
# its package's size), the slowest recorder (seconds from the common start
# to its reboot request, i.e. until the last recorder has rebooted), its
# slowest download rate, and per scenario the updater peak memory (rollout),
# the downloads across the outage (outage), the slowest download's time over
# the time the per-connection limit alone takes (cuts), the adaptive and
# whole downloads, bytes reused and range requests cut (adaptive). Needs root and a
# build (UPDATE_BUILD, default <repo>/build); it starts its own namespaces.
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
scenarios=() sizes=()
for a in "$@"; do
  case $a in
    rollout | outage | outage-silent | swap | swap-live | cuts | adaptive) scenarios+=("$a") ;;
    *[!0-9]* | '') echo "usage: bench/fleet/run.sh [rollout|outage|outage-silent|swap|swap-live|cuts|adaptive...] [N...]" >&2; exit 2 ;;
    *) sizes+=("$a") ;;
  esac
done
if ((${#scenarios[@]} == 0)); then
  scenarios=(rollout)
  ((${#sizes[@]})) || sizes=(100 200)
fi
((${#sizes[@]})) || sizes=(100)
faults() {
  case $1 in
    rollout) echo --delay 50+10 --loss 2 --partition 10 --restart --peaks ;;
    outage) echo --delay 50+10 --outage 60 ;;
    outage-silent) echo --delay 50+10 --outage 60 --outage-silent ;;
    swap) echo --delay 50+10 --restart --swap ;;
    swap-live) echo --delay 50+10 --swap ;;
    cuts) echo --cut-every 262144 ;;
    adaptive) echo --delay 50+10 --loss 2 --partition 10 --restart --previous ;;
  esac
}
echo "machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), kernel $(uname -r)"
for scenario in "${scenarios[@]}"; do
  for n in "${sizes[@]}"; do
    out=$(mktemp)
    rc=0
    # shellcheck disable=SC2046 # the options are words
    bash "$src/tests/fleet/rollout" --recorders "$n" $(faults "$scenario") \
      --deadline 1200 --summary "$out" >"$out.log" 2>&1 || rc=$?
    if ((rc == 0)); then
      echo "fleet $scenario: $(cat "$out")"
    else
      echo "fleet $scenario: $n recorders FAILED (status $rc):"
      grep -E 'FAIL|summary|too low' "$out.log" | head -20
    fi
    rm -f "$out" "$out.log"
  done
done

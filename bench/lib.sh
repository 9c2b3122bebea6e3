# shellcheck shell=bash
# Pieces the benchmark scripts share. Sourced by bash scripts that run with
# set -euo pipefail.

bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# bench_in_recorder [WORD...] -- ARGS...: runs the calling script again with
# ARGS inside a simulated recorder, unless it runs in one already; the WORDs
# go in front of the recorder (taskset, for one).
bench_in_recorder() {
  [ -z "${RECORDER_STATE:-}" ] || return 0
  local wrap=()
  while [ "$1" != -- ]; do
    wrap+=("$1")
    shift
  done
  shift
  exec "${wrap[@]}" "$bench_root/sim/recorder" -- bash "$(cd "$(dirname "$0")" && pwd)/${0##*/}" "$@"
}

# bench_program PATH: the benchmark program at PATH in the build
# (UPDATE_BUILD, default build/); ends the script when it is not built.
bench_program() {
  local p=${UPDATE_BUILD:-$bench_root/build}/$1
  [ -x "$p" ] || { echo "no $p: build first" >&2; exit 1; }
  echo "$p"
}

# bench_median VALUE...: the middle value; of an even count the lower of the
# two in the middle, so that it is always a value that was measured.
bench_median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

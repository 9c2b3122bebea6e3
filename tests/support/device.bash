# Shared by the device scenarios (bats `load`): the source and build trees, a
# state directory per test, and commands run inside a simulated recorder.

SRC=${UPDATE_SRC:-$(cd "$BATS_TEST_DIRNAME/../.." && pwd)}
BUILD=${UPDATE_BUILD:-$SRC/build}
STATE=$BATS_TEST_TMPDIR/state
mkdir -p "$STATE"
# LeakSanitizer reads /proc/<pid>/task, which the device's /proc does not
# list; sanitizer builds check leaks in the host tests instead.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0

# device [--profile NAME] COMMAND...: COMMAND inside a recorder (nand8 unless
# told) on this test's state directory.
device() {
  local profile=nand8
  if [[ ${1:-} == --profile ]]; then
    profile=$2
    shift 2
  fi
  "$SRC/sim/recorder" --profile "$profile" --state "$STATE" -- "$@"
}

#!/usr/bin/env bats
# The information words on a simulated recorder: what the device's own files
# say is what the updater shows.

bats_require_minimum_version 1.5.0

setup() {
  SRC=${UPDATE_SRC:-$BATS_TEST_DIRNAME/../..}
  BUILD=${UPDATE_BUILD:-$SRC/build}
  STATE=$BATS_TEST_TMPDIR/state
  mkdir -p "$STATE"
  # LeakSanitizer reads /proc/<pid>/task, which the device's /proc does not
  # list; sanitizer builds check leaks in the host tests instead.
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
}

device() {
  "$SRC/sim/recorder" --profile nand8 --state "$STATE" -- "$@" 2>/dev/null
}

# The first word after a key of /.version, as the device holds it.
device_word() {
  device sh -c "sed -n 's/^$1[[:space:]]*\\([^[:space:]]*\\).*/\\1/p' /.version | tail -n 1"
}

@test "-version prints the five-line block of the device's files" {
  pub=$(device_word PUB:)
  inn=$(device_word INN:)
  build=$(device sh -c "sed -n 's/^BUILD:[[:space:]]*//p' /.version | tail -n 1")
  board=$(device head -n 1 /proc/board_type)
  uboot=$(device head -n 1 /proc/uboot_rev)
  [ -n "$pub" ] && [ -n "$inn" ] && [ -n "$board" ] && [ -n "$uboot" ]

  run -0 device "$BUILD/update" -version
  [ "${#lines[@]}" -eq 5 ]
  [ "${lines[0]}" = "Current version: $pub" ]
  [ "${lines[1]}" = "Inerversion: $inn" ]
  [ "${lines[2]}" = "Board type: $board" ]
  [ "${lines[3]}" = "Uboot version: $uboot" ]
  [ "${lines[4]}" = "Build date: $build" ]
  # -ver and -v are the same word
  run -0 device "$BUILD/update" -v
  [ "${lines[0]}" = "Current version: $pub" ]
}

@test "-innerversion prints one line" {
  inn=$(device_word INN:)
  run -0 device "$BUILD/update" -innerversion
  [ "$output" = "Inerversion: $inn" ]
  run -0 device "$BUILD/update" -i
  [ "$output" = "Inerversion: $inn" ]
}

@test "device files given by the test are what -version shows" {
  mkdir -p "$STATE/device/proc"
  printf 'PUB:   B2020P07  trailing\nINN:\tINNER-77\nBUILD:2030-12-31 23:59:58\nPUB:B2020P08\n' >"$STATE/device/.version"
  printf 'BOARD-XYZ\nsecond line\n' >"$STATE/device/proc/board_type"
  run -0 device "$BUILD/update" -version
  [ "${lines[0]}" = "Current version: B2020P08" ]
  [ "${lines[1]}" = "Inerversion: INNER-77" ]
  [ "${lines[2]}" = "Board type: BOARD-XYZ" ]
  [ "${lines[4]}" = "Build date: 2030-12-31 23:59:58" ]
}

@test "without /.version and the board files: the message and Unknown" {
  printf '/.version\n/proc/board_type\n/proc/uboot_rev\n' >"$STATE/device-remove"
  run -0 device "$BUILD/update" -version
  [ "${lines[0]}" = "open version file error" ]
  [ "${lines[1]}" = "Current version: Unknown" ]
  [ "${lines[2]}" = "Inerversion: Unknown" ]
  [ "${lines[3]}" = "Board type: Unknown" ]
  [ "${lines[4]}" = "Uboot version: Unknown" ]
  [ "${lines[5]}" = "Build date:  " ]
  run -0 device "$BUILD/update" -innerversion
  [ "$output" = $'open version file error\nInerversion: Unknown' ]
}

#!/usr/bin/env bats
# The information words on a simulated recorder: what the device's own files
# say is what the updater shows. The nand8 profile's files hold PUB:B1016P01,
# INN:NVRNQ816T001H01, BUILD:2023-06-01 12:00:00, board NVR8-N16-A1 and boot
# loader UB62.01.

bats_require_minimum_version 1.5.0

setup() {
  load ../support/device
}

@test "-version prints the five-line block of the device's files" {
  run -0 device "$BUILD/update" -version
  [ "$output" = $'Current version: B1016P01\nInerversion: NVRNQ816T001H01\nBoard type: NVR8-N16-A1\nUboot version: UB62.01\nBuild date: 2023-06-01 12:00:00' ]
  # -ver and -v are the same word
  run -0 device "$BUILD/update" -v
  [ "${lines[0]}" = "Current version: B1016P01" ]
}

@test "-innerversion prints one line" {
  run -0 device "$BUILD/update" -innerversion
  [ "$output" = "Inerversion: NVRNQ816T001H01" ]
  run -0 device "$BUILD/update" -i
  [ "$output" = "Inerversion: NVRNQ816T001H01" ]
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

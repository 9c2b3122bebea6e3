#!/usr/bin/env bats
# The usage text, the empty command line and the fix action. They run inside
# the recorder: a parsing fault would send such a line down the update path,
# which stops processes and signals PID 1.

bats_require_minimum_version 1.5.0

setup() {
  load ../support/device
}

usage_p8() {
  cat <<'TEXT'
Update v2.01
update software of device.

Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]

Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]

PROTOCOL:
        -tftp           load remote file with tftp protocol
        -ftp            load remote file with  ftp protocol
        -local          load file from local path
        -mycloud        load file from cloud
FILE:
        all             update uImage, program and webctrl of device
        uImage          update uImage  of device
        program         update program of device
        config          update config of device
        u-boot          update u-boot  of device
        activex         update activex and logo of device
OPTION:
        -username ftp username to be used
        -password ftp password to be used
        -reboot   reboot  device after update
        -wait     not reboot device after update
        -force    force update and ignore version
        -path     path of files in tftp or ftp server
        -help     print help
TEXT
}

# Platform 3 lists its three slave kinds after activex; the rest is the same.
usage_p3() {
  local line
  while IFS= read -r line; do
    printf '%s\n' "$line"
    if [[ $line == "        activex "* ]]; then
      cat <<'TEXT'
        slaveuboot      update slave uboot of device
        slavekernel     update slave kernel of device
        slaveprogram    update slave program of device
TEXT
    fi
  done < <(usage_p8)
}

@test "-help prints the usage text of platform 8 byte for byte" {
  device "$BUILD/update" -help >"$BATS_TEST_TMPDIR/out"
  cmp "$BATS_TEST_TMPDIR/out" <(usage_p8)
  device "$BUILD/update" -h >"$BATS_TEST_TMPDIR/out"
  cmp "$BATS_TEST_TMPDIR/out" <(usage_p8)
}

@test "the platform 3 build lists the three slave kinds" {
  device --profile nor3 "$BUILD/update_p3" -help >"$BATS_TEST_TMPDIR/out"
  cmp "$BATS_TEST_TMPDIR/out" <(usage_p3)
}

@test "no arguments: usage text and exit status 255" {
  run -255 device "$BUILD/update"
  device "$BUILD/update" >"$BATS_TEST_TMPDIR/out" || true
  cmp "$BATS_TEST_TMPDIR/out" <(usage_p8)
}

@test "-fix 1 and -fix 0 end with 0 and print nothing" {
  for v in 1 0; do
    run -0 device "$BUILD/update" -fix "$v"
    [ -z "$output" ]
  done
}

@test "-fix alone breaks its count rule and never reaches the fix action" {
  run -255 device "$BUILD/update" -fix
  [[ "$output" == *"Usage: update PROTOCOL"* ]]
  run -255 device "$BUILD/update" -fix 1 1
}

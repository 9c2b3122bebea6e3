#!/usr/bin/env bats
# What the program's exit status and the device show when an update from a
# local directory ends without installing: a check-only run with a good and
# with a damaged package, a package the board refuses, and a second updater.

bats_require_minimum_version 1.5.0

setup() {
  load ../support/device
  load ../support/bytes
  S=$STATE
  P=$S/usb
  mkdir -p "$P"
}

# A signed package for the board; DAMAGE=1 changes a data byte before it is
# signed, so that the signature holds and the CRC does not.
make_package() { # compatible-board
  head -c 70000 /dev/urandom >"$P/kernel.img"
  cat >"$P/pkg.manifest" <<EOF
inner-version = IMG-INN-2
public-version = B1016P02
compatible = $1
rows = 14

[row 3]
name = uImage
file = kernel.img
EOF
  "$BUILD/update-pack" create "$P/pkg.manifest" "$P/Program.bin" >/dev/null
  if [ "${DAMAGE:-0}" = 1 ]; then
    flip_byte "$P/Program.bin" 5000
  fi
  "$BUILD/update-pack" sign --key "$BUILD/sim/keys/package-signing-key.pem" "$P/Program.bin" >/dev/null
}

on_device() {
  run device sh -c "$1"
}

@test "a check-only run ends with 0 for a good package and 252 for a damaged one, never rebooting" {
  make_package NVR8-N16-A1
  on_device "update -local $P all -check"
  [ "$status" -eq 0 ]
  [ ! -e "$S/reboot" ]
  grep -q 'Start update process: update -local' "$S/update.log"
  ! grep -q 'success' "$S/update.log"

  rm -rf "$S"
  mkdir -p "$P"
  DAMAGE=1 make_package NVR8-N16-A1
  on_device "update -local $P all -check"
  [ "$status" -eq 252 ]
  [ ! -e "$S/reboot" ]
  grep -q 'update check crc failed.' "$S/update.log"
  grep -q 'load or update failed!err:-4' "$S/update.log"
  [ ! -e "$S/update_rate.log" ]
}

@test "a package for another board reboots even with -wait, and the status is 253" {
  make_package NVR8-N16-A0
  touch "$S/keep-power" # the reboot requests are recorded; the device runs on
  on_device "update -local $P all -wait"
  [ "$status" -eq 253 ]
  grep -q 'err:-3!' "$S/update.log"
  grep -q 'Update failed. System reboot soon...' "$S/update.log"
  [ "$(grep -c '^SIGTERM from pid' "$S/reboot")" -ge 1 ]
  [ "$(cat "$S/update_rate.log")" = 101 ]
}

@test "a second updater leaves the log alone and ends with 255" {
  make_package NVR8-N16-A1
  on_device "
    mkdir -p /tmp/other && cp /bin/sleep /tmp/other/update && /tmp/other/update 30 &
    for i in \$(seq 200); do pidof update >/dev/null && break; sleep 0.05; done
    pidof update >/dev/null || exit 99
    update -local $P all -check"
  [ "$status" -eq 255 ]
  [ "$output" = "Update is running, please wait." ]
  [ ! -e "$S/update.log" ]
}

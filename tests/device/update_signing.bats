#!/usr/bin/env bats
# The key ceremony of docs/signing.md, step by step, on platform-8
# recorders: the steps' commands are taken from the document itself and run
# as they stand. Old key only, both kinds of signature, a rotated
# certificate the recorder never saw, and revoked ones refused before
# anything is written.

bats_require_minimum_version 1.5.0

setup_file() {
  source "$BATS_TEST_DIRNAME/lib/scenario.bash"
  export ROOT_PASS=ceremony-pass-phrase SIGNER=nvr8-build1
  local c=$BATS_FILE_TMPDIR/ceremony
  mkdir -p "$c"
  # The single key of older firmware: the recorder's package key.
  cp "$UPD_SIGNING_KEY" "$c/package-signing-key.pem"
  cp "$UPD_BUILD/sim/keys/package-key.pem" "$c/package-key.pem"
  C=$c DOC=$BATS_TEST_DIRNAME/../../docs/signing.md
  for step in root-ca signing-request issue trust-store; do
    ceremony "$step" >"$c/$step.out" 2>&1 || { cat "$c/$step.out"; return 1; }
  done
}

setup() {
  source "$BATS_TEST_DIRNAME/lib/scenario.bash"
  DOC=$BATS_TEST_DIRNAME/../../docs/signing.md
}

# ceremony STEP [NAME=VALUE...]: the commands of STEP in docs/signing.md,
# run in the ceremony directory $C with update-pack on the path.
ceremony() {
  local step=$1 code
  shift
  code=$(awk -v s="$step" '$0 == "```sh step=" s { f = 1; next } f && /^```$/ { exit } f' "$DOC")
  [[ -n $code ]] || flunk "docs/signing.md has no step $step"
  (cd "$C" && env "$@" PATH="$UPD_BUILD:$PATH" bash -euo pipefail -c "$code")
}

# signing_case NAME: a ceremony directory of the case's own, a package
# signed there the way the case says, and one recorder run with the
# package on its TFTP server: "old-*" has only the single key, no trust
# store, every other case the ceremony's after the case's own steps.
# "rotated" installs, the others only check (-check).
signing_case() {
  local name=$1
  upd_init "$BATS_TEST_TMPDIR/$name"
  C=$W/ceremony
  cp -a "$BATS_FILE_TMPDIR/ceremony" "$C"
  upd_package --out "$C/Program.bin" --unsigned
  case $name in
    old-raw | both-raw) ceremony sign-raw ;;
    old-cms | both-cms) ceremony sign-cms ;;
    rotated)
      ceremony signing-request SIGNER=nvr8-build1-2027
      ceremony issue SIGNER=nvr8-build1-2027
      ceremony sign-cms SIGNER=nvr8-build1-2027
      ;;
    revoked-certificate | revoked-key)
      # The firmware with the new list has reached the recorder; the
      # revoked build server signs on.
      ceremony "${name/revoked-/revoke-}"
      ceremony sign-cms || echo "sign-cms: status $?" >"$W/sign-cms.status"
      ;;
  esac >"$W/ceremony.out" 2>&1
  cp "$C/Program.bin" "$C/Program.bin.sig" "$C/Program.bin.rows" "$S/srv/"
  [[ $name == old-* ]] || install_trust "$C/trust"
  upd_old_firmware
  local check=(-check)
  [[ $name == rotated ]] && check=()
  device_to_files --tftp --watch-tmp -- update -tftp 127.0.0.1 all "${check[@]}"
}

# install_trust DIR: the recorder's trust store is DIR (sim/README.md).
install_trust() {
  cp -a "$1" "$S/trust"
}

# The package was only checked and passed: nothing written, no reboot.
expect_checked() {
  [ "$status" -eq 0 ] || flunk "case status $status" "$output"
  expect_exit 0
  expect_no_reboot
  upd_check_flash
}

# Refused with REASON before anything was written or run.
expect_refused() {
  expect_exit 252
  expect_lines "$S/update.log" "$1" "check package signature failed." "err:-4!"
  expect_lines "$W/console" "$1"
  upd_check_flash
  [ ! -e "$S/calls/nandwrite" ]
  refute grep -q busybox "$S/after/tmp.events"
  expect_no_text "$S/update.log" "sub image count"
}

@test "old key, both kinds, a rotated certificate and revoked ones, as docs/signing.md's ceremony makes them" {
  local cases=(old-raw old-cms both-raw both-cms rotated revoked-certificate revoked-key)
  in_parallel signing_case "${cases[@]}"

  # Only the single key, no trust store: the old key's raw signature
  # passes; a CMS one is refused (firmware from before the trust store
  # refuses it too, as a signature its key does not make), which is why
  # the move signs raw until the trust store is in the field.
  use_case old-raw
  expect_checked
  expect_lines "$S/update.log" "package signature /tmp/Program.bin.sig verified with key /etc/update/package-key.pem."
  use_case old-cms
  expect_refused 'package signature /tmp/Program.bin.sig refused (unknown signer: certificate "O=Maker, OU=NVR firmware, CN=nvr8-build1" serial 10:00: no trusted CA), package refused.'

  # With the trust store: both.
  local root='of CA "O=Maker, CN=Maker firmware root CA"'
  use_case both-raw
  expect_checked
  expect_lines "$S/update.log" "package signature /tmp/Program.bin.sig verified with key /etc/update/package-key.pem."
  use_case both-cms
  expect_checked
  expect_lines "$S/update.log" "package signature /tmp/Program.bin.sig verified with certificate \"O=Maker, OU=NVR firmware, CN=nvr8-build1\" serial 10:00 $root."
  # update-pack checked it against the same folder before it went out.
  grep -q "^signature ok: Program.bin.sig by certificate .*CN=nvr8-build1.* $root (key sha256 " "$W/ceremony.out"

  # A certificate issued after the recorder's trust store was made: both
  # updaters of the hand-over take it, and the package is installed.
  use_case rotated
  expect_full_update "all -w"
  [ "$(grep -c "verified with certificate \"O=Maker, OU=NVR firmware, CN=nvr8-build1-2027\" serial 10:01 $root." "$S/update.log")" -eq 2 ]

  # Revoked: update-pack's check against the ceremony's trust store refuses
  # it first, and so does the recorder, nothing written.
  local who='certificate "O=Maker, OU=NVR firmware, CN=nvr8-build1" serial 10:00' fp
  fp=$(tail -n 1 "$BATS_TEST_TMPDIR/revoked-key/ceremony/trust/revoked-keys")
  for name in revoked-certificate revoked-key; do
    use_case "$name"
    [ "$(cat "$W/sign-cms.status")" = "sign-cms: status 1" ]
    grep -q "update-pack: Program.bin: signature refused" "$W/ceremony.out"
  done
  use_case revoked-certificate
  expect_refused "package signature /tmp/Program.bin.sig refused (revoked: $who is on a CRL), package refused."
  use_case revoked-key
  expect_refused "package signature /tmp/Program.bin.sig refused (revoked: $who has revoked key $fp), package refused."
}

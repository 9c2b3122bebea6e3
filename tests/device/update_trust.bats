#!/usr/bin/env bats
# The device's trust store on a platform-8 recorder: a device with the
# single key of old still takes packages signed with it; one whose store
# holds the vendor's root CA takes a CMS signature by a code-signing
# certificate under it; a revoked certificate is refused with its reason
# before anything is written.

setup_file() {
  PKI=$BATS_FILE_TMPDIR/pki
  sh "$BATS_TEST_DIRNAME/../support/trust_pki.sh" "$PKI" >/dev/null 2>&1
  export PKI
}

setup() {
  source "$BATS_TEST_DIRNAME/lib/scenario.bash"
}

# The store of the CMS cases: the vendor's root CA and the CRLs, and no
# single key, so that only the store vouches.
trust_store() {
  mkdir -p "$S/trust/ca" "$S/trust/crl"
  cp "$PKI/root.pem" "$S/trust/ca/"
  cp "$PKI/root.crl" "$PKI/inter.crl" "$S/trust/crl/"
  echo /etc/update/package-key.pem >"$S/device-remove"
}

# cms_sign FILE LEAF: what a vendor's build server runs, with the
# intermediate CA carried.
cms_sign() {
  openssl cms -sign -binary -outform DER -in "$1" -signer "$PKI/$2.pem" -inkey "$PKI/$2.key" \
    -certfile "$PKI/inter.pem" -out "$1.sig"
}

# A full update over TFTP, signed as the case says.
trust_case() {
  local name=$1
  upd_init "$BATS_TEST_TMPDIR/$name"
  upd_package
  local pkg=$S/srv/Program.bin leaf=
  case $name in
    old-key) ;;
    cms) leaf=signer ;;
    revoked) leaf=revoked ;;
  esac
  if [[ -n $leaf ]]; then
    cms_sign "$pkg" "$leaf"
    trust_store
  fi
  upd_old_firmware
  device_to_files --tftp --watch-tmp -- update -tftp 127.0.0.1 all
}

@test "the single key alone, a CMS signature under the store's CA, a revoked certificate refused" {
  in_parallel trust_case old-key cms revoked

  use_case old-key
  expect_full_update
  expect_lines "$S/update.log" \
    "package signature /tmp/Program.bin.sig verified with key /etc/update/package-key.pem."

  use_case cms
  expect_full_update
  expect_lines "$S/update.log" \
    "package signature /tmp/Program.bin.sig verified with certificate \"CN=Build server 1\" serial 10:00 of CA \"O=Vendor, CN=Vendor Root CA\"."

  use_case revoked
  local reason="package signature /tmp/Program.bin.sig refused (revoked: certificate \"CN=Build server leaked\" serial 10:05 is on a CRL), package refused."
  expect_exit 252
  expect_lines "$S/update.log" "$reason" "check package signature failed." "err:-4!"
  expect_lines "$W/console" "$reason"
  # One line names the reason; nothing reached the flash and the package's
  # updater was never extracted.
  [ "$(grep -c "package refused" "$S/update.log")" -eq 1 ]
  upd_check_flash
  [ ! -e "$S/calls/nandwrite" ]
  [ ! -e "$S/calls/flash_eraseall" ]
  refute grep -q busybox "$S/after/tmp.events"
  expect_no_text "$S/update.log" "Launch update cmd" "sub image count"
}

# -debug: the bare image of the single-image path, proved the same way.
debug_case() {
  upd_init "$BATS_TEST_TMPDIR/$1"
  upd_images
  cp "$W/images/program.img" "$S/srv/program.img"
  cms_sign "$S/srv/program.img" "${1#debug-}"
  trust_store
  echo "program 4 $W/images/program.img /dev/mtd5" >"$W/program.rows"
  upd_old_firmware
  device_to_files --tftp -- update -tftp 127.0.0.1 program -debug
}

@test "-debug: a bare image with a CMS signature is written; one by a revoked certificate is refused before the erase" {
  in_parallel debug_case debug-signer debug-revoked

  use_case debug-signer
  expect_exit 0
  expect_lines "$S/update.log" \
    "package signature /tmp/program.img.sig verified with certificate \"CN=Build server 1\" serial 10:00 of CA \"O=Vendor, CN=Vendor Root CA\"." \
    "Write flash over." "Update success. System reboot now..."
  upd_check_flash --rows "$W/program.rows" program

  use_case debug-revoked
  expect_exit 252
  expect_lines "$S/update.log" \
    "package signature /tmp/program.img.sig refused (revoked: certificate \"CN=Build server leaked\" serial 10:05 is on a CRL), package refused." \
    "update program failed." "load or update failed!"
  [ ! -e "$S/calls/flash_eraseall" ]
  [ ! -e "$S/calls/nandwrite" ]
  upd_check_flash
}

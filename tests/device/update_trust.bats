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
    # What a vendor's build server runs, with the intermediate CA carried.
    openssl cms -sign -binary -outform DER -in "$pkg" -signer "$PKI/$leaf.pem" -inkey "$PKI/$leaf.key" \
      -certfile "$PKI/inter.pem" -out "$pkg.sig"
    mkdir -p "$S/trust/ca" "$S/trust/crl"
    cp "$PKI/root.pem" "$S/trust/ca/"
    cp "$PKI/root.crl" "$PKI/inter.crl" "$S/trust/crl/"
    # Only the store vouches: the device has no single key.
    echo /etc/update/package-key.pem >"$S/device-remove"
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

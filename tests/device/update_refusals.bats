#!/usr/bin/env bats
# Packages the updater must refuse on a platform-8 recorder: no signature,
# a signature of another key, one changed byte anywhere; packages that are
# not newer or are for another board. Nothing of theirs reaches the flash,
# and the updater they carry never runs.

setup() {
  source "$BATS_TEST_DIRNAME/lib/scenario.bash"
  load ../support/bytes
}

# A package signed as the case says, tried over TFTP ("-check" cases only check it).
signature_case() {
  local name=$1 size
  upd_init "$BATS_TEST_TMPDIR/$name"
  local pkg=$S/srv/Program.bin
  case $name in
    unsigned*) upd_package --unsigned ;;
    wrong-key)
      openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$W/other-key.pem" 2>/dev/null
      upd_package --key "$W/other-key.pem"
      ;;
    *)
      # tampered-WHERE: one byte changed after signing.
      upd_package
      size=$(stat -c %s "$pkg")
      case ${name#tampered-} in
        version | version-check) flip_byte "$pkg" 20 0x10 ;;        # the public version text
        compatible) flip_byte "$pkg" 270 0x10 ;;                     # the compatibility list
        count) flip_byte "$pkg" 2048 0x10 ;;                         # the sub-image count
        table) flip_byte "$pkg" $((2052 + 8 * 144 + 128)) 0x10 ;;    # the updater row's length
        first-data) flip_byte "$pkg" 4096 0x10 ;;
        middle) flip_byte "$pkg" $((size / 2)) 0x10 ;;
        last) flip_byte "$pkg" $((size - 1)) 0x10 ;;
      esac
      ;;
  esac
  upd_old_firmware
  local check=()
  [[ $name == *-check ]] && check=(-check)
  device_to_files --tftp --watch-tmp -- update -tftp 127.0.0.1 all "${check[@]}"
}

@test "unsigned, wrong-key and tampered packages: refused with the signature's reason, flash untouched" {
  local missing="package signature /tmp/Program.bin.sig missing, package refused."
  local mismatch="package signature /tmp/Program.bin.sig does not match package /tmp/Program.bin and key /etc/update/package-key.pem, package refused."
  local cases=(unsigned wrong-key tampered-version tampered-compatible tampered-count tampered-table
    tampered-first-data tampered-middle tampered-last unsigned-check tampered-version-check)
  in_parallel signature_case "${cases[@]}"
  for name in "${cases[@]}"; do
    use_case "$name"
    expect_exit 252
    if [[ $name == unsigned* ]]; then reason=$missing; else reason=$mismatch; fi
    expect_lines "$S/update.log" "$reason" "check package signature failed." "err:-4!"
    expect_lines "$W/console" "$reason"
    upd_check_flash
    [ ! -e "$S/calls/nandwrite" ]
    [ ! -e "$S/calls/flash_eraseall" ]
    # The updater the package carries was never even extracted.
    refute grep -q busybox "$S/after/tmp.events"
    expect_no_text "$S/update.log" "Launch update cmd" "sub image count"
    if [[ $name == *-check ]]; then
      [ "$status" -eq 252 ]
      expect_no_reboot
      expect_lines "$S/update.log" "load or update failed!err:-4"
    else
      expect_reboot
      expect_lines "$S/update.log" "Update failed. System reboot soon..."
      [ "$(cat "$S/update_rate.log")" = 101 ]
    fi
  done
}

@test "-check: a good package is only checked; a damaged one is refused and cleaned up" {
  check_case() {
    upd_init "$BATS_TEST_TMPDIR/$1"
    upd_package
    if [[ $1 == damaged ]]; then
      # Data behind the header changed, and signed again: only the CRC tells.
      flip_byte "$S/srv/Program.bin" 5000 0x10
      "$PACK" sign --key "$UPD_SIGNING_KEY" "$S/srv/Program.bin" >/dev/null
    fi
    upd_old_firmware
    device_to_files --tftp --watch-tmp -- update -tftp 127.0.0.1 all -check
  }
  in_parallel check_case good damaged

  use_case good
  [ "$status" -eq 0 ]
  expect_exit 0
  expect_no_reboot
  upd_check_flash
  [ ! -e "$S/calls/nandwrite" ]
  refute grep -q busybox "$S/after/tmp.events"
  expect_no_text "$S/update.log" "Launch update cmd" "failed" "success"
  # Nothing was installed, so no progress was published.
  [ -z "$(rates)" ]

  use_case damaged
  [ "$status" -eq 252 ]
  expect_exit 252
  expect_lines "$S/update.log" "update check crc failed." "err:-4!" "load or update failed!err:-4"
  expect_lines "$W/console" "update check crc failed."
  expect_no_reboot
  upd_check_flash
  # The package and the rate file are gone; the failure was published first.
  refute grep -qx -e Program.bin -e Program.bin.sig -e psResult -e update_rate.log "$S/after/tmp.ls"
  [ ! -e "$S/update_rate.log" ]
  [ "$(rates)" = 101 ]
}

@test "an older package needs -force; a package for another board is refused even with it" {
  version_case() {
    upd_init "$BATS_TEST_TMPDIR/$1"
    case $1 in
      older) upd_package --public "$UPD_OLDER" ;;
      older-forced) upd_package --public "$UPD_OLDER" ;;
      other-board) upd_package --board NVR9-X99-Z9 ;;
    esac
    upd_old_firmware
    local words=(all)
    [[ $1 != older ]] && words+=(-force)
    device_to_files --tftp -- update -tftp 127.0.0.1 "${words[@]}"
  }
  in_parallel version_case older older-forced other-board

  use_case older
  expect_exit 254
  expect_lines "$S/update.log" "Local version bigger than or equal as update version, not need update!" \
    "check update valid failed." "err:-2!" "Update failed. System reboot soon..."
  expect_reboot
  upd_check_flash

  use_case older-forced
  UPD_NEWER=$UPD_OLDER expect_full_update "all -f -w"

  use_case other-board
  expect_exit 253
  expect_lines "$S/update.log" "Board type is not compatible." "check update valid failed." "err:-3!"
  expect_reboot
  upd_check_flash
  expect_no_text "$S/update.log" "Launch update cmd"
}

# The kernel row (row 3) of a signed package moved as the case says, and the
# package signed again: only the check of the rows against the file sees it.
# Its words come from update-pack verify, which must refuse it too.
rows_case() {
  local name=$1
  upd_init "$BATS_TEST_TMPDIR/$name"
  upd_package
  local pkg=$S/srv/Program.bin row=$((2052 + 3 * 144))
  local size length offset
  size=$(stat -c %s "$pkg")
  length=$(get_le32 "$pkg" $((row + 128)))
  case ${name%-check} in
    past-end) offset=$((size - length + 1)) ;; # one byte past the end
    wrapping) offset=$((0x100000000 - length / 2)) ;; # offset + length wraps in 32 bits
    in-header) offset=0 ;;
  esac
  put_le32 "$pkg" $((row + 132)) "$offset"
  "$PACK" sign --key "$UPD_SIGNING_KEY" "$pkg" >/dev/null
  echo "sub image 3 (kernel.bin) at bytes $offset to $((offset + length)) lies outside the package data," \
    "bytes 4096 to $size, package refused." >"$W/refusal"
  "$PACK" verify --key "$UPD_BUILD/sim/keys/package-key.pem" "$pkg" >"$W/verify.out" 2>"$W/verify.err" &&
    echo 0 >"$W/verify.status" || echo $? >"$W/verify.status"
  upd_old_firmware
  local check=()
  [[ $name == *-check ]] && check=(-check)
  device_to_files --tftp -- update -tftp 127.0.0.1 all "${check[@]}"
}

@test "a signed package with a row past the end, wrapping or inside the header: refused alike by -check, update-pack verify and an update, nothing erased" {
  local cases=(past-end wrapping in-header past-end-check wrapping-check in-header-check)
  in_parallel rows_case "${cases[@]}"
  for name in "${cases[@]}"; do
    use_case "$name"
    local refusal
    refusal=$(cat "$W/refusal")
    [ "$(cat "$W/verify.status")" -eq 1 ]
    expect_lines "$W/verify.out" "$refusal" \
      "update-pack: $S/srv/Program.bin: the updater refuses the package: a sub-image lies outside the package data"
    [ ! -s "$W/verify.err" ]
    expect_exit 252
    expect_lines "$S/update.log" \
      "package signature /tmp/Program.bin.sig verified with key /etc/update/package-key.pem." "$refusal" "err:-4!"
    expect_lines "$W/console" "$refusal"
    upd_check_flash
    expect_no_text "$S/update.log" "flash_eraseall" "nandwrite" "Launch update cmd" "success"
    if [[ $name == *-check ]]; then
      expect_no_reboot
      expect_lines "$S/update.log" "load or update failed!err:-4"
    else
      expect_reboot
      expect_lines "$S/update.log" "Update failed. System reboot soon..."
    fi
  done
}

# A package with a kernel and the updater only, asked for the program alone
# or for the kernel and the program.
kinds_case() {
  upd_init "$BATS_TEST_TMPDIR/$1"
  upd_package --kinds "kernel updater"
  upd_old_firmware
  local words=(program)
  [[ $1 == some ]] && words=(uImage program)
  device_to_files --tftp -- update -tftp 127.0.0.1 "${words[@]}"
}

@test "a package without the requested kind: refused before anything is written; with one of two, only it is summed up" {
  in_parallel kinds_case none some

  use_case none
  expect_exit 255
  expect_lines "$S/update.log" \
    "no image in the package for the requested kinds (Program.bin), nothing written." "err:-1!" \
    "Update failed. System reboot soon..."
  expect_reboot
  upd_check_flash
  expect_no_text "$S/update.log" "flash_eraseall" "Launch update cmd" "success"

  use_case some
  expect_exit 0
  expect_lines "$S/update.log" "update uImage......" "update uImage success!" \
    "update program......" "no image for /dev/mtd5 in the package, nothing written." \
    "Update success. System reboot now..."
  expect_no_text "$S/update.log" "update program success!" "no image in the package for"
  expect_reboot
  upd_check_flash kernel
}

#!/usr/bin/env bats
# Hand-overs to the updater a package carries on a platform-8 recorder: two
# installation calls in one request, a package outside RAM, and the
# relocation of a command line the updater does not understand.

setup() {
  source "$BATS_TEST_DIRNAME/lib/scenario.bash"
}

@test "all then u-boot in one request: two hand-overs, the second finds the package and its signature" {
  upd_init "$BATS_TEST_TMPDIR/w"
  upd_package
  upd_old_firmware
  # The second package updater runs with -loop and asks before the boot
  # loader; the operator says yes.
  printf 'y\r' >"$S/answer"
  device --tftp --watch-tmp --input "$S/answer" -- update -tftp 127.0.0.1 all u-boot
  [ "$status" -eq 0 ]
  expect_exit 0
  expect_lines "$S/update.log" \
    "Launch update cmd (/tmp/busybox update -local /tmp/ all -w -loop)" "update all success!" \
    "after encode, szUpdatePara: uboot  -w" \
    "Launch update cmd (/tmp/busybox update -local /tmp/ uboot -w -loop)" \
    "warning: it will be a risk to update u-boot!" "loading u-boot.bin...." "update uboot success!" \
    "Update success. System reboot now..."
  [ "$(grep -c 'package signature /tmp//Program.bin.sig verified' "$S/update.log")" -eq 2 ]
  # Each call keeps the package under its own second name and brings it back.
  expect_lines "$S/after/tmp.events" "CREATE lnAll.bin" "DELETE Program.bin" "MOVED_FROM lnAll.bin" \
    "MOVED_TO Program.bin" "CREATE lnUboot.bin" "DELETE Program.bin" "MOVED_FROM lnUboot.bin" \
    "MOVED_TO Program.bin" "DELETE Program.bin"
  mapfile -t writers < <(upd_rate_writers)
  [ "${#writers[@]}" -eq 3 ]
  [ "$(rates)" = "20 60 65 70 80 85 90 95 99 100 20 60 65 70 80 85 90 95 99 100 99 100" ]
  [ "$(rates "${writers[0]}")" = "20 20 99 100" ]
  expect_reboot "${writers[0]}"
  upd_check_flash kernel program activex uboot
}

@test "-local from a directory outside RAM with -wait: copied to /tmp for the hand-over, no reboot" {
  upd_init "$BATS_TEST_TMPDIR/w"
  upd_package --out "$S/device/mnt/usb/Program.bin"
  upd_old_firmware
  device --watch-tmp -- sh -c 'update -local /mnt/usb all -wait; s=$?
    cmp /mnt/usb/Program.bin "$RECORDER_STATE/device/mnt/usb/Program.bin" && echo "package left in place"
    exit $s'
  [ "$status" -eq 0 ]
  expect_exit 0
  expect_no_reboot
  expect_lines "$S/update.log" "update relocate /mnt/usb/Program.bin -> /tmp/Program.bin" \
    "create hard link /tmp/lnAll.bin success" "create hard link /tmp/lnAll.bin.sig success" \
    "Launch update cmd (/tmp/busybox update -local /tmp all -w -loop)" "update all success!"
  expect_no_text "$S/update.log" "System reboot" "failed"
  expect_lines "$W/console" "package left in place"
  # Package and signature copied into RAM; /tmp/lnAll.bin used and moved back.
  expect_lines "$S/after/tmp.events" "CREATE Program.bin" "CREATE Program.bin.sig" "CREATE lnAll.bin" \
    "DELETE Program.bin" "MOVED_FROM lnAll.bin" "MOVED_TO Program.bin"
  [ "$(rates)" = "20 60 65 70 80 85 90 95 99 100 99 100" ]
  upd_check_flash --rows "$S/device/mnt/usb/Program.bin.rows" kernel program activex
}

# The package carries a stand-in updater that notes how it was started and
# ends with 7 (or, for "real", the build's updater).
relocation_case() {
  local name=$1 words
  upd_init "$BATS_TEST_TMPDIR/$name"
  cat >"$W/stand-in" <<'EOF'
#!/bin/sh
printf '%s\n' "$0" "$@" >/tmp/relaunched
exit 7
EOF
  case $name in
    real) upd_package ;;
    unsigned) upd_package --unsigned --updater "$W/stand-in" ;;
    *) upd_package --updater "$W/stand-in" ;;
  esac
  upd_old_firmware
  case $name in
    all | real | unsigned) words=(all -future) ;;
    program-forced) words=(program -wait -force -future --soon) ;;
    two-kinds) words=(program config -future) ;;
  esac
  device_to_files --tftp --keep /tmp/relaunched -- update -tftp 127.0.0.1 "${words[@]}"
}

@test "an unknown word over TFTP: the package's updater is started with the request's words and its status returned" {
  # case | arguments of the started updater, one a line
  in_parallel relocation_case all program-forced two-kinds unsigned real
  while IFS='|' read -r name args; do
    use_case "$name"
    expect_exit 7
    [ "$(tr '\n' ' ' <"$S/after/relaunched")" = "/tmp/busybox update -local /tmp/ $args -loop " ]
    expect_lines "$W/console" "Launch update cmd (/tmp/busybox update -local /tmp/ $args -loop)" \
      "Launch update cmd (/tmp/busybox update -local /tmp/ $args -loop) failed"
    [ "$(cat "$S/calls/tftp")" = "-g -r Program.bin -l /tmp/Program.bin 127.0.0.1 -b 8192
-g -r Program.bin.sig -l /tmp/Program.bin.sig 127.0.0.1 -b 8192" ]
    # The relocation path itself never reboots, installs or opens the log
    # (where only the transfer tool's own output lands).
    expect_no_reboot
    upd_check_flash
    refute grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2} ' "$S/update.log"
  done <<'EOF'
all|all -future
program-forced|program -f -w -future --soon
two-kinds|-future
EOF

  # A package that fails its signature check never gets its updater run;
  # the refusal has the signature's code, as everywhere.
  use_case unsigned
  [ "$status" -eq 252 ]
  expect_lines "$W/console" "package signature /tmp/Program.bin.sig missing, package refused." \
    "RelocateUpdate failed."
  [ ! -e "$S/after/relaunched" ]
  expect_no_text "$W/console" "Launch update cmd"
  upd_check_flash

  # The build's own updater does not understand the word either: started
  # with -loop, it shows the usage text instead of relaunching again.
  use_case real
  [ "$status" -eq 255 ]
  expect_exit 255
  [ "$(grep -c '^Launch update cmd (' "$W/console")" -eq 2 ]
  expect_lines "$W/console" "Launch update cmd (/tmp/busybox update -local /tmp/ all -future -loop)" \
    "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]" \
    "Launch update cmd (/tmp/busybox update -local /tmp/ all -future -loop) failed"
  [ "$(wc -l <"$S/calls/tftp")" -eq 2 ]
  expect_no_reboot
  upd_check_flash
}

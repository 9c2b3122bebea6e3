#!/usr/bin/env bats
# What is proved is what is installed and run, on a platform-8 recorder:
# another user (nobody) replaces the package right after its proof, and
# plants the updater's working files before it runs.

setup() {
  source "$BATS_TEST_DIRNAME/lib/scenario.bash"
  upd_init "$BATS_TEST_TMPDIR/w"
}

# swap_case DIR WORD...: the signed package in DIR, a directory of nobody's
# inside the device, updated with update -local DIR WORD...; after the proof
# and the installation's CRC comparison, when the installation clears
# /tmp/oem (the last step before the carried updater is extracted or the
# first image written), nobody overwrites the package with an unsigned one
# of other images whose updater only leaves a mark.
swap_case() {
  local dir=$1
  shift
  printf '#!/bin/sh\n: >/tmp/unsigned-updater-ran\n' >"$W/marker"
  chmod +x "$W/marker"
  local w=$W s=$S
  W=$BATS_TEST_TMPDIR/other S=$BATS_TEST_TMPDIR/other/state
  mkdir -p "$W/images"
  upd_package --out "$s/device/var/other/Program.bin" --updater "$w/marker" --unsigned
  W=$w S=$s
  upd_package --out "$S/device$dir/Program.bin"
  upd_old_firmware
  mkdir -p "$S/device/usr/local/bin"
  cat >"$S/device/usr/local/bin/rm" <<EOF
#!/bin/sh
if [ "\$*" = "-rf /tmp/oem" ] && [ ! -e /tmp/swapped ]; then
  : >/tmp/swapped
  setpriv --reuid=nobody --regid=nogroup --clear-groups cp /var/other/Program.bin $dir/Program.bin
fi
exec /bin/rm "\$@"
EOF
  chmod 755 "$S/device/usr/local/bin/rm"
  device -- sh -c "chown -R nobody:nogroup $dir && chmod 755 $dir && update -local $dir $*; s=\$?
    [ -e /tmp/swapped ] && cmp -s /var/other/Program.bin $dir/Program.bin && echo 'package swapped'
    [ -e /tmp/unsigned-updater-ran ] && echo 'unsigned updater ran'
    exit \$s"
}

# The proved images on the flash, no unsigned updater run, and the swap did happen.
expect_proved_installed() {
  expect_exit 0
  expect_lines "$W/console" "package swapped"
  expect_no_text "$W/console" "unsigned updater ran"
  upd_check_flash --rows "$S/device$1/Program.bin.rows" kernel program activex
}

@test "swap after the proof, -local from a disk directory of another user: the proved images are written" {
  swap_case /mnt/pub all -loop
  expect_proved_installed /mnt/pub
  expect_lines "$S/update.log" "package /mnt/pub/Program.bin copied to /tmp/Program.bin for its proof."
}

@test "swap after the proof, -local from a RAM directory of another user: the proved images are written" {
  swap_case /tmp/pub all -loop
  expect_proved_installed /tmp/pub
  expect_lines "$S/update.log" "package /tmp/pub/Program.bin copied to /tmp/Program.bin for its proof."
}

@test "swap after the proof on the hand-over's path: the proved updater runs and installs the proved images" {
  swap_case /mnt/pub all
  expect_proved_installed /mnt/pub
  expect_lines "$S/update.log" "update relocate /mnt/pub/Program.bin -> /tmp/Program.bin" \
    "Launch update cmd (/tmp/busybox update -local /tmp all -w -loop)" "update all success!"
}

# plant PATH: nobody leaves a program at PATH that only leaves a mark.
plant() {
  printf 'setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c %s' \
    "'printf \"#!/bin/sh\\n: >$1.ran\\n\" >$1 && chmod 755 $1'"
}

@test "/tmp/busybox left by another user is neither run nor taken as the flash tool" {
  upd_package --out "$S/device/tmp/pkg/Program.bin"
  upd_old_firmware
  device -- sh -c "$(plant /tmp/busybox) && update -local /tmp/pkg all -loop; s=\$?
    [ -e /tmp/busybox.ran ] && echo 'planted busybox ran'; exit \$s"
  expect_exit 0
  expect_no_text "$W/console" "planted busybox ran"
  expect_lines "$S/update.log" "/tmp/busybox is not a file of root's closed to others, made again." \
    "update all success!"
  upd_check_flash --rows "$S/device/tmp/pkg/Program.bin.rows" kernel program activex
}

@test "/tmp/reboot left by another user is not run by the single-image path's reboot line" {
  device -- sh -c "$(plant /tmp/reboot) && update -local /tmp config -debug; s=\$?
    [ -e /tmp/reboot.ran ] && echo 'planted reboot ran'; exit \$s"
  expect_exit 255
  expect_lines "$W/console" "load or update failed!"
  expect_no_text "$W/console" "planted reboot ran"
  # The device's own reboot still comes.
  [ "$(grep -c '^SIGTERM' "$S/reboot")" -eq 1 ]
}

@test "a package directory named /tmp/Program.bin.d is an ordinary directory for the hand-over" {
  upd_package --out "$S/device/tmp/Program.bin.d/Program.bin"
  upd_old_firmware
  device -- update -local /tmp/Program.bin.d all
  expect_exit 0
  expect_lines "$S/update.log" "Launch update cmd (/tmp/busybox update -local /tmp/Program.bin.d/ all -w -loop)" \
    "update all success!"
  expect_no_text "$S/update.log" "copied to /tmp/Program.bin"
  upd_check_flash --rows "$S/device/tmp/Program.bin.d/Program.bin.rows" kernel program activex
}

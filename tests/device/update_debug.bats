#!/usr/bin/env bats
# -debug on a platform-8 recorder: one bare, signed image file fetched by
# TFTP and written into its partition, without package, worker or hand-over.

setup() {
  source "$BATS_TEST_DIRNAME/lib/scenario.bash"
}

debug_case() {
  upd_init "$BATS_TEST_TMPDIR/$1"
  upd_images
  cp "$W/images/program.img" "$S/srv/program.img"
  [[ $1 == unsigned ]] || "$PACK" sign --key "$UPD_SIGNING_KEY" "$S/srv/program.img" >/dev/null
  echo "program 4 $W/images/program.img /dev/mtd5" >"$W/program.rows"
  upd_old_firmware
  local word=program
  [[ $1 == config ]] && word=config
  device_to_files --tftp -- update -tftp 127.0.0.1 "$word" -debug
}

@test "-debug: program.img with its signature written by flash_eraseall and nandwrite -o; config and unsigned refused" {
  in_parallel debug_case program config unsigned

  use_case program
  [ "$status" -eq 0 ]
  expect_exit 0
  [ "$(cat "$S/calls/tftp")" = "-g -r program.img -l /tmp/program.img 127.0.0.1 -b 8192
-g -r program.img.sig -l /tmp/program.img.sig 127.0.0.1 -b 8192" ]
  [ "$(cat "$S/calls/flash_eraseall")" = /dev/mtd5 ]
  [ "$(cat "$S/calls/nandwrite")" = "-o /dev/mtd5 -g 0 -l 3146531 -m /tmp/program.img" ]
  expect_lines "$S/update.log" "/bin/busybox flash_eraseall /dev/mtd5" \
    "/usr/sbin/nandwrite -o /dev/mtd5 -g 0 -l 3146531 -m /tmp/program.img" "Write flash over." \
    "Update success. System reboot now..."
  expect_no_text "$S/update.log" "Launch update cmd" "Begin to start watch!"
  [ "$(rates)" = "5 10 40" ]
  expect_reboot
  upd_check_flash --rows "$W/program.rows" program

  use_case config
  [ "$status" -eq 255 ]
  expect_exit 255
  expect_lines "$W/console" "not support this type, please check you param!" "load or update failed!"
  # Nothing fetched, nothing written; the shell's reboot command ran.
  [ ! -e "$S/calls/tftp" ]
  upd_check_flash
  [ "$(cat "$S/calls/reboot")" = "" ]
  [ "$(grep -c '^SIGTERM' "$S/reboot")" -eq 1 ]
  [ "$(cat "$S/rmc-test")" = r ]

  use_case unsigned
  expect_exit 252
  expect_lines "$S/update.log" "package signature /tmp/program.img.sig missing, package refused." \
    "update program failed." "load or update failed!"
  # Refused before the erase.
  [ ! -e "$S/calls/flash_eraseall" ]
  [ ! -e "$S/calls/nandwrite" ]
  upd_check_flash
  [ -e "$S/calls/reboot" ]
}

#!/usr/bin/env bats
# The whole update of a platform-3 recorder (NOR flash, a second board's
# partitions) with the platform-3 build: "all" writes the images through the
# whole chip at their flash offsets, the slave kernel and program too.

setup() {
  source "$BATS_TEST_DIRNAME/lib/scenario.bash"
  upd_init "$BATS_TEST_TMPDIR/w" nor3
  upd_package
  upd_old_firmware
}

@test "nor3, all: kernel, program, ActiveX, slave kernel and slave program, read back through their partitions" {
  [ "$UPD_UPDATER" = "$UPD_BUILD/update_p3" ]
  device --tftp --keep /tmp/memupdate -- sh -c 'update -tftp 127.0.0.1 all; s=$?
    for n in 1 4 5 6 9 10 11; do cat /dev/mtd$n >"$RECORDER_STATE/after/mtd$n.img"; done
    exit $s'
  expect_full_update
  cmp "$S/after/memupdate" "$UPD_BUILD/update_p3"
  expect_lines "$S/update.log" "update slave uImage......" "update slave program......" \
    "unlock flash success!" "update all success!" "unlock flash success!" "Update success. System reboot now..."
  expect_no_text "$S/update.log" "loading slave u-boot.bin" "failed to unlock"
  # Each of the two updaters unlocked the whole chip, as the flash recorded.
  [ "$(cat "$S/unlocked")" = "$(printf 'mtd0 0x0 0x2100000\nmtd0 0x0 0x2100000')" ]
  [ "$(rates)" = "20 60 65 70 80 85 90 95 99 100 99 100" ]
  # Written by the package updater's flashcp through /dev/mtd0 at the
  # partitions' own offsets.
  upd_log_messages | grep -qx -- "/tmp/busybox flashcp -g [0-9]* -l 700007 -o $((0x1700000)) /tmp//Program.bin /dev/mtd0"
  [ "$(upd_log_messages | grep -c '^/tmp/busybox flashcp .* /dev/mtd0$')" -eq 5 ]
  # What the partition devices show, the way the device reads them.
  while read -r kind _row image device; do
    case $kind in
      uboot | slaveuboot) refute cmp -s -n "$(stat -c %s "$image")" "$image" "$S/after/${device#/dev/}.img" ;;
      *) cmp -n "$(stat -c %s "$image")" "$image" "$S/after/${device#/dev/}.img" ;;
    esac
  done <"$S/srv/Program.bin.rows"
}

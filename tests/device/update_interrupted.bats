#!/usr/bin/env bats
# Updates that meet another one or lose their power on a platform-8
# recorder.

setup() {
  source "$BATS_TEST_DIRNAME/lib/scenario.bash"
  upd_init "$BATS_TEST_TMPDIR/w"
}

@test "a second updater while one runs: \"Update is running, please wait.\", 255, the log untouched" {
  upd_old_firmware
  # The first one reads its package from a FIFO and is held there, inside
  # its update, while the second one starts.
  cat >"$S/second.sh" <<EOF
mkdir -p /mnt/fifo && mkfifo /mnt/fifo/Program.bin
update -local /mnt/fifo all >/tmp/first.out 2>&1 &
python3 "$UPD_LIB/fifo_hold.py" /mnt/fifo/Program.bin -- sh -c '
  # The watch may begin after the worker has reached the FIFO (a loaded
  # machine): its line must be in before the log is taken.
  for i in \$(seq 200); do grep -q "Begin to start watch!" /var/log/update.log && break; sleep 0.05; done
  cp /var/log/update.log /tmp/log-before
  update -local /mnt/fifo all >"\$RECORDER_STATE/after/second.out" 2>&1
  echo \$? >"\$RECORDER_STATE/after/second-status"
  cmp /tmp/log-before /var/log/update.log && echo unchanged >"\$RECORDER_STATE/after/log"'
EOF
  device -- bash "$S/second.sh"
  [ "$status" -eq 0 ]
  [ "$(cat "$S/after/second.out")" = "Update is running, please wait." ]
  [ "$(cat "$S/after/second-status")" -eq 255 ]
  [ "$(cat "$S/after/log")" = unchanged ]
  # The first one had got as far as its package when the second came.
  expect_lines "$S/update.log" "Start update process: update -local /mnt/fifo all " "Begin to start watch!" \
    "open file:/mnt/fifo/Program.bin"
  [ "$(grep -c 'Start update process' "$S/update.log")" -eq 1 ]
  upd_check_flash
}

@test "a power cut in the middle of the program write; the next run with the same package completes the update" {
  upd_package
  upd_old_firmware
  # Flash operations up to half the program's pages: the kernel's erase
  # blocks and pages, then the program's erase blocks and half its pages.
  local erase page kernel program
  erase=$(($(awk '$1 == "chip" { sub("erasesize=", "", $5); print $5 }' "$UPD_CONF")))
  page=$(($(awk '$1 == "chip" { sub("writesize=", "", $6); print $6 }' "$UPD_CONF")))
  kernel=$(stat -c %s "$W/images/kernel.img")
  program=$(stat -c %s "$W/images/program.img")
  cut=$(($(upd_mtd_key /dev/mtd4 size) / erase + (kernel + page - 1) / page +
    $(upd_mtd_key /dev/mtd5 size) / erase + (program + page - 1) / page / 2))
  echo "$cut" >"$S/power-cut-after"
  device --tftp -- update -tftp 127.0.0.1 all
  [ "$status" -eq 137 ]
  [ "$(cat "$S/power-cut")" = "after $cut flash operations" ]
  [ ! -e "$S/reboot" ]
  [ ! -e "$S/after/exit-status" ]
  # The log ends inside the program write, whose first half is on the flash.
  [[ $(upd_log_messages | tail -1) == "/usr/sbin/nandwrite -o /dev/mtd5 -g "*" -l $program -m /tmp//Program.bin" ]]
  [ "$(rates)" = "20 60" ]
  run upd_check_flash kernel program
  [ "$status" -eq 1 ]
  [[ ${lines[0]} == "kernel "*" bytes identical to the package, rest of the partition erased" ]]
  # The first page not written is erased: the first difference lies in it
  # (where the random image's own bytes there begin with 0xFF, a little later).
  local half=$((program / page / 2 * page)) at
  [[ ${lines[1]} =~ ^program\ +/dev/mtd5\ +differs\ from\ the\ package\ at\ byte\ ([0-9]+)\ of\ $program$ ]]
  at=${BASH_REMATCH[1]}
  ((at >= half && at < half + page))

  rm "$S/power-cut-after"
  device --tftp -- update -tftp 127.0.0.1 all
  [ ! -e "$S/power-cut" ]
  expect_full_update
  [ "$(rates)" = "20 60 65 70 80 85 90 95 99 100 99 100" ]
}

@test "one failed page write in the program write: the retry erases the partition again and the update completes" {
  upd_package
  upd_old_firmware
  # The third write call on the program partition fails once, two pages in.
  echo "mtd5 3" >"$S/fail-write"
  device --tftp -- update -tftp 127.0.0.1 all
  expect_full_update
  expect_lines "$S/update.log" "update program......" "/tmp/busybox flash_eraseall /dev/mtd5" \
    "/usr/sbin/nandwrite -o /dev/mtd5 -g $((4096 + 200003 + 1048909)) -l 3146531 -m /tmp//Program.bin" \
    "NAND flash write failed[0]." "/tmp/busybox flash_eraseall /dev/mtd5" "Write flash over."
  [ "$(grep -c 'NAND flash write failed' "$S/update.log")" -eq 1 ]
}

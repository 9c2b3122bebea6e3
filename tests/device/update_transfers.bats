#!/usr/bin/env bats
# The whole update of a platform-8 recorder, "all" over each transfer: the
# first-stage updater runs from RAM, fetches the signed package and hands
# the installation to the updater the package carries, which writes kernel,
# program and ActiveX; the first one then reboots the device.

setup() {
  source "$BATS_TEST_DIRNAME/lib/scenario.bash"
  upd_init "$BATS_TEST_TMPDIR/w" nand8
  upd_package
  upd_old_firmware
}

@test "TFTP, all: self-copy, hand-over, every image written, reboot" {
  device --tftp --watch-tmp --keep /tmp/memupdate --keep /tmp/busybox -- update -tftp 127.0.0.1 all
  expect_full_update
  # The first stage alone wrote 20 for the hand-over.
  [ "$(rates)" = "20 60 65 70 80 85 90 95 99 100 99 100" ]
  expect_lines "$S/update.log" "Start update process: update -tftp 127.0.0.1 all " \
    "after encode, szUpdatePara: all  -w"
  expect_lines "$W/console" "loading Program.bin...." "update all success!" "Update success. System reboot now..."
  # It ran from its copy in RAM; the package's updater was the one started.
  cmp "$S/after/memupdate" "$UPD_UPDATER"
  cmp "$S/after/busybox" "$UPD_UPDATER"
  # The package was kept under a second name while the package's updater
  # removed it, and came back under its own before the first stage's end.
  expect_lines "$S/after/tmp.events" "CREATE memupdate" "CREATE Program.bin" "CREATE Program.bin.sig" \
    "CREATE busybox" "CREATE lnAll.bin" "DELETE Program.bin" "MOVED_FROM lnAll.bin" "MOVED_TO Program.bin" \
    "DELETE Program.bin"
  refute grep -qx lnAll.bin "$S/after/tmp.ls"
  [ "$(cat "$S/calls/tftp")" = "-g -r Program.bin -l /tmp/Program.bin 127.0.0.1 -b 8192
-g -r Program.bin.sig -l /tmp/Program.bin.sig 127.0.0.1 -b 8192" ]
}

@test "FTP, all: a real user whose password has blanks and quotes, never shown" {
  password='pa ss "q" '\''x'\'' $(id)'
  device --ftp updftp "$password" -- update -ftp 127.0.0.1 all -username updftp -password "$password"
  expect_full_update
  [ "$(rates)" = "20 60 65 70 80 85 90 95 99 100 99 100" ]
  expect_lines "$S/update.log" "Start update process: update -ftp 127.0.0.1 all -username updftp -password " \
    "loading cmd: ftpget -u updftp -p ****** 127.0.0.1 /tmp/Program.bin Program.bin"
  # No TFTP: the FTP transfer brought package and signature.
  [ ! -e "$S/calls/tftp" ]
  [ "$(wc -l <"$S/calls/ftpget")" -eq 2 ]
  for secret in "$password" 'pa ss' '"q"'; do
    expect_no_text "$S/update.log" "$secret"
    expect_no_text "$W/console" "$secret"
    expect_no_text "$S/calls/ftpget" "$secret"
  done
}

@test "-mycloud, all: HTTPS from nginx with a certificate of the device's trusted authority" {
  device --https -- update -mycloud https://127.0.0.1/Program.bin all
  expect_full_update
  # The download's progress comes first, merged with the update's.
  first=$(upd_rate_writers | head -1)
  download=$(rates "$first")
  [[ $download == 0\ * ]]
  sort -n -c <<<"$(upd_rates "$first")"
  [ "$(cat "$S/download_stat.log")" = "Stat:0,DownladRate:100" ]
  [ ! -e "$S/calls/tftp" ]
  [ ! -e "$S/calls/ftpget" ]
}

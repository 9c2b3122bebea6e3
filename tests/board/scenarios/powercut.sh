#!/bin/sh
# A power cut during the whole update, and the update run again after it.
# The chip lives on the board's virtio disk (board_flash.ko): what was
# programmed or erased when the emulator is killed is what the next boot
# finds. First boot: old firmware in uboot, kernel, program and ActiveX and
# both boot-environment copies, pages slowed to 3 ms each (so that a cut
# lands inside a write), then "update -tftp 127.0.0.1 all", killed at the
# cut: DELAY seconds after the partition's first page is programmed (the
# kernel's and the program's start on a good block: 0xd40000, 0x1ec0000), or
# as the package's updater starts. Second boot: the environment is valid and as it was, the partitions
# show where the cut fell (the partition being written neither old nor new),
# and the update run again completes: every partition read back byte for
# byte, the environment still valid; then the reset.
# variants: kernel program handover
# cut kernel: 0.3 @0xd40000 board: nandwrite /dev/mtd4
# cut program: 0.6 @0x1ec0000 board: nandwrite /dev/mtd5
# cut handover: 0 Start update process: update -local /tmp/ all -w -loop
# ends: reset
. /board/lib.sh
e=/board/expect
o=/board/old
boot=$(sed -n 's/.*board_boot=\([0-9]\).*/\1/p' /proc/cmdline)
cut=$(sed -n 's/.*board_variant=\([a-z]*\).*/\1/p' /proc/cmdline)

environment() {
  board-env-tool check | grep -x "mtd2 0x80000 mtd7 0x80000" && board-env-tool unchanged 0x80000 0x80000
}
old() {
  board-mtdread cmp /dev/$1 $o/$2.img
}
new() {
  board-mtdread cmp /dev/$1 $e/$2.img
}
# Neither the old image nor the new one: the cut fell inside this write.
torn() {
  ! board-mtdread cmp /dev/$1 $o/$2.img >/dev/null && ! board-mtdread cmp /dev/$1 $e/$2.img >/dev/null &&
    ! board-mtdread erased /dev/$1 >/dev/null && echo "/dev/$1 partly written"
}

case $1.$boot in
main.1)
  old_firmware() {
    for p in mtd1:uboot mtd4:kernel mtd5:program mtd6:activex; do
      old_image /dev/${p%%:*} $o/${p#*:}.img || return 1
    done
    board-env-tool prepare 0x80000 0x80000 && environment
  }
  check old-firmware old_firmware
  echo 3000 >/sys/module/board_flash/parameters/program_us
  board-tftpd /srv/tftp 2>/tmp/tftpd.log &
  echo "board: update with a power cut ($cut)"
  update -tftp 127.0.0.1 all
  echo "board: FAIL cut: the update ended with status $? before the power cut"
  ;;
main.2)
  check environment-after-cut environment
  where() {
    case $cut in
    kernel) torn mtd4 kernel && old mtd5 program && old mtd6 activex ;;
    program) new mtd4 kernel && torn mtd5 program && old mtd6 activex ;;
    handover) old mtd4 kernel && old mtd5 program && old mtd6 activex ;;
    esac
  }
  check cut-point where
  board-tftpd /srv/tftp 2>/tmp/tftpd.log &
  update_until_reset -tftp 127.0.0.1 all
  ;;
on-reboot.2)
  show /tmp/update.out "update's console"
  show /var/log/update.log "update.log"
  check update-log has /var/log/update.log "Start update process: update -tftp 127.0.0.1 all" \
    "Start update process: update -local /tmp/ all -w -loop" "update all success!" "Update success. System reboot now..."
  check kernel new mtd4 kernel
  check program new mtd5 program
  check activex new mtd6 activex
  check uboot-untouched old mtd1 uboot
  check config-untouched board-mtdread erased /dev/mtd3
  check environment environment
  check rate-file grep -x 100 /tmp/update_rate.log
  ;;
esac

#!/usr/bin/env bats
# The recorder's simulated flash as the device's programs see it: the flash
# kept in the state directory, the NAND tools, bad blocks, and faults on
# demand (failed erases and writes, a power cut).

setup() {
  SRC=${UPDATE_SRC:-$(cd "$BATS_TEST_DIRNAME/../.." && pwd)}
  RECORDER=$SRC/sim/recorder
  S=$BATS_TEST_TMPDIR/state
  mkdir -p "$S/device/tmp"
  head -c 300000 /dev/urandom >"$S/device/tmp/image"
}

# Bytes of the chip image outside the device: offset, length.
chip_bytes() {
  tail -c +$(($1 + 1)) "$S/flash/$3.img" | head -c "$2"
}

@test "the flash outlives the device: a later run and the state directory see what was written" {
  run "$RECORDER" --state "$S" -- sh -c '
    busybox flash_eraseall /dev/mtd4 >/dev/null &&
    nandwrite -p /dev/mtd4 -g 0 -l 300000 -m /tmp/image'
  [ "$status" -eq 0 ]
  run "$RECORDER" --state "$S" -- sh -c "dd if=/dev/mtd4 bs=1000 count=300 2>/dev/null | cmp - $S/device/tmp/image"
  [ "$status" -eq 0 ]
  cmp <(chip_bytes $((0x340000)) 300000 nand) "$S/device/tmp/image"

  # NOR: an image written through the whole chip at its flash offset reads
  # back through its partition device.
  run "$RECORDER" --profile nor3 --state "$S" -- sh -c '
    busybox flashcp -o 0x570000 /tmp/image /dev/mtd0 >/dev/null &&
    head -c 300000 /dev/mtd5 | cmp - /tmp/image'
  [ "$status" -eq 0 ]
  cmp <(chip_bytes $((0x570000)) 300000 nor) "$S/device/tmp/image"
}

@test "nandwrite writes page by page from the start of the device, skipping bad blocks" {
  printf 'mtd5 0x20000\nmtd7 0x0\nmtd7 0x20000\nmtd7 0x40000\n' >"$S/badblocks"
  run "$RECORDER" --state "$S" -- sh -c '
    busybox flash_eraseall /dev/mtd5 >/dev/null || exit 9
    nandwrite -o /dev/mtd5 -g 1000 -l 299000 -m /tmp/image || exit 8
    dd if=/dev/mtd5 of=/tmp/back bs=131072 count=4 2>/dev/null
    cp /tmp/back '"$S/back"'
    busybox flash_eraseall /dev/mtd7 >/dev/null || exit 7
    nandwrite -p /dev/mtd7 -g 0 -l 300000 -m /tmp/image'
  # Three of the four blocks of mtd7 are bad: the image does not fit.
  [ "$status" -eq 1 ]
  [[ $output == *"not enough space in /dev/mtd7"* ]]
  [ "$(cat "$S/calls/nandwrite")" = "-o /dev/mtd5 -g 1000 -l 299000 -m /tmp/image
-p /dev/mtd7 -g 0 -l 300000 -m /tmp/image" ]
  # Block 0 holds the first 128 KiB, block 1 (bad) is skipped, the rest
  # follows with the last page filled up with 0xFF.
  cmp <(head -c 131072 "$S/back") <(tail -c +1001 "$S/device/tmp/image" | head -c 131072)
  [ "$(tail -c +131073 "$S/back" | head -c 131072 | tr -d '\377' | wc -c)" -eq 0 ]
  cmp <(tail -c +262145 "$S/back" | head -c $((299000 - 131072))) <(tail -c +$((1001 + 131072)) "$S/device/tmp/image")
  pad=$(((299000 + 2047) / 2048 * 2048 - 299000))
  [ "$(tail -c +$((262145 + 299000 - 131072)) "$S/back" | head -c "$pad" | tr -d '\377' | wc -c)" -eq 0 ]
}

@test "nandwrite_mboot fills /dev/mtd1 and ubiupdatevol the volume image" {
  run "$RECORDER" --profile ubi8 --state "$S" -- sh -c '
    busybox flash_eraseall /dev/mtd1 >/dev/null &&
    nandwrite_mboot -g 4096 -l 200000 -m /tmp/image &&
    ubiupdatevol /dev/ubi0_0 --skip 100 -s 5000 /tmp/image &&
    head -c 200000 /dev/mtd1 >'"$S/boot"
  [ "$status" -eq 0 ]
  cmp "$S/boot" <(tail -c +4097 "$S/device/tmp/image" | head -c 200000)
  cmp "$S/flash/ubi0_0.img" <(tail -c +101 "$S/device/tmp/image" | head -c 5000)
  [ "$(cat "$S/calls/nandwrite_mboot")" = "-g 4096 -l 200000 -m /tmp/image" ]
  [ "$(cat "$S/calls/ubiupdatevol")" = "/dev/ubi0_0 --skip 100 -s 5000 /tmp/image" ]
}

@test "the NAND tools take their exit statuses from the state directory" {
  printf '1\n3\n0\n' >"$S/nandwrite.status"
  run "$RECORDER" --state "$S" -- sh -c '
    busybox flash_eraseall /dev/mtd4 >/dev/null
    for i in 1 2 3; do nandwrite -p /dev/mtd4 -g 0 -l 4096 -m /tmp/image; echo "status $?"; done
    nandwrite -p /dev/mtd4 -g 0 -l 4096 -m /tmp/image; echo "status $?"'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "status 1" ]
  [ "${lines[1]}" = "status 3" ]
  [ "${lines[2]}" = "status 0" ]
  # The fourth works as usual too: its page is not erased any more.
  [[ ${lines[3]} == *"failed: Input/output error"* ]]
  [ "$(wc -l <"$S/calls/nandwrite")" -eq 4 ]
}

@test "fail-erase and fail-write hit the Nth operation of one device" {
  echo "mtd4 2" >"$S/fail-erase"
  echo "mtd6 3" >"$S/fail-write"
  run "$RECORDER" --state "$S" -- sh -c '
    busybox flash_eraseall /dev/mtd4 >/dev/null; echo "erase mtd4 $?"
    busybox flash_eraseall /dev/mtd3 >/dev/null; echo "erase mtd3 $?"
    busybox flash_eraseall /dev/mtd6 >/dev/null
    dd if=/tmp/image of=/dev/mtd6 bs=2048 count=5 2>&1 | grep -o "Input/output error"
    head -c 4096 /dev/mtd6 >/tmp/written; head -c 4096 /tmp/image >/tmp/first
    cmp /tmp/written /tmp/first && echo "two pages written"
    dd if=/dev/mtd6 bs=2048 skip=2 count=3 2>/dev/null | tr -d "\377" | wc -c'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = "update: ioctl 0x40084d02 failed (error Input/output error)" ]
  [ "${lines[1]}" = "erase mtd4 1" ]
  [ "${lines[2]}" = "erase mtd3 0" ]
  [ "${lines[3]}" = "Input/output error" ]
  [ "${lines[4]}" = "two pages written" ]
  [ "${lines[5]}" = 0 ]
}

@test "a power cut after N flash operations kills the whole device at once" {
  run "$RECORDER" --state "$S" -- sh -c '
    busybox flash_eraseall /dev/mtd2 >/dev/null &&
    nandwrite -p /dev/mtd2 -g 0 -l 300000 -m /tmp/image'
  [ "$status" -eq 0 ]
  echo 2 >"$S/power-cut-after"
  run "$RECORDER" --state "$S" -- sh -c "
    sleep 300 &
    echo started >/var/log/update.log
    busybox flash_eraseall /dev/mtd2
    echo survived >$S/after-cut"
  [ "$status" -eq 137 ]
  [ "$(cat "$S/power-cut")" = "after 2 flash operations" ]
  [ ! -e "$S/after-cut" ]
  [ ! -e "$S/reboot" ]
  [ "$(cat "$S/update.log")" = started ]
  # Two blocks were erased, the third still holds its data.
  [ "$(chip_bytes $((0xc0000)) $((2 * 131072)) nand | tr -d '\377' | wc -c)" -eq 0 ]
  cmp <(chip_bytes $((0xc0000 + 2 * 131072)) $((300000 - 2 * 131072)) nand) <(tail -c +$((2 * 131072 + 1)) "$S/device/tmp/image")
  # The next start counts from zero again.
  rm "$S/power-cut-after"
  run "$RECORDER" --state "$S" -- true
  [ "$status" -eq 0 ]
  [ ! -e "$S/power-cut" ]
}

@test "a NAND driver without the bad-block query, by a profile switch" {
  printf 'include nand8\nchip nand badblock-query=unsupported\n' >"$BATS_TEST_TMPDIR/nobbt"
  run "$RECORDER" --profile "$BATS_TEST_TMPDIR/nobbt" --state "$S" -- busybox flash_eraseall /dev/mtd3
  [ "$status" -eq 1 ]
  [[ $output == *"update: bad block check not available"* ]]
  # The switch keeps the chip's other keys: /proc/mtd says what the flash does.
  run "$RECORDER" --profile "$BATS_TEST_TMPDIR/nobbt" --state "$S" -- grep '^mtd3:' /proc/mtd
  [ "$status" -eq 0 ]
  [ "$output" = 'mtd3: 00200000 00020000 "config"' ]
}

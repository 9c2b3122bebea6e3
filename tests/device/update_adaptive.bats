#!/usr/bin/env bats
# The adaptive download on a platform-8 recorder that runs the old firmware:
# the new package comes from nginx with its signed index, and the updater
# takes what its partitions hold and fetches only the rest by ranges.

# setup_file: one recorder with the old firmware; setup: a copy of it for
# each scenario.
source "$BATS_TEST_DIRNAME/lib/adaptive.bash"

@test "identical firmware: only the index, the header, the row no partition holds and a few chunks fetched" {
  new_package
  adaptive_update
  expect_adaptive
  local ranges limit
  ranges=$(sent /Program.bin 206)
  limit=$(($(unread_rows) + 4096 + 4 * 65536))
  echo "range bytes $ranges, limit $limit, reused $(reused)"
  [ "$ranges" -le "$limit" ]
  [ $((ranges * 50)) -le "$(size_of "$S/srv/Program.bin")" ]
  # Kernel, program, ActiveX and the carried updater all came from the flash.
  [ "$(reused)" -ge $(($(size_of "$W/images/kernel.img") + $(size_of "$W/images/program.img") +
    $(size_of "$W/images/activex.img") + $(size_of "$UPD_UPDATER"))) ]
  grep -q "Stat:0,DownladRate:100,FromFlash:" "$S/download_stat.log"
}

@test "a changed program image: the changed chunks fetched, the rest from the flash" {
  local at
  for at in 100000 1500000 2900000; do change "$W/images/program.img" "$at" 4096; done
  new_package
  adaptive_update
  expect_adaptive
  local ranges limit
  ranges=$(sent /Program.bin 206)
  # Each change spoils at most the chunk it lies in and its neighbour.
  limit=$(($(unread_rows) + 4096 + 3 * 2 * 65536 + 4 * 65536))
  echo "range bytes $ranges, limit $limit"
  [ "$ranges" -le "$limit" ]
}

@test "a changed kernel, everything else the same: about the kernel fetched" {
  head -c "$(size_of "$W/images/kernel.img")" /dev/urandom >"$W/images/kernel.img"
  new_package
  adaptive_update
  expect_adaptive
  local ranges limit
  ranges=$(sent /Program.bin 206)
  limit=$(($(unread_rows) + 4096 + $(size_of "$W/images/kernel.img") * 11 / 10 + 4 * 65536))
  echo "range bytes $ranges, limit $limit"
  [ "$ranges" -le "$limit" ]
}

@test "a bad-block layout that differs between the old and the new firmware" {
  # The old firmware over one bad block of the program partition; two more
  # go bad before the new one comes, one inside the kernel's image.
  old_recorder "$BATS_TEST_TMPDIR/own" "mtd5 0x40000"
  printf 'mtd5 0x40000\nmtd5 0x100000\nmtd4 0x20000\n' >"$S/badblocks"
  new_package
  adaptive_update
  expect_adaptive
  # The blocks that went bad held old bytes that are fetched now, no more.
  local ranges limit
  ranges=$(sent /Program.bin 206)
  limit=$(($(unread_rows) + 4096 + 2 * (0x20000 + 2 * 65536) + 4 * 65536))
  echo "range bytes $ranges, limit $limit"
  [ "$ranges" -le "$limit" ]
}

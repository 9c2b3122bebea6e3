#!/usr/bin/env bats
# The whole update of a nand8 recorder over TFTP, once: a signed package that
# carries this build's updater, the hand-over to it, every image in flash and
# the reboot at the end.

load signed_package

setup() {
  SRC=${UPDATE_SRC:-$(cd "$BATS_TEST_DIRNAME/../.." && pwd)}
  BUILD=${UPDATE_BUILD:-$SRC/build}
  RECORDER=$SRC/sim/recorder
  S=$BATS_TEST_TMPDIR/state
  P=$S/tftproot
  mkdir -p "$P"
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
}

# Bytes of the chip image: offset, length.
chip_bytes() {
  tail -c +$(($1 + 1)) "$S/flash/nand.img" | head -c "$2"
}

@test "update -tftp 127.0.0.1 all installs a signed package and reboots" {
  make_signed_package "$P" "$BUILD"

  run "$RECORDER" --profile nand8 --state "$S" -- sh -c "
    sh $SRC/tests/servers/start_tftpd.sh $P >$S/tftpd.log 2>&1 &
    for i in \$(seq 200); do grep -q ':0045 ' /proc/net/udp && break; sleep 0.05; done
    update -tftp 127.0.0.1 all
    echo \"update ended with \$?\" >$S/ended"
  # The device rebooted before the updater could end.
  [ "$status" -eq 143 ]
  [ ! -e "$S/ended" ]
  grep -q '^SIGTERM from pid' "$S/reboot"
  [ "$(cat "$S/update_rate.log")" = 100 ]

  grep -q 'Launch update cmd (/tmp/busybox update -local /tmp/ all -w -loop)' "$S/update.log"
  grep -q 'update all success!' "$S/update.log"
  grep -q 'Update success. System reboot now...' "$S/update.log"
  [ -z "$(grep failed "$S/update.log")" ]

  cmp <(chip_bytes $((0x340000)) 300000) "$P/kernel.img"
  cmp <(chip_bytes $((0x740000)) 500001) "$P/program.img"
  cmp <(chip_bytes $((0xf40000)) 70000) "$P/activex.img"
}

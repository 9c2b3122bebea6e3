#!/usr/bin/env bats
# The simulated recorder itself: isolation from the machine, device files,
# the state directory and the way the device powers off.

setup() {
  SRC=${UPDATE_SRC:-$(cd "$BATS_TEST_DIRNAME/../.." && pwd)}
  RECORDER=$SRC/sim/recorder
  S=$BATS_TEST_TMPDIR/state
}

teardown() {
  if [[ -n ${OUTSIDE_PID:-} ]]; then kill "$OUTSIDE_PID" 2>/dev/null || true; fi
}

@test "a reboot request and killall daemon core stay inside the device" {
  # A process named daemon on the machine, which the device must not reach.
  cp /bin/sleep "$BATS_TEST_TMPDIR/daemon"
  "$BATS_TEST_TMPDIR/daemon" 300 &
  OUTSIDE_PID=$!
  leak=recorder-leak-$$-$RANDOM
  # Inside, each step waits for the one before with a deadline of 10 s.
  run "$RECORDER" --state "$S" -- sh -c "
    cp /bin/sleep /tmp/daemon && /tmp/daemon 300 &
    for i in \$(seq 200); do pidof daemon >$S/before && break; sleep 0.05; done
    echo leak >/etc/$leak; echo leak >/tmp/$leak; echo leak >/var/$leak
    killall daemon core
    for i in \$(seq 200); do pidof daemon >/dev/null || break; sleep 0.05; done
    pidof daemon >$S/after || echo none >$S/after
    kill -TERM 1
    sleep 30
    echo still running >$S/after-reboot"
  [ "$status" -eq 143 ]
  grep -q '^SIGTERM from pid' "$S/reboot"
  [ ! -e "$S/after-reboot" ]
  # Inside, pidof saw only the device's daemon and killall ended it.
  [ -n "$(cat "$S/before")" ]
  [ "$(cat "$S/before")" != "$OUTSIDE_PID" ]
  [ "$(cat "$S/after")" = none ]
  grep -qx 'daemon core' "$S/calls/killall"
  # Outside, nothing was touched.
  kill -0 "$OUTSIDE_PID"
  [ ! -e "/etc/$leak" ]
  [ ! -e "/tmp/$leak" ]
  [ ! -e "/var/$leak" ]
}

@test "COMMAND's exit status is the recorder's and the status files are copied out" {
  run "$RECORDER" --state "$S" -- sh -c '
    echo "2023-06-01 12:00:00 update[main.cpp 1]start" >/var/log/update.log
    echo 65 >/tmp/update_rate.log
    echo "1024 2048" >/tmp/download_stat.log
    exit 7'
  [ "$status" -eq 7 ]
  [ ! -e "$S/reboot" ]
  grep -q start "$S/update.log"
  [ "$(cat "$S/update_rate.log")" = 65 ]
  [ "$(cat "$S/download_stat.log")" = "1024 2048" ]

  # The next boot starts with empty RAM file systems: the copies follow.
  run "$RECORDER" --state "$S" -- sh -c 'ls /tmp /var/log; echo 1 >/tmp/update_rate.log'
  [ "$status" -eq 0 ]
  [[ $output != *update* ]]
  [ ! -e "$S/update.log" ]
  [ ! -e "$S/download_stat.log" ]
  [ "$(cat "$S/update_rate.log")" = 1 ]
}

@test "each profile shows its device files and /proc reaches the kernel's entries" {
  # profile | board type | text of the kernel command line | absent from it | MTD devices
  while IFS='|' read -r profile board present absent mtds; do
    run "$RECORDER" --profile "$profile" --state "$S/$profile" -- sh -c '
      head -1 /proc/board_type; head -1 /proc/cmdline; cat /.version /proc/uboot_rev
      grep -E "^(DEVICE_SERIAL_NUMBER|MAC_ADDRESS|BOARD_SERIAL_NUMBER)" /proc/nvram | wc -l
      grep -c "^mtd" /proc/mtd
      grep -o "<CurLanguage>[0-9]*" /var/devcap/devcap.xml
      test -f /proc/rmc/test && echo rmc
      openssl pkey -pubin -in /etc/update/package-key.pem -noout && echo key
      echo "self $(sed -n "s/^Pid:\t//p" /proc/self/status) $$ $(readlink /proc/self/exe)"
      grep -c MemTotal /proc/meminfo
      echo "env $RECORDER_PROFILE $RECORDER_STATE"'
    [ "$status" -eq 0 ]
    [ "${lines[0]}" = "$board" ]
    [[ ${lines[1]} == *"$present"* ]]
    [[ -z $absent || ${lines[1]} != *"$absent"* ]]
    [[ $output == *PUB:B*INN:*BUILD:* ]]
    [[ $output == *$'\n3\n'"$mtds"$'\n'* ]]
    [[ $output == *"<CurLanguage>"* ]]
    [[ $output == *$'\nrmc\n'*key* ]]
    [[ $output =~ self\ ([0-9]+)\ ([0-9]+)\ /usr/bin/readlink ]]
    [ "${BASH_REMATCH[1]}" != "${BASH_REMATCH[2]}" ]
    [[ $output == *"env $profile $S/$profile"* ]]
  done <<'EOF'
nand8|NVR8-N16-A1|yaffs2||8
ubi8|NVR8-N16-A1|ubifs|yaffs2|8
nor3|NVR3-R08-B2|jffs2||12
EOF
}

@test "the updater of the profile's platform is /usr/bin/update, on the PATH" {
  # profile | build of its platform | its PUB version
  while IFS='|' read -r profile build pub; do
    run "$RECORDER" --profile "$profile" --state "$S/$profile" -- sh -c '
      command -v update
      cmp /usr/bin/update "$UPDATE_BUILD/'"$build"'" && echo "same as '"$build"'"
      cd / && update -version'
    [ "$status" -eq 0 ]
    [ "${lines[0]}" = /usr/bin/update ]
    [ "${lines[1]}" = "same as $build" ]
    [ "${lines[2]}" = "Current version: $pub" ]
  done <<'EOF'
nand8|update|B1016P01
nor3|update_p3|B3012P05
EOF
}

@test "a test replaces, adds and removes device files through the state directory" {
  mkdir -p "$S/device/proc" "$S/device/tmp"
  echo OTHER-BOARD >"$S/device/proc/board_type"
  echo package >"$S/device/tmp/Program.bin"
  printf '/.version\n/proc/rmc/test\n' >"$S/device-remove"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null |
    openssl pkey -pubout -out "$S/package-key.pem"
  run "$RECORDER" --state "$S" -- sh -c '
    cat /proc/board_type /tmp/Program.bin
    test -e /.version || echo no-version
    test -e /proc/rmc/test || echo no-rmc
    cat /etc/update/package-key.pem'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = OTHER-BOARD ]
  [ "${lines[1]}" = package ]
  [ "${lines[2]}" = no-version ]
  [ "${lines[3]}" = no-rmc ]
  [[ $output == *"$(sed -n 2p "$S/package-key.pem")"* ]]
}

@test "with keep-power every reboot request is recorded and the device runs on" {
  mkdir -p "$S"
  touch "$S/keep-power"
  # Signals pending at once count as one: each request waits until PID 1 has
  # recorded the one before (deadline 10 s).
  run "$RECORDER" --state "$S" -- sh -c '
    for i in 1 2 3; do
      kill -TERM 1
      for t in $(seq 200); do [ "$(grep -c SIGTERM "$RECORDER_STATE/reboot" 2>/dev/null)" = "$i" ] && break; sleep 0.05; done
    done
    printf r >/proc/rmc/test'
  [ "$status" -eq 0 ]
  [ "$(grep -c SIGTERM "$S/reboot")" -eq 3 ]
  [ "$(cat "$S/rmc-test")" = r ]
}

@test "record-writes keeps every write to a named file, in order, from every process" {
  mkdir -p "$S"
  printf '/tmp/update_rate.log\n/var/other\n' >"$S/record-writes"
  echo stale >"$S/writes"
  # The rate file is rewritten each time, by the shell and by programs that
  # got it as standard output through exec; /tmp/not-listed is not recorded.
  run "$RECORDER" --state "$S" -- sh -c '
    for v in 0 5 60; do echo $v >/tmp/update_rate.log; done
    printf "9\t" | dd status=none >/tmp/update_rate.log
    echo 7 >/tmp/not-listed
    echo 100 >/tmp/update_rate.log
    echo "$$"'
  [ "$status" -eq 0 ]
  shell=${lines[0]}
  [ "$(cut -d' ' -f1,4- "$S/writes")" = '/tmp/update_rate.log 0\x0a
/tmp/update_rate.log 5\x0a
/tmp/update_rate.log 60\x0a
/tmp/update_rate.log 9\x09
/tmp/update_rate.log 100\x0a' ]
  # Each line names the writing process (dd is not the shell) and the time,
  # which goes forward.
  [ "$(cut -d' ' -f2 "$S/writes" | sort -u | wc -l)" -eq 2 ]
  grep -q "^/tmp/update_rate.log $shell [0-9]*\.[0-9]\{9\} 100" "$S/writes"
  cut -d' ' -f3 "$S/writes" | sort -c -n
  [ "$(cat "$S/update_rate.log")" = 100 ]
}

@test "the device has loopback only and its own /dev" {
  run "$RECORDER" --state "$S" -- sh -c '
    ip -o link show | cut -d: -f2
    ip -o -4 addr show lo | grep -o "127.0.0.1"
    echo x >/dev/null && head -c 4 /dev/zero | wc -c
    mknod /dev/sda b 8 0 && ! head -c 1 /dev/sda 2>/dev/null && echo no-host-disk'
  [ "$status" -eq 0 ]
  [ "${lines[0]}" = " lo" ]
  [ "${lines[1]}" = 127.0.0.1 ]
  [ "${lines[2]}" = 4 ]
  [ "${lines[3]}" = no-host-disk ]
  [ "${#lines[@]}" -eq 4 ]
}

@test "a launcher told to stop powers its device off" {
  "$RECORDER" --state "$S" -- sh -c "echo up >/var/log/update.log; touch $S/up; exec sleep 300" &
  launcher=$!
  for _ in $(seq 200); do [ -e "$S/up" ] && break; sleep 0.05; done
  [ -e "$S/up" ]
  kill -TERM "$launcher"
  status=0
  wait "$launcher" || status=$?
  [ "$status" -eq 129 ]
  [ "$(cat "$S/update.log")" = up ]
}

@test "recorders run side by side, each with its own state" {
  # The three meet in one file, hard-linked into each state directory: each
  # writes its line and reads /tmp/mine only once all three are there, so
  # they run at the same time (deadline 10 s).
  mkdir -p "$S"
  : >"$S/meet"
  for i in 1 2 3; do
    mkdir -p "$S/$i"
    ln "$S/meet" "$S/$i/meet"
  done
  pids=()
  for i in 1 2 3; do
    "$RECORDER" --state "$S/$i" -- sh -c "
      echo $i >/tmp/mine
      echo $i >>$S/$i/meet
      for t in \$(seq 200); do [ \$(wc -l <$S/$i/meet) -ge 3 ] && break; sleep 0.05; done
      [ \$(wc -l <$S/$i/meet) -ge 3 ] || exit 3
      cat /tmp/mine >$S/$i/seen" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  [ "$(sort "$S/meet" | tr '\n' ' ')" = "1 2 3 " ]
  for i in 1 2 3; do [ "$(cat "$S/$i/seen")" = "$i" ]; done
}

@test "the launcher refuses a bad command line and an unknown profile" {
  run "$RECORDER" --state "$S"
  [ "$status" -eq 2 ]
  [[ $output == *usage* ]]
  run "$RECORDER" --profile nosuch --state "$S" -- true
  [ "$status" -eq 2 ]
  [[ $output == *"no profile 'nosuch'"* ]]
  # A profile line the recorder does not understand is refused, with its place.
  printf 'include nand8\nchip nand erasesise=0x20000\n' >"$BATS_TEST_TMPDIR/typo"
  run "$RECORDER" --profile "$BATS_TEST_TMPDIR/typo" --state "$S" -- true
  [ "$status" -eq 2 ]
  [[ $output == *"recorder: $BATS_TEST_TMPDIR/typo:2: unknown chip key erasesise"* ]]

  # --fresh empties a state directory of an earlier run, and only such a one.
  run "$RECORDER" --state "$S" --fresh -- true
  [ "$status" -eq 0 ]
  touch "$S/old"
  run "$RECORDER" --state "$S" --fresh -- true
  [ "$status" -eq 0 ]
  [ ! -e "$S/old" ]
  mkdir -p "$BATS_TEST_TMPDIR/plain"
  touch "$BATS_TEST_TMPDIR/plain/mine"
  run "$RECORDER" --state "$BATS_TEST_TMPDIR/plain" --fresh -- true
  [ "$status" -eq 2 ]
  [ -e "$BATS_TEST_TMPDIR/plain/mine" ]
}

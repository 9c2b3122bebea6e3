#!/usr/bin/env bats
# Reads of the package for checking, counted by strace over every process of
# a whole two-stage update (the first updater, the package's updater it
# hands over to, and their children): a -mycloud package is checked from the
# bytes as they were downloaded and read once, by the package's updater,
# whose installation takes that result; over TFTP each updater reads it once.

setup() {
  source "$BATS_TEST_DIRNAME/lib/scenario.bash"
  upd_init "$BATS_TEST_TMPDIR/w" nand8
  upd_package
  upd_old_firmware
  mkdir -p "$S/trace"
  P=$S/srv
  # LeakSanitizer cannot run under ptrace, which strace is.
  export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
}

# passes: one line per traced thread that made a pass, "TID PASSES".
# A pass is one opening of the package through which at least all its data
# bytes were read; opening it to read the header, the table or one
# sub-image is none.
passes() {
  python3 - "$S/trace" "$(stat -c %s "$P/Program.bin")" <<'PY'
import os, re, sys
tracedir, size = sys.argv[1], int(sys.argv[2])
pkg = re.compile(r'^(\w+)\((\d+)<[^>]*/Program\.bin>.*\)\s+=\s+(-?\d+)')
opened = re.compile(r'^openat\(.*\)\s+=\s+(\d+)<[^>]*/Program\.bin>')
for name in sorted(os.listdir(tracedir)):
    tid = name.rsplit('.', 1)[-1]
    got, count = {}, 0
    for line in open(os.path.join(tracedir, name), errors='replace'):
        m = opened.match(line)
        if m:
            got[m.group(1)] = 0
            continue
        m = pkg.match(line)
        if not m:
            continue
        call, fd, ret = m.group(1), m.group(2), int(m.group(3))
        if call == 'read' and ret > 0:
            got[fd] = got.get(fd, 0) + ret
        elif call == 'close':
            if got.pop(fd, 0) >= size - 4096:
                count += 1
    count += sum(1 for b in got.values() if b >= size - 4096)
    if count:
        print(tid, count)
PY
}

# The trace followed the hand-over into the package's updater.
handed_over_traced() {
  grep -q 'execve("/tmp/busybox", \["/tmp/busybox", "update", "-local"' "$S"/trace/*
}

traced() {
  echo "strace -ff -y -qq -e trace=execve,openat,read,close -o $S/trace/t"
}

@test "a two-stage -mycloud update reads the package once for checking" {
  device --https -- $(traced) update -mycloud https://127.0.0.1/Program.bin all -w
  expect_exit 0
  expect_lines "$W/console" "update all success!"
  upd_check_flash kernel program activex
  handed_over_traced
  passes >"$S/passes"
  cat "$S/passes"
  # The package's updater's own check: the first updater took the download's.
  [ "$(cat "$S/passes" | wc -l)" -eq 1 ]
  [ "$(awk '{n += $2} END {print n + 0}' "$S/passes")" -eq 1 ]
}

@test "a two-stage TFTP update reads the package once in each updater" {
  device --tftp -- $(traced) update -tftp 127.0.0.1 all -w
  expect_exit 0
  expect_lines "$W/console" "update all success!"
  upd_check_flash kernel program activex
  handed_over_traced
  passes >"$S/passes"
  cat "$S/passes"
  # One read in each of the two updaters, none read it twice.
  [ "$(awk '$2 == 1' "$S/passes" | wc -l)" -eq 2 ]
  [ "$(awk '{n += $2} END {print n + 0}' "$S/passes")" -eq 2 ]
}

#!/usr/bin/env bats
# The adaptive download's fallbacks on a platform-8 recorder that runs the
# old firmware: whatever is wrong with the index, one log line names it and
# the whole package is downloaded and installed as without one.

# setup_file: one recorder with the old firmware; setup: a copy of it for
# each scenario.
source "$BATS_TEST_DIRNAME/lib/adaptive.bash"

@test "a tampered index: refused by its signature, the whole package downloaded" {
  change "$W/images/program.img" 2000000 4096
  new_package
  # A bit of the last chunk's SHA-256, which only the signature can tell.
  python3 -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[-1] ^= 1; open(sys.argv[1], "wb").write(b)' \
    "$S/srv/Program.bin.idx"
  adaptive_update
  grep -q "not possible (index signature refused), whole download" "$S/update.log"
  [ "$(sent /Program.bin 200)" -ge "$(size_of "$S/srv/Program.bin")" ]
  [ "$(sent /Program.bin 206)" -eq 0 ]
  [ "$(cat "$S/download_stat.log")" = "Stat:0,DownladRate:100" ]
}

@test "a server without the index: the whole package downloaded" {
  new_package
  rm "$S/srv/Program.bin.idx" "$S/srv/Program.bin.idx.sig"
  adaptive_update
  grep -q "not possible (no index (err 22/404)), whole download" "$S/update.log"
  [ "$(sent /Program.bin 200)" -ge "$(size_of "$S/srv/Program.bin")" ]
  [ "$(sent /Program.bin 206)" -eq 0 ]
}

@test "a server that answers a range with the whole file: the whole package downloaded" {
  change "$W/images/kernel.img" 1000 4096
  new_package
  # The fault server of the download tests in the device, on the files
  # in-device.sh serves.
  device --https -- bash -c '
    python3 "$1" --root /srv/update --ignore-range --port 8080 --ready /tmp/port --log "$2" &
    for i in $(seq 200); do [[ -s /tmp/port ]] && break; sleep 0.05; done
    update -mycloud http://127.0.0.1:8080/Program.bin all' \
    - "$UPD_SRC/tests/servers/faulty_http.py" "$S/http.log"
  expect_exit 0
  expect_lines "$S/update.log" "update all success!"
  expect_reboot
  check_partitions
  grep -q "not possible (the server does not answer ranges), whole download" "$S/update.log"
  # The index, its signature, the refused range request, the whole package
  # and its signature.
  [ "$(grep -c '^GET /Program.bin range=-$' "$S/http.log")" -eq 1 ]
  [ "$(grep -c '^GET /Program.bin range=bytes=' "$S/http.log")" -eq 1 ]
  [ "$(cat "$S/download_stat.log")" = "Stat:0,DownladRate:100" ]
}

@test "an index of an unknown version, one without its signature, one signed by another key: each the whole download" {
  change "$W/images/program.img" 500000 4096
  new_package
  local idx=$S/srv/Program.bin.idx other=$BATS_TEST_TMPDIR/other.pem why
  cp "$idx" "$W/good.idx"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$other" 2>/dev/null
  for fault in version unsigned other-key; do
    cp "$W/good.idx" "$idx"
    case $fault in
      version)
        # Version 2 (the field after the magic), signed as the vendor would.
        printf '\x02' | dd of="$idx" bs=1 seek=8 conv=notrunc status=none
        openssl dgst -sha256 -sign "$UPD_SIGNING_KEY" -out "$idx.sig" "$idx"
        why="index refused: " ;;
      unsigned) rm "$idx.sig"; why="no index signature" ;;
      other-key) openssl dgst -sha256 -sign "$other" -out "$idx.sig" "$idx"; why="index signature refused" ;;
    esac
    rm -f "$S/access.log"
    adaptive_update
    grep -q "not possible ($why.*), whole download" "$S/update.log" || flunk "$fault: no fallback line" "$(upd_log_messages)"
    [ "$(sent /Program.bin 200)" -ge "$(size_of "$S/srv/Program.bin")" ]
    [ "$(sent /Program.bin 206)" -eq 0 ]
    cp "$W/before/flash/nand.img" "$S/flash/nand.img"
  done
}

#!/usr/bin/env bats
# The adaptive download's fallbacks on a platform-8 recorder that runs the
# old firmware: whatever is wrong with the index, one log line names it and
# the whole package is downloaded and installed as without one.

setup_file() {
  source "$BATS_TEST_DIRNAME/lib/adaptive.bash"
  old_recorder "$BATS_FILE_TMPDIR/old"
}

setup() {
  source "$BATS_TEST_DIRNAME/lib/adaptive.bash"
  copy_old_recorder
}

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

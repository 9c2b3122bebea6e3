#!/usr/bin/env bats
# update-pack and the index beside a package (PACKAGE.idx): written by
# index, create --index and sign --index, shown by info, checked by verify.
# A host tool on plain files in a temporary directory: no recorder.

bats_require_minimum_version 1.5.0

setup() {
  BUILD=${UPDATE_BUILD:-$BATS_TEST_DIRNAME/../../build}
  PACK=$BUILD/update-pack
  W=$BATS_TEST_TMPDIR
  load ../support/bytes
  mkdir -p "$W/images"
  head -c 300000 /dev/urandom >"$W/images/kernel.img"
  head -c 1500000 /dev/urandom >"$W/images/program.img"
  printf 'web' >"$W/images/web.img"
  cat >"$W/nvr.manifest" <<'EOF2'
inner-version = V2.1.0
public-version = B1016P02
compatible = NVR-A1
rows = 14
[row 0]
file = images/kernel.img
[row 1]
file = images/program.img
[row 6]
file = images/web.img
EOF2
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$W/ec.pem" 2>/dev/null
  openssl pkey -in "$W/ec.pem" -pubout -out "$W/ec.pub"
}

# check_index PACKAGE: the index file beside it, read as the format says.
check_index() {
  python3 - "$1" <<'PY'
import hashlib, struct, sys
pkg = open(sys.argv[1], 'rb').read()
idx = open(sys.argv[1] + '.idx', 'rb').read()
magic, version, mn, avg, mx, size = struct.unpack_from('<8s4IQ', idx, 0)
assert magic == b'UPKGIDX\n' and version == 1 and (mn, avg, mx) == (4096, 16384, 65536), (magic, version, mn, avg, mx)
assert size == len(pkg) and idx[32:64] == hashlib.sha256(pkg).digest()
nsec, nchunk = struct.unpack_from('<II', idx, 64)
assert len(idx) == 72 + nsec * 32 + nchunk * 44
secs = [struct.unpack_from('<IIQQII', idx, 72 + i * 32) for i in range(nsec)]
table = {i: struct.unpack_from('<II', pkg, 2052 + i * 144 + 128) for i in range(14)}
rows = {row: (off, length) for kind, row, off, length, n, _ in secs if kind == 1}
assert rows == {i: (o, l) for i, (l, o) in table.items() if l}, rows
assert secs[0][:5] == (0, 0, 0, 4096, 1)
at = 72 + nsec * 32
end = 0
for i in range(nchunk):
    off, length = struct.unpack_from('<QI', idx, at + i * 44)
    assert off == end and idx[at + i * 44 + 12:at + i * 44 + 44] == hashlib.sha256(pkg[off:off + length]).digest(), i
    end += length
assert end == len(pkg)
print(nchunk)
PY
}

@test "index writes PACKAGE.idx that tiles the package; info shows it, verify checks every chunk" {
  cd "$W"
  "$PACK" create nvr.manifest Program.bin
  run "$PACK" info Program.bin
  [[ "$output" != *"index "* ]] # none beside it yet
  run "$PACK" index Program.bin
  [ "$status" -eq 0 ]
  [[ "$output" == "Program.bin.idx: "*" chunks in 4 sections, "*" bytes" ]]
  run check_index Program.bin
  [ "$status" -eq 0 ]
  chunks=$output
  [ "$chunks" -ge 50 ] && [ "$chunks" -le 200 ]
  run "$PACK" info Program.bin
  [[ "$output" == *"index           Program.bin.idx: $chunks chunks, average "*" bytes, signature missing"* ]]
  run "$PACK" info --json Program.bin
  python3 -c 'import json, sys; i = json.loads(sys.argv[1])["index"]
assert i["path"] == "Program.bin.idx" and i["chunks"] == int(sys.argv[2]) and i["problem"] is None, i
assert 8192 < i["averageSize"] < 32768 and i["signature"] is False, i' "$output" "$chunks"
  run "$PACK" verify Program.bin
  [ "$status" -eq 0 ]
  [[ "$output" == *"index ok: Program.bin.idx, $chunks chunks, each matches the package"* ]]
  [[ "$output" == *"index signature not checked (no --key)"* ]]
}

@test "create --index and sign --index write the index; openssl checks its signature; verify --key checks both" {
  cd "$W"
  run "$PACK" create --index nvr.manifest Program.bin
  [ "$status" -eq 0 ]
  [ -f Program.bin.idx ]
  check_index Program.bin
  rm Program.bin.idx
  run "$PACK" sign --index --key ec.pem Program.bin
  [ "$status" -eq 0 ]
  [[ "$output" == *"Program.bin.idx.sig: "*" bytes, EC key"* ]]
  check_index Program.bin
  run openssl dgst -sha256 -verify ec.pub -signature Program.bin.idx.sig Program.bin.idx
  [ "$output" = "Verified OK" ]
  run openssl dgst -sha256 -verify ec.pub -signature Program.bin.sig Program.bin
  [ "$output" = "Verified OK" ]
  run "$PACK" verify --key ec.pub Program.bin
  [ "$status" -eq 0 ]
  [[ "$output" == *"signature ok: Program.bin.sig"* ]]
  [[ "$output" == *"index signature ok: Program.bin.idx.sig with key ec.pub"* ]]
  # openssl's own signature of the index is the same kind.
  openssl dgst -sha256 -sign ec.pem -out Program.bin.idx.sig Program.bin.idx
  run "$PACK" verify --key ec.pub Program.bin
  [ "$status" -eq 0 ]
  run "$PACK" info Program.bin
  [[ "$output" == *"signature present (verify checks both)"* ]]
}

@test "verify refuses a tampered index, an index of another package, an unknown version, a cut index, a wrong signature" {
  cd "$W"
  "$PACK" create nvr.manifest Program.bin
  "$PACK" sign --index --key ec.pem Program.bin
  cp Program.bin.idx good.idx
  # A chunk's digest: parses, but the chunk does not match the package.
  nsec=$(python3 -c 'import struct; print(struct.unpack_from("<I", open("good.idx","rb").read(), 64)[0])')
  flip_byte Program.bin.idx $((72 + nsec * 32 + 3 * 44 + 20))
  run --separate-stderr "$PACK" verify --key ec.pub Program.bin
  [ "$status" -eq 1 ]
  [[ "$output" == *"update-pack: Program.bin.idx: index refused: chunk 3 (offset "*") does not match the package"* ]]
  [ -z "$stderr" ] # verify's report, refusals included, is on standard output
  # A signature over the tampered index with another key: refused too.
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.pem 2>/dev/null
  python3 -c 'import shutil; shutil.copy("good.idx", "Program.bin.idx")'
  openssl dgst -sha256 -sign other.pem -out Program.bin.idx.sig Program.bin.idx
  run --separate-stderr "$PACK" verify --key ec.pub Program.bin
  [ "$status" -eq 1 ]
  [[ "$output" == *"does not match"* ]]
  [[ "$output" == *"update-pack: Program.bin.idx: index signature refused"* ]]
  "$PACK" sign --key ec.pem Program.bin.idx
  run "$PACK" verify --key ec.pub Program.bin
  [ "$status" -eq 0 ]

  # Version 2 is not known.
  flip_byte Program.bin.idx 8 3
  run --separate-stderr "$PACK" verify Program.bin
  [ "$status" -eq 1 ]
  [[ "$output" == *"update-pack: Program.bin.idx: index refused: unknown index version 2"* ]]
  run "$PACK" info Program.bin
  [ "$status" -eq 0 ]
  [[ "$output" == *"index           ! Program.bin.idx: unknown index version 2"* ]]

  # Cut short.
  head -c 1000 good.idx >Program.bin.idx
  run --separate-stderr "$PACK" verify Program.bin
  [ "$status" -eq 1 ]
  [[ "$output" == *"index refused: truncated index (1000 bytes, "*" expected)"* ]]

  # The package rebuilt with another program image: the old index names the old package.
  cp good.idx Program.bin.idx
  head -c 1500000 /dev/urandom >images/program.img
  "$PACK" create nvr.manifest Program.bin
  run --separate-stderr "$PACK" verify Program.bin
  [ "$status" -eq 1 ]
  [[ "$output" == *"index refused: the index describes another package (SHA-256 "* ]]
  [[ "$output" == *"CRC ok"* ]] # the package itself is fine
}

@test "index: help, bad usage and a file that is no package" {
  run "$PACK" index --help
  [ "$status" -eq 0 ]
  [[ "$output" == "Usage: update-pack index PACKAGE"* ]]
  run "$PACK" --help
  [[ "$output" == *"index PACKAGE "* ]]
  run "$PACK" index
  [ "$status" -eq 2 ]
  run "$PACK" index "$W/a" "$W/b"
  [ "$status" -eq 2 ]
  run --separate-stderr "$PACK" index --bogus "$W/a"
  [ "$status" -eq 2 ]
  [[ "$stderr" == *"unknown option '--bogus'"* ]]
  printf 'short' >"$W/short.bin"
  run --separate-stderr "$PACK" index "$W/short.bin"
  [ "$status" -eq 1 ]
  [[ "$stderr" == "update-pack: $W/short.bin: no index: shorter than a package header (5 bytes)" ]]
  [ ! -e "$W/short.bin.idx" ]
  run --separate-stderr "$PACK" index "$W/none.bin"
  [ "$status" -eq 1 ]
  [[ "$stderr" == *"none.bin: No such file or directory"* ]]
}

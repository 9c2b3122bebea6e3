#!/usr/bin/env bats
# update-pack, the host tool: it works on plain files in a temporary
# directory, so these runs need no recorder.

bats_require_minimum_version 1.5.0

setup() {
  BUILD=${UPDATE_BUILD:-$BATS_TEST_DIRNAME/../../build}
  PACK=$BUILD/update-pack
  W=$BATS_TEST_TMPDIR
  mkdir -p "$W/images"
  load ../support/bytes
  printf '123456789' >"$W/images/kernel.img"
  head -c 700000 /dev/urandom >"$W/images/program.img" # more than one copy buffer
  printf 'web' >"$W/images/web.img"
  cat >"$W/good.manifest" <<'EOF'
# A package for two boards
inner-version = V2.1.0 build 230601
reserved = r1
public-version = B1016P02
compatible = NVR-A1
compatible = NVR-B2
rows = 14

[row 0]
name = uImage.bin
file = images/kernel.img
flash-offset = 0x40000

[row 1]
file = images/program.img
flash-offset = 1024

[row 6]
name = Activex.bin
file = images/web.img
EOF
}

make_key() { # name genpkey-options...
  local name=$1
  shift
  openssl genpkey "$@" -out "$W/$name.pem" 2>/dev/null
  openssl pkey -in "$W/$name.pem" -pubout -out "$W/$name.pub"
}

@test "help for the tool and each command; unknown commands and bad usage give status 2" {
  run "$PACK" --help
  [ "$status" -eq 0 ]
  [[ "$output" == *"create MANIFEST PACKAGE"* ]]
  for cmd in create info verify extract sign; do
    run "$PACK" "$cmd" --help
    [ "$status" -eq 0 ]
    [[ "$output" == "Usage: update-pack $cmd"* ]]
  done
  run "$PACK" pack
  [ "$status" -eq 2 ]
  [[ "$output" == *"unknown command 'pack'"* ]]
}

@test "bad usage: a reason line first, then the command's usage, status 2, nothing written" {
  : >"$W/m"
  # Each case: the arguments (| separates them), then the reason line.
  while IFS='>' read -r args reason; do
    IFS='|' read -r -a words <<<"$args"
    run --separate-stderr "$PACK" "${words[@]}"
    local first=${stderr%%$'\n'*} second
    second=$(sed -n 2p <<<"$stderr")
    if [ "$status" -ne 2 ] || [ "$first" != "update-pack: $reason" ] || [[ "$second" != "Usage: update-pack ${words[0]}"* ]] ||
       [ -n "$output" ]; then
      echo "case: ${words[*]}: status $status, stdout '$output', stderr: $stderr"
      return 1
    fi
  done <<EOF
info|--frob|$W/p>info: unknown option '--frob'
info>info: no PACKAGE given
info|--key|k|$W/p>info: unknown option '--key'
verify|$W/a|$W/b>verify: one PACKAGE only ('$W/a' and '$W/b' given)
verify|$W/p|--key>verify: '--key' needs a key file
verify|--key|a|--key|b|$W/p>verify: '--key' given twice
verify|->verify: '-' (standard input) cannot be a package: give its file
sign|$W/x>sign: --key PRIVATE.pem is required
sign|--cert|c|--cert|d|--key|k|$W/x>sign: '--cert' given twice
sign|--key|k|$W/x|--chain>sign: '--chain' needs a certificate file
verify|$W/p|--trust>verify: '--trust' needs a trust-store directory
info|--trust|t|$W/p>info: unknown option '--trust'
sign|--key|k|->sign: '-' (standard input) cannot be a package: give its file
extract|$W/x|one|$W/y>extract: row one: a row index from 0
extract|$W/x|1>extract: 3 arguments wanted (PACKAGE ROW FILE), 2 given
extract|-|1|$W/y>extract: '-' (standard input) cannot be a package: give its file
extract|--to|$W/x|1|$W/y>extract: unknown option '--to'
create|$W/m>create: 2 arguments wanted (MANIFEST PACKAGE), 1 given
create|-|$W/p>create: '-' (standard input) cannot be the manifest: its image paths are taken from its directory; give its file
create|$W/m|->create: '-' (standard output) cannot be the package: its header is written last, once the CRC is known; give a file
create|-o|$W/m|$W/p>create: unknown option '-o'
EOF
  [ ! -e "$W/p" ] && [ ! -e "$W/y" ] && [ ! -e "$W/-" ]
  run --separate-stderr "$PACK"
  [ "$status" -eq 2 ]
  [[ "$stderr" == "update-pack: no command given"$'\n'"Usage: update-pack COMMAND"* ]]
}

@test "--version gives the project's version, the one CMake's project() sets" {
  run "$PACK" --version
  [ "$status" -eq 0 ]
  local version
  version=$(sed -n 's/^project(update VERSION \([0-9.]*\) .*/\1/p' "$BATS_TEST_DIRNAME/../../CMakeLists.txt")
  [ -n "$version" ]
  [ "$output" = "update-pack $version (packages for the updater v2.01, platform 8)" ]
  # The updater prints only its described "v2.01"; its build carries the version.
  grep -aq "update build $version, version text v2.01, platform 8" "$BUILD/update"
}

@test "create writes the header, table, data and CRC digits the updater reads" {
  cd /
  run "$PACK" create "$W/good.manifest" "$W/Program.bin" # image paths are relative to the manifest
  [ "$status" -eq 0 ]
  python3 - "$W" <<'EOF'
import struct, sys
w = sys.argv[1]
pkg = open(w + '/Program.bin', 'rb').read()
images = [open(w + '/images/' + n, 'rb').read() for n in ('kernel.img', 'program.img', 'web.img')]
def step(c):
    for _ in range(8):
        c = ((c << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if c & 0x80000000 else (c << 1) & 0xFFFFFFFF
    return c
table = [step(i << 24) for i in range(256)]
def crc_mpeg2(data):
    c = 0xFFFFFFFF
    for b in data:
        c = ((c << 8) & 0xFFFFFFFF) ^ table[(c >> 24) ^ b]
    return c
text = pkg[:256].split(b'\0')[0].decode()
inner, reserved, public, digits = text.split('$')
assert (inner, reserved, public) == ('V2.1.0 build 230601', 'r1', 'B1016P02'), text
assert pkg[256:2048].rstrip(b'\0') == b'NVR-A1$NVR-B2'
assert struct.unpack_from('<I', pkg, 2048)[0] == 14
rows = [struct.unpack_from('<128s4I', pkg, 2052 + i * 144) for i in range(14)]
expect = {0: (b'uImage.bin', 9, 4096, 0x40000), 1: (b'program.img', 700000, 4105, 1024),
          6: (b'Activex.bin', 3, 4105 + 700000, 0)}
for i, (name, length, offset, flash, res) in enumerate(rows):
    got = (name.rstrip(b'\0'), length, offset, flash)
    assert got == expect.get(i, (b'', 0, 0, 0)) and res == 0, (i, got)
assert pkg[2052 + 14 * 144:4096] == bytes(4096 - 2052 - 14 * 144)
assert pkg[4096:] == b''.join(images)
# The known value for the first bytes checks the algorithm; the digits the whole data.
assert crc_mpeg2(b'123456789') == 58124007
assert digits == str(crc_mpeg2(pkg[4096:])), digits
EOF
}

@test "rows default to the highest row given and names to the image's file name" {
  cat >"$W/short.manifest" <<EOF
inner-version = i
public-version = B1016P02
compatible = NVR-A1
[row 2]
file = $W/images/web.img
EOF
  run "$PACK" create "$W/short.manifest" "$W/short.bin"
  [ "$status" -eq 0 ]
  run "$PACK" info --json "$W/short.bin"
  [ "$status" -eq 0 ]
  python3 -c '
import json, sys
info = json.loads(sys.argv[1])
assert info["count"] == 3 and info["innerVersion"] == "i" and info["reserved"] == ""
assert [r["absent"] for r in info["rows"]] == [True, True, False]
assert info["rows"][2]["name"] == "web.img"' "$output"
}

@test "info shows every row and the CRC and signature states, as text and JSON" {
  "$PACK" create "$W/good.manifest" "$W/Program.bin"
  run "$PACK" info "$W/Program.bin"
  [ "$status" -eq 0 ]
  [[ "$output" == *"public version  B1016P02"* ]]
  [[ "$output" == *"row 0   uImage.bin"*"length 9 "*"flash offset 0x00040000"* ]]
  [[ "$output" == *"row 13  absent"* ]]
  [[ "$output" == *"CRC             ok"* ]]
  [[ "$output" == *"signature       missing: $W/Program.bin.sig"* ]]

  flip_byte "$W/Program.bin" 5000
  printf 'x' >"$W/Program.bin.sig"
  run --separate-stderr "$PACK" info --json "$W/Program.bin"
  [ "$status" -eq 0 ]
  python3 -c '
import json, sys
info = json.loads(sys.argv[1])
assert info["compatible"] == ["NVR-A1", "NVR-B2"]
assert len(info["rows"]) == 14 and info["rows"][1]["length"] == 700000 and info["rows"][1]["flashOffset"] == 1024
assert info["crc"]["state"] == "mismatch" and info["crc"]["expected"] == info["crcField"]
numbers = [info["size"], info["count"], info["crcField"], info["crc"]["expected"], info["crc"]["computed"],
           info["signature"]["size"]] + [r[k] for r in info["rows"] for k in ("index", "length", "offset", "flashOffset", "reserved")]
assert all(type(n) is int for n in numbers), numbers
assert info["crcFieldText"] == str(info["crcField"])
assert info["signature"] == {"path": sys.argv[2] + ".sig", "state": "present", "size": 1}' "$output" "$W/Program.bin"
}

@test "info names rows that lie outside the file and a table that does not fit" {
  "$PACK" create "$W/good.manifest" "$W/Program.bin"
  head -c 5000 "$W/Program.bin" >"$W/cut.bin"
  run "$PACK" info "$W/cut.bin"
  [ "$status" -eq 0 ]
  [[ "$output" == *"row 1 "*"ends 699105 bytes past the end of the file"* ]]
  python3 -c '
import struct, sys
with open(sys.argv[1], "r+b") as f: f.seek(2048); f.write(struct.pack("<I", 20))' "$W/cut.bin"
  run "$PACK" info "$W/cut.bin"
  [[ "$output" == *"rows            20  ! the table of 20 rows reaches past the header"* ]]
}

@test "verify checks the CRC alone, and with a key the openssl signature; any changed byte fails" {
  make_key ec -algorithm EC -pkeyopt ec_paramgen_curve:P-256
  "$PACK" create "$W/good.manifest" "$W/Program.bin"
  openssl dgst -sha256 -sign "$W/ec.pem" -out "$W/Program.bin.sig" "$W/Program.bin"
  run "$PACK" verify "$W/Program.bin"
  [ "$status" -eq 0 ]
  [[ "$output" == *"signature not checked (no --key)"* ]]
  run "$PACK" verify --key "$W/ec.pub" "$W/Program.bin"
  [ "$status" -eq 0 ]
  [[ "$output" == *"signature ok"* ]]

  # A header byte: the CRC does not cover it, the signature does.
  flip_byte "$W/Program.bin" 10
  run "$PACK" verify "$W/Program.bin"
  [ "$status" -eq 0 ]
  run --separate-stderr "$PACK" verify --key "$W/ec.pub" "$W/Program.bin"
  [ "$status" -eq 1 ]
  [[ "$output" == *"does not match"* ]]
  flip_byte "$W/Program.bin" 10

  flip_byte "$W/Program.bin" 4096
  run --separate-stderr "$PACK" verify --key "$W/ec.pub" "$W/Program.bin"
  [ "$status" -eq 1 ]
  # The reasons and the checks' results make one report, on standard output.
  [[ "$output" == *"sub image count 14"*"update-pack: $W/Program.bin: CRC mismatch"*"does not match"*"update-pack: $W/Program.bin: signature refused" ]]
  [ -z "$stderr" ]
}

@test "verify names a missing key and a missing signature" {
  "$PACK" create "$W/good.manifest" "$W/Program.bin"
  run "$PACK" verify --key "$W/none.pub" "$W/Program.bin"
  [ "$status" -eq 1 ]
  [[ "$output" == *"package key $W/none.pub missing"* ]]
  make_key ec -algorithm EC -pkeyopt ec_paramgen_curve:P-256
  run "$PACK" verify --key "$W/ec.pub" "$W/Program.bin"
  [ "$status" -eq 1 ]
  [[ "$output" == *"package signature $W/Program.bin.sig missing"* ]]
}

@test "sign writes what openssl dgst -sha256 -verify accepts, for P-256 and RSA-2048" {
  "$PACK" create "$W/good.manifest" "$W/Program.bin"
  make_key ec -algorithm EC -pkeyopt ec_paramgen_curve:P-256
  make_key rsa -algorithm RSA -pkeyopt rsa_keygen_bits:2048
  for key in ec rsa; do
    rm -f "$W/Program.bin.sig"
    run "$PACK" sign --key "$W/$key.pem" "$W/Program.bin"
    [ "$status" -eq 0 ]
    run openssl dgst -sha256 -verify "$W/$key.pub" -signature "$W/Program.bin.sig" "$W/Program.bin"
    [ "$output" = "Verified OK" ]
    run "$PACK" verify --key "$W/$key.pub" "$W/Program.bin"
    [ "$status" -eq 0 ]
  done
}

@test "sign refuses keys the updater would refuse, and encrypted keys" {
  printf 'data' >"$W/file"
  make_key rsa1024 -algorithm RSA -pkeyopt rsa_keygen_bits:1024
  run --separate-stderr "$PACK" sign --key "$W/rsa1024.pem" "$W/file"
  [ "$status" -eq 1 ]
  [[ "$stderr" == *"is an RSA key of 1024 bits (at least 2048 wanted)"* ]]
  make_key ec -algorithm EC -pkeyopt ec_paramgen_curve:P-256
  run --separate-stderr "$PACK" sign --key "$W/ec.pub" "$W/file"
  [ "$status" -eq 1 ]
  [[ "$stderr" == *"no PEM private key"* ]]
  # Kinds mbedTLS cannot read are named by their type.
  for type in ED25519 ED448 X25519; do
    openssl genpkey -algorithm "$type" -out "$W/$type.pem"
    run --separate-stderr "$PACK" sign --key "$W/$type.pem" "$W/file"
    [ "$status" -eq 1 ]
    [[ "$stderr" == "update-pack: $W/$type.pem: a key of type $type, which the updater cannot check;"* ]]
  done
  openssl pkey -in "$W/ED25519.pem" -pubout -out "$W/ed.pub"
  run --separate-stderr "$PACK" sign --key "$W/ed.pub" "$W/file"
  [[ "$stderr" == *"no PEM private key: the file holds a public key (type ED25519)"* ]]
  openssl pkey -in "$W/ec.pem" -aes256 -passout pass:secret -out "$W/enc.pem"
  run --separate-stderr "$PACK" sign --key "$W/enc.pem" "$W/file"
  [ "$status" -eq 1 ]
  [[ "$stderr" == *"encrypted"* ]]
  [ ! -e "$W/file.sig" ]
}

@test "extract copies one row; an absent row or a cut package is an error that leaves no file" {
  "$PACK" create "$W/good.manifest" "$W/Program.bin"
  run "$PACK" extract "$W/Program.bin" 1 "$W/out.img"
  [ "$status" -eq 0 ]
  cmp "$W/out.img" "$W/images/program.img"
  for row in 2 14; do
    run --separate-stderr "$PACK" extract "$W/Program.bin" "$row" "$W/absent.img"
    [ "$status" -eq 1 ]
    [[ "$stderr" == *"row $row is absent"* ]]
  done
  head -c 100000 "$W/Program.bin" >"$W/cut.bin"
  run --separate-stderr "$PACK" extract "$W/cut.bin" 1 "$W/cut.img"
  [ "$status" -eq 1 ]
  [[ "$stderr" == *"the package ends inside row 1 (95895 of 700000 bytes)"* ]]
  [ ! -e "$W/absent.img" ] && [ ! -e "$W/cut.img" ]
  run bash -c "ls '$W' | grep -E '\.img\.[A-Za-z0-9]{6}\$'" # no temporary file left behind
  [ "$status" -eq 1 ]
}

@test "extract to '-' writes the row to standard output and its note to standard error" {
  "$PACK" create "$W/good.manifest" "$W/Program.bin"
  cd "$W"
  "$PACK" extract Program.bin 1 - >"$W/stdout.img" 2>"$W/stderr.txt"
  cmp "$W/stdout.img" "$W/images/program.img"
  [ "$(cat "$W/stderr.txt")" = "standard output: row 1 (program.img), 700000 bytes" ]
  [ ! -e "$W/-" ]
  "$PACK" extract Program.bin 6 - 2>/dev/null | cmp - "$W/images/web.img"
  # Cut short: what was there is on standard output, and the status says so.
  head -c 100000 "$W/Program.bin" >"$W/cut.bin"
  run --separate-stderr bash -c '"$1" extract "$2" 1 - | wc -c' _ "$PACK" "$W/cut.bin"
  [ "$output" = 95895 ]
  [[ "$stderr" == *"the package ends inside row 1 (95895 of 700000 bytes)"* ]]
  run --separate-stderr "$PACK" extract "$W/cut.bin" 1 -
  [ "$status" -eq 1 ]
}

# Each case: a manifest body, then the text its one-line message must hold.
manifest_case() {
  local body=$1 message=$2
  printf '%b\n' "$body" >"$W/bad.manifest"
  run --separate-stderr "$PACK" create "$W/bad.manifest" "$W/Program.bin"
  if [ "$status" -ne 1 ] || [[ "$stderr" != *"$message"* ]] || [ "$(printf '%s\n' "$stderr" | wc -l)" -ne 1 ]; then
    echo "case: $body"
    echo "status $status, stderr: $stderr"
    return 1
  fi
}

@test "a bad manifest gives one clear line, status 1, and leaves the package as it was" {
  "$PACK" create "$W/good.manifest" "$W/Program.bin"
  cp "$W/Program.bin" "$W/before.bin"
  local head='inner-version = i\npublic-version = B1016P02\ncompatible = NVR-A1'
  local row='[row 0]\nfile = images/kernel.img'
  long128=$(printf 'v%.0s' $(seq 128))
  long129=$(printf 'v%.0s' $(seq 129))
  manifest_case "$head\ncolour = blue\n$row" "bad.manifest:4: unknown key 'colour'"
  manifest_case "$head\n$row\nsize = 3" "bad.manifest:6: unknown key 'size' in [row 0]"
  manifest_case "inner-version = i\npublic-version = B10\$16\ncompatible = A\n$row" "public-version contains '\$'"
  manifest_case "inner-version = v$long128\npublic-version = B\ncompatible = A\n$row" \
    "inner-version is 129 characters, at most 128 fit"
  manifest_case "inner-version = $long128\nreserved = 12345678901234567890\npublic-version = $long128\ncompatible = A\n$row" \
    "would be 289 characters, at most 255 fit"
  manifest_case "$head\nrows = 15\n$row" "rows = 15: a count from 1 to 14"
  manifest_case "$head\nrows = 0\n$row" "rows = 0: a count from 1 to 14"
  manifest_case "$head\n[row 14]\nfile = images/kernel.img" "row 14 is beyond the table (rows 0 to 13"
  manifest_case "$head\nrows = 4\n[row 5]\nfile = images/kernel.img" "bad.manifest:5: [row 5] is beyond rows = 4"
  manifest_case "$head\n$row\n$row" "bad.manifest:6: [row 0] given twice (first on line 4)"
  manifest_case "$head\n$row\nfile = images/web.img" "'file' given twice"
  manifest_case "$head\n[row 0]\nfile = images/none.img" "images/none.img: No such file or directory"
  : >"$W/images/empty.img"
  manifest_case "$head\n[row 0]\nfile = images/empty.img" "is empty"
  manifest_case "$head\n$row\nflash-offset = 0x100000000" "flash-offset = 0x100000000: a 32-bit number"
  manifest_case "$head\n$row\nflash-offset = -1" "flash-offset = -1: a 32-bit number"
  manifest_case "$head\n$row\nname = $long128" "name is 128 characters, at most 127 fit"
  manifest_case "$head\n[row 0]\nname = x" "[row 0] has no file"
  manifest_case "$head\n[block 1]" "unknown section [block 1]"
  manifest_case "$head\njust words\n$row" "bad.manifest:4: expected 'key = value' or '[row N]'"
  manifest_case "$head" "no [row N] section"
  manifest_case "inner-version = i\npublic-version = B\n$row" "no compatible entry"
  manifest_case "public-version = B\ncompatible = A\n$row" "no inner-version"
  manifest_case "inner-version = i\npublic-version =\ncompatible = A\n$row" "empty public-version"
  local many='inner-version = i\npublic-version = B'
  for i in $(seq 65); do many="$many\ncompatible = BOARD$i"; done
  manifest_case "$many\n$row" "bad.manifest:67: more than 64 compatible entries"
  local wide='inner-version = i\npublic-version = B'
  for i in $(seq 10); do wide="$wide\ncompatible = $(printf 'b%.0s' $(seq 180))"; done
  manifest_case "$wide\n$row" "the compatibility list ('\$'-separated) would be 1809 characters, at most 1791 fit"
  run --separate-stderr "$PACK" create "$W/none.manifest" "$W/Program.bin"
  [ "$status" -eq 1 ]
  [[ "$stderr" == *"none.manifest: cannot open: No such file or directory"* ]]
  cmp "$W/Program.bin" "$W/before.bin"
}

@test "create refuses an image that is not a regular file, and does not wait on a FIFO" {
  mkfifo "$W/images/fifo.img"
  mkdir "$W/images/dir.img"
  for kind in "fifo:a FIFO" "dir:a directory"; do
    printf 'inner-version = i\npublic-version = B1016P02\ncompatible = NVR-A1\n[row 0]\nfile = images/%s.img\n' \
      "${kind%%:*}" >"$W/special.manifest"
    # A writer never comes: without the deadline a blocking open would hang here.
    run --separate-stderr timeout 10 "$PACK" create "$W/special.manifest" "$W/special.bin"
    [ "$status" -eq 1 ]
    [[ "$stderr" == "update-pack: $W/special.manifest:4: image $W/images/${kind%%:*}.img is ${kind#*:}, not a regular file" ]]
    [ ! -e "$W/special.bin" ]
  done
}

# Rewrites header fields of a package in place: count=N, text=VERSION-TEXT
# (NUL-padded to its field), name=ROW:NAME; "keep-crc" in the text stands for
# the package's CRC digits.
patch_header() { # file field=value...
  python3 - "$@" <<'EOF2'
import struct, sys
path, edits = sys.argv[1], sys.argv[2:]
with open(path, 'r+b') as f:
    head = bytearray(f.read(4096))
    digits = head[:256].split(b'\0')[0].split(b'$')[-1]
    for edit in edits:
        key, value = edit.split('=', 1)
        value = value.encode('latin-1').decode('unicode_escape').encode('latin-1')
        if key == 'count':
            head[2048:2052] = struct.pack('<I', int(value))
        elif key == 'text':
            head[0:256] = value.replace(b'keep-crc', digits).ljust(256, b'\0')
        elif key == 'name':
            row, name = value.split(b':', 1)
            at = 2052 + int(row) * 144
            head[at:at + 128] = name.ljust(128, b'\0')
    f.seek(0)
    f.write(head[:4096])
EOF2
}

@test "verify refuses, in the updater's words, the tables the updater refuses, however the CRC holds" {
  "$PACK" create "$W/good.manifest" "$W/Program.bin"
  cp "$W/Program.bin" "$W/count0.bin"
  patch_header "$W/count0.bin" count=0
  # 3000 bytes: the 14-row table ends past the file; no data, whose CRC is 0xFFFFFFFF.
  head -c 3000 "$W/Program.bin" >"$W/short.bin"
  patch_header "$W/short.bin" 'text=i$r$B1016P02$4294967295'
  for pkg in count0 short; do
    run "$PACK" info "$W/$pkg.bin"
    [[ "$output" == *"CRC             ok"* ]] # the CRC alone would pass
    run --separate-stderr "$PACK" verify "$W/$pkg.bin"
    [ "$status" -eq 1 ]
    [ "$output" = "Read image file failed. BinFile:$W/$pkg.bin"$'\n'"update-pack: $W/$pkg.bin: the updater refuses the package: no sub-image table" ]
    [ -z "$stderr" ]
  done
  # A table running into the data is read by the updater when it lies in the
  # file, and the rows it finds there are checked as any other: data bytes
  # make rows that point anywhere, zeros make absent ones.
  cp "$W/Program.bin" "$W/count20.bin"
  patch_header "$W/count20.bin" count=20
  run --separate-stderr "$PACK" verify "$W/count20.bin"
  [ "$status" -eq 1 ]
  [[ "$output" == "sub image count 20"$'\n'"sub image 14 ("*") at bytes "*" lies outside the package data, bytes 4096 to "*", package refused."$'\n'"update-pack: $W/count20.bin: the updater refuses the package: a sub-image lies outside the package data" ]]
  [ -z "$stderr" ]
  head -c 1000 /dev/zero >"$W/images/kernel.img"
  "$PACK" create "$W/good.manifest" "$W/zeros.bin"
  patch_header "$W/zeros.bin" count=20
  run --separate-stderr "$PACK" verify "$W/zeros.bin"
  [ "$status" -eq 0 ]
  [[ "$output" == *"sub image count 20"*"CRC ok"* ]]
}

@test "info shows control bytes of the header escaped, as its JSON does" {
  "$PACK" create "$W/good.manifest" "$W/Program.bin"
  patch_header "$W/Program.bin" 'text=V\x1b[2J\\x$r\x07$B1016P02\nfake line$keep-crc' 'name=0:k\x1b]0;t\x07' \
    'count=14'
  run "$PACK" info "$W/Program.bin"
  [ "$status" -eq 0 ]
  [[ "$output" != *$'\e'* && "$output" != *$'\a'* ]]
  [[ "$output" == *'inner version   V\u001b[2J\\x'$'\n'* ]]
  [[ "$output" == *'reserved        r\u0007'$'\n'* ]]
  [[ "$output" == *'public version  B1016P02\u000afake line'$'\n'* ]]
  [[ "$output" == *'row 0   k\u001b]0;t\u0007'* ]]
  [[ "$output" == *"CRC             ok"* ]] # header bytes are not covered
  run "$PACK" info --json "$W/Program.bin"
  python3 -c '
import json, sys
info = json.loads(sys.argv[1])
assert info["innerVersion"] == "V\x1b[2J\\x" and info["publicVersion"] == "B1016P02\nfake line", info
assert info["rows"][0]["name"] == "k\x1b]0;t\x07"' "$output"
}

#!/usr/bin/env bats
# scripts/armhf-deps against its lock, on a scratch folder whose downloads/
# hold small stand-in packages before each run (nothing is fetched): a checksum that
# differs stops the setup before anything is unpacked, locked files are
# unpacked and stamped with their lines, and a changed line makes its part
# again at the version it names.

bats_require_minimum_version 1.5.0

setup() {
  SRC=${UPDATE_SRC:-$(cd "$BATS_TEST_DIRNAME/../.." && pwd)}
  # The script reads apt's lists; it may not change the machine's sources.
  dpkg --print-foreign-architectures | grep -qx armhf || skip "no armhf architecture in dpkg"
  apt-cache show zlib1g-dev:armhf >/dev/null 2>&1 || skip "no armhf package lists"
  [[ -n $(apt-cache showsrc curl 2>/dev/null) ]] || skip "no source package lists"
  grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ ||
    skip "no deb-src entries"
  export UPDATE_ARMHF_DEPS=$BATS_TEST_TMPDIR/deps UPDATE_ARMHF_LOCK=$BATS_TEST_TMPDIR/armhf.lock
  dl=$UPDATE_ARMHF_DEPS/downloads
  mkdir -p "$dl"
  # A .deb per library holding one marker file; the curl source a .dsc of
  # nothing (its checksum is never the locked one here).
  : >"$BATS_TEST_TMPDIR/lock.lines"
  for name in libmbedtls-dev libmxml-dev zlib1g-dev; do
    pkg=$BATS_TEST_TMPDIR/pkg-$name
    mkdir -p "$pkg/DEBIAN" "$pkg/usr/lib/arm-linux-gnueabihf"
    printf 'Package: %s\nVersion: 1.0-1\nArchitecture: armhf\nMaintainer: t <t@t>\nDescription: t\n' \
      "$name" >"$pkg/DEBIAN/control"
    echo "$name" >"$pkg/usr/lib/arm-linux-gnueabihf/$name.marker"
    mkdir -p "$BATS_TEST_TMPDIR/debs"
    dpkg-deb -b -Zgzip "$pkg" "$BATS_TEST_TMPDIR/debs/${name}_1.0-1_armhf.deb" >/dev/null
    echo "bin $name armhf 1.0-1 $(sha256sum <"$BATS_TEST_TMPDIR/debs/${name}_1.0-1_armhf.deb" | cut -d' ' -f1)" \
      "${name}_1.0-1_armhf.deb" >>"$BATS_TEST_TMPDIR/lock.lines"
  done
  echo "Format: 3.0 (quilt)" >"$BATS_TEST_TMPDIR/debs/curl_1.0-1.dsc"
  seed
  cat >>"$BATS_TEST_TMPDIR/lock.lines" <<EOF
src curl source 1.0-1 $(printf '%064d' 0) curl_1.0-1.dsc
bin linux-image-6.1.0-1-armmp armhf 6.1.1-1 $(printf '%064d' 1) linux-image-6.1.0-1-armmp_6.1.1-1_armhf.deb
bin busybox-static armhf 1:1.0-1 $(printf '%064d' 2) busybox-static_1%3a1.0-1_armhf.deb
EOF
  # The board's tools: locked too (every part's packages must be), never reached here.
  eval "$(sed -n '/^tools_pkgs=(/,/)/p' "$SRC/scripts/armhf-deps")"
  for want in "${tools_pkgs[@]}"; do
    echo "bin ${want%%:*} armhf 1.0-1 $(printf '%064d' 3) ${want%%:*}_1.0-1_armhf.deb"
  done >>"$BATS_TEST_TMPDIR/lock.lines"
  { echo "# a lock of stand-ins"; cat "$BATS_TEST_TMPDIR/lock.lines"; } >"$UPDATE_ARMHF_LOCK"
}

deps() { run -1 "$SRC/scripts/armhf-deps"; }
# The stand-ins into downloads/ (a made part takes its files out of it).
seed() { cp "$BATS_TEST_TMPDIR"/debs/* "$dl/"; }

@test "a download whose SHA-256 is not the locked one stops the setup before unpacking, in one line" {
  mkdir -p "$UPDATE_ARMHF_DEPS/sysroot" && echo old >"$UPDATE_ARMHF_DEPS/sysroot/kept"
  sed -i "s/^\(bin libmxml-dev armhf 1.0-1\) [0-9a-f]*/\1 $(printf 'f%.0s' {1..64})/" "$UPDATE_ARMHF_LOCK"
  expected=$(awk '$2 == "libmxml-dev" { print $5 }' "$UPDATE_ARMHF_LOCK")
  found=$(sha256sum <"$UPDATE_ARMHF_DEPS/downloads/libmxml-dev_1.0-1_armhf.deb" | cut -d' ' -f1)
  [[ $expected != "$found" ]]
  deps
  [[ ${lines[-1]} == "armhf-deps: libmxml-dev:armhf 1.0-1: SHA-256 expected $expected, found $found "* ]]
  [[ $(grep -c 'SHA-256' <<<"$output") -eq 1 ]]
  # Nothing of the part was touched: the old sysroot is there, no stamp.
  [[ -f $UPDATE_ARMHF_DEPS/sysroot/kept ]]
  [[ ! -e $UPDATE_ARMHF_DEPS/.stamp-libs ]]
}

@test "locked files are unpacked and their lines stamped; a changed line makes the part again at its version" {
  deps
  # The libraries passed and were unpacked; the curl source's checksum stopped the run.
  [[ ${lines[-1]} == "armhf-deps: curl:source 1.0-1: SHA-256 expected $(printf '%064d' 0), found "* ]]
  for name in libmbedtls-dev libmxml-dev zlib1g-dev; do
    [[ -f $UPDATE_ARMHF_DEPS/sysroot/usr/lib/arm-linux-gnueabihf/$name.marker ]]
    # The .deb stays beside what it unpacked, for the notices.
    cmp "$BATS_TEST_TMPDIR/debs/${name}_1.0-1_armhf.deb" "$UPDATE_ARMHF_DEPS/sysroot/debs/${name}_1.0-1_armhf.deb"
    grep -qxF "$(grep " $name " "$UPDATE_ARMHF_LOCK")" "$UPDATE_ARMHF_DEPS/.stamp-libs"
  done
  # Another version in the lock: the part is made again and asks apt for that
  # version, which Debian does not have.
  sed -i 's/^bin zlib1g-dev armhf 1.0-1 \([0-9a-f]*\) .*/bin zlib1g-dev armhf 1:0.0.0-0 \1 zlib1g-dev_0.0.0-0_armhf.deb/' \
    "$UPDATE_ARMHF_LOCK"
  seed
  deps
  [[ ${lines[-1]} == "armhf-deps: could not download zlib1g-dev:armhf=1:0.0.0-0 (apt: E: "*"--refresh" ]]
  # The same version edited in by hand, the file still the old one: refused.
  sed -i 's/ zlib1g-dev_0.0.0-0_armhf.deb$/ zlib1g-dev_1.0-1_armhf.deb/' "$UPDATE_ARMHF_LOCK"
  seed
  deps
  [[ ${lines[-1]} == "armhf-deps: zlib1g-dev:armhf: the lock says version 1:0.0.0-0, "*" is version 1.0-1" ]]
  # A lock line of no known kind is refused before anything is fetched.
  echo "deb zlib1g-dev armhf 1 x" >>"$UPDATE_ARMHF_LOCK"
  deps
  [[ ${lines[-1]} == *"cannot read the line \"deb zlib1g-dev armhf 1 x\""* ]]
}

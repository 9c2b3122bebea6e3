#!/usr/bin/env bats
# scripts/notices on a small fixture: a .deb made here and unpacked as
# scripts/armhf-deps unpacks its packages, a library "built from source",
# a library of this machine, and the link map that names them.

bats_require_minimum_version 1.5.0

setup() {
  NOTICES=$BATS_TEST_DIRNAME/../../scripts/notices
  W=$BATS_TEST_TMPDIR
  deps=$W/deps
  mkdir -p "$W/pkg/DEBIAN" "$W/pkg/usr/lib" "$W/pkg/usr/share/doc/libfoo-dev" "$deps/sysroot/debs" "$W/build"
  cat >"$W/pkg/DEBIAN/control" <<'CTL'
Package: libfoo-dev
Version: 1.2-3
Architecture: armhf
Maintainer: nobody <nobody@example.org>
Description: a fixture
CTL
  cat >"$W/pkg/usr/share/doc/libfoo-dev/copyright" <<'CPY'
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: foo

Files: debian/*
License: GPL-2+

Files: *
Copyright: 2020 Foo
License: BSD-3-clause
CPY
  printf 'archive' >"$W/pkg/usr/lib/libfoo.a"
  dpkg-deb -Zgzip -b "$W/pkg" "$deps/sysroot/debs/libfoo-dev_1.2-3_armhf.deb" >/dev/null
  dpkg -x "$deps/sysroot/debs/libfoo-dev_1.2-3_armhf.deb" "$deps/sysroot"
  mkdir -p "$deps/sysroot/usr/share/doc/curl"
  printf 'COPYRIGHT AND PERMISSION NOTICE\n' >"$deps/sysroot/usr/share/doc/curl/COPYING"
  printf 'archive' >"$deps/sysroot/usr/lib/libcurl.a"
  printf 'archive' >"$deps/sysroot/usr/lib/libunused.a"
  zlib=$(realpath "$(ldconfig -p | sed -n 's|.*libz\.so\.1 (libc6,x86-64) => ||p' | head -n 1)")
  printf 'o' >"$W/build/main.o"
  cat >"$W/update.map" <<MAP
Archive member included to satisfy reference by file (symbol)

$deps/sysroot/usr/lib/libfoo.a(foo.o)
                              main.o (foo)
$deps/sysroot/usr/lib/libcurl.a(easy.o)
                              main.o (curl_easy_init)

Memory Configuration

LOAD main.o
LOAD $deps/sysroot/usr/lib/libfoo.a
LOAD $deps/sysroot/usr/lib/libcurl.a
LOAD $deps/sysroot/usr/lib/libunused.a
LOAD $zlib
LOAD linker stubs
MAP
  cat >"$W/good.lock" <<'LOCK'
# kind name arch version sha256 file
bin libfoo-dev armhf 1.2-3 0000000000000000000000000000000000000000000000000000000000000000 libfoo-dev_1.2-3_armhf.deb
src curl source 7.88.1-10 1111111111111111111111111111111111111111111111111111111111111111 curl_7.88.1-10.dsc
LOCK
}

notices() { # lock
  run --separate-stderr python3 "$NOTICES" --map "$W/update.map" --program "update (fixture)" --build "$W/build" \
    --deps "$deps" --lock "$1" --out "$W/NOTICES"
}

@test "each library the link took is listed with its package, version and licence; nothing else" {
  notices "$W/good.lock"
  [ "$status" -eq 0 ]
  n=$(cat "$W/NOTICES")
  [[ "$n" == *"  libfoo-dev "*"1.2-3  (Debian armhf package, pinned in good.lock)"$'\n'*"licence: BSD-3-clause"$'\n'*"linked: libfoo.a"* ]]
  [[ "$n" == *"  curl "*"7.88.1-10  (built from the Debian source package, pinned in good.lock)"* ]]
  [[ "$n" == *"COPYRIGHT AND PERMISSION NOTICE"* ]]
  [[ "$n" == *"  zlib1g "*"licence: Zlib"*"linked: $(basename "$zlib")"* ]]
  [[ "$n" == *"Copyright: 2020 Foo"* ]] # the copyright file in full
  [[ "$n" != *libunused* && "$n" != *main.o* ]] # an archive nothing came from, the project's own object
}

@test "a version the lock does not pin, or a package it lacks, stops the notices with one line" {
  sed 's/ 1\.2-3 / 1.2-4 /' "$W/good.lock" >"$W/other.lock"
  notices "$W/other.lock"
  [ "$status" -eq 1 ]
  [ "$stderr" = "notices: libfoo-dev: version 1.2-3 was linked, other.lock pins 1.2-4" ]
  grep -v libfoo "$W/good.lock" >"$W/short.lock"
  notices "$W/short.lock"
  [ "$status" -eq 1 ]
  [ "$stderr" = "notices: libfoo-dev armhf 1.2-3 (libfoo-dev_1.2-3_armhf.deb) is not in short.lock" ]
  printf 'bin libfoo-dev armhf\n' >"$W/bad.lock"
  notices "$W/bad.lock"
  [ "$status" -eq 1 ]
  [[ "$stderr" == "notices: $W/bad.lock:1: expected KIND NAME ARCH VERSION SHA256 [FILE]" ]]
  [ ! -e "$W/NOTICES" ]
}

@test "an input no package holds stops the notices" {
  printf 'archive' >"$W/stray.a"
  printf '%s\n' "Archive member included to satisfy reference by file (symbol)" "" "$W/stray.a(x.o)" \
    "                              main.o (x)" "" "LOAD $W/stray.a" >"$W/update.map"
  notices "$W/good.lock"
  [ "$status" -eq 1 ]
  [ "$stderr" = "notices: $W/stray.a: no package holds this input of the link" ]
}

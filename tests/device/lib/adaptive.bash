# What the adaptive download scenarios (tests/device/update_adaptive*.bats)
# share on top of scenario.bash: a recorder holding the old firmware from a
# first ordinary update, the new package with its signed index, nginx's
# access log of what was fetched, and the partitions read back byte for
# byte, bad blocks passed over as the writer passed over them.
source "$BATS_TEST_DIRNAME/lib/scenario.bash"

# The old firmware on a recorder of its own in WORKDIR, for the scenarios
# to copy.
old_recorder() {
  upd_init "$1" nand8
  upd_package --out "$S/srv/old/Program.bin"
  [[ -z ${2:-} ]] || echo "$2" >"$S/badblocks"
  old_firmware
}

# The scenarios of a file share one recorder with the old firmware, each
# working on a copy of it.
setup_file() {
  old_recorder "$BATS_FILE_TMPDIR/old"
}
setup() {
  cp -a "$BATS_FILE_TMPDIR/old" "$BATS_TEST_TMPDIR/w"
  upd_use "$BATS_TEST_TMPDIR/w" nand8
}

# The old firmware through an ordinary update (its package has no index),
# and the flash as it left it in $W/before.
old_firmware() {
  NGINX_ACCESS_LOG=$S/access.log device --https -- update -mycloud http://127.0.0.1/old/Program.bin all
  expect_exit 0
  expect_lines "$S/update.log" "update all success!"
  grep -q "adaptive download of http://127.0.0.1/old/Program.bin not possible (no index (err 22/404)), whole download" \
    "$S/update.log"
  mkdir -p "$W/before/flash"
  cp "$S/flash/nand.img" "$W/before/flash/"
  rm -f "$S/access.log" "$S/calls/"*
}

# new_package: the package of the images in $W/images now, signed, with its
# signed index.
new_package() {
  upd_package
  "$PACK" sign --index --key "$UPD_SIGNING_KEY" "$S/srv/Program.bin" >/dev/null
}

# change FILE OFFSET LENGTH: LENGTH bytes of FILE at OFFSET replaced by new
# random ones.
change() {
  head -c "$3" /dev/urandom | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

adaptive_update() {
  NGINX_ACCESS_LOG=$S/access.log device --https -- update -mycloud http://127.0.0.1/Program.bin all
  expect_exit 0
  expect_lines "$S/update.log" "update uImage......" "update program......" \
    "update web oem activex & logo......" "update all success!"
  expect_reboot
  check_partitions
}

# Every kind "all" writes holds its new image at the start of its partition's
# good blocks, the rest erased; every other byte of the chip is as the old
# firmware left it.
check_partitions() {
  python3 - "$UPD_CONF" "$S" "$W/before/flash/nand.img" "$S/srv/Program.bin.rows" <<'PY'
import sys
conf, state, before_path, rows_path = sys.argv[1:]
mtds, bad = {}, set()
for line in open(conf):
    w = line.split()
    if w and w[0] == "mtd" and w[1] != "0":
        k = dict(x.split("=", 1) for x in w[3:] if "=" in x)
        mtds["/dev/mtd" + w[1]] = (int(k["offset"], 0), int(k["size"], 0))
try:
    for line in open(state + "/badblocks"):
        where, off = line.split()
        bad.add(mtds["/dev/" + where][0] + int(off, 0))
except FileNotFoundError:
    pass
now = open(state + "/flash/nand.img", "rb").read()
was = open(before_path, "rb").read()
block = 0x20000
ok = True
written = []
for kind, _row, image_path, device in (l.split() for l in open(rows_path) if l.strip()):
    if kind not in ("kernel", "program", "activex"):
        continue
    off, size = mtds[device]
    written.append((off, size))
    good = b"".join(now[b:b + block] for b in range(off, off + size, block) if b not in bad)
    image = open(image_path, "rb").read()
    if good[:len(image)] != image:
        at = next(i for i in range(len(image)) if good[i] != image[i])
        print(f"{kind} {device}: differs from the package at byte {at}")
        ok = False
    elif good[len(image):].count(0xFF) != len(good) - len(image):
        print(f"{kind} {device}: rest of the partition not erased")
        ok = False
    else:
        print(f"{kind} {device}: {len(image)} bytes identical to the package")
for b in range(0, len(now), block):
    if any(o <= b < o + s for o, s in written):
        continue
    if now[b:b + block] != was[b:b + block]:
        print(f"chip block at {b:#x} changed, though nothing was to be written there")
        ok = False
sys.exit(0 if ok else 1)
PY
}

# Body bytes nginx sent for URI (its answers of STATUS only, when given).
sent() {
  awk -v u="$1" -v s="${2:-}" '$1 == u && (s == "" || $2 == s) { n += $3 } END { print n + 0 }' "$S/access.log"
}

# A file's length, and that of the package rows "all" reads from nowhere
# (u-boot): those are always fetched.
size_of() { stat -c %s "$1"; }
unread_rows() { size_of "$W/images/uboot.img"; }

# The log line of the adaptive path: bytes reused, bytes fetched.
reused() { sed -nE 's/.*adaptive download: ([0-9]+) bytes reused.*/\1/p' "$S/update.log"; }
fetched() { sed -nE 's/.*bytes reused from the flash, ([0-9]+) bytes fetched.*/\1/p' "$S/update.log"; }

expect_adaptive() {
  local whole
  whole=$(size_of "$S/srv/Program.bin")
  [[ -n $(reused) ]] || flunk "no adaptive download" "$(upd_log_messages)"
  [ $(($(reused) + $(fetched))) -ge "$whole" ]
  # The package was never fetched whole.
  [ "$(sent /Program.bin 200)" -eq 0 ]
  [ "$(sent /Program.bin.idx 200)" -gt 0 ]
  [ "$(sent /Program.bin.idx.sig 200)" -gt 0 ]
  grep -q "FromFlash:$(reused)\$" "$S/download_stat.log"
}


#!/usr/bin/env python3
"""Reads the partitions of a recorder back from its state directory.

  flash_check.py CONF STATE fill BEFORE DEVICE...
      fills the partitions DEVICE... (/dev/mtdN) of the chip images with old
      firmware (a pattern of its own per device) and keeps a copy of every
      chip image in BEFORE/flash.
  flash_check.py CONF STATE check BEFORE ROWS [KIND...]
      compares the chips with what an installation of the rows of the kinds
      KIND... of the package rows ROWS ("KIND ROW IMAGE DEVICE" lines)
      leaves: each image byte for byte at
      the start of its partition, the rest of that partition erased (on NOR,
      where the writer erases only the blocks it writes, each further block
      erased or as before), and every byte outside the written partitions as
      before. One line per row and per other partition; exit status 1 when
      anything differs.
  flash_check.py CONF STATE which KIND ROWS...
      prints the first of the package rows files ROWS... whose KIND image
      the start of its partition holds (which of several packages a device
      installed); exit status 1 when none.

CONF is the profile in its normalized form (recorder-profile normalize).
"""
import os
import sys

ERASED = 0xFF


def parse_conf(path):
    chips, mtds = {}, {}
    with open(path) as f:
        lines = iter(f.read().splitlines())
    for line in lines:
        words = line.split()
        if not words:
            continue
        if words[0] == "file":
            for end in lines:  # skip the block
                if end == words[-1][2:]:
                    break
            continue
        keys = dict(w.split("=", 1) for w in words[2:] if "=" in w)
        if words[0] == "chip":
            chips[words[1]] = {"type": keys["type"], "size": int(keys["size"], 0),
                               "erasesize": int(keys["erasesize"], 0)}
        elif words[0] == "mtd" and words[1] != "0":
            mtds["/dev/mtd" + words[1]] = {"name": words[2], "chip": keys["chip"],
                                          "offset": int(keys["offset"], 0), "size": int(keys["size"], 0)}
    return chips, mtds


def chip_image(state, chip, size):
    """The chip's bytes; a chip the device never used is erased."""
    path = os.path.join(state, "flash", chip + ".img")
    data = bytearray(open(path, "rb").read()) if os.path.exists(path) else bytearray()
    if len(data) < size:
        data.extend(b"\xff" * (size - len(data)))
    return data


def pattern(device, size):
    seed = int(device.rsplit("mtd", 1)[1])
    block = bytes(((i * 7 + seed * 31) ^ (i >> 8)) & 0xFF for i in range(4096))
    return (block * (size // 4096 + 1))[:size]


def fill(conf, state, before, devices):
    chips, mtds = parse_conf(conf)
    images = {name: chip_image(state, name, c["size"]) for name, c in chips.items()}
    for device in devices:
        m = mtds[device]
        images[m["chip"]][m["offset"]:m["offset"] + m["size"]] = pattern(device, m["size"])
    for d in (os.path.join(state, "flash"), os.path.join(before, "flash")):
        os.makedirs(d, exist_ok=True)
    for name, data in images.items():
        for d in (os.path.join(state, "flash"), os.path.join(before, "flash")):
            with open(os.path.join(d, name + ".img"), "wb") as f:
                f.write(data)
    return 0


def erased(data):
    return data.count(ERASED) == len(data)


def first_difference(a, b):
    if a == b:
        return None
    for i in range(min(len(a), len(b))):
        if a[i] != b[i]:
            return i
    return None if len(a) == len(b) else min(len(a), len(b))


def check(conf, state, before, rows_path, kinds):
    chips, mtds = parse_conf(conf)
    now = {n: chip_image(state, n, c["size"]) for n, c in chips.items()}
    old = {n: chip_image(before, n, c["size"]) for n, c in chips.items()}
    rows = []
    if kinds:
        rows = [line.split() for line in open(rows_path).read().splitlines() if line.strip()]
        rows = [r for r in rows if r[0] in kinds]
    missing = set(kinds) - {r[0] for r in rows}
    if missing:
        print("no package rows of " + " ".join(sorted(missing)), file=sys.stderr)
        return 2
    ok = True
    written = set()
    for kind, _row, image_path, device in rows:
        m = mtds[device]
        chip = chips[m["chip"]]
        image = open(image_path, "rb").read()
        part = now[m["chip"]][m["offset"]:m["offset"] + m["size"]]
        was = old[m["chip"]][m["offset"]:m["offset"] + m["size"]]
        written.add(device)
        at = first_difference(bytes(part[:len(image)]), image)
        if at is not None:
            print(f"{kind:<13} {device:<11} differs from the package at byte {at} of {len(image)}")
            ok = False
            continue
        rest_ok = True
        if chip["type"] == "nand":
            rest_ok = erased(part[len(image):])
        else:
            es = chip["erasesize"]
            start = len(image)
            while start < len(part):
                end = min((start // es + 1) * es, len(part))
                blk = part[start:end]
                rest_ok &= erased(blk) or blk == was[start:end]
                start = end
        rest = "rest of the partition erased" if rest_ok else "REST OF THE PARTITION NOT ERASED"
        print(f"{kind:<13} {device:<11} {len(image):>9} bytes identical to the package, {rest}")
        ok &= rest_ok
    for device, m in sorted(mtds.items(), key=lambda kv: int(kv[0].rsplit("mtd", 1)[1])):
        if device in written:
            continue
        part = now[m["chip"]][m["offset"]:m["offset"] + m["size"]]
        was = old[m["chip"]][m["offset"]:m["offset"] + m["size"]]
        at = first_difference(bytes(part), bytes(was))
        if at is not None:
            print(f"{m['name']:<13} {device:<11} changed at byte {at}, though nothing was to be written there")
            ok = False
    if ok:
        print("every other partition as before")
    return 0 if ok else 1


def which(conf, state, kind, rows_paths):
    chips, mtds = parse_conf(conf)
    for rows_path in rows_paths:
        for r in (line.split() for line in open(rows_path).read().splitlines() if line.strip()):
            if r[0] != kind:
                continue
            m = mtds[r[3]]
            image = open(r[2], "rb").read()
            part = chip_image(state, m["chip"], chips[m["chip"]]["size"])[m["offset"]:m["offset"] + m["size"]]
            if bytes(part[:len(image)]) == image:
                print(rows_path)
                return 0
    print(f"no {kind} image of " + " ".join(rows_paths) + " in its partition", file=sys.stderr)
    return 1


def main(argv):
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    if argv[3] == "which" and len(argv) >= 6:
        return which(argv[1], argv[2], argv[4], argv[5:])
    conf, state, command, before = argv[1:5]
    if command == "fill":
        return fill(conf, state, before, argv[5:])
    if command == "check" and len(argv) >= 6:
        return check(conf, state, before, argv[5], argv[6:])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Writes a zip archive for the customisation tests, with what the zip
program does not make: any stored name, links, many entries, an entry of
zeros far larger than its archive, and a listing whose size lies.

make_zip.py OUT [--file NAME TEXT]... [--link NAME TARGET]... [--many N]
                [--zeros NAME SIZE [--claim SIZE]]

--many adds N small entries many/0 ... many/N-1. --claim stores SIZE as the
uncompressed size of the --zeros entry, in its local header and in the
central directory, whatever the entry expands to.
"""
import argparse
import struct
import warnings
import zipfile

BLOCK = 1024 * 1024


def main():
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--file", nargs=2, action="append", default=[], metavar=("NAME", "TEXT"))
    p.add_argument("--link", nargs=2, action="append", default=[], metavar=("NAME", "TARGET"))
    p.add_argument("--many", type=int, default=0)
    p.add_argument("--zeros", nargs=2, metavar=("NAME", "SIZE"))
    p.add_argument("--claim", type=int)
    args = p.parse_args()
    warnings.simplefilter("ignore")  # a name twice is what a test may want

    with zipfile.ZipFile(args.out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in args.file:
            z.writestr(zipfile.ZipInfo(name), text)
        for name, target in args.link:
            info = zipfile.ZipInfo(name)
            info.create_system = 3  # Unix: the mode below counts
            info.external_attr = 0o120777 << 16
            z.writestr(info, target)
        for i in range(args.many):
            z.writestr(zipfile.ZipInfo("many/%d" % i), "x")
        bomb = None
        if args.zeros:
            name, size = args.zeros[0], int(args.zeros[1])
            bomb = zipfile.ZipInfo(name)
            bomb.compress_type = zipfile.ZIP_DEFLATED
            with z.open(bomb, "w") as w:
                zeros = bytes(BLOCK)
                left = size
                while left > 0:
                    w.write(zeros[:min(left, BLOCK)])
                    left -= min(left, BLOCK)

    if bomb is not None and args.claim is not None:
        with open(args.out, "r+b") as f:
            data = f.read()
            # Local header: uncompressed size at 22; central directory
            # entry: at 24.
            f.seek(bomb.header_offset + 22)
            f.write(struct.pack("<I", args.claim))
            name = bomb.filename.encode()
            at = data.find(b"PK\x01\x02")
            while at >= 0:
                n = struct.unpack_from("<H", data, at + 28)[0]
                if data[at + 46:at + 46 + n] == name:
                    f.seek(at + 24)
                    f.write(struct.pack("<I", args.claim))
                at = data.find(b"PK\x01\x02", at + 4)


if __name__ == "__main__":
    main()

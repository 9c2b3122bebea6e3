#!/usr/bin/env python3
"""What each library adds to the device's updater.

    bench/armhf_size.py [build-armhf/update.map]

Reads the link map of the armhf build (cmake --preset armhf) and adds up the
input sections that the static link kept in the loaded output sections (code,
read-only data, unwind tables, initialised data), by the archive or object
they came from. .bss takes no room in the file and is shown apart.
"""
import os
import re
import sys

LOADED = (".text", ".rodata", ".ARM.extab", ".ARM.exidx", ".data", ".data.rel.ro", ".init_array",
          ".fini_array", ".tdata", ".init", ".fini", ".gcc_except_table", ".eh_frame", ".got",
          ".rodata1", ".data1", ".preinit_array", ".note.ABI-tag", ".rel.dyn", ".stapsdt.base",
          "__libc_freeres_fn", "__libc_subfreeres", "__libc_IO_vtables", "__libc_atexit")

# Archive base names grouped as the README reports them.
GROUPS = [
    ("updater (src/)", re.compile(r"^libupdate_|^main\.cpp\.o$|^platform_id\.cpp\.o$")),
    ("libcurl", re.compile(r"^libcurl\.a$")),
    ("mbedTLS (tls, x509)", re.compile(r"^libmbed(tls|x509)\.a$")),
    ("mbedTLS (crypto)", re.compile(r"^libmbedcrypto\.a$")),
    ("Mini-XML", re.compile(r"^libmxml\.a$")),
    ("zlib", re.compile(r"^libz\.a$")),
    ("C++ library", re.compile(r"^lib(std|sup)c\+\+\.a$")),
    ("C library", re.compile(r"^(libc|libpthread|libm|libdl|librt|libresolv)\.a$|^crt.*\.o$")),
    ("compiler runtime", re.compile(r"^libgcc(_eh)?\.a$|^crt(begin|end).*\.o$")),
    ("linker stubs", re.compile(r"^linker stubs$")),
]


def origin(path):
    """The archive (or lone object) an input section came from."""
    m = re.match(r"^(.*?)\((.*)\)$", path)
    return os.path.basename(m.group(1) if m else path)


def group_of(name):
    for label, pattern in GROUPS:
        if pattern.search(name):
            return label
    return "other"


def main():
    mapfile = sys.argv[1] if len(sys.argv) > 1 else "build-armhf/update.map"
    with open(mapfile) as f:
        lines = f.read().split("\n")
    start = next(i for i, l in enumerate(lines) if l.startswith("Linker script and memory map"))
    loaded, bss = {}, {}
    section = None
    pending = None  # an input section name alone on its line; numbers follow on the next
    for line in lines[start:]:
        if line and not line.startswith(" "):
            section = line.split()[0]
            pending = None
            continue
        if section is None:
            continue
        m = re.match(r"^ (\S+)\s*$", line)
        if m:
            pending = m.group(1)
            continue
        m = re.match(r"^ (\S+)?\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if not m or (m.group(1) is None and pending is None):
            pending = None
            continue
        size = int(m.group(2), 16)
        where = m.group(3).strip()
        if where.startswith("load address") or "=" in where:
            continue
        name = group_of(origin(where))
        target = loaded if section in LOADED or section.startswith(".text") else (
            bss if section in (".bss", ".tbss") else None)
        if target is not None:
            target[name] = target.get(name, 0) + size
        pending = None
    total = sum(loaded.values())
    print(f"{'part':24} {'bytes':>9} {'KiB':>7} {'share':>6}   (.bss)")
    for label, _ in GROUPS + [("other", None)]:
        if label in loaded or label in bss:
            n = loaded.get(label, 0)
            print(f"{label:24} {n:9d} {n / 1024:7.1f} {100 * n / total:5.1f}%   ({bss.get(label, 0)})")
    print(f"{'sections in the file':24} {total:9d} {total / 1024:7.1f}")
    exe = os.path.join(os.path.dirname(mapfile), "update")
    if os.path.exists(exe):
        size = os.path.getsize(exe)
        print(f"{'stripped executable':24} {size:9d} {size / 1024:7.1f}   (headers and alignment: {size - total})")


if __name__ == "__main__":
    main()

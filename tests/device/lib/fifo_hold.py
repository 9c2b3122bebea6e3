#!/usr/bin/env python3
"""Holds a reader of a FIFO at a known point.

  fifo_hold.py FIFO -- COMMAND...

Waits (up to 30 s) until a process has opened FIFO for reading, keeps the
writing end open without writing, so that the reader waits in its read,
runs COMMAND meanwhile and then lets the reader go (end of file). Exits with
COMMAND's status, 124 when no reader came.
"""
import errno
import os
import subprocess
import sys
import time


def main(argv):
    if len(argv) < 4 or argv[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    deadline = time.monotonic() + 30
    while True:
        try:
            fd = os.open(argv[1], os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > deadline:
                print(f"fifo_hold: no reader of {argv[1]}: {e}", file=sys.stderr)
                return 124
            time.sleep(0.02)
    try:
        return subprocess.call(argv[3:])
    finally:
        os.close(fd)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Peak resident memory of the processes that run one of the given
executables, inside the recorder.

  peak_rss.py EXE...

Every 2 ms it reads VmHWM (the kernel's own high-water mark of the resident
set) from /proc/PID/status of each process whose /proc/PID/exe is one of
EXE. VmHWM only grows, so a late read holds every earlier peak; what a read
can miss is growth in the last 2 ms of a process's life. Prints "sampling"
on standard error once it runs; on SIGTERM prints one line per process:
PID, peak in KiB, reads taken, and its last command line.
"""
import os
import signal
import sys
import time

stop = False


def on_term(_sig, _frame):
    global stop
    stop = True


def main(exes):
    signal.signal(signal.SIGTERM, on_term)
    seen = {}  # pid -> [peak_kib, reads, cmdline]
    print("sampling", file=sys.stderr, flush=True)
    while not stop:
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                if os.readlink(f"/proc/{name}/exe") not in exes:
                    continue
                with open(f"/proc/{name}/status") as f:
                    hwm = next(int(l.split()[1]) for l in f if l.startswith("VmHWM:"))
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    cmd = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
                entry = seen.setdefault(name, [0, 0, ""])
                entry[0] = max(entry[0], hwm)
                entry[1] += 1
                entry[2] = cmd or entry[2]  # the latest: a fork shows its parent's until it runs
            except (OSError, StopIteration):
                continue  # gone meanwhile
        time.sleep(0.002)
    for pid, (peak, reads, cmd) in sorted(seen.items(), key=lambda kv: int(kv[0])):
        print(f"{pid} {peak} {reads} {cmd}")


if __name__ == "__main__":
    main(set(sys.argv[1:]))

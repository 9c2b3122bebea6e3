#!/usr/bin/env python3
"""Peak resident memory of the processes that run one of the given
executables, inside the recorder.

  peak_rss.py [--interval SECONDS] [--out FILE] EXE...

Every 2 ms (or SECONDS) it reads VmHWM (the kernel's own high-water mark of
the resident set) from /proc/PID/status of each process whose /proc/PID/exe
is one of EXE. VmHWM only grows, so a late read holds every earlier peak;
what a read can miss is growth in the last interval of a process's life.
Prints "sampling" on standard error once it runs; on SIGTERM prints one line
per process: PID, peak in KiB, reads taken, and its last command line. With
--out it also rewrites FILE with those lines whenever a peak grows or a
process appears, for devices that power off without a SIGTERM to it. With
--tmp FILE it also samples the bytes in use on the file system of /tmp and
writes "FIRST PEAK" (KiB, the first sample and the largest) to FILE.
"""
import argparse
import os
import signal
import sys
import time

stop = False


def on_term(_sig, _frame):
    global stop
    stop = True


def table(seen):
    return "".join(f"{pid} {peak} {reads} {cmd}\n"
                   for pid, (peak, reads, cmd) in sorted(seen.items(), key=lambda kv: int(kv[0])))


def write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.rename(tmp, path)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--interval", type=float, default=0.002)
    p.add_argument("--out")
    p.add_argument("--tmp")
    p.add_argument("exes", nargs="+")
    args = p.parse_args()
    exes = set(args.exes)
    signal.signal(signal.SIGTERM, on_term)
    seen = {}  # pid -> [peak_kib, reads, cmdline]
    tmp_first = tmp_peak = None
    print("sampling", file=sys.stderr, flush=True)
    while not stop:
        grew = False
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
                grew = grew or hwm > entry[0] or (cmd and cmd != entry[2])
                entry[0] = max(entry[0], hwm)
                entry[1] += 1
                entry[2] = cmd or entry[2]  # the latest: a fork shows its parent's until it runs
            except (OSError, StopIteration):
                continue  # gone meanwhile
        if args.tmp:
            st = os.statvfs("/tmp")
            used = (st.f_blocks - st.f_bfree) * st.f_frsize // 1024
            tmp_first = used if tmp_first is None else tmp_first
            tmp_peak = used if tmp_peak is None else max(tmp_peak, used)
        if grew and args.out:
            write_atomically(args.out, table(seen))
        time.sleep(args.interval)
    if args.tmp and tmp_first is not None:
        write_atomically(args.tmp, f"{tmp_first} {tmp_peak}\n")
    if args.out:
        write_atomically(args.out, table(seen))
    sys.stdout.write(table(seen))


if __name__ == "__main__":
    main()

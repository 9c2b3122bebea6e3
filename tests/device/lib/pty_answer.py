#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal and answers its prompt, as an operator
at the console would.

  pty_answer.py PROMPT ANSWER TRANSCRIPT -- COMMAND...

Waits (up to 60 s) until the command has printed PROMPT and put the
terminal into raw mode (input typed before that would be flushed), then
types ANSWER (Python escapes allowed: "y\\r"), and records everything the
terminal showed in TRANSCRIPT. Exits with the command's status, 124 when the prompt never
came.
"""
import os
import pty
import select
import sys
import termios
import time


def raw(fd):
    """Whether the terminal's line editing is off (the master shows the
    slave's attributes)."""
    return not termios.tcgetattr(fd)[3] & termios.ICANON


def main(argv):
    if len(argv) < 6 or argv[4] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    prompt = argv[1].encode()
    answer = argv[2].encode().decode("unicode_escape").encode("latin-1")
    transcript = argv[3]
    pid, fd = pty.fork()
    if pid == 0:
        os.execvp(argv[5], argv[5:])
    seen = b""
    answered = False
    deadline = time.monotonic() + 60
    while True:
        if not answered and time.monotonic() > deadline:
            os.kill(pid, 9)
            break
        ready, _, _ = select.select([fd], [], [], 0.5)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the command ended: the terminal is gone
            break
        if not chunk:
            break
        seen += chunk
        sys.stdout.buffer.write(chunk)
        sys.stdout.flush()
        while not answered and prompt in seen and time.monotonic() < deadline:
            if raw(fd):
                os.write(fd, answer)
                answered = True
            else:
                time.sleep(0.01)
    _, status = os.waitpid(pid, 0)
    with open(transcript, "wb") as f:
        f.write(seen)
    if not answered:
        return 124
    return os.waitstatus_to_exitcode(status) & 0xFF


if __name__ == "__main__":
    sys.exit(main(sys.argv))

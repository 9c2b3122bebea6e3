#!/usr/bin/env python3
"""A small HTTP server that misbehaves on purpose, for the download tests.

It serves the files under --root and, as told on its command line, stalls
after some bytes, cuts the connection, answers an error status with a short
page, leaves out the length, or ignores or mangles a byte range. Byte ranges
("Range: bytes=N-") are honoured otherwise. Every request line and its Range
header go to --log, one line each: "GET /path range=bytes=N-" (or "range=-").
With --endless it answers every request but a signature's with a body that
never ends: chunked, or under a Content-Length of --length bytes.

After a cut it may answer every later request with an error status, or
stop listening for some seconds (connections are refused, or with
--silent-after-cut left unanswered) and then listen again on the same port.

With --etag or --last-modified it sends the file's validators and honours
If-Range: a range whose If-Range no longer matches is answered 200 with the
whole file. The package may be republished while it is served (after some
body bytes of an answer, at a cut, or once a whole body went out): each
--publish SRC:DST moves SRC over DST at the first republication, and every
republication leaves the files with a newer modification time, so that their
validators change. An answer under way goes on with the file it opened.

It listens on 127.0.0.1 only, writes its port to --ready once it listens, and
ends by itself after --lifetime seconds.
"""
import argparse
import email.utils
import os
import select
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 64 * 1024


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--ready", help="file that receives the port once listening")
    p.add_argument("--log", help="file that receives one line per request")
    p.add_argument("--lifetime", type=float, default=600.0)
    p.add_argument("--stall-after", type=int, help="stall after this many body bytes")
    p.add_argument("--stall-times", type=int, default=1, help="how many requests stall")
    p.add_argument("--stall-seconds", type=float, default=600.0)
    p.add_argument("--stall-only", help="stall only requests whose path ends with this")
    p.add_argument("--cut-after", type=int, help="close the connection after this many body bytes")
    p.add_argument("--cut-times", type=int, help="how many requests are cut (default: every one)")
    p.add_argument("--cut-only", help="cut only requests whose path ends with this")
    p.add_argument("--down-after-cut", type=float,
                   help="after the first cut, refuse connections for this many seconds")
    p.add_argument("--silent-after-cut", action="store_true",
                   help="with --down-after-cut: connections are not refused but left"
                        " unanswered (SYNs dropped), as over a link that went silent")
    p.add_argument("--status-after-cut", type=int,
                   help="after the first cut, answer every request with this status and a short page")
    p.add_argument("--status", type=int, help="answer every request with this status and a short page")
    p.add_argument("--status-body", type=int, default=0, help="pad the status page to this many bytes")
    p.add_argument("--no-length", action="store_true", help="send no Content-Length")
    p.add_argument("--ignore-range", action="store_true", help="answer 200 with the whole file to a range")
    p.add_argument("--mangle-range", action="store_true",
                   help="answer a range with data from one byte earlier than asked")
    p.add_argument("--throttle", type=int, help="send at most this many body bytes a second")
    p.add_argument("--endless", action="store_true",
                   help="answer with a body that does not end (chunked unless --length)")
    p.add_argument("--length", type=int, help="with --endless: the Content-Length announced")
    p.add_argument("--redirect", help="answer 302 to this location for paths that do not exist")
    # Requests for closed or several ranges ("bytes=a-b,c-d"), as the
    # adaptive download asks them; --ignore-range and --mangle-range apply
    # to them too.
    p.add_argument("--boundary-wrong", action="store_true",
                   help="delimit multipart parts with another boundary than the one announced")
    p.add_argument("--short-range", action="store_true",
                   help="send half of the first range asked, then close the connection"
                        " (--cut-times requests, default every one)")
    p.add_argument("--whole-span", action="store_true",
                   help="answer several ranges with one 206 from the first's start to the last's end")
    p.add_argument("--merge-ranges", action="store_true",
                   help="answer several ranges with parts that each merge two asked ranges")
    # Validators, and a package republished while it is downloaded.
    p.add_argument("--etag", action="store_true", help="send a strong ETag (inode, mtime and size)")
    p.add_argument("--last-modified", action="store_true", help="send Last-Modified (the file's mtime)")
    p.add_argument("--publish", action="append", default=[], metavar="SRC:DST",
                   help="at the first republication move SRC over DST (both under --root)")
    p.add_argument("--republish-after", type=int,
                   help="republish once a package answer has sent this many body bytes")
    p.add_argument("--republish-at-cut", action="store_true", help="republish at a cut")
    p.add_argument("--republish-after-body", action="store_true",
                   help="republish once a package answer has sent its whole body")
    p.add_argument("--republish-times", type=int, default=1, help="how many republications")
    p.add_argument("--weak-etag", action="store_true", help="send the ETag as a weak one (W/)")
    p.add_argument("--ignore-if-range", action="store_true",
                   help="serve a range whatever its If-Range says, as a proxy that drops the header")
    return p.parse_args()


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.stalls_left = args.stall_times if args.stall_after is not None else 0
        self.cuts_left = args.cut_times if args.cut_times is not None else -1
        self.cut_seen = False
        self.down_for = None
        self.quiet = []  # the silent listener while down
        self.ending = False
        self.republish_left = args.republish_times
        self.publish = list(args.publish)

    def take_stall(self):
        with self.lock:
            if self.stalls_left > 0:
                self.stalls_left -= 1
                return True
            return False

    def take_cut(self):
        with self.lock:
            if self.cuts_left == 0:
                return False
            self.cuts_left -= 1
            return True

    def log(self, line):
        if not self.args.log:
            return
        with self.lock:
            with open(self.args.log, "a") as f:
                f.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "faulty/1"

    def log_message(self, fmt, *args):  # quiet; the request log is ours
        pass

    def do_HEAD(self):
        self.serve(head=True)

    def do_GET(self):
        self.serve(head=False)

    def serve(self, head):
        st = self.server.state
        args = st.args
        rng = self.headers.get("Range")
        st.log("%s %s range=%s%s" % (self.command, self.path, rng or "-", if_range_note(self.headers)))

        status = args.status
        if args.status_after_cut is not None and st.cut_seen:
            status = args.status_after_cut
        if status is not None:
            body = ("<html><body>%d</body></html>\n" % status).encode()
            body += b" " * max(0, args.status_body - len(body))
            self.send_response(status)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if head:
                return
            # A status page is cut like a file (after --cut-after bytes).
            if args.cut_after is not None and args.cut_only is None and len(body) > args.cut_after \
                    and not st.cut_seen and st.take_cut():
                self.wfile.write(body[:args.cut_after])
                self.wfile.flush()
                self.cut()
                return
            self.wfile.write(body)
            return

        name = self.path.split("?", 1)[0].lstrip("/")
        if args.endless and not name.endswith(".sig"):
            self.endless(head)
            return
        path = os.path.realpath(os.path.join(args.root, name))
        root = os.path.realpath(args.root)
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            if args.redirect and not name.endswith(".sig"):
                self.send_response(302)
                self.send_header("Location", args.redirect)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = b"<html><body>not found</body></html>\n"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not head:
                self.wfile.write(body)
            return

        size = os.path.getsize(path)
        if rng and not args.ignore_range:
            spans = parse_ranges(rng, size)
            if spans is not None:
                self.serve_ranges(path, size, spans, head)
                return
        start = 0
        if rng and rng.startswith("bytes=") and not args.ignore_range and if_range_holds(args, self.headers, path):
            first = rng[len("bytes="):].split("-", 1)[0]
            start = int(first) if first else 0
        if start > size:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        sent_from = start
        if start > 0 and args.mangle_range:
            sent_from = start - 1
        length = size - sent_from

        if start > 0:
            self.send_response(206)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (sent_from, size - 1, size))
        else:
            self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        send_validators(self, path)
        if args.no_length:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.flush()
        if head:
            return

        stall_at = None
        if args.stall_after is not None and (args.stall_only is None or name.endswith(args.stall_only)):
            stall_at = args.stall_after if st.take_stall() else None
        cut_at = None
        if args.cut_after is not None and (args.cut_only is None or name.endswith(args.cut_only)):
            cut_at = args.cut_after if st.take_cut() else None
        republish_at = None if name.endswith(".sig") else args.republish_after
        sent = 0
        began = time.monotonic()
        chunk = CHUNK if args.throttle is None else 16 * 1024
        with open(path, "rb") as f:
            f.seek(sent_from)
            while sent < length:
                if args.throttle is not None:
                    ahead = sent / args.throttle - (time.monotonic() - began)
                    if ahead > 0:
                        time.sleep(ahead)
                want = min(chunk, length - sent)
                if stall_at is not None:
                    if sent >= stall_at:
                        self.stall()
                        return
                    want = min(want, stall_at - sent)
                if cut_at is not None:
                    if sent >= cut_at:
                        self.cut()
                        return
                    want = min(want, cut_at - sent)
                if republish_at is not None:
                    if sent >= republish_at:
                        republish(st, root)
                        republish_at = None
                    else:
                        want = min(want, republish_at - sent)
                data = f.read(want)
                if not data:
                    break
                if sent + len(data) >= length and args.republish_after_body and not name.endswith(".sig"):
                    # Before the last bytes go out, so that the client's next
                    # request finds the new version.
                    republish(st, root)
                try:
                    self.wfile.write(data)
                    self.wfile.flush()
                except (BrokenPipeError, ConnectionResetError):
                    return
                sent += len(data)
            if stall_at is not None and sent >= stall_at and sent < length:
                self.stall()

    def endless(self, head):
        length = self.server.state.args.length
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if length is None:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()
        if head:
            return
        block = bytes(range(256)) * (CHUNK // 256)
        if length is None:
            block = b"%x\r\n" % len(block) + block + b"\r\n"
        sent = 0
        try:
            while length is None or sent < length:
                part = block if length is None else block[:length - sent]
                self.wfile.write(part)
                sent += len(part)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def stall(self):
        # Hold the connection silent until the client gives up or time ends.
        self.close_connection = True
        deadline = time.monotonic() + self.server.state.args.stall_seconds
        sock = self.connection
        while time.monotonic() < deadline:
            r, _, _ = select.select([sock], [], [], 0.2)
            if r:
                try:
                    if not sock.recv(4096):
                        return
                except OSError:
                    return

    def cut(self):
        self.close_connection = True
        st = self.server.state
        st.cut_seen = True
        if st.args.republish_at_cut:
            republish(st, os.path.realpath(st.args.root))
        if st.args.down_after_cut is not None and st.down_for is None:
            # Not listening before the client learns of the cut, so that its
            # next attempt is refused.
            st.down_for = st.args.down_after_cut
            self.server.shutdown()
            self.server.socket.close()
            if st.args.silent_after_cut:
                st.quiet = silent_listener(self.server.server_address)
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass


    def serve_ranges(self, path, size, spans, head):
        """Answers closed or several ranges: one 206 for one range, a
        multipart/byteranges for several, misshapen as told."""
        args = self.server.state.args
        if any(first > last or first >= size for first, last in spans):
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if args.mangle_range:
            spans = [(first - 1, last - 1) if first > 0 else (first, last) for first, last in spans]
        if args.whole_span and len(spans) > 1:
            spans = [(spans[0][0], spans[-1][1])]
        if args.merge_ranges and len(spans) > 1:
            spans = [(spans[i][0], spans[min(i + 1, len(spans) - 1)][1]) for i in range(0, len(spans), 2)]
        with open(path, "rb") as f:
            data = []
            for first, last in spans:
                f.seek(first)
                data.append(f.read(last - first + 1))
        if len(spans) == 1:
            first, last = spans[0]
            body = data[0]
            cut_at = len(body) // 2 if args.short_range and self.server.state.take_cut() else None
            self.send_response(206)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
        else:
            boundary = "00000000001"
            used = "00000000002" if args.boundary_wrong else boundary
            body = b""
            short = args.short_range and self.server.state.take_cut()
            cut_at = None
            for (first, last), part in zip(spans, data):
                body += ("\r\n--%s\r\nContent-Type: application/octet-stream\r\n"
                         "Content-Range: bytes %d-%d/%d\r\n\r\n" % (used, first, last, size)).encode()
                if short and cut_at is None:
                    cut_at = len(body) + len(part) // 2
                body += part
            body += ("\r\n--%s--\r\n" % used).encode()
            self.send_response(206)
            self.send_header("Content-Type", "multipart/byteranges; boundary=%s" % boundary)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if head:
            return
        try:
            self.wfile.write(body if cut_at is None else body[:cut_at])
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            return
        if cut_at is not None:
            self.cut()


def parse_ranges(rng, size):
    """The (first, last) pairs of a "bytes=a-b,c-d" field; None for the open
    "bytes=N-" of a resumed download (served as before) or a field this
    server does not know."""
    if not rng.startswith("bytes="):
        return None
    wanted = rng[len("bytes="):]
    if "," not in wanted and wanted.endswith("-"):
        return None
    spans = []
    for item in wanted.split(","):
        first, sep, last = item.strip().partition("-")
        if not sep or not first.isdigit() or (last and not last.isdigit()):
            return None
        spans.append((int(first), min(int(last), size - 1) if last else size - 1))
    return spans
def validators(path):
    """The file's strong ETag and its Last-Modified date."""
    st = os.stat(path)
    etag = '"%x-%x-%x"' % (st.st_ino, st.st_mtime_ns, st.st_size)
    return etag, email.utils.formatdate(st.st_mtime, usegmt=True)


def send_validators(handler, path):
    args = handler.server.state.args
    etag, modified = validators(path)
    if args.etag or args.weak_etag:
        handler.send_header("ETag", ("W/" if args.weak_etag else "") + etag)
    if args.last_modified:
        handler.send_header("Last-Modified", modified)


def if_range_note(headers):
    value = headers.get("If-Range")
    return "" if value is None else " if-range=" + value


def if_range_holds(args, headers, path):
    """A range is served only while its If-Range names the file as it is."""
    value = headers.get("If-Range")
    if value is None or args.ignore_if_range:
        return True
    etag, modified = validators(path)
    return value == etag if value.startswith('"') else value == modified


def republish(st, root):
    """The next version under the same names: moved in, then dated later."""
    with st.lock:
        if st.republish_left <= 0:
            return
        st.republish_left -= 1
        moves, st.publish = st.publish, []
        for move in moves:
            src, dst = move.split(":", 1)
            os.replace(os.path.join(root, src), os.path.join(root, dst))
        names = [m.split(":", 1)[1] for m in moves] or [n for n in os.listdir(root) if not n.endswith(".sig")]
        for n in names:
            p = os.path.join(root, n)
            if os.path.isfile(p):
                later = os.stat(p).st_mtime + 60 * (st.args.republish_times - st.republish_left)
                os.utime(p, (later, later))


def silent_listener(address):
    """A listener on address whose accept queue is full: the kernel drops
    every further SYN, so a client's connect hangs as over a dead link."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(address)
    listener.listen(0)
    filler = socket.create_connection(address)
    return [filler, listener]


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    args = parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.state = State(args)
    if args.ready:
        tmp = args.ready + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(server.server_address[1]))
        os.rename(tmp, args.ready)
    deadline = time.monotonic() + args.lifetime

    def end():
        server.state.ending = True
        server.shutdown()

    timer = threading.Timer(args.lifetime, end)
    timer.daemon = True
    timer.start()
    try:
        while True:
            server.serve_forever(poll_interval=0.2)
            st = server.state
            if st.ending or st.down_for is None:
                break
            time.sleep(max(0.0, min(st.down_for, deadline - time.monotonic())))
            for sock in st.quiet:
                sock.close()
            if st.ending or time.monotonic() >= deadline:
                break
            st.down_for = 0.0  # down once only
            server.socket = socket.socket(server.address_family, server.socket_type)
            server.server_bind()
            server.server_activate()
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())

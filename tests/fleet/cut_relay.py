#!/usr/bin/env python3
"""A TCP relay that closes every connection after so many bytes, as a proxy
or load balancer in front of a server may.

  cut_relay.py --cut-after BYTES --ready FILE [--log FILE] LISTEN=TARGET...

LISTEN and TARGET are ADDRESS:PORT. Each connection accepted on LISTEN is
joined to a new one to TARGET; once BYTES have gone from TARGET towards the
client, both are closed (the client reads exactly BYTES, then the end of
the stream). Bytes are relayed as they are, so HTTPS passes through with the
server's own certificate and the client sees its TLS stream end mid-record.
One line per connection to --log once it ends: "LISTENPORT BYTES" (the bytes
sent towards the client). FILE is written once every LISTEN listens; the
relay runs until it is killed.
"""
import argparse
import asyncio

CHUNK = 64 * 1024


def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


async def pump(reader, writer, quota=None):
    """Copies reader to writer; with quota, at most that many bytes. The
    bytes copied."""
    sent = 0
    try:
        while quota is None or sent < quota:
            want = CHUNK if quota is None else min(CHUNK, quota - sent)
            data = await reader.read(want)
            if not data:
                break
            writer.write(data)
            await writer.drain()
            sent += len(data)
    except (ConnectionError, OSError):
        pass
    return sent


async def close(writer):
    try:
        writer.close()
        await writer.wait_closed()
    except (ConnectionError, OSError):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cut-after", type=int, required=True)
    p.add_argument("--ready", required=True)
    p.add_argument("--log")
    p.add_argument("pairs", nargs="+", metavar="LISTEN=TARGET")
    args = p.parse_args()
    log = open(args.log, "a", buffering=1) if args.log else None

    def handler(listen_port, target):
        async def serve(c_reader, c_writer):
            try:
                s_reader, s_writer = await asyncio.open_connection(*target)
            except OSError:
                await close(c_writer)
                return
            up = asyncio.ensure_future(pump(c_reader, s_writer))
            sent = await pump(s_reader, c_writer, args.cut_after)
            # The cut, or the server's end: either way both sides go.
            up.cancel()
            await close(c_writer)
            await close(s_writer)
            if log:
                log.write(f"{listen_port} {sent}\n")
        return serve

    async def run():
        servers = []
        for pair in args.pairs:
            listen, target = pair.split("=", 1)
            host, port = address(listen)
            servers.append(await asyncio.start_server(handler(port, address(target)), host, port,
                                                      reuse_address=True))
        with open(args.ready, "w") as f:
            f.write("ready\n")
        await asyncio.gather(*(s.serve_forever() for s in servers))

    asyncio.run(run())


if __name__ == "__main__":
    main()

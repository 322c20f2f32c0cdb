#!/usr/bin/env python3
"""A TFTP client that takes its time, for watching transfers in the window.

    scripts/slow_tftp.py get PORT NAME [--out FILE] [--rate BYTES_PER_S] [--silent-after N]
    scripts/slow_tftp.py put PORT NAME (--file FILE | --size BYTES) [--rate BYTES_PER_S]

Plain lock-step octet transfers without options, to 127.0.0.1 (or --host, IPv4 or IPv6). --rate keeps the
transfer at about that many bytes a second; --silent-after N stops answering after N blocks
and keeps its socket open, as a device that hangs would, for --hold seconds (the server
gives the transfer up meanwhile). Each packet is sent again after a second without an
answer, five times at most; the exit status is 0 when the transfer completed.
"""
import argparse
import os
import socket
import struct
import sys
import time

BLOCK = 512


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("mode", choices=["get", "put"])
    parser.add_argument("port", type=int)
    parser.add_argument("name")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--out", help="where a download goes (default: discarded)")
    parser.add_argument("--file", help="what an upload sends")
    parser.add_argument("--size", type=int, help="upload this many random bytes instead of --file")
    parser.add_argument("--rate", type=float, default=0, help="bytes per second (0: as fast as it goes)")
    parser.add_argument("--silent-after", type=int, default=0, help="stop answering after N blocks")
    parser.add_argument("--hold", type=float, default=15, help="seconds a silent client keeps its socket")
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET6 if ":" in args.host else socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(1.0)
    opcode = 1 if args.mode == "get" else 2
    request = struct.pack("!H", opcode) + args.name.encode() + b"\0octet\0"
    server = (args.host, args.port)
    start = time.monotonic()

    def pace(moved):
        if args.rate > 0:
            wait = start + moved / args.rate - time.monotonic()
            if wait > 0:
                time.sleep(wait)

    def exchange(packet, to, accept):
        """Sends `packet` until `accept` takes an answer; returns (answer, sender) or None."""
        for _ in range(6):
            sock.sendto(packet, to)
            deadline = time.monotonic() + 1.0
            while time.monotonic() < deadline:
                try:
                    data, sender = sock.recvfrom(65536)
                except socket.timeout:
                    break
                if len(data) >= 4 and struct.unpack("!H", data[:2])[0] == 5:
                    sys.exit("ERROR %d: %s" % (struct.unpack("!H", data[2:4])[0],
                                                data[4:].split(b"\0")[0].decode(errors="replace")))
                if accept(data):
                    return data, sender
        return None

    if args.mode == "get":
        out = open(args.out, "wb") if args.out else None
        packet, to, block, moved = request, server, 1, 0
        while True:
            got = exchange(packet, to, lambda d, b=block: len(d) >= 4 and d[:4] == struct.pack("!HH", 3, b & 0xFFFF))
            if not got:
                sys.exit("no DATA %d" % block)
            data, to = got
            if out:
                out.write(data[4:])
            moved += len(data) - 4
            if args.silent_after and block >= args.silent_after:
                time.sleep(args.hold)
                return 1
            pace(moved)
            packet = struct.pack("!HH", 4, block & 0xFFFF)
            if len(data) - 4 < BLOCK:
                sock.sendto(packet, to)
                return 0
            block += 1
    else:
        content = os.urandom(args.size) if args.size is not None else open(args.file, "rb").read()
        got = exchange(request, server, lambda d: d[:4] == struct.pack("!HH", 4, 0))
        if not got:
            sys.exit("no ACK 0")
        _, to = got
        block, offset = 1, 0
        while True:
            chunk = content[offset:offset + BLOCK]
            if args.silent_after and block > args.silent_after:
                time.sleep(args.hold)
                return 1
            if not exchange(struct.pack("!HH", 3, block & 0xFFFF) + chunk, to,
                            lambda d, b=block: d[:4] == struct.pack("!HH", 4, b & 0xFFFF)):
                sys.exit("no ACK %d" % block)
            offset += len(chunk)
            if len(chunk) < BLOCK:
                return 0
            pace(offset)
            block += 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A lossy UDP relay for TFTP on 127.0.0.1: drops, duplicates and delays datagrams both ways.

    scripts/lossy_relay.py --listen PORT --server PORT [--seed N] [--drop 0.02]
                           [--duplicate 0.02] [--delay-ms 1-3] [--max-seconds 300]

A client sends its request to --listen; the relay passes it on to the server from a socket of
its own for that client, and the server's answers reach the client from another port of the
relay, one per client, which stands for the server's transfer port: so each side sees one peer,
as it would without the relay. Every datagram, either way, is dropped with probability --drop,
else delivered after a delay drawn from --delay-ms (so that some overtake others) and, with
probability --duplicate, once more after a delay of its own. One random generator seeded with
--seed decides every fault, in the order datagrams arrive.

The relay ends after --max-seconds, on SIGTERM or SIGINT, and prints one JSON line of counts.
With --port-file it writes its listening port there once it is ready (--listen 0 picks one).
"""
import argparse
import heapq
import json
import os
import random
import selectors
import signal
import socket
import sys
import time

LOOPBACK = "127.0.0.1"
IDLE_SECONDS = 60  # a client unheard of this long is forgotten


class Session:
    """The relay's two sockets for one client: `upstream` talks to the server, `mirror` to the
    client in place of the server's transfer port."""

    def __init__(self, client, server_port):
        self.client = client
        self.upstream = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.upstream.bind((LOOPBACK, 0))
        self.mirror = None
        self.server = (LOOPBACK, server_port)  # the listener until the server answers
        self.heard = time.monotonic()

    def close(self):
        self.upstream.close()
        if self.mirror:
            self.mirror.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--listen", type=int, required=True, help="port clients send requests to (0: any)")
    p.add_argument("--server", type=int, required=True, help="the server's TFTP port on 127.0.0.1")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--drop", type=float, default=0.02)
    p.add_argument("--duplicate", type=float, default=0.02)
    p.add_argument("--delay-ms", default="1-3", help="each datagram's delay, uniform in MIN-MAX ms")
    p.add_argument("--max-seconds", type=float, default=300)
    p.add_argument("--port-file", help="write the listening port here when ready")
    p.add_argument("--trace", help="write a line per datagram here: time, direction, opcode, block, fate")
    args = p.parse_args()
    low, _, high = args.delay_ms.partition("-")
    delay_low, delay_high = float(low) / 1000, float(high or low) / 1000

    rng = random.Random(args.seed)
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind((LOOPBACK, args.listen))
    selector = selectors.DefaultSelector()
    selector.register(listener, selectors.EVENT_READ, None)
    sessions = {}  # client address -> Session
    queue = []  # (time due, order, socket, bytes, destination)
    order = 0
    counts = dict(datagrams=0, dropped=0, duplicated=0, sessions=0)
    stopping = []

    def stop(signum, frame):
        stopping.append(signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    trace = open(args.trace, "w") if args.trace else None
    started = time.monotonic()

    def schedule(sock, data, to, direction):
        nonlocal order
        counts["datagrams"] += 1
        now = time.monotonic()
        dropped = rng.random() < args.drop
        copies = 0 if dropped else 2 if rng.random() < args.duplicate else 1
        if trace:
            opcode, block = (data[1], data[2] << 8 | data[3]) if len(data) >= 4 else (-1, -1)
            trace.write("%.6f %s %d %d %s\n" % (now - started, direction, opcode, block,
                                                ("lost", "", "copied")[copies]))
        if dropped:
            counts["dropped"] += 1
            return
        if copies == 2:
            counts["duplicated"] += 1
        for _ in range(copies):
            due = now + rng.uniform(delay_low, delay_high)
            heapq.heappush(queue, (due, order, sock, data, to))
            order += 1

    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write("%d\n" % listener.getsockname()[1])
        os.replace(args.port_file + ".tmp", args.port_file)

    end = time.monotonic() + args.max_seconds
    while not stopping and time.monotonic() < end:
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            _, _, sock, data, to = heapq.heappop(queue)
            try:
                sock.sendto(data, to)
            except OSError:
                pass  # a closed session or a full buffer: the datagram is lost, as on a link
        wait = min(end - now, 0.5)
        if queue:
            wait = max(0.0, min(wait, queue[0][0] - now))
        for key, _ in selector.select(wait):
            sock, session = key.fileobj, key.data
            try:
                data, sender = sock.recvfrom(65536)
            except OSError:
                continue
            if session is None:  # a request from a client
                session = sessions.get(sender)
                if session is None:
                    session = sessions[sender] = Session(sender, args.server)
                    selector.register(session.upstream, selectors.EVENT_READ, session)
                    counts["sessions"] += 1
                session.server = (LOOPBACK, args.server)
                session.heard = now
                schedule(session.upstream, data, session.server, ">")
            elif sock is session.upstream:  # from the server
                if sender[1] != args.server:
                    session.server = sender
                if session.mirror is None:
                    session.mirror = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    session.mirror.bind((LOOPBACK, 0))
                    selector.register(session.mirror, selectors.EVENT_READ, session)
                schedule(session.mirror, data, session.client, "<")
            else:  # from the client, to the server's transfer port
                if sender != session.client:
                    continue
                session.heard = now
                schedule(session.upstream, data, session.server, ">")
        for client, session in list(sessions.items()):
            if now - session.heard > IDLE_SECONDS:
                selector.unregister(session.upstream)
                if session.mirror:
                    selector.unregister(session.mirror)
                session.close()
                del sessions[client]
    if trace:
        trace.close()
    print(json.dumps(counts), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

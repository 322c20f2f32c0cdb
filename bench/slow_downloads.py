#!/usr/bin/env python3
"""Many slow downloads at once: N concurrent lock-step downloads of one file, the client
waiting D ms before each ACK, every byte checked. Starts revuzada-server (headless, the core
alone) from a build's bin folder on 127.0.0.1 with its transfer limits raised to N, runs the
load client against it, and prints the client's JSON line: transfers ok and failed, seconds,
and the server's peak thread count (sampled every 50 ms) and peak resident memory (VmHWM).

    bench/slow_downloads.py [--bin build/bin] [--count 5000] [--delay-ms 10] [--size 65536]
                            [--max-seconds 120] [--extra "--io-threads 2"]

Stops the server it started, by its PID, also when interrupted.
"""

import argparse
import json
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    p.add_argument("--client", default=os.path.join(ROOT, "build", "bin", "revuzada_bench_client"))
    p.add_argument("--count", type=int, default=5000)
    p.add_argument("--delay-ms", type=int, default=10)
    p.add_argument("--size", type=int, default=64 << 10)
    p.add_argument("--max-seconds", type=float, default=120)
    p.add_argument("--timeout-ms", type=int, default=3000)
    p.add_argument("--extra", default="", help="more options for the server")
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix="revuzada-slow-")
    home, served = os.path.join(work, "bin"), os.path.join(work, "served")
    os.makedirs(home)
    os.makedirs(served)
    for f in ("revuzada-server", "rc_en.dll", "rc_cn.dll"):
        shutil.copy2(os.path.join(args.bin, f), home)
    with open(os.path.join(home, "revuzada.ini"), "w") as f:
        f.write("[lang]\nrc=rc_en.dll\n")
    content = os.path.join(served, "slow.bin")
    with open(content, "wb") as f:
        f.write(os.urandom(args.size))
    port, nport = free_udp_port(), free_udp_port()
    argv = [os.path.join(home, "revuzada-server"), "--bind", "127.0.0.1", "--tftp-port", str(port),
            "--notify-port", str(nport), "--serve-dir", served, "--max-transfers", str(max(args.count, 1)),
            "--max-transfers-per-client", str(max(args.count, 1))] + shlex.split(args.extra)
    env = dict(os.environ, REVUZADA_INSTANCE_NAME="slow-%d" % os.getpid())
    server = subprocess.Popen(argv, stdout=open(os.path.join(work, "server.stdout"), "w"),
                              stderr=subprocess.STDOUT, env=env)
    try:
        time.sleep(1.0)
        if server.poll() is not None:
            sys.exit("the server did not start: see %s/server.stdout" % work)
        cargv = [args.client, "get", "--port", str(port), "--name", "slow.bin", "--content", content,
                 "--count", str(args.count), "--concurrency", str(args.count), "--ack-after-ms",
                 str(args.delay_ms), "--timeout-ms", str(args.timeout_ms), "--max-seconds",
                 str(args.max_seconds), "--server-pid", str(server.pid)]
        out = subprocess.run(cargv, capture_output=True, text=True, timeout=args.max_seconds + 30)
        line = out.stdout.strip().splitlines()[-1] if out.stdout.strip() else "{}"
        result = json.loads(line)
        result["delay_ms"] = args.delay_ms
        result["size"] = args.size
        print(json.dumps(result))
    finally:
        server.terminate()  # by its PID: the process started above
        try:
            server.wait(timeout=15)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

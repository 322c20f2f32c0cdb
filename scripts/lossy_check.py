#!/usr/bin/env python3
"""Windowed transfers of the built server through a lossy link on 127.0.0.1, checked byte for byte.

    scripts/lossy_check.py --program build/bin/revuzada --bench-client build/bin/revuzada_bench_client
                           [--seed 1] [--size 1048576] [--max-seconds 60]

Starts the server with --options on free ports and scripts/lossy_relay.py in front of it
(drop 2 %, duplicate 2 %, delay 1-3 ms, seeded), then downloads and uploads a random file with
atftp (blksize 1468, windowsize 16, timeout 1) and with the bench load client (the same
options), each bounded by --max-seconds, and compares every byte. Server and relay are stopped
by their PIDs. Exit status 0 when every transfer completed whole.

atftp's windowed client gives up by itself on some patterns of loss and duplication that the
server answers correctly: it sends ERROR on a second OACK (a copy made by the link, or the
server's resend when its ACK 0 was lost), and after the final ACK of an upload it may go on to
send a block past the end of the file and wait for its ACK. So an atftp transfer is tried up to
three times (the relay's faults go on from where they were) and each failed try is reported;
the bench client's transfers must complete at the first try.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()  # by its PID: the process this script started
            proc.wait()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--program", required=True)
    p.add_argument("--bench-client", required=True)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--size", type=int, default=1 << 20)
    p.add_argument("--max-seconds", type=float, default=60)
    args = p.parse_args()

    work = tempfile.mkdtemp(prefix="revuzada-lossy-")
    serve = os.path.join(work, "serve")
    home = os.path.join(work, "home")
    os.makedirs(serve)
    os.makedirs(home)
    bindir = os.path.dirname(os.path.abspath(args.program))
    for f in ("revuzada", "rc_en.dll", "rc_cn.dll"):
        if os.path.exists(os.path.join(bindir, f)):
            shutil.copy2(os.path.join(bindir, f), home)
    with open(os.path.join(home, "revuzada.ini"), "w") as f:
        f.write("[lang]\nrc=rc_en.dll\n")
    content = os.urandom(args.size)
    source = os.path.join(work, "source.bin")
    with open(source, "wb") as f:
        f.write(content)
    shutil.copy(source, os.path.join(serve, "image.bin"))

    port, nport = free_port(), free_port()
    env = dict(os.environ, REVUZADA_INSTANCE_NAME="lossy-%d" % os.getpid())
    server = subprocess.Popen([os.path.join(home, "revuzada"), "--headless", "--options", "--bind", "127.0.0.1",
                              "--tftp-port", str(port), "--notify-port", str(nport), "--serve-dir", serve],
                             cwd=home, env=env, stdout=open(os.path.join(work, "server.out"), "wb"),
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    port_file = os.path.join(work, "relay.port")
    relay = subprocess.Popen([sys.executable, os.path.join(HERE, "lossy_relay.py"), "--listen", "0",
                              "--server", str(port), "--seed", str(args.seed), "--port-file", port_file,
                              "--max-seconds", str(6 * args.max_seconds + 30),
                              "--trace", os.path.join(work, "relay.trace")],
                             stdout=open(os.path.join(work, "relay.out"), "wb"), stderr=subprocess.STDOUT)
    failures = []
    try:
        deadline = time.time() + 10
        while not os.path.exists(port_file) and time.time() < deadline:
            time.sleep(0.05)
        with open(port_file) as f:
            relay_port = f.read().strip()
        time.sleep(0.5)  # the server binds its ports

        def run(what, argv, check, tries=1):
            for attempt in range(1, tries + 1):
                started = time.monotonic()
                try:
                    done = subprocess.run(argv, capture_output=True, timeout=args.max_seconds, cwd=work)
                    ok = done.returncode == 0 and check()
                except subprocess.TimeoutExpired:
                    ok = False
                seconds = time.monotonic() - started
                last = ok or attempt == tries
                print("%-28s %s in %.1f s" % (what, "ok" if ok else "FAILED" if last else "failed, tried again",
                                                 seconds), flush=True)
                if ok:
                    return
            failures.append(what)

        def same(path):
            return lambda: os.path.exists(path) and open(path, "rb").read() == content

        atftp = ["atftp", "--option", "blksize 1468", "--option", "windowsize 16", "--option", "timeout 1"]
        got = os.path.join(work, "atftp-get.bin")
        run("atftp download", atftp + ["-g", "-r", "image.bin", "-l", got, "127.0.0.1", relay_port], same(got),
            tries=3)
        run("atftp upload", atftp + ["-p", "-r", "atftp-up.bin", "-l", source, "127.0.0.1", relay_port],
            same(os.path.join(serve, "atftp-up.bin")), tries=3)
        bench = [os.path.abspath(args.bench_client), None, "--port", relay_port, "--blksize", "1468", "--windowsize", "16",
                 "--max-seconds", str(args.max_seconds - 5), "--content", source]
        get = list(bench)
        get[1] = "get"
        run("bench client download", get + ["--name", "image.bin"], lambda: True)
        put = list(bench)
        put[1] = "put"
        run("bench client upload", put + ["--name", "bench-up.bin", "--check-dir", serve], lambda: True)
    finally:
        stop(relay)
        stop(server)
    if failures:
        print("failed: %s (files and logs kept in %s)" % (", ".join(failures), work))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

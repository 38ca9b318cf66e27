#!/usr/bin/env python3
"""Slow clients against the stats API of a running miner: how many well-behaved requests are still
answered. Not part of scripts/test.

    bench/api_slow_clients.py [--build build/probe] [--host 127.0.0.1] [--token TOKEN]
                              [--slow 8] [--sources 0] [--interval 0.5] [--secs 11] [--requests 50]

Starts corvane-devpool and the unlocked miner (corvane-gpu-miner-unlocked) from the build tree,
the miner with --api-bind HOST:PORT on a free port (and --api-token when given). Then --slow
clients each send a request line and one header line every --interval seconds, connecting afresh
whenever the server ends their connection, while one client makes --requests GETs of /metrics
(with the token) spread over --secs seconds. With --sources N (an IPv4 host) the slow clients come
from 127.0.0.2 to 127.0.0.(N+1) in turn, the requests from 127.0.0.1 as before. Prints how the requests were answered (status, or
"timeout" after 5 s, "reset", "refused") and the slowest answer.
"""
import argparse
import collections
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

ADDRESS = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def free_port(host):
    with socket.socket(family_of(host), socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def get(host, port, token, timeout=5.0):
    """The status of one GET /metrics, and how long its answer took."""
    start = time.monotonic()
    headers = f"Authorization: Bearer {token}\r\n" if token else ""
    request = f"GET /metrics HTTP/1.1\r\nHost: probe\r\n{headers}Connection: close\r\n\r\n".encode()
    data = b""
    try:
        with socket.create_connection((host, port), timeout=timeout) as s:
            s.settimeout(max(0.01, timeout - (time.monotonic() - start)))
            s.sendall(request)
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except socket.timeout:
        return ("timeout" if not data else status_of(data)), time.monotonic() - start
    except ConnectionRefusedError:
        return "refused", time.monotonic() - start
    except OSError:
        if not data:
            return "reset", time.monotonic() - start
    return status_of(data), time.monotonic() - start


def status_of(data):
    m = re.match(rb"HTTP/1\.1 (\d{3})", data)
    return m.group(1).decode() if m else "garbled"


class SlowClient(threading.Thread):
    def __init__(self, host, port, interval, stop, source):
        super().__init__(daemon=True)
        self.host, self.port, self.interval, self.stop = host, port, interval, stop
        self.source = (source, 0) if source else None
        self.connections = 0
        self.answers = collections.Counter()

    def run(self):
        while not self.stop.is_set():
            try:
                with socket.create_connection((self.host, self.port), timeout=5,
                                              source_address=self.source) as s:
                    self.connections += 1
                    s.sendall(b"GET /metrics HTTP/1.1\r\n")
                    n = 0
                    while not self.stop.is_set():
                        s.settimeout(self.interval)
                        try:
                            data = s.recv(4096)
                            self.answers[status_of(data) if data else "closed"] += 1
                            break  # cut: connect afresh
                        except socket.timeout:
                            pass
                        s.sendall(f"X-Slow-{n}: 1\r\n".encode())
                        n += 1
            except OSError:
                time.sleep(0.01)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build", default="build/probe")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--token", default="")
    p.add_argument("--slow", type=int, default=8)
    p.add_argument("--sources", type=int, default=0)
    p.add_argument("--interval", type=float, default=0.5)
    p.add_argument("--secs", type=float, default=11)
    p.add_argument("--requests", type=int, default=50)
    a = p.parse_args()

    pool = subprocess.Popen(
        [os.path.join(a.build, "corvane-devpool"), "--listen", "127.0.0.1", "--port", "0", "--block-bits", "12",
         "--share-bits", "6", "--summary-secs", "0"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    miner = None
    stop = threading.Event()
    try:
        url = None
        for line in pool.stdout:
            m = re.search(r"listening on (http://\S+)", line)
            if m:
                url = m.group(1)
                break
        if not url:
            sys.exit("the devpool printed no 'listening on' line")
        threading.Thread(target=lambda: [None for _ in pool.stdout], daemon=True).start()

        port = free_port(a.host)
        bind = f"[{a.host}]:{port}" if ":" in a.host else f"{a.host}:{port}"
        args = [os.path.join(a.build, "corvane-gpu-miner-unlocked"), "--pool-url", url, "--address", ADDRESS,
                "--worker", "probe", "--wave", "4", "--api-bind", bind]
        if a.token:
            args += ["--api-token", a.token]
        miner = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while get(a.host, port, a.token, 1)[0] != "200":
            if time.monotonic() > deadline or miner.poll() is not None:
                sys.exit("the miner's API did not answer")
            time.sleep(0.1)

        slow = [SlowClient(a.host, port, a.interval, stop, f"127.0.0.{2 + i % a.sources}" if a.sources else None)
                for i in range(a.slow)]
        for c in slow:
            c.start()
        time.sleep(min(1.0, a.interval * 2))  # every slow client in, and sending
        results = collections.Counter()
        slowest = 0.0
        start = time.monotonic()
        for i in range(a.requests):
            target = start + i * a.secs / a.requests
            time.sleep(max(0.0, target - time.monotonic()))
            status, took = get(a.host, port, a.token)
            results[status] += 1
            slowest = max(slowest, took)
        elapsed = time.monotonic() - start
        stop.set()
        cut = collections.Counter()
        for c in slow:
            cut.update(c.answers)
        sources = f" from {a.sources} addresses" if a.sources else ""
        print(f"api {bind}{' with a token' if a.token else ''}: {a.slow} slow clients{sources} (a header line "
              f"every {a.interval} s), {a.requests} requests over {elapsed:.1f} s")
        print("requests answered: " + ", ".join(f"{k}: {v}" for k, v in sorted(results.items())) +
              f"; slowest {slowest:.2f} s")
        print(f"slow clients: {sum(c.connections for c in slow)} connections; ended by " +
              ", ".join(f"{k}: {v}" for k, v in sorted(cut.items())))
    finally:
        stop.set()
        for proc in (miner, pool):
            if proc and proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    main()

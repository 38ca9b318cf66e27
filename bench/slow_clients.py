#!/usr/bin/env python3
"""How long a slow-client flood holds a normal request to corvane-devpool.

Starts the devpool binary on a free loopback port, opens CONNS connections that each send a
request head one byte every INTERVAL seconds (never finishing it), waits SETTLE seconds, then
times one plain GET /pool/work from 127.0.0.1 (unsigned: any answer counts, the time is the
figure). Prints that time and status, and what became of the slow connections. Not part of
scripts/test.

  bench/slow_clients.py --devpool build/rel/corvane-devpool [--conns 300] [--interval 3]
      [--source 127.0.0.1 | --spread K]   # K: the slow ones spread over 127.0.1.1 .. 127.0.1.K
"""
import argparse
import concurrent.futures
import re
import resource
import signal
import socket
import subprocess
import threading
import time


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--devpool", required=True)
    ap.add_argument("--conns", type=int, default=300)
    ap.add_argument("--interval", type=float, default=3.0)
    ap.add_argument("--settle", type=float, default=1.0)
    ap.add_argument("--source", default="127.0.0.1")
    ap.add_argument("--spread", type=int, default=0)
    ap.add_argument("--limit", type=float, default=90.0, help="longest wait for the GET, in seconds")
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, 4 * args.conns + 256)), hard))

    pool = subprocess.Popen([args.devpool, "--port", "0", "--summary-secs", "0", "--block-secs", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        port = None
        for line in pool.stdout:
            m = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
            if m:
                port = int(m.group(1))
                break
        if port is None:
            raise SystemExit("slow_clients: devpool did not start")
        threading.Thread(target=lambda: [None for _ in pool.stdout], daemon=True).start()
        run(args, port)
    finally:
        pool.send_signal(signal.SIGINT)
        try:
            pool.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pool.kill()
            pool.wait()


def run(args, port):
    head = b"GET /pool/work HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 100000
    slow = []  # [socket, bytes sent, state], each dribbling from when it is open
    lock = threading.Lock()
    stop = threading.Event()

    def dribble():
        while not stop.wait(args.interval):
            with lock:
                for c in slow:
                    if c[2] != "open":
                        continue
                    try:
                        c[0].send(head[c[1]:c[1] + 1])
                        c[1] += 1
                    except OSError:
                        c[2] = "closed"

    dribbler = threading.Thread(target=dribble)
    dribbler.start()
    opening = time.monotonic()

    def open_one(i):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        source = f"127.0.1.{i % args.spread + 1}" if args.spread else args.source
        s.bind((source, 0))
        s.connect(("127.0.0.1", port))  # the listen backlog is short: some wait for a SYN retry
        s.send(head[:1])
        s.setblocking(False)
        with lock:
            slow.append([s, 1, "open"])

    # Many at once, so that the SYN retries of those past the backlog overlap.
    with concurrent.futures.ThreadPoolExecutor(max_workers=100) as ex:
        list(ex.map(open_one, range(args.conns)))
    opened = time.monotonic() - opening
    time.sleep(args.settle)

    start = time.monotonic()
    status = "no answer"
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=args.limit) as g:
            g.sendall(b"GET /pool/work HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            answer = b""
            while b"\r\n" not in answer:
                piece = g.recv(4096)
                if not piece:
                    break
                answer += piece
            if answer:
                status = answer.split(b"\r\n", 1)[0].decode(errors="replace")
    except OSError as e:
        status = f"failed: {e}"
    elapsed = time.monotonic() - start
    stop.set()
    dribbler.join()

    counts = {}
    for c in slow:
        state = c[2]
        try:
            data = c[0].recv(4096)
            state = "answered " + data.split(b"\r\n", 1)[0].decode(errors="replace") if data else "closed"
        except BlockingIOError:
            pass
        except OSError:
            state = "closed"
        counts[state] = counts.get(state, 0) + 1
        c[0].close()
    sources = f"spread over {args.spread} addresses" if args.spread else f"from {args.source}"
    print(f"slow_clients: {args.conns} connections {sources}, a byte every {args.interval:g} s, "
          f"opened in {opened:.1f} s")
    print(f"slow_clients: GET /pool/work from 127.0.0.1: {elapsed:.2f} s, {status}")
    print("slow_clients: the slow connections at the end: " +
          ", ".join(f"{n} {state}" for state, n in sorted(counts.items())))


if __name__ == "__main__":
    main()

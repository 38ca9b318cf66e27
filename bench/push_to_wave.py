#!/usr/bin/env python3
"""Push to next wave: how long after devpool moves its tip the miner starts mining the new height.

Runs devpool on a free loopback port with a timed tip every --tip-secs and a big template
(--reveals/--inputs/--witness-items; 340/10/10 is about 6 MB, 1000/10/10 about 17.5 MB), and the
miner against it with any extra options (e.g. --responsive). Each line of both is stamped as it
arrives; a sample is the time from devpool's "tip height=N" line to the miner's "new work:
height=N" line (printed just before the job's first wave); "to the job's end" is the time to the
"tip moved A -> N (push)" line (the aborted wave back). Prints p50/p95/max, the load average
and the miner's peak resident memory (VmHWM) read just before it is stopped. Not part of the test
suite.

  bench/push_to_wave.py [--build build/wt] [--secs 60] [--tip-secs 3] [--reveals 340] -- --responsive
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import threading
import time


def stamp_lines(stream, sink, lock):
    for raw in stream:
        now = time.monotonic()
        with lock:
            sink.append((now, raw.decode(errors="replace").rstrip("\n")))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/wt")
    parser.add_argument("--secs", type=float, default=60)
    parser.add_argument("--tip-secs", type=int, default=3)
    parser.add_argument("--reveals", type=int, default=340)
    parser.add_argument("--inputs", type=int, default=10)
    parser.add_argument("--witness-items", type=int, default=10)
    parser.add_argument("--wave", type=int, default=0, help="nonces a wave; 0 = 64 per core")
    parser.add_argument("miner_args", nargs="*")
    args = parser.parse_args()

    lock = threading.Lock()
    pool_lines, miner_lines = [], []
    pool = subprocess.Popen(
        [os.path.join(args.build, "corvane-devpool"), "--port", "0", "--block-bits", "60", "--share-bits", "60",
         "--block-secs", str(args.tip_secs), "--summary-secs", "0", "--reveals", str(args.reveals), "--inputs",
         str(args.inputs), "--witness-items", str(args.witness_items)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    miner = None
    try:
        threading.Thread(target=stamp_lines, args=(pool.stdout, pool_lines, lock), daemon=True).start()
        url = None
        deadline = time.monotonic() + 10
        while url is None and time.monotonic() < deadline:
            with lock:
                for _, line in pool_lines:
                    m = re.search(r"listening on (http://\S+)", line)
                    if m:
                        url = m.group(1)
            time.sleep(0.05)
        if url is None:
            sys.exit("push_to_wave: devpool did not start")
        wave = args.wave or 64 * os.cpu_count()
        miner = subprocess.Popen(
            [os.path.join(args.build, "corvane-gpu-miner-unlocked"), "--pool-url", url, "--address", "00" * 32,
             "--worker", "push", "--wave", str(wave)] + args.miner_args,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        threading.Thread(target=stamp_lines, args=(miner.stdout, miner_lines, lock), daemon=True).start()
        time.sleep(args.secs)
        hwm = "?"
        with open("/proc/%d/status" % miner.pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    hwm = line.split(":", 1)[1].strip()
    finally:
        for p in (miner, pool):
            if p is not None:
                p.terminate()
                p.wait()

    tips, starts, stops = {}, {}, {}
    with lock:
        for t, line in pool_lines:
            m = re.search(r"tip height=(\d+)", line)
            if m:
                tips.setdefault(int(m.group(1)), t)
        for t, line in miner_lines:
            m = re.match(r"new work: height=(\d+)", line)
            if m:
                starts.setdefault(int(m.group(1)), t)
            m = re.match(r"tip moved \d+ -> (\d+) \(push\)", line)
            if m:
                stops.setdefault(int(m.group(1)), t)
    first = min(starts) if starts else None
    samples = sorted((starts[h] - tips[h]) * 1000 for h in starts if h in tips and h != first)
    if not samples:
        print("\n".join(l for _, l in miner_lines[-20:]))
        sys.exit("push_to_wave: no samples")
    p95 = samples[min(len(samples) - 1, int(round(0.95 * (len(samples) - 1))))]
    stopped = sorted((stops[h] - tips[h]) * 1000 for h in stops if h in tips)
    print("push_to_wave: %d samples, p50 %.1f ms, p95 %.1f ms, max %.1f ms; to the job's end p50 %s ms; "
          "load %.1f, VmHWM %s" % (len(samples), statistics.median(samples), p95, samples[-1],
                                  "%.1f" % statistics.median(stopped) if stopped else "?", os.getloadavg()[0], hwm))


if __name__ == "__main__":
    main()

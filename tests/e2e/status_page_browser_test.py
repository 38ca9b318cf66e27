#!/usr/bin/env python3
"""The status page of a two-card rig as a browser shows it. A supervisor mines with two stand-in
cards (the fake nvidia-smi, the fake management library through LD_LIBRARY_PATH) against
corvane-devpool; a headless Chromium loads http://.../ and its DOM is checked against /summary
fetched just before and just after: a row per card with the figures that hold still over those
seconds, the rig's total, a rate and a temperature plot per card with several points, a card name
full of markup shown as text, and nothing loaded from elsewhere. Then a screenshot of the window,
kept at --screenshot, must be a PNG of the window's size.

Exits 77 (skipped) when no Chromium is found.

    status_page_browser_test.py --miner EXE --devpool EXE --fixtures DIR --nvml-dir DIR --screenshot PNG
"""
import argparse
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
from html.parser import HTMLParser

SKIP = 77
ADDRESS = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
HOSTILE_NAME = 'Fake <b>Card</b> & "Co" \'x\''
UUID = "GPU-12345678-0000-0000-0000-00000000abcd"
TEMPERATURE = 57
POWER_WATTS = 125
WINDOW = (1280, 900)
DEADLINE_SECONDS = 60  # a bound for a run that hangs, far beyond what a slow machine needs

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def find_chromium():
    for name in ("chromium", "chromium-browser", "google-chrome", "google-chrome-stable"):
        path = shutil.which(name)
        if path:
            return path
    return None


class Page(HTMLParser):
    """What the test reads of the page: the card rows and the total row (cells by data-field),
    the plots, the tags and every URL-bearing attribute."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.rows = []  # {"attrs": {...}, "cells": {field: {"text", "value", "class"}}}
        self.total = None
        self.svgs = []  # {"attrs": {...}, "paths": [d, ...]}
        self.tags = []
        self.references = []  # (tag, attribute, value) of src, href, xlink:href, action, ...
        self.meta = []
        self.pool = None  # the data-value of the pool's line
        self.row = None
        self.field_stack = []  # open elements with a data-field: (tag, cell dict)
        self.open_tags = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.tags.append(tag)
        for name, value in attrs:
            if name in ("src", "href", "xlink:href", "action", "formaction", "poster", "srcset", "background"):
                self.references.append((tag, name, value))
        if tag == "meta":
            self.meta.append(a)
        if a.get("data-field") == "pool" and self.row is None:
            self.pool = a.get("data-value")
        if tag == "tr" and "card" in a.get("class", "").split():
            self.row = {"attrs": a, "cells": {}}
            self.rows.append(self.row)
        elif tag == "tr" and "total" in a.get("class", "").split():
            self.row = {"attrs": a, "cells": {}}
            self.total = self.row
        if tag == "svg":
            self.svgs.append({"attrs": a, "paths": []})
        if tag == "path" and self.svgs:
            self.svgs[-1]["paths"].append(a.get("d", ""))
        if self.row is not None and "data-field" in a:
            cell = {"text": "", "value": a.get("data-value"), "class": a.get("class", ""), "tags": []}
            self.row["cells"].setdefault(a["data-field"], cell)
            self.field_stack.append((tag, self.row["cells"][a["data-field"]]))
        elif self.field_stack:
            for _, cell in self.field_stack:
                cell["tags"].append(tag)
        if tag not in ("meta", "br", "img", "input", "link", "path", "rect"):
            self.open_tags.append(tag)

    def handle_endtag(self, tag):
        if self.field_stack and self.field_stack[-1][0] == tag:
            self.field_stack.pop()
        if tag == "tr":
            self.row = None
        if self.open_tags and self.open_tags[-1] == tag:
            self.open_tags.pop()

    def handle_data(self, data):
        for _, cell in self.field_stack:
            cell["text"] += data


def get(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return answer.status, dict(answer.headers), answer.read().decode("utf-8")


def summary(api):
    status, _, body = get(api + "/summary")
    return json.loads(body) if status == 200 else None


def wait_for_line(path, prefix, process, deadline):
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return None
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith(prefix):
                    return line[len(prefix):].strip()
        time.sleep(0.05)
    return None


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def number(text):
    return float(text) if text is not None else None


def check_rows(page, before, after):
    check(len(page.rows) == 2, f"{len(page.rows)} card rows, not 2")
    for i, row in enumerate(page.rows[:2]):
        cells = row["cells"]
        was, now = before["gpus"][i], after["gpus"][i]
        name = f"GPU {i}"
        check(row["attrs"].get("data-gpu") == str(i), f"{name}: row {row['attrs']}")
        check(row["attrs"].get("data-stale") == "false" and not was["stale"], f"{name}: stale")
        check(cells["worker"]["text"] == was["worker"] == f"rig-g{i}", f"{name}: worker {cells['worker']}")
        # The driver's name, markup and all, is text: no element came of it.
        check(cells["name"]["text"] == was["name"] == HOSTILE_NAME, f"{name}: name {cells['name']} / {was['name']}")
        check(cells["name"]["tags"] == [] and cells["card"]["tags"].count("b") == 0, f"{name}: markup in the name cell")
        check(cells["uuid"]["text"] == was["uuid"] == UUID, f"{name}: uuid {cells['uuid']}")
        check(number(cells["temperature"]["value"]) == was["temperature"] == now["temperature"] == TEMPERATURE,
              f"{name}: temperature {cells['temperature']} / {was['temperature']}")
        check(cells["temperature"]["text"] == f"{TEMPERATURE} \u00b0C", f"{name}: temperature text {cells['temperature']}")
        check(cells["thermal_state"]["text"] == was["thermal_state"] == "ok", f"{name}: thermal {cells['thermal_state']}")
        check(number(cells["power"]["value"]) == was["power_watts"] == POWER_WATTS, f"{name}: power {cells['power']}")
        check(cells["power"]["text"] == f"{POWER_WATTS} W", f"{name}: power text {cells['power']}")
        # The rates move with each hashrate line: the page's is one of the two around it.
        rate = number(cells["device_rate"]["value"])
        check(rate in (was["device_hashrate"], now["device_hashrate"]) and rate > 0,
              f"{name}: device rate {cells['device_rate']} / {was['device_hashrate']}, {now['device_hashrate']}")
        efficiency = number(cells["efficiency"]["value"])
        check(efficiency is not None and abs(efficiency - rate / POWER_WATTS) < 1e-9 * max(1, efficiency),
              f"{name}: efficiency {cells['efficiency']} at {rate} H/s")
        pool_side = number(cells["pool_side_rate"]["value"])
        check(pool_side in (was["pool_side_hashrate"]["estimate"], now["pool_side_hashrate"]["estimate"]),
              f"{name}: pool-side {cells['pool_side_rate']}")
        check("90 %" in cells["pool_side_rate"]["text"], f"{name}: no interval in {cells['pool_side_rate']}")
        refused = sum(was["shares"][k] for k in ("stale", "refused_4xx", "refused_5xx", "refused_other"))
        check(number(cells["shares_accepted"]["value"]) == was["shares"]["accepted"] == now["shares"]["accepted"],
              f"{name}: accepted {cells['shares_accepted']}")
        check(number(cells["shares_refused"]["value"]) == refused, f"{name}: refused {cells['shares_refused']}")
        check(number(cells["restarts"]["value"]) == was["restarts"] == now["restarts"] == 0,
              f"{name}: restarts {cells['restarts']}")
        check(was["last_exit"] is None and cells["last_exit"]["text"] == "\u2014" and "unknown" in cells["last_exit"]["class"],
              f"{name}: last exit {cells['last_exit']}")
    check(page.pool == "reachable" and all(g["pool_reachable"] for g in before["gpus"]),
          f"pool: {page.pool} / {[g['pool_reachable'] for g in before['gpus']]}")
    total = page.total
    if check(total is not None, "no total row"):
        check(total["cells"]["gpu"]["text"] == "rig", f"total row {total['cells']['gpu']}")
        check(number(total["cells"]["shares_accepted"]["value"]) == before["total"]["shares"]["accepted"],
              f"total accepted {total['cells']['shares_accepted']}")
        rate = number(total["cells"]["device_rate"]["value"])
        check(rate in (before["total"]["device_hashrate"], after["total"]["device_hashrate"]),
              f"total rate {total['cells']['device_rate']}")


def check_plots(page):
    for series in ("rate", "temperature"):
        plots = [s for s in page.svgs if s["attrs"].get("data-series") == series]
        check(sorted(p["attrs"].get("data-gpu") for p in plots) == ["0", "1"], f"{series} plots: {plots}")
        for p in plots:
            points = int(p["attrs"].get("data-points", "0"))
            drawn = [d for d in p["paths"] if d.startswith("M") and " L" in d]
            check(points >= 3 and drawn, f"{series} plot of GPU {p['attrs'].get('data-gpu')}: {points} points, {p['paths']}")


def main():
    parser = argparse.ArgumentParser()
    for option in ("--miner", "--devpool", "--fixtures", "--nvml-dir", "--screenshot"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    chromium = find_chromium()
    if chromium is None:
        print("SKIP: no Chromium found (chromium, chromium-browser, google-chrome); "
              "`scripts/install-deps --test` installs Debian's chromium")
        return SKIP
    started = time.monotonic()
    deadline = started + DEADLINE_SECONDS
    work = tempfile.mkdtemp(prefix="status-page-browser-")
    processes = []
    logs = []

    def log(name):
        logs.append(open(os.path.join(work, name), "w", encoding="utf-8"))
        return logs[-1]

    try:
        nvml = os.path.join(work, "nvml.txt")
        with open(nvml, "w", encoding="utf-8") as f:
            f.write(f"cards 2\npower_mw {POWER_WATTS * 1000}\nlimit_mw 220000\nsm_mhz 1710\nmem_mhz 7001\n"
                    f"fan 64\ngpu_util 97\nthrottle 0x0\nname {HOSTILE_NAME}\nuuid {UUID}\n")
        # No share qualifies at 60 bits: the share counts hold still.
        devpool_out = os.path.join(work, "devpool.out")
        devpool = subprocess.Popen([args.devpool, "--listen", "127.0.0.1", "--port", "0", "--block-bits", "60",
                                    "--share-bits", "60"], stdout=log("devpool.out"), stderr=subprocess.STDOUT)
        processes.append(devpool)
        pool = wait_for_line(devpool_out, "devpool: listening on ", devpool, deadline)
        if not check(pool, "devpool did not start: " + read(devpool_out)):
            return 1

        env = dict(os.environ)
        env["PATH"] = os.path.join(args.fixtures, "bin") + os.pathsep + env.get("PATH", "")
        env["FAKE_SMI_GPUS"] = "2"
        env["FAKE_SMI_TEMP"] = str(TEMPERATURE)
        env["LD_LIBRARY_PATH"] = args.nvml_dir
        env["FAKE_NVML_FILE"] = nvml
        miner_out, miner_err = os.path.join(work, "miner.out"), os.path.join(work, "miner.err")
        miner = subprocess.Popen([args.miner, "--pool-url", pool, "--address", ADDRESS, "--worker", "rig",
                                  "--wave", "2", "--temp-max", "90", "--summary-secs", "600",
                                  "--api-bind", "127.0.0.1:0"],
                                 env=env, stdout=log("miner.out"), stderr=log("miner.err"))
        processes.append(miner)
        api = wait_for_line(miner_out, "stats API listening on ", miner, deadline)
        if not check(api, "the stats API did not start: " + read(miner_err)):
            return 1

        # Both cards reporting a hashrate line's figure (the first comes 10 s into a run) and
        # card telemetry, and the history holding several points of each.
        ready = None
        while time.monotonic() < deadline and miner.poll() is None:
            s = summary(api)
            if s and len(s["gpus"]) == 2 and all(not g["stale"] and g["device_hashrate"] and g["power_watts"]
                                                 for g in s["gpus"]):
                ready = s
                break
            time.sleep(0.2)
        if not check(ready, "the cards never reported a rate and power: " + read(miner_err)):
            return 1
        time.sleep(1)  # a few more points at 250 ms

        status, headers, _ = get(api + "/")
        check(status == 200 and headers.get("Content-Type") == "text/html; charset=utf-8", f"GET /: {status} {headers}")
        check(headers.get("Cache-Control") == "no-store", f"Cache-Control: {headers.get('Cache-Control')}")
        check(headers.get("Content-Security-Policy", "").startswith("default-src 'none'; style-src 'unsafe-inline'; "
                                                                     "img-src data:"),
              f"Content-Security-Policy: {headers.get('Content-Security-Policy')}")

        browser = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                   "--user-data-dir=" + os.path.join(work, "profile")]
        before = summary(api)
        dumped = subprocess.run(browser + ["--dump-dom", api + "/"], capture_output=True, text=True, timeout=60)
        after = summary(api)
        if not check(dumped.returncode == 0 and "<html" in dumped.stdout,
                     f"chromium --dump-dom: status {dumped.returncode}\n{dumped.stderr[-2000:]}"):
            return 1
        page = Page()
        page.feed(dumped.stdout)
        check_rows(page, before, after)
        check_plots(page)
        check(any(m.get("http-equiv") == "refresh" and m.get("content") == "10" for m in page.meta),
              f"no reload every 10 s: {page.meta}")
        check(not [r for r in page.references if "http" in (r[2] or "") or "//" in (r[2] or "")],
              f"references elsewhere: {page.references}")
        check("script" not in page.tags and "link" not in page.tags and "img" not in page.tags,
              f"tags that load: {sorted(set(page.tags))}")

        shot = args.screenshot
        if os.path.exists(shot):
            os.remove(shot)
        taken = subprocess.run(browser + ["--hide-scrollbars", f"--window-size={WINDOW[0]},{WINDOW[1]}",
                                          "--screenshot=" + shot, api + "/"],
                               capture_output=True, text=True, timeout=60)
        check(taken.returncode == 0, f"chromium --screenshot: status {taken.returncode}\n{taken.stderr[-2000:]}")
        size = png_size(shot) if os.path.exists(shot) else None
        check(size == WINDOW, f"screenshot {shot}: {size}, not a PNG of {WINDOW}")
        print(f"status page screenshot: {shot}")
        print(f"Chromium: {chromium}; {time.monotonic() - started:.1f} s")
    finally:
        for p in reversed(processes):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for f in logs:
            f.close()
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

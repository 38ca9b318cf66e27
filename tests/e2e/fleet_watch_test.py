#!/usr/bin/env python3
"""A fleet watched end to end, on loopback: three miners of the unlocked build against one devpool
(two rigs of two cards under their supervisors, one single card, all with --api-bind), a real
Prometheus scraping them every second with the fleet rules loaded, and a real Alertmanager.

The rules are a copy of contrib/prometheus/corvane-rules.yml in which only the `for:` holds are
shortened (a minute becomes 5 s), so the real expressions and labels are what is tested:
  - stopping one card's instance (SIGSTOP) makes its MinerCardReportsStale fire and reach
    Alertmanager with the card's labels, and no other card's;
  - the single card, 3 C below its --temp-max, fires MinerGpuNearThermalLimit, and no other card;
  - every query of the Grafana dashboard (contrib/grafana), its variables replaced by values of
    this fleet, answers at least one series, and each variable lists values; a card killed
    meanwhile gives the restart panels theirs.
Every process is stopped at the end, on failure too (the stopped instance is continued first).

  fleet_watch_test.py --miner EXE --devpool EXE --prometheus EXE --alertmanager EXE
                      --rules FILE --dashboard FILE --fixtures-bin DIR --fake-nvml-dir DIR
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from datetime import datetime

ADDRESS = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
TEMP_MAX = 80
# Every `for:` of the rules, shortened: 2m -> 10s. The stale alert then fires at most 6 s (the
# supervisor's staleness) + 10 s + an evaluation after the instance stops; a rig's cards are stale
# at start-up only until their first report, seconds before 10 s pass.
FOR_SECONDS_PER_MINUTE = 5
STALE_AFTER = 6  # the supervisor's kStaleAfter: no report for this long is stale
# The longest this run waits for anything; far beyond what a loaded machine needs.
WAIT = 45.0
NEAR_LIMIT_ALERT = "MinerGpuNearThermalLimit"


class Failure(Exception):
    pass


def fail(message):
    raise Failure(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    """A started program in a session of its own, its output lines collected by a thread."""

    def __init__(self, name, argv, env=None, cwd=None):
        self.name = name
        self.lines = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, cwd=cwd,
                                     start_new_session=True, text=True, errors="replace")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            with self._lock:
                self.lines.append(line.rstrip("\n"))

    def text(self):
        with self._lock:
            return "\n".join(self.lines)

    def wait_for(self, pattern, what):
        """The first match of `pattern` in the output, waiting for it."""
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            m = re.search(pattern, self.text(), re.M)
            if m:
                return m
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        fail(f"{self.name}: no {what}; its output:\n{self.text()}")

    def stop(self):
        """SIGTERM, then after 10 s SIGKILL to its whole session."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)  # its session: what it left behind too
        except ProcessLookupError:
            pass
        self.proc.wait()
        self._reader.join(5)


def http_json(url):
    """The JSON answer of GET `url`, or None while it does not answer."""
    try:
        with urllib.request.urlopen(url, timeout=2) as answer:
            return json.loads(answer.read())
    except (urllib.error.URLError, OSError, ValueError):
        return None


class Prometheus:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def query(self, expr):
        """The series of the instant query `expr`; None when Prometheus refuses it."""
        doc = http_json(self.base + "/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
        if doc is None or doc.get("status") != "success":
            return None
        return doc["data"]["result"]

    def refused(self, expr):
        """Prometheus's error for `expr`, empty when it takes the query."""
        try:
            with urllib.request.urlopen(self.base + "/api/v1/query?" + urllib.parse.urlencode({"query": expr}),
                                        timeout=2):
                return ""
        except urllib.error.HTTPError as e:
            return e.read().decode(errors="replace")
        except (urllib.error.URLError, OSError) as e:
            return str(e)


def wait_until(what, check):
    """Polls `check` until it returns something true; that value."""
    end = time.monotonic() + WAIT
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.25)
    fail("timed out waiting for " + what)


def shortened_rules(text):
    """The rules with each `for: Nm` held N * FOR_SECONDS_PER_MINUTE seconds instead."""
    pattern = re.compile(r"^(\s+for: )(\d+)m$", re.M)
    holds = pattern.findall(text)
    if not holds:
        fail("the rules hold no alert with `for: Nm`: the rewrite changes nothing")
    return pattern.sub(lambda m: f"{m.group(1)}{int(m.group(2)) * FOR_SECONDS_PER_MINUTE}s", text)


def dashboard_queries(dashboard):
    """(panel title, expr) of every target of every panel, rows' panels included."""
    out = []

    def walk(panels):
        for panel in panels:
            for target in panel.get("targets", []):
                if target.get("expr"):
                    out.append((panel.get("title", "?"), target["expr"]))
            walk(panel.get("panels", []))

    walk(dashboard["panels"])
    return out


def check_dashboard_shape(dashboard):
    """What an import needs: the data source a variable, every panel on it, the rig and card
    variables taking several values, and the card row repeated over the cards."""
    variables = {v["name"]: v for v in dashboard["templating"]["list"]}
    if not {"datasource", "instance", "gpu"} <= variables.keys():
        fail(f"the dashboard's variables are {sorted(variables)}")
    if (variables["datasource"]["type"], variables["datasource"]["query"]) != ("datasource", "prometheus"):
        fail(f"the datasource variable: {variables['datasource']}")
    for name in ("instance", "gpu"):
        if not (variables[name].get("multi") and variables[name].get("includeAll")):
            fail(f"variable {name} does not take several values and all")
    if not isinstance(dashboard.get("schemaVersion"), int) or dashboard.get("id") is not None:
        fail("the dashboard needs a schemaVersion and no id of a saved one")
    uses = []

    def walk(panels):
        for panel in panels:
            uses.append((panel["title"], panel.get("datasource"), panel))
            for target in panel.get("targets", []):
                uses.append((panel["title"], target.get("datasource"), target))
            walk(panel.get("panels", []))

    walk(dashboard["panels"])
    for title, source, what in uses:
        if what.get("type") != "row" and source != {"type": "prometheus", "uid": "${datasource}"}:
            fail(f"panel {title!r} does not use the datasource variable: {source}")
    if not any(p["type"] == "row" and p.get("repeat") == "gpu" for p in dashboard["panels"]):
        fail("no row repeated over gpu")


def variable_queries(dashboard):
    """(name, series, label) of every query variable, each a label_values(series, label)."""
    out = []
    for variable in dashboard["templating"]["list"]:
        if variable["type"] != "query":
            continue
        query = variable["query"]["query"] if isinstance(variable["query"], dict) else variable["query"]
        m = re.fullmatch(r"label_values\((.+),\s*(\w+)\)", query.strip())
        if not m:
            fail(f"variable {variable['name']}: not a label_values query: {query}")
        out.append((variable["name"], m.group(1), m.group(2)))
    return out


def substituted(expr, values):
    """`expr` with Grafana's variables replaced, longest name first ($__range_s before $__range)."""
    for name in sorted(values, key=len, reverse=True):
        expr = expr.replace("${" + name + "}", values[name]).replace("$" + name, values[name])
    left = re.findall(r"\$\{?\w+", expr)
    if left:
        fail(f"no value for {left} in {expr}")
    return expr


# Where Debian's Alertmanager reads its default notification templates (and would serve a UI
# from): compiled in as an absolute path, which the unpacked package under build/test-tools does
# not have.
ASSET_DIR = b"/usr/share/prometheus/alertmanager"


def relocated_alertmanager(exe, work):
    """A copy of the Alertmanager binary in `work` that reads its templates from the same path
    relative to its working directory (a string of the same length, so the binary is otherwise
    untouched), and the package's root to run it in."""
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(exe))))  # <root>/usr/bin/<exe>
    if not os.path.isfile(os.path.join(root, ASSET_DIR.decode().lstrip("/"), "default.tmpl")):
        fail(f"no default.tmpl beside {exe} (under {root}{ASSET_DIR.decode()})")
    with open(exe, "rb") as f:
        binary = f.read()
    relative = ASSET_DIR.replace(b"/", b"", 1).replace(b"/alertmanager", b"//alertmanager")
    assert len(relative) == len(ASSET_DIR)
    if ASSET_DIR not in binary:
        return exe, root  # a build that finds its templates by itself
    copy = os.path.join(work, "prometheus-alertmanager")
    with open(copy, "wb") as f:
        f.write(binary.replace(ASSET_DIR, relative))
    os.chmod(copy, 0o755)
    return copy, root


def parse_time(text):
    """Alertmanager's RFC 3339 time (nanoseconds cut to microseconds) as seconds since the epoch."""
    text = re.sub(r"(\.\d{6})\d+", r"\1", text).replace("Z", "+00:00")
    return datetime.fromisoformat(text).timestamp()


def main():
    ap = argparse.ArgumentParser()
    for name in ("miner", "devpool", "prometheus", "alertmanager", "rules", "dashboard", "fixtures-bin",
                 "fake-nvml-dir"):
        ap.add_argument("--" + name, required=True)
    args = ap.parse_args()
    try:
        return watch(args)
    except Failure as e:
        print("FAIL: " + str(e), flush=True)
        return 1


def watch(args):
    for tool, path in (("prometheus", args.prometheus), ("prometheus-alertmanager", args.alertmanager)):
        if not path or not os.access(path, os.X_OK):
            fail(f"{tool} not found: run scripts/install-deps --test (it unpacks Debian's {tool} under "
                 "build/test-tools) and configure the tree again")
    with open(args.dashboard) as f:
        dashboard = json.load(f)  # the dashboard parses
    queries = dashboard_queries(dashboard)
    if not queries:
        fail("the dashboard has no queries")
    check_dashboard_shape(dashboard)

    started = time.monotonic()
    failed = False
    work = tempfile.mkdtemp(prefix="fleet-watch-")
    processes = []
    stopped_child = None
    try:
        devpool = Process("devpool", [args.devpool, "--port", "0", "--share-bits", "1", "--block-bits", "8",
                                      "--block-secs", "0", "--summary-secs", "0", "--conns-per-address", "64"])
        processes.append(devpool)
        pool_url = devpool.wait_for(r"devpool: listening on (http://\S+)", "listening line").group(1)

        am_port = free_port()
        with open(os.path.join(work, "alertmanager.yml"), "w") as f:
            f.write("route:\n  receiver: none\nreceivers:\n  - name: none\n")
        alertmanager_exe, package_root = relocated_alertmanager(args.alertmanager, work)
        alertmanager = Process("alertmanager", [
            alertmanager_exe, "--config.file=" + os.path.join(work, "alertmanager.yml"),
            "--storage.path=" + os.path.join(work, "alertmanager"), f"--web.listen-address=127.0.0.1:{am_port}",
            "--cluster.listen-address=", "--log.level=warn"], cwd=package_root)
        processes.append(alertmanager)

        nvml = os.path.join(work, "nvml.txt")
        with open(nvml, "w") as f:
            f.write("cards 2\npower_mw 100000\nlimit_mw 200000\nsm_mhz 1800\nmem_mhz 7000\nfan 50\ngpu_util 98\n"
                    "throttle 0\nname Fake Card\nuuid GPU-f\n")

        def miner(worker, cards, temperature):
            env = dict(os.environ, PATH=args.fixtures_bin + ":" + os.environ["PATH"], FAKE_SMI_GPUS=str(cards),
                       FAKE_SMI_TEMP=str(temperature), LD_LIBRARY_PATH=args.fake_nvml_dir, FAKE_NVML_FILE=nvml)
            p = Process(worker, [args.miner, "--pool-url", pool_url, "--address", ADDRESS, "--worker", worker,
                                 "--wave", "1", "--poll-secs", "1000", "--temp-max", str(TEMP_MAX),
                                 "--api-bind", "127.0.0.1:0", "--summary-secs", "10"], env=env)
            processes.append(p)
            return p

        rigs = {"fleet1": miner("fleet1", 2, 62), "fleet2": miner("fleet2", 2, 62),
                "fleet3": miner("fleet3", 1, TEMP_MAX - 3)}
        targets = {}
        for worker, p in rigs.items():
            port = p.wait_for(r"stats API listening on http://127\.0\.0\.1:(\d+)$", "stats API line").group(1)
            targets[worker] = "127.0.0.1:" + port

        rules = os.path.join(work, "corvane-rules.yml")
        with open(args.rules) as f:
            shortened = shortened_rules(f.read())
        with open(rules, "w") as out:
            out.write(shortened)
        hold = re.search(r"- alert: MinerCardReportsStale\n(?:\s+\w+:.*\n)*?\s+for: (\d+)s\n", shortened)
        if not hold:
            fail("MinerCardReportsStale has no `for:` hold")
        stale_hold = int(hold.group(1))
        prom_port = free_port()
        with open(os.path.join(work, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                    f"rule_files:\n  - {rules}\n"
                    "alerting:\n  alertmanagers:\n    - static_configs:\n"
                    f"        - targets: ['127.0.0.1:{am_port}']\n"
                    "scrape_configs:\n  - job_name: corvane-gpu-miner\n    static_configs:\n"
                    f"      - targets: {json.dumps(sorted(targets.values()))}\n")
        processes.append(Process("prometheus", [
            args.prometheus, "--config.file=" + os.path.join(work, "prometheus.yml"),
            "--storage.tsdb.path=" + os.path.join(work, "prometheus"), f"--web.listen-address=127.0.0.1:{prom_port}",
            "--log.level=warn"]))
        prometheus = Prometheus(prom_port)

        # Every rig scraped, and every card of the rigs reporting to its supervisor.
        wait_until("every rig scraped", lambda: len(prometheus.query("up == 1") or []) == 3)
        wait_until("every card reporting",
                   lambda: len(prometheus.query('miner_card_reports_stale == 0') or []) == 4)

        # fleet2's card 0 is killed, and restarted by its supervisor: the restart and its exit status.
        # (A supervisor names each instance's pid with --summary-secs.)
        pid_of = {}
        for worker in ("fleet1", "fleet2"):
            for gpu in (0, 1):
                m = rigs[worker].wait_for(rf"GPU {gpu} instance started: worker={worker}-g{gpu} pid=(\d+)",
                                          f"start line of card {gpu}")
                pid_of[(worker, gpu)] = int(m.group(1))
        os.kill(pid_of[("fleet2", 0)], signal.SIGKILL)
        # fleet1's card 1 is stopped: no more reports to its supervisor.
        stopped_child = pid_of[("fleet1", 1)]
        os.kill(stopped_child, signal.SIGSTOP)
        stopped_at = time.time()
        stopped_mono = time.monotonic()

        def in_alertmanager(alertname):
            """Alertmanager's active alerts of that name; None while it has none or does not answer."""
            filter_ = urllib.parse.urlencode({"filter": f'alertname="{alertname}"'})
            return lambda: http_json(f"http://127.0.0.1:{am_port}/api/v2/alerts?{filter_}") or None

        # Its stale alert reaches Alertmanager, with the card's labels, and only its.
        alerts = wait_until("MinerCardReportsStale in Alertmanager", in_alertmanager("MinerCardReportsStale"))
        arrived = time.monotonic() - stopped_mono
        # Not before the rule's hold, and within the supervisor's staleness, the hold and some
        # seconds of scrapes, evaluations and the sending.
        if not stale_hold <= arrived <= STALE_AFTER + stale_hold + 15:
            fail(f"the stale alert reached Alertmanager {arrived:.1f} s after the stop")
        if len(alerts) != 1:
            fail(f"Alertmanager has {len(alerts)} stale alerts, one expected: {json.dumps(alerts)}")
        labels = alerts[0]["labels"]
        expected = {"alertname": "MinerCardReportsStale", "severity": "critical", "job": "corvane-gpu-miner",
                    "instance": targets["fleet1"], "gpu": "1", "worker": "fleet1-g1"}
        if labels != expected:
            fail(f"the stale alert's labels are {labels}, expected {expected}")
        if alerts[0]["status"]["state"] != "active" or "sends no reports" not in alerts[0]["annotations"]["summary"]:
            fail(f"the stale alert: {json.dumps(alerts[0])}")
        # Pending from the card's staleness after the stop, not from anything before it.
        if parse_time(alerts[0]["startsAt"]) < stopped_at:
            fail(f"the stale alert started at {alerts[0]['startsAt']}, before the card was stopped")
        firing = prometheus.query('ALERTS{alertname="MinerCardReportsStale"}') or []
        if [(s["metric"]["instance"], s["metric"]["gpu"]) for s in firing] != [(targets["fleet1"], "1")]:
            fail(f"Prometheus's stale alerts: {json.dumps(firing)}")

        # The single card near its limit warns, alone; its reading is 3 C below the limit.
        near = wait_until(f"{NEAR_LIMIT_ALERT} in Alertmanager", in_alertmanager(NEAR_LIMIT_ALERT))
        near_labels = [(a["labels"]["instance"], a["labels"]["gpu"], a["labels"]["severity"]) for a in near]
        if near_labels != [(targets["fleet3"], "0", "warning")]:
            fail(f"{NEAR_LIMIT_ALERT} in Alertmanager: {json.dumps(near)}")
        limits = prometheus.query("miner_gpu_temperature_limit_celsius") or []
        shown = sorted((s["metric"]["instance"], s["metric"]["gpu"], s["value"][1]) for s in limits)
        # Every card but the stopped one (its readings hidden while stale) shows the limit, the
        # rigs' through their supervisors.
        want = sorted([(targets["fleet1"], "0", str(TEMP_MAX)), (targets["fleet2"], "0", str(TEMP_MAX)),
                       (targets["fleet2"], "1", str(TEMP_MAX)), (targets["fleet3"], "0", str(TEMP_MAX))])
        if shown != want:
            fail(f"the temperature limits shown: {shown}, expected {want}")

        # Every dashboard query answers, its variables replaced by this fleet's values as Grafana
        # writes them: all rigs (a multi-value variable in a regex matcher, each value's regex
        # characters escaped for a PromQL string), card 0 (fleet2's restarted one among them),
        # windows of a few seconds.
        values = {
            "datasource": "prometheus",
            "instance": "(" + "|".join(re.escape(t).replace("\\", "\\\\") for t in sorted(targets.values())) + ")",
            "gpu": "0",
            "__rate_interval": "5s", "__interval": "1s", "__range": "20s", "__range_s": "20",
            "__interval_ms": "1000", "__range_ms": "20000",
        }
        empty = {}

        def all_answer():
            empty.clear()
            for title, expr in queries:
                concrete = substituted(expr, values)
                result = prometheus.query(concrete)
                if result is None:
                    fail(f"Prometheus refuses the query of panel {title!r}: {concrete}: {prometheus.refused(concrete)}")
                if not result:
                    empty[title + ": " + concrete] = True
            return not empty

        # Each variable's values, from the series it lists.
        for name, series, label in variable_queries(dashboard):
            concrete = substituted(series, values)
            if not any(label in s["metric"] for s in prometheus.query(concrete) or []):
                fail(f"variable {name}: no {label} label in {concrete}")

        end = time.monotonic() + WAIT
        while not all_answer():
            if time.monotonic() > end:
                fail("dashboard queries without a series:\n  " + "\n  ".join(empty))
            time.sleep(0.5)
        restarts = prometheus.query(f'miner_last_exit_status{{instance="{targets["fleet2"]}",gpu="0"}}') or []
        if [s["value"][1] for s in restarts] != ["137"]:
            fail(f"fleet2's killed card's last exit: {json.dumps(restarts)}")

        print(f"ok: {len(queries)} dashboard queries answered; the stale alert reached Alertmanager "
              f"{arrived:.1f} s after the stop; {time.monotonic() - started:.1f} s in all", flush=True)
    except Failure as e:
        print("FAIL: " + str(e), flush=True)
        failed = True
    finally:
        if stopped_child is not None:
            try:
                os.kill(stopped_child, signal.SIGCONT)  # a stopped child could not end on the supervisor's signal
            except ProcessLookupError:
                pass
        for p in reversed(processes):
            p.stop()
        shutil.rmtree(work, ignore_errors=True)
        if failed:
            for p in processes:
                print(f"--- {p.name}, its last lines:\n" + "\n".join(p.lines[-40:]), flush=True)
        print(f"fleet run and its teardown: {time.monotonic() - started:.1f} s", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

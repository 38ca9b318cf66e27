#!/usr/bin/env python3
"""The budget gate of scripts/kernel-report bites: against budgets just below what the binary has
(one ALU instruction per compression fewer on each architecture, one register fewer) the report
exits 1 and names each breach; against the figures themselves it exits 0.

  check_kernel_budget.py KERNEL_REPORT BINARY
"""

import json
import os
import subprocess
import sys
import tempfile


def report(tool, binary, *args):
    p = subprocess.run([sys.executable, tool, binary, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    return p.returncode, p.stdout


def main():
    tool, binary = sys.argv[1:3]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        figures = os.path.join(tmp, "figures.json")
        status, out = report(tool, binary, "--json", figures)
        if status != 0:
            print(out)
            sys.exit("FAIL: the report exited %d" % status)
        with open(figures) as f:
            reports = json.load(f)
        exact = {"max_registers": max(r["registers"] for r in reports.values()),
                 "alu_per_compression": {a: r["per_compression"]["alu"] for a, r in reports.items()}}
        cases = [
            ("the binary's own figures", exact, 0, []),
            ("one ALU fewer on each architecture",
             dict(exact, alu_per_compression={a: n - 1 for a, n in exact["alu_per_compression"].items()}), 1,
             [("FAIL: %s: " % a, "ALU instructions per compression, above the budget") for a in reports]),
            ("one register fewer", dict(exact, max_registers=exact["max_registers"] - 1), 1,
             [("FAIL: ", "registers, more than %d" % (exact["max_registers"] - 1))]),
        ]
        for name, budget, want_status, want_lines in cases:
            path = os.path.join(tmp, "budget.json")
            with open(path, "w") as f:
                json.dump(budget, f)
            status, out = report(tool, binary, "--budget", path)
            if status != want_status:
                failures.append("%s: exit status %d, expected %d" % (name, status, want_status))
            lines = out.splitlines()
            failures += ["%s: no line %r...%r" % (name, start, part) for start, part in want_lines
                         if not any(line.startswith(start) and part in line for line in lines)]
            if want_status == 0 and "FAIL" in out:
                failures.append("%s: a FAIL line against a budget the binary meets" % name)
            if failures:
                print(out)
    for f in failures:
        print("FAIL: " + f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()

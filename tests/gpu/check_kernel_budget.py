#!/usr/bin/env python3
"""The budget gate of scripts/kernel-report bites for every kernel: against budgets just below what
the binary has (one ALU instruction per compression fewer for every kernel of every architecture,
gpu_grind's and the counted ones alike, each named in its own FAIL line; one register fewer) the
report exits 1 and names each breach, and a budget that leaves out a kernel the binary has, or
names one it has not, fails too; against the figures themselves it exits 0. Every FUNCTION
given (a kernel's mangled name) must be among the kernels the report found on every
architecture, so that no kernel of the binary escapes the budget.

  check_kernel_budget.py KERNEL_REPORT BINARY FUNCTION...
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
    tool, binary, functions = sys.argv[1], sys.argv[2], sys.argv[3:]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        figures = os.path.join(tmp, "figures.json")
        status, out = report(tool, binary, "--json", figures)
        if status != 0:
            print(out)
            sys.exit("FAIL: the report exited %d" % status)
        with open(figures) as f:
            reports = json.load(f)
        for arch, kernels in reports.items():
            reported = set(r["function"] for r in kernels.values())
            failures += ["%s: the report does not cover %s" % (arch, f) for f in functions if f not in reported]
        exact = {"max_registers": max(r["registers"] for v in reports.values() for r in v.values()),
                 "alu_per_compression": {a: {k: r["per_compression"]["alu"] for k, r in v.items()}
                                         for a, v in reports.items()}}

        def alu(change):
            """The exact budget with change(alu table) applied to a copy of its ALU table."""
            table = json.loads(json.dumps(exact["alu_per_compression"]))
            change(table)
            return dict(exact, alu_per_compression=table)

        cases = [("the binary's own figures", exact, 0, []),
                 ("one register fewer", dict(exact, max_registers=exact["max_registers"] - 1), 1,
                  [("FAIL: ", "registers, more than %d" % (exact["max_registers"] - 1))])]
        pairs = [(a, k) for a, kernels in reports.items() for k in kernels]

        def every(change):
            return lambda t: [change(t, a, k) for a, k in pairs]

        cases.append(("one ALU fewer for every kernel", alu(every(lambda t, a, k: t[a].__setitem__(k, t[a][k] - 1))),
                      1, [("FAIL: %s %s: " % (a, k), "ALU instructions per compression, above the budget")
                          for a, k in pairs]))
        cases.append(("no budget for any kernel", alu(every(lambda t, a, k: t[a].pop(k))), 1,
                      [("FAIL: %s %s: " % (a, k), "no ALU budget") for a, k in pairs]))
        first = next(iter(reports))
        cases.append(("a budget for a kernel the binary has not",
                      alu(lambda t: t[first].__setitem__("absent", 1000)), 1,
                      [("FAIL: %s absent: " % first, "in the budget but not in the binary")]))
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

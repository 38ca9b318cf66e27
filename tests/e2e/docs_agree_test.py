#!/usr/bin/env python3
"""The README, the man page and --help agree: every long option of --help has its row in the
README's options table and no row names an option --help lacks, and the README's exit statuses
are the man page's.
    docs_agree_test.py <miner> <README.md> <man page include (.h2m)>
The man page is written by help2man from --help, so its options are --help's; its exit statuses
come from the include file."""
import re
import subprocess
import sys

miner, readme_path, h2m_path = sys.argv[1:4]
failures = []

help_text = subprocess.run([miner, "--help"], capture_output=True, text=True, check=True).stdout
help_options = set()
for line in help_text.splitlines():
    m = re.match(r"^\s{2,}(?:-\w,\s*)?(--[a-z][a-z0-9-]*)", line)
    if m:
        help_options.add(m.group(1))
if len(help_options) < 10:
    failures.append(f"--help lists only {sorted(help_options)}")

readme = open(readme_path, encoding="utf-8").read()


def section(text, heading):
    start = text.find("\n" + heading + "\n")
    if start < 0:
        failures.append(f"README has no section {heading!r}")
        return ""
    level = heading.split(" ")[0]
    rest = text[start + len(heading) + 2:]
    end = re.search(r"\n#{1,%d} " % len(level), rest)
    return rest[: end.start()] if end else rest


table_options = set(re.findall(r"^\| `(--[a-z][a-z0-9-]*)", section(readme, "## Running on a rig"), re.M))
# The parser's own flags are described by the parser.
for missing in sorted(help_options - table_options - {"--help", "--version"}):
    failures.append(f"{missing} is in --help but has no row in the README's options table")
for extra in sorted(table_options - help_options):
    failures.append(f"the README's options table names {extra}, which --help lacks")


def statuses(cells):
    found = set()
    for cell in cells:
        found.update(int(n) for n in re.findall(r"\d+", cell))
    return found


readme_statuses = statuses(re.findall(r"^\| ([0-9, ]+) \|", section(readme, "### Exit statuses"), re.M))
h2m = open(h2m_path, encoding="utf-8").read()
exit_part = h2m[h2m.find("[EXIT STATUS]"):]
exit_part = exit_part[: exit_part.find("\n[", 1)]
man_statuses = statuses(re.findall(r"^\.B ([0-9, ]+)$", exit_part, re.M))
if not readme_statuses or readme_statuses != man_statuses:
    failures.append(f"exit statuses: README {sorted(readme_statuses)}, man page {sorted(man_statuses)}")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)

#!/usr/bin/env python3
"""Checks of the CUDA module as the build produced it.

  ptxas  recompiles grind.cu with the build's own command line plus -Xptxas=-v and checks, per
         machine-code architecture, each kernel's registers, stack frame and spills.
  embed  reads the built binaries with cuobjdump: exactly the machine code and PTX forms asked
         for, exactly the kernels asked for under their device names with B3_IV beside them (and
         any further constants asked for), and the resource usage the embedded code really has;
         executables must carry the CUDA runtime statically.
  --kernel may be given once per kernel, --extra-constant once per further constant.

Exits 0 when every check passes, 1 with one line per failure otherwise.
"""

import argparse
import importlib.metadata
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile


def fail(failures):
    for f in failures:
        print("FAIL: " + f)
    sys.exit(1 if failures else 0)


def find_cuobjdump(nvcc):
    """cuobjdump from $CUOBJDUMP, PATH, the toolkit beside nvcc, or PyPI's nvidia-cuda-cuobjdump."""
    candidates = [os.environ.get("CUOBJDUMP"), shutil.which("cuobjdump")]
    if nvcc:
        candidates.append(os.path.join(os.path.dirname(os.path.realpath(nvcc)), "cuobjdump"))
    try:
        for f in importlib.metadata.distribution("nvidia-cuda-cuobjdump").files or []:
            if f.name == "cuobjdump":
                candidates.append(str(f.locate()))
    except importlib.metadata.PackageNotFoundError:
        pass
    for c in candidates:
        if c and os.path.isfile(c) and os.access(c, os.X_OK):
            return c
    return None


def run(cmd, cwd=None):
    p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        print(p.stdout)
        fail(["command failed (%d): %s" % (p.returncode, " ".join(cmd))])
    return p.stdout


def check_ptxas(args):
    with open(args.compile_commands) as f:
        entries = json.load(f)
    source = os.path.realpath(args.source)
    entry = next((e for e in entries if os.path.realpath(os.path.join(e["directory"], e["file"])) == source), None)
    if entry is None:
        fail(["%s is not in %s" % (source, args.compile_commands)])
    cmd = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    with tempfile.TemporaryDirectory() as tmp:
        out = cmd.index("-o")
        cmd = cmd[:out + 1] + [os.path.join(tmp, "grind.o")] + cmd[out + 2:] + ["-Xptxas=-v"]
        report = run(cmd, cwd=entry["directory"])

    # ptxas info : Compiling entry function 'NAME' for 'sm_86'
    #     0 bytes stack frame, 0 bytes spill stores, 0 bytes spill loads
    # ptxas info : Used 40 registers, ...
    found, current = {}, None
    for line in report.splitlines():
        m = re.search(r"Compiling entry function '([^']+)' for '(sm_\d+)'", line)
        if m:
            current = found.setdefault((m.group(1), m.group(2)), {}) if m.group(1) in args.kernel else None
            continue
        if current is None:
            continue
        m = re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads", line)
        if m:
            current["stack"], current["spill_stores"], current["spill_loads"] = map(int, m.groups())
        m = re.search(r"Used (\d+) registers", line)
        if m:
            current["registers"] = int(m.group(1))

    failures = []
    for kernel in args.kernel:
        for arch in args.arch:
            r = found.get((kernel, arch))
            if r is None or len(r) != 4:
                failures.append("ptxas reported nothing complete for %s on %s" % (kernel, arch))
                continue
            print("%s %s: %d registers, %d bytes stack, %d bytes spill stores, %d bytes spill loads"
                  % (arch, kernel, r["registers"], r["stack"], r["spill_stores"], r["spill_loads"]))
            if r["registers"] > args.max_registers:
                failures.append("%s %s uses %d registers, more than %d"
                                % (arch, kernel, r["registers"], args.max_registers))
            for key in ("stack", "spill_stores", "spill_loads"):
                if r[key] != 0:
                    failures.append("%s %s has %d bytes of %s" % (arch, kernel, r[key], key.replace("_", " ")))
    extra = sorted(a for (k, a) in found if a not in args.arch)
    if extra:
        failures.append("machine code built for unexpected architectures: " + ", ".join(extra))
    if not failures:
        print(report, end="")
    fail(failures)


def listed_archs(listing, kind):
    # "ELF file    1: name.1.sm_86.cubin" / "PTX file    1: name.1.sm_120.ptx"
    return sorted(set(re.findall(r"^%s file\s+\d+: .*\.(sm_\d+)\.(?:cubin|ptx)$" % kind, listing, re.M)))


def sections_by_arch(dump):
    """Splits a cuobjdump dump into {(kind, arch): text} on its 'Fatbin elf/ptx code' headers."""
    sections = {}
    parts = re.split(r"^Fatbin (elf|ptx) code:\n=+\n", dump, flags=re.M)
    for kind, body in zip(parts[1::2], parts[2::2]):
        m = re.search(r"^arch = (sm_\d+)$", body, re.M)
        if m:
            sections.setdefault((kind, m.group(1)), "")
            sections[(kind, m.group(1))] += body
    return sections


def check_embed(args):
    cuobjdump = find_cuobjdump(args.nvcc)
    if cuobjdump is None:
        fail(["cuobjdump not found (PATH, beside nvcc, or PyPI's nvidia-cuda-cuobjdump): run scripts/install-deps"])
    print("cuobjdump: " + cuobjdump)
    failures = []
    for binary in args.binary:
        name = os.path.basename(binary)
        sass = listed_archs(run([cuobjdump, "--list-elf", binary]), "ELF")
        ptx = listed_archs(run([cuobjdump, "--list-ptx", binary]), "PTX")
        print("%s: machine code %s, PTX %s" % (name, " ".join(sass), " ".join(ptx)))
        if sass != sorted(args.sass):
            failures.append("%s embeds machine code for %s, expected %s" % (name, sass, sorted(args.sass)))
        if ptx != sorted(args.ptx):
            failures.append("%s embeds PTX for %s, expected %s" % (name, ptx, sorted(args.ptx)))

        symbols = sections_by_arch(run([cuobjdump, "--dump-elf-symbols", binary]))
        usage = sections_by_arch(run([cuobjdump, "--dump-resource-usage", binary]))
        constants = [args.constant] + (args.extra_constant or [])
        for arch in args.sass:
            syms = symbols.get(("elf", arch), "")
            for kernel in args.kernel:
                if not re.search(r"^FUNC\s+GLOBAL\s+\S+\s+ENTRY\s+%s$" % re.escape(kernel), syms, re.M):
                    failures.append("%s %s: no entry function %s" % (name, arch, kernel))
            for constant in constants:
                if not re.search(r"^OBJECT\s+\S+\s+\S+\s+.*\s%s$" % re.escape(constant), syms, re.M):
                    failures.append("%s %s: no device variable %s" % (name, arch, constant))
            functions = re.findall(r"^ Function ([^:]+):\n\s+REG:(\d+) STACK:(\d+) SHARED:(\d+) LOCAL:(\d+)",
                                   usage.get(("elf", arch), ""), re.M)
            if sorted(f[0] for f in functions) != sorted(args.kernel):
                failures.append("%s %s: device functions %s, expected only %s"
                                % (name, arch, [f[0] for f in functions], sorted(args.kernel)))
                continue
            for function in functions:
                reg, stack, shared, local = map(int, function[1:])
                print("%s %s %s: REG %d STACK %d SHARED %d LOCAL %d"
                      % (name, arch, function[0], reg, stack, shared, local))
                if reg > args.max_registers or stack or shared or local:
                    failures.append("%s %s %s: REG %d STACK %d SHARED %d LOCAL %d, expected REG <= %d and no stack, "
                                    "shared or local memory"
                                    % (name, arch, function[0], reg, stack, shared, local, args.max_registers))

        if not binary.endswith(".a"):
            needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", run(["readelf", "-d", binary]))
            if any("cudart" in lib for lib in needed):
                failures.append("%s links the CUDA runtime dynamically: %s" % (name, needed))

        ptx_text = run([cuobjdump, "--dump-ptx", binary])
        for kernel in args.kernel:
            if not re.search(r"^\.visible \.entry %s\(" % re.escape(kernel), ptx_text, re.M):
                failures.append("%s: the PTX has no entry %s" % (name, kernel))
        for constant in constants:
            if not re.search(r"^\.const \.align 4 \.b8 %s\[32\]" % re.escape(constant), ptx_text, re.M):
                failures.append("%s: the PTX has no 32-byte constant %s" % (name, constant))
    fail(failures)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="mode", required=True)
    p = sub.add_parser("ptxas")
    p.add_argument("--compile-commands", required=True)
    p.add_argument("--source", required=True)
    p.add_argument("--arch", action="append", required=True)
    p.add_argument("--kernel", action="append", required=True)
    p.add_argument("--max-registers", type=int, required=True)
    e = sub.add_parser("embed")
    e.add_argument("--nvcc")
    e.add_argument("--binary", action="append", required=True)
    e.add_argument("--sass", action="append", required=True)
    e.add_argument("--ptx", action="append", required=True)
    e.add_argument("--kernel", action="append", required=True)
    e.add_argument("--constant", required=True)
    # Further constants the binaries hold beside --constant (other modules).
    e.add_argument("--extra-constant", action="append")
    e.add_argument("--max-registers", type=int, required=True)
    args = parser.parse_args()
    (check_ptxas if args.mode == "ptxas" else check_embed)(args)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The pool signing seed stays private in the build.

  seed_secrecy_test.py configure CMAKE SOURCE_DIR GENERATOR
      Configures a fresh tree three times (a rejected -DPOOL_SIGNING_SEED, an accepted one, then
      -DPOOL_SIGNING_SEED_FILE) and builds only devpool's public key header. After each step the
      seed is in no cached file and in no file another user can read, and `cmake -LA` lacks it.
  seed_secrecy_test.py binaries SEED_FILE DEVPOOL MINER
      The devpool executable holds no byte sequence of the build's seed; the miner does.
"""
import os
import secrets
import stat
import subprocess
import sys
import tempfile


def forms(seed_hex):
    """Every way a file may hold the seed: its hex in both cases, the header's C bytes, raw bytes."""
    raw = bytes.fromhex(seed_hex)
    c_bytes = ",".join(f"0x{b:02x}" for b in raw)
    return [seed_hex.lower().encode(), seed_hex.upper().encode(), c_bytes.encode(), c_bytes.upper().encode(), raw]


def files_holding(tree, seed_hex):
    found = []
    wanted = forms(seed_hex)
    for root, _, names in os.walk(tree):
        for name in names:
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            if any(form in data for form in wanted):
                found.append(path)
    return found


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def check_private(tree, cmake, seed_hex, step, must_hold=()):
    holders = files_holding(tree, seed_hex)
    for path in holders:
        mode = stat.S_IMODE(os.stat(path).st_mode)
        if os.path.basename(path) == "CMakeCache.txt" or mode != 0o600:
            fail(f"{step}: {os.path.relpath(path, tree)} holds the seed (mode {mode:o})")
    for relative in must_hold:
        if os.path.join(tree, relative) not in holders:
            fail(f"{step}: {relative} does not hold the seed, so the search proves nothing")
    listing = subprocess.run([cmake, "-LA", "-N", tree], capture_output=True, text=True).stdout
    if "POOL_SIGNING_SEED_FILE" not in listing:
        fail(f"{step}: cmake -LA shows no POOL_SIGNING_SEED_FILE")
    if any(form.decode(errors="ignore").lower() in listing.lower() for form in forms(seed_hex)[:3]):
        fail(f"{step}: cmake -LA shows the seed")
    return listing


def configure(cmake, source, generator, tree, *settings):
    command = [cmake, "-S", source, "-B", tree, "-G", generator, "-DMINER_DEVICE=cpu", *settings]
    return subprocess.run(command, capture_output=True, text=True)


def configure_test(cmake, source, generator):
    private = ["settings/signing_seed.hex", "settings/corvane-gpu-miner/build_settings.h"]
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "tree")

        rejected = secrets.token_hex(31)
        run = configure(cmake, source, generator, tree, "-DPOOL_SIGNING_SEED=" + rejected)
        if run.returncode == 0 or "POOL_SIGNING_SEED must be 64 hex characters" not in run.stderr:
            fail(f"a 62-hex seed was not rejected:\n{run.stdout}\n{run.stderr}")
        if files_holding(tree, rejected):
            fail("the rejected seed stayed in " + ", ".join(files_holding(tree, rejected)))

        given = secrets.token_hex(32)
        run = configure(cmake, source, generator, tree, "-DPOOL_SIGNING_SEED=" + given)
        if run.returncode != 0:
            fail(f"configure with -DPOOL_SIGNING_SEED failed:\n{run.stdout}\n{run.stderr}")
        listing = check_private(tree, cmake, given, "-DPOOL_SIGNING_SEED", private)
        if "POOL_SIGNING_SEED_FILE:FILEPATH=" + os.path.join(tree, "settings", "signing_seed.hex") not in listing:
            fail("POOL_SIGNING_SEED_FILE does not name the private copy:\n" + listing)

        seed = secrets.token_hex(32)
        seed_file = os.path.join(tmp, "seed.hex")
        with open(os.open(seed_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(seed + "\n")
        run = configure(cmake, source, generator, tree, "-DPOOL_SIGNING_SEED_FILE=" + seed_file)
        if run.returncode != 0:
            fail(f"configure with POOL_SIGNING_SEED_FILE failed:\n{run.stdout}\n{run.stderr}")
        check_private(tree, cmake, seed, "POOL_SIGNING_SEED_FILE", private)
        if files_holding(tree, given):
            fail("the earlier seed stayed in " + ", ".join(files_holding(tree, given)))

        run = subprocess.run([cmake, "--build", tree, "--target", "pool_public_key"], capture_output=True, text=True)
        if run.returncode != 0:
            fail(f"building pool_public_key failed:\n{run.stdout}\n{run.stderr}")
        header = os.path.join(tree, "generated", "devpool", "pool_public_key.h")
        if not os.path.isfile(header):
            fail("no pool_public_key.h")
        check_private(tree, cmake, seed, "after the public key step", private)


def binaries_test(seed_file, devpool, miner):
    with open(seed_file) as f:
        seed = f.read().strip()
    raw = bytes.fromhex(seed)
    with open(miner, "rb") as f:
        if raw not in f.read():
            fail("the miner does not hold the seed, so the search proves nothing")
    with open(devpool, "rb") as f:
        data = f.read()
    for form in forms(seed):
        if form in data:
            fail("corvane-devpool holds the signing seed")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "configure":
        configure_test(*sys.argv[2:])
    elif len(sys.argv) == 5 and sys.argv[1] == "binaries":
        binaries_test(*sys.argv[2:])
    else:
        fail("usage: see the module documentation")

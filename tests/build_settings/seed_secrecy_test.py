#!/usr/bin/env python3
"""The pool signing seed stays private in the build.

  seed_secrecy_test.py configure CMAKE SOURCE_DIR GENERATOR
      Configures a fresh tree three times (a rejected -DPOOL_SIGNING_SEED, an accepted one, then
      -DPOOL_SIGNING_SEED_FILE) and builds only the seed object and devpool's public key header.
      After each step the seed is in the private files of settings/ alone (0600, in the 0700
      directory), in no cached file, and `cmake -LA` lacks it.
  seed_secrecy_test.py failed-configure CMAKE SOURCE_DIR
      A configure given a seed that fails in project() (a C++ compiler that does not exist) leaves
      CMakeCache.txt without the seed, and the seed in settings/signing_seed.hex alone.
  seed_secrecy_test.py built-tree TREE MINER DEVPOOL [SKIP_DIR...]
      In a built tree, the seed is in settings/'s three files (0600) and otherwise only in
      executables linked 0700, the miner among them: no object, archive or other file holds it.
      corvane-devpool holds none of it. The SKIP_DIRs (the package a test builds: an installed
      binary has the usual 0755) and cpack's staging directories are not searched.
"""
import os
import secrets
import stat
import subprocess
import sys
import tempfile

SEED_FILE = "settings/signing_seed.hex"
SEED_SOURCE = "settings/pool_signing_seed.cpp"
SEED_OBJECT = "settings/pool_signing_seed.o"


def forms(seed_hex):
    """Every way a file may hold the seed: its hex in both cases, its C bytes, its raw bytes."""
    raw = bytes.fromhex(seed_hex)
    c_bytes = ",".join(f"0x{b:02x}" for b in raw)
    return [seed_hex.lower().encode(), seed_hex.upper().encode(), c_bytes.encode(), c_bytes.upper().encode(), raw]


def files_holding(tree, seed_hex, skip=()):
    """Paths relative to `tree` of the files that hold the seed; files removed meanwhile are passed over."""
    found = []
    wanted = forms(seed_hex)
    skip = {os.path.normpath(path) for path in skip}
    for root, dirs, names in os.walk(tree):
        dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(root, d)) not in skip and d != "_CPack_Packages"]
        for name in names:
            path = os.path.join(root, name)
            if os.path.islink(path) or not os.path.isfile(path) or name.endswith(".deb"):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                continue
            if any(form in data for form in wanted):
                found.append(os.path.relpath(path, tree))
    return sorted(found)


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def check_settings_dir(tree, step):
    mode = mode_of(os.path.join(tree, "settings"))
    if mode != 0o700:
        fail(f"{step}: settings/ is mode {mode:o}, not 700")


def check_private(tree, cmake, seed_hex, step, holders_expected):
    """The seed is in exactly `holders_expected` (0600, in settings/), and not in `cmake -LA`."""
    holders = files_holding(tree, seed_hex)
    if holders != sorted(holders_expected):
        fail(f"{step}: the seed is in {holders}, expected in {sorted(holders_expected)} only")
    check_settings_dir(tree, step)
    for relative in holders:
        mode = mode_of(os.path.join(tree, relative))
        if mode != 0o600:
            fail(f"{step}: {relative} holds the seed with mode {mode:o}")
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
    configured = [SEED_FILE, SEED_SOURCE]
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
        listing = check_private(tree, cmake, given, "-DPOOL_SIGNING_SEED", configured)
        if "POOL_SIGNING_SEED_FILE:FILEPATH=" + os.path.join(tree, SEED_FILE) not in listing:
            fail("POOL_SIGNING_SEED_FILE does not name the private copy:\n" + listing)

        seed = secrets.token_hex(32)
        seed_file = os.path.join(tmp, "seed.hex")
        with open(os.open(seed_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(seed + "\n")
        run = configure(cmake, source, generator, tree, "-DPOOL_SIGNING_SEED_FILE=" + seed_file)
        if run.returncode != 0:
            fail(f"configure with POOL_SIGNING_SEED_FILE failed:\n{run.stdout}\n{run.stderr}")
        check_private(tree, cmake, seed, "POOL_SIGNING_SEED_FILE", configured)
        if files_holding(tree, given):
            fail("the earlier seed stayed in " + ", ".join(files_holding(tree, given)))

        targets = ["--target", "pool_public_key", "--target", "pool_signing_seed"]
        run = subprocess.run([cmake, "--build", tree, *targets], capture_output=True, text=True)
        if run.returncode != 0:
            fail(f"building pool_public_key and pool_signing_seed failed:\n{run.stdout}\n{run.stderr}")
        if not os.path.isfile(os.path.join(tree, "generated", "devpool", "pool_public_key.h")):
            fail("no pool_public_key.h")
        check_private(tree, cmake, seed, "after the seed object and the public key", configured + [SEED_OBJECT])


def failed_configure_test(cmake, source):
    with tempfile.TemporaryDirectory() as tmp:
        tree = os.path.join(tmp, "b")
        seed = secrets.token_hex(32)
        command = [cmake, "-S", source, "-B", tree, "-DPOOL_SIGNING_SEED=" + seed, "-DCMAKE_CXX_COMPILER=/nonexistent"]
        run = subprocess.run(command, capture_output=True, text=True)
        if run.returncode == 0:
            fail(f"a configure with the C++ compiler /nonexistent succeeded:\n{run.stdout}\n{run.stderr}")
        cache = os.path.join(tree, "CMakeCache.txt")
        if not os.path.isfile(cache):
            fail("the failed configure wrote no CMakeCache.txt, so the search proves nothing")
        holders = files_holding(tree, seed)
        if holders != [SEED_FILE]:
            fail(f"after a failed configure the seed is in {holders}, expected in {SEED_FILE} only")
        check_settings_dir(tree, "failed configure")
        if mode_of(os.path.join(tree, SEED_FILE)) != 0o600:
            fail(f"{SEED_FILE} is mode {mode_of(os.path.join(tree, SEED_FILE)):o}")
        with open(cache) as f:
            cached = f.read()
        if "POOL_SIGNING_SEED_FILE:FILEPATH=" + os.path.join(tree, SEED_FILE) not in cached:
            fail("the cache of the failed configure does not name the private seed file")


def is_executable_elf(path):
    """An ELF executable or position-independent executable, not an object (ET_REL) or archive."""
    with open(path, "rb") as f:
        header = f.read(18)
    return len(header) == 18 and header[:4] == b"\x7fELF" and int.from_bytes(header[16:18], "little") in (2, 3)


def built_tree_test(tree, miner, devpool, *skip):
    with open(os.path.join(tree, SEED_FILE)) as f:
        seed = f.read().strip()
    holders = files_holding(tree, seed, skip=set(skip))
    private = [SEED_FILE, SEED_SOURCE, SEED_OBJECT]
    missing = [p for p in private + [os.path.relpath(miner, tree)] if p not in holders]
    if missing:
        fail(f"{missing} do not hold the seed, so the search proves nothing (holders: {holders})")
    check_settings_dir(tree, "built tree")
    for relative in holders:
        path = os.path.join(tree, relative)
        mode = mode_of(path)
        # settings/ is 0700; a header generated there for a target that no longer takes the seed
        # (an older tree) is as private as the three files.
        if relative in private or relative.startswith("settings/"):
            if mode != 0o600:
                fail(f"{relative} holds the seed with mode {mode:o}")
        elif not is_executable_elf(path) or mode != 0o700:
            fail(f"{relative} (mode {mode:o}) holds the seed: only settings/ and executables linked 0700 may")
    print("the seed is in " + ", ".join(holders))
    with open(devpool, "rb") as f:
        data = f.read()
    for form in forms(seed):
        if form in data:
            fail("corvane-devpool holds the signing seed")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "configure":
        configure_test(*sys.argv[2:])
    elif len(sys.argv) == 4 and sys.argv[1] == "failed-configure":
        failed_configure_test(*sys.argv[2:])
    elif len(sys.argv) >= 5 and sys.argv[1] == "built-tree":
        built_tree_test(*sys.argv[2:])
    else:
        fail("usage: see the module documentation")

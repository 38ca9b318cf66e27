#!/usr/bin/env python3
"""scripts/demo with 127.0.0.1:8090 already taken: it must refuse, before it builds or mines."""
import socket
import subprocess
import sys

demo = sys.argv[1]
with socket.socket() as taken:
    taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    taken.bind(("127.0.0.1", 8090))
    taken.listen()
    run = subprocess.run([demo], capture_output=True, text=True, timeout=60)

expected = "demo: 127.0.0.1:8090 is already in use; stop what listens there and run the demo again\n"
if run.returncode == 0 or run.stdout != expected:
    print(f"status {run.returncode}\nstdout:\n{run.stdout}\nstderr:\n{run.stderr}")
    sys.exit(1)

#!/usr/bin/env bash
# How much of a run the device spends grinding: the demo's settings (a wave of two nonces per
# core, share and block difficulty for about one share in four waves, a timed tip every 15 s, or
# every --tip-secs) against devpool on a free loopback port, for SECS seconds, then the miner's own
# counters from its stats API: device_busy_seconds (the waves' time) over uptime_seconds. With
# --reveals N devpool's template has N reveals of 10 inputs and 10 witness items each (340: about
# 6 MB); --block-bits N sets the block difficulty (default two bits above the share's, a block in
# about four shares; 60 for none, so that only the timer moves the tip). With --from S the
# counters are also read S seconds in, and a second line gives the fraction between the two reads
# (the run without its start-up). Not part of scripts/test.
#
#   bench/busy_fraction.sh [--secs 60] [--build build/host] [--tip-secs 15] [--reveals N] [--block-bits N] [--from S] [-- extra miner options, e.g. --responsive]
set -euo pipefail
cd "$(dirname "$0")/.."

secs=60 build=build/host tip_secs=15 template=() block_bits="" from=0
while [ $# -gt 0 ]; do
  case $1 in
    --secs) secs=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --tip-secs) tip_secs=$2; shift 2 ;;
    --reveals) template=(--reveals "$2" --inputs 10 --witness-items 10); shift 2 ;;
    --block-bits) block_bits=$2; shift 2 ;;
    --from) from=$2; shift 2 ;;
    --) shift; break ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "busy_fraction: unknown argument $1" >&2; exit 2 ;;
  esac
done
say() { echo "busy_fraction: $*"; }
out=$(mktemp -d)
cores=$(nproc)
wave=$((2 * cores))
share_bits=4
for ((c = cores; c >= 4; c /= 2)); do share_bits=$((share_bits + 1)); done
[ -n "$block_bits" ] || block_bits=$((share_bits + 2))

pool_pid="" miner_pid=""
stop_all() {
  trap - EXIT INT TERM
  for pid in $miner_pid $pool_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$out"
}
trap stop_all EXIT

"$build/corvane-devpool" --listen 127.0.0.1 --port 0 --block-bits "$block_bits" --share-bits "$share_bits" \
  --block-secs "$tip_secs" "${template[@]}" >"$out/pool.log" 2>&1 &
pool_pid=$!
pool_url=""
for ((i = 0; i < 100; i++)); do
  pool_url=$(grep -o -m1 'listening on http://[^ ]*' "$out/pool.log" | sed 's/^listening on //' || true)
  [ -z "$pool_url" ] || break
  sleep 0.1
done
[ -n "$pool_url" ] || { cat "$out/pool.log"; say "devpool did not start"; exit 1; }
api_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

"$build/corvane-gpu-miner-unlocked" --pool-url "$pool_url" \
  --address 00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff --worker busy --wave "$wave" \
  --api-bind "127.0.0.1:$api_port" "$@" >"$out/miner.out" 2>"$out/miner.err" &
miner_pid=$!
read_counters() {  # prints "device_busy_seconds uptime_seconds waves shares_accepted"
  python3 - "$api_port" <<'PY'
import json, sys, urllib.request
doc = json.load(urllib.request.urlopen("http://127.0.0.1:%s/summary" % sys.argv[1], timeout=5))
g = doc["gpus"][0] if "gpus" in doc else doc
shares = g["shares"]["accepted"] if isinstance(g.get("shares"), dict) else -1
print(g["device_busy_seconds"], g["uptime_seconds"], g["waves"], shares)
PY
}
first=""
if [ "$from" != 0 ] && [ "$from" -lt "$secs" ]; then
  sleep "$from"
  first=$(read_counters)
  sleep $((secs - from))
else
  sleep "$secs"
fi
kill -0 "$miner_pid" 2>/dev/null || { cat "$out/miner.err"; say "the miner stopped on its own"; exit 1; }
last=$(read_counters)
python3 - "$*" "$last" "$first" <<'PY'
import sys
busy, up, waves, shares = (float(x) for x in sys.argv[2].split())
print("busy_fraction: options [%s]: device busy %.1f s of %.1f s = %.1f %%, %d waves, %d shares accepted"
      % (sys.argv[1], busy, up, 100.0 * busy / up, waves, shares))
if sys.argv[3]:
    busy0, up0, _, _ = (float(x) for x in sys.argv[3].split())
    print("busy_fraction: from %.1f s to %.1f s: device busy %.2f s of %.2f s = %.2f %%"
          % (up0, up, busy - busy0, up - up0, 100.0 * (busy - busy0) / (up - up0)))
PY

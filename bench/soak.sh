#!/usr/bin/env bash
# Soak: runs the miner against a pool for a long time (an hour by default) and records its
# resident memory every minute. Memory must stay flat once the first minutes are past: the run
# fails when the resident size at the end exceeds the warm-up figure by more than --allow-kb.
# Not part of scripts/test.
#
#   bench/soak.sh [--minutes 60] [--interval 60] [--warmup 3] [--allow-kb 1024] [--wave 4]
#                 [--build build/host] [--out DIR] [--pool-cmd 'COMMAND' | --pool-url URL]
#
# By default it starts corvane-devpool from the build tree on a free loopback port, with timed
# tips every 20 s and templates of about 150 KB, so that every minute brings several new jobs,
# some thirty polls, shares and an occasional block. --pool-cmd starts another pool instead: the
# command must print a line containing "listening on http://HOST:PORT" (as devpool does) unless
# --pool-url names the URL; --pool-url alone uses a pool that is already running. The miner is the
# unlocked build of the tree (corvane-gpu-miner-unlocked), so any host and port will do.
#
# Output in DIR (default build/soak/<date>): rss.csv (minute, resident and peak kB, threads, open
# files, jobs and blocks so far, last hashrate), miner.out, miner.err, pool.log; a summary at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=60 interval=60 warmup=3 allow_kb=1024 wave=4 build=build/host out="" pool_cmd="" pool_url=""
while [ $# -gt 0 ]; do
  case $1 in
    --minutes) minutes=$2; shift 2 ;;
    --interval) interval=$2; shift 2 ;;
    --warmup) warmup=$2; shift 2 ;;
    --allow-kb) allow_kb=$2; shift 2 ;;
    --wave) wave=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --pool-cmd) pool_cmd=$2; shift 2 ;;
    --pool-url) pool_url=$2; shift 2 ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    *) echo "soak: unknown argument $1" >&2; exit 2 ;;
  esac
done
out=${out:-build/soak/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$out"
say() { echo "soak: $*"; }

miner=$build/corvane-gpu-miner-unlocked
if [ ! -x "$miner" ] || { [ -z "$pool_cmd" ] && [ -z "$pool_url" ] && [ ! -x "$build/corvane-devpool" ]; }; then
  say "building the unlocked miner and devpool in $build"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMINER_DEVICE=cpu >"$out/configure.log" 2>&1 ||
    { cat "$out/configure.log"; exit 1; }
  cmake --build "$build" -j "$(nproc)" --target corvane-gpu-miner-unlocked corvane-devpool >"$out/build.log" 2>&1 ||
    { tail -30 "$out/build.log"; exit 1; }
fi

pool_pid="" miner_pid=""
stop_all() {
  trap - EXIT INT TERM
  for pid in $miner_pid $pool_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap stop_all EXIT
trap 'say "interrupted"; exit 130' INT TERM

if [ -z "$pool_url" ] || [ -n "$pool_cmd" ]; then
  if [ -z "$pool_cmd" ]; then
    pool_cmd="$build/corvane-devpool --listen 127.0.0.1 --port 0 --block-bits 10 --share-bits 6 --block-secs 20"
    pool_cmd+=" --summary-secs 60 --commits 40 --reveals 40 --consolidates 10"
  fi
  say "starting the pool: $pool_cmd"
  bash -c "exec $pool_cmd" >"$out/pool.log" 2>&1 &
  pool_pid=$!
  for ((i = 0; i < 100; i++)); do
    kill -0 "$pool_pid" 2>/dev/null || { cat "$out/pool.log"; say "the pool did not start"; exit 1; }
    pool_url=$(grep -o -m1 'listening on http://[^ ]*' "$out/pool.log" | sed 's/^listening on //' || true)
    [ -z "$pool_url" ] || break
    sleep 0.1
  done
  [ -n "$pool_url" ] || { say "the pool printed no 'listening on http://...' line"; exit 1; }
fi

address=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
say "miner: $miner --pool-url $pool_url --wave $wave, for $minutes min; results in $out"
"$miner" --pool-url "$pool_url" --address "$address" --worker soak --wave "$wave" >"$out/miner.out" \
  2>"$out/miner.err" &
miner_pid=$!

kb() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$miner_pid/status"; }
lines() { grep -c "$1" "$out/miner.out" || true; }
echo "minute,rss_kb,peak_kb,threads,open_files,jobs,blocks_found,hashrate,stderr_lines" >"$out/rss.csv"
samples=$((minutes * 60 / interval))
for ((s = 0; s <= samples; s++)); do
  if ((s > 0)); then sleep "$interval"; fi
  kill -0 "$miner_pid" 2>/dev/null || { say "the miner stopped on its own"; cat "$out/miner.err"; exit 1; }
  minute=$(awk -v s="$s" -v i="$interval" 'BEGIN {printf "%.1f", s * i / 60}')
  row="$minute,$(kb VmRSS),$(kb VmHWM),$(kb Threads),$(ls "/proc/$miner_pid/fd" | wc -l),$(lines '^new work: ')"
  row+=",$(lines '^BLOCK FOUND: '),$( (grep -o '^hashrate: [0-9]*' "$out/miner.out" || true) | tail -1 | cut -d' ' -f2)"
  row+=",$(wc -l <"$out/miner.err")"
  echo "$row" >>"$out/rss.csv"
  say "$row"
done

stop_all
# Resident memory after the warm-up against the end of the run.
awk -F, -v warm="$warmup" -v allow="$allow_kb" 'NR > 1 {
    if ($1 + 0 >= warm + 0 && base == "") { base = $2; base_fds = $5 }
    if ($1 + 0 >= warm + 0) { if (min == "" || $2 < min) min = $2; if ($2 > max) max = $2 }
    last = $2; last_fds = $5; first = (first == "" ? $2 : first)
  }
  END {
    printf "soak: resident kB: start %d, at minute %s %d, min %d / max %d after it, end %d (%+d kB)\n",
           first, warm, base, min, max, last, last - base
    printf "soak: open files at minute %s %d, at the end %d\n", warm, base_fds, last_fds
    exit (last - base > allow) ? 1 : 0
  }' "$out/rss.csv" && verdict=flat || verdict=growing
say "jobs $(lines '^new work: '), blocks found $(lines '^BLOCK FOUND: '), accepted $(lines '^submit: pool accepted'),"\
" stderr lines $(wc -l <"$out/miner.err"); memory $verdict (allowance ${allow_kb} kB)"
[ "$verdict" = flat ]

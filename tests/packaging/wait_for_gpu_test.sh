#!/usr/bin/env bash
# contrib/systemd/wait-for-gpu as the unit runs it, with a fake `sleep` that only adds up the
# seconds asked for and a fake `nvidia-smi` that lists a card once that sum reaches
# FAKE_CARD_AFTER (never when unset) and otherwise fails as a driver that is not loaded does.
#   wait_for_gpu_test.sh <wait-for-gpu>
set -uo pipefail
script=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
cat >"$tmp/bin/sleep" <<FAKE
#!/bin/sh
echo \$((\$(cat "$tmp/slept" 2>/dev/null || echo 0) + \$1)) >"$tmp/slept"
FAKE
cat >"$tmp/bin/nvidia-smi" <<FAKE
#!/bin/sh
slept=\$(cat "$tmp/slept" 2>/dev/null || echo 0)
if [ -n "\${FAKE_CARD_AFTER:-}" ] && [ "\$slept" -ge "\$FAKE_CARD_AFTER" ]; then
  echo "GPU 0: NVIDIA GeForce RTX 3060 (UUID: GPU-0)"
  exit 0
fi
echo "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver."
exit 9
FAKE
chmod +x "$tmp/bin/sleep" "$tmp/bin/nvidia-smi"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
run() {  # <env assignments...>: runs the script, leaves out, err, status and slept
  rm -f "$tmp/slept"
  status=0
  env PATH="$tmp/bin:$PATH" "$@" "$script" >"$tmp/out" 2>"$tmp/err" || status=$?
  slept=$(cat "$tmp/slept" 2>/dev/null || echo 0)
}

# A card from the start: no wait and no line.
run FAKE_CARD_AFTER=0
[ "$status" = 0 ] && [ "$slept" = 0 ] && [ ! -s "$tmp/out" ] || fail "card at once: status $status, slept $slept, $(cat "$tmp/out")"

# The driver is ready 40 s after boot: a line at 0 s and at 30 s, then the start.
run FAKE_CARD_AFTER=40
[ "$status" = 0 ] || fail "card after 40 s: status $status"
[ "$slept" = 40 ] || fail "card after 40 s: waited $slept s"
[ "$(grep -c '^wait-for-gpu: waiting for the NVIDIA driver' "$tmp/out")" = 2 ] || fail "card after 40 s: $(cat "$tmp/out")"
grep -q "couldn't communicate with the NVIDIA driver" "$tmp/out" || fail "the waiting line gives no reason: $(cat "$tmp/out")"
grep -q '^wait-for-gpu: a card is listed after 40s; starting the miner$' "$tmp/out" || fail "no start line: $(cat "$tmp/out")"

# No card ever: the unit fails after the limit, with the reason on standard error.
run
[ "$status" = 1 ] || fail "no card: status $status"
[ "$slept" = 600 ] || fail "no card: waited $slept s, not 600"
grep -q '^wait-for-gpu: no NVIDIA card after 600s (nvidia-smi -L failed (exit 9): NVIDIA-SMI has failed' "$tmp/err" ||
  fail "no card: $(cat "$tmp/err")"
[ "$(grep -c '^wait-for-gpu: waiting' "$tmp/out")" = 20 ] || fail "no card: not a line every 30 s"

# The limit is a setting; 0 skips the wait; a value that is no number gets the default.
run MINER_GPU_WAIT_SECS=15
[ "$status" = 1 ] && [ "$slept" = 15 ] || fail "MINER_GPU_WAIT_SECS=15: status $status, waited $slept"
run MINER_GPU_WAIT_SECS=0
[ "$status" = 0 ] && [ "$slept" = 0 ] || fail "MINER_GPU_WAIT_SECS=0: status $status, waited $slept"
run MINER_GPU_WAIT_SECS=10m FAKE_CARD_AFTER=5
[ "$status" = 0 ] && grep -q "not a whole number" "$tmp/err" || fail "MINER_GPU_WAIT_SECS=10m: status $status"

# A card that lists no GPU line (a tool that answers without cards).
printf '#!/bin/sh\necho "No devices were found"\n' >"$tmp/bin/nvidia-smi"
run MINER_GPU_WAIT_SECS=5
[ "$status" = 1 ] && grep -q "(nvidia-smi -L lists no card)" "$tmp/err" ||
  fail "no devices: status $status, $(cat "$tmp/err")"

[ "$failures" -eq 0 ] || exit 1
echo "wait-for-gpu: all cases pass"

#!/usr/bin/env bash
# contrib/systemd/thermal-cooldown as the unit runs it: `record` (ExecStopPost=, with systemd's
# EXIT_CODE and EXIT_STATUS) marks only an exit with status 75, and `wait` (ExecStartPre=) then
# sleeps MINER_COOLDOWN_SECS once. A `sleep` first on PATH records its argument instead of sleeping.
#   thermal_cooldown_test.sh <thermal-cooldown>
set -euo pipefail
script=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin" "$tmp/run"
printf '#!/bin/sh\necho "$@" >>"%s/slept"\n' "$tmp" >"$tmp/bin/sleep"
chmod +x "$tmp/bin/sleep"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
cooldown() { env PATH="$tmp/bin:$PATH" RUNTIME_DIRECTORY="$tmp/run" "$@"; }

# EXIT_CODE EXIT_STATUS: is the next start cooled down?
while read -r code status marked; do
  rm -f "$tmp/run/"* "$tmp/slept"
  cooldown EXIT_CODE="$code" EXIT_STATUS="$status" "$script" record || fail "record $code $status failed"
  cooldown MINER_COOLDOWN_SECS=7 "$script" wait >"$tmp/out" || fail "wait after $code $status failed"
  if [ "$marked" = yes ]; then
    [ "$(cat "$tmp/slept" 2>/dev/null)" = 7 ] || fail "after $code $status the start did not wait 7 s"
    grep -q "cooling down 7s" "$tmp/out" || fail "after $code $status no cool-down line: $(cat "$tmp/out")"
  else
    [ ! -e "$tmp/slept" ] || fail "after $code $status the start waited $(cat "$tmp/slept") s"
  fi
done <<'CASES'
exited 75 yes
exited 0 no
exited 1 no
exited 2 no
exited 750 no
killed TERM no
killed 75 no
dumped SEGV no
CASES

# The mark is cleared by the wait: the start after next is not cooled down again.
rm -f "$tmp/run/"* "$tmp/slept"
cooldown EXIT_CODE=exited EXIT_STATUS=75 "$script" record
cooldown "$script" wait >/dev/null
cooldown "$script" wait >/dev/null
[ "$(cat "$tmp/slept")" = 300 ] || fail "without MINER_COOLDOWN_SECS: waited '$(cat "$tmp/slept")', not once 300"

# A value that is no whole number of seconds: a warning and the default.
for bad in 5m -1 "1 2" 0x10; do
  rm -f "$tmp/run/"* "$tmp/slept"
  cooldown EXIT_CODE=exited EXIT_STATUS=75 "$script" record
  cooldown MINER_COOLDOWN_SECS="$bad" "$script" wait >/dev/null 2>"$tmp/err"
  [ "$(cat "$tmp/slept")" = 300 ] || fail "MINER_COOLDOWN_SECS='$bad': waited '$(cat "$tmp/slept")', not 300"
  grep -q "not a whole number" "$tmp/err" || fail "MINER_COOLDOWN_SECS='$bad': no warning"
done

status=0
cooldown "$script" cool 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "an unknown command exits $status, not 2"

[ "$failures" -eq 0 ] || exit 1
echo "thermal-cooldown: all cases pass"

#!/usr/bin/env bash
# The demo's verdict counts devpool's closing summary once, payout and developer fee apart.
#   demo_verdict_test.sh <scripts/demo-verdict> <fixtures dir>
set -uo pipefail
verdict=$1 fixtures=$2
address=00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff
failed=0
expect() {  # <case> <log> <expected output>
  local got
  got=$("$verdict" "$2" demo "$address" 2>&1)
  if [ "$got" != "$3" ]; then
    echo "FAIL $1: got '$got', expected '$3'"
    failed=1
  fi
}
# A recorded demo run: periodic summaries every 10 s, the closing one after a last share.
expect recorded "$fixtures/recorded-run.txt" "10 8 1 0"
# The closing summary right after a periodic one, another worker and an unlisted line among it.
expect adjacent_summaries "$fixtures/adjacent-summaries.txt" "37 8 2 0"
# A log cut before devpool stopped has no verdict.
cut=$(mktemp)
trap 'rm -f "$cut"' EXIT
head -n 20 "$fixtures/recorded-run.txt" >"$cut"
if "$verdict" "$cut" demo "$address" >/dev/null 2>&1; then
  echo "FAIL no_closing_summary: a verdict from a log without \"devpool: stopped\""
  failed=1
fi
exit $failed

#!/usr/bin/env bash
# promtool on the fleet rules: `check rules` on the rule file, `test rules` on its unit tests, or
# `check config` on the README's scrape config (its files under /etc/prometheus put in a scratch
# directory: the rule file and a token). Exit 77 (skipped) when promtool was not found when the
# tree was configured.
#   promtool_rules.sh <promtool or empty> check|test <file>
#   promtool_rules.sh <promtool or empty> config <README.md> <rule file>
set -euo pipefail
promtool=$1 mode=$2 file=$3
if [ -z "$promtool" ] || [ ! -x "$promtool" ]; then
  echo "SKIP: promtool not found (run scripts/install-deps --test, which unpacks Debian's prometheus"
  echo "under build/test-tools, then configure the tree again); $file is not checked"
  exit 77
fi
if [ "$mode" != config ]; then
  exec "$promtool" "$mode" rules "$file"
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$4" "$tmp/corvane-rules.yml"
echo token >"$tmp/corvane-api-token"
# The first indented block of "Watching a fleet" that begins with rule_files:, to its blank line.
awk '/^## Watching a fleet/ { on = 1; next } /^## / { on = 0 }
     on && /^    rule_files:/ { block = 1 }
     block && /^$/ { blank++; if (blank == 2) exit }
     block { sub(/^    /, ""); print }' "$file" | sed "s|/etc/prometheus/|$tmp/|" >"$tmp/prometheus.yml"
grep -q '^scrape_configs:' "$tmp/prometheus.yml" || { echo "FAIL: no scrape config in $file"; exit 1; }
grep -q "^  - $tmp/corvane-rules.yml" "$tmp/prometheus.yml" || {
  echo "FAIL: the scrape config in $file loads no /etc/prometheus/corvane-rules.yml"
  exit 1
}
"$promtool" check config "$tmp/prometheus.yml"

#!/usr/bin/env bash
# promtool on the fleet rules: `check rules` on the rule file, or `test rules` on its unit tests.
# Exit 77 (skipped) when promtool was not found when the tree was configured.
#   promtool_rules.sh <promtool or empty> check|test <file>
set -euo pipefail
promtool=$1 mode=$2 file=$3
if [ -z "$promtool" ] || [ ! -x "$promtool" ]; then
  echo "SKIP: promtool not found (run scripts/install-deps --test, which unpacks Debian's prometheus"
  echo "under build/test-tools, then configure the tree again); $file is not checked"
  exit 77
fi
exec "$promtool" "$mode" rules "$file"

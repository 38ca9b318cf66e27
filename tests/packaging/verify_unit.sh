#!/usr/bin/env bash
# systemd-analyze verify on the unit of an extracted package (check_deb.sh's <work dir>/root). The
# unit names its programs under /usr, which this host need not have: the copy verified names them
# in the package root instead, and the man page is looked up there; the rest is the unit verbatim.
# Exit 77 (skipped) without systemd-analyze.
#   verify_unit.sh <package root>
set -euo pipefail
root=$1
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze not found (package systemd); the unit is not verified"
  exit 77
fi
unit=$root/usr/lib/systemd/system/corvane-gpu-miner.service
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
sed -e "s|=/usr/bin/corvane-gpu-miner |=$root/usr/bin/corvane-gpu-miner |" \
    -e "s|=/usr/lib/corvane-gpu-miner/|=$root/usr/lib/corvane-gpu-miner/|" "$unit" >"$copy/corvane-gpu-miner.service"
[ "$(grep -c "$root/usr/" "$copy/corvane-gpu-miner.service")" = 4 ] || {
  echo "FAIL: the unit's four programs are not where this check expects them:"
  grep -n '^Exec' "$unit"
  exit 1
}
out=$(MANPATH="$root/usr/share/man" systemd-analyze verify "$copy/corvane-gpu-miner.service" 2>&1) || {
  echo "$out"
  echo "FAIL: systemd-analyze verify"
  exit 1
}
# Warnings leave the status 0: any message fails too.
[ -z "$out" ] || { echo "$out"; echo "FAIL: systemd-analyze verify printed warnings"; exit 1; }
echo "systemd-analyze verify: no complaint"

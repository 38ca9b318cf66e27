#!/usr/bin/env bash
# The CUDA build's --self-test on this machine: with a card it passes (status 0); without a
# driver or card it ends with status 1 and one line that says there is no device to test, not a
# mismatch per check.
#   self_test_without_device.sh <miner>
set -uo pipefail
out=$("$1" --self-test --gpu-index 0 2>/dev/null)
status=$?
if [ "$status" = 0 ] && grep -q '^self-test gpu=0 passed: ' <<<"$out"; then
  echo "a device is here and passed the self-test"
  exit 0
fi
if [ "$status" = 1 ] && [ "$(wc -l <<<"$out")" = 1 ] &&
  grep -q '^self-test gpu=0 FAILED: no device to test: the device could not be queried' <<<"$out"; then
  echo "no device here: $out"
  exit 0
fi
echo "FAIL: status $status, output:"
echo "$out"
exit 1

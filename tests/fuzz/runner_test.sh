#!/usr/bin/env bash
# The fuzz runner fails when a target crashes, and names the input: the self-test target aborts on its
# seed "crashing". Run by `ctest --test-dir build/fuzz/tests/fuzz` after a fuzz build.
set -uo pipefail
runner="$1"
output=$(FUZZ_BUILD=0 "$runner" selftest 20 2>&1)
status=$?
if [ "$status" -eq 0 ]; then
  echo "the runner passed a crashing target:"; echo "$output"; exit 1
fi
found=$(echo "$output" | sed -n 's/^fuzz selftest: FINDING //p')
# The runner names findings from the checkout's root.
case "$found" in
  /*) ;;
  ?*) found="$(cd "$(dirname "$runner")/.." && pwd)/$found" ;;
esac
if [ -z "$found" ] || [ ! -f "$found" ] || ! grep -q '^CRASH' "$found"; then
  echo "the runner did not name the crashing input:"; echo "$output"; exit 1
fi
echo "runner failed with status $status and named $found"

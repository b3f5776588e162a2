#!/usr/bin/env bash
# Runs every test of the project: installs what is missing, then each step in
# scripts/test.d/ in order. Exits non-zero when any step fails.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
bash "$here/setup.sh" test || exit 1
mkdir -p "$BRELLOW_BUILD"
passed=0; failed=0; failures=()
for step in "$here"/test.d/*.sh; do
  name=$(basename "$step" .sh)
  log "test step $name"
  start=$(date +%s)
  if bash "$step"; then
    passed=$((passed + 1)); echo "-- $name: ok ($(( $(date +%s) - start )) s)"
  else
    failed=$((failed + 1)); failures+=("$name"); echo "-- $name: FAILED ($(( $(date +%s) - start )) s)"
  fi
done
echo
[ $failed -eq 0 ] || echo "failed steps: ${failures[*]}"
echo "steps: $passed passed, $failed failed"
[ $failed -eq 0 ]

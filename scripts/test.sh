#!/usr/bin/env bash
# Runs every test of the project: installs what is missing, then each step in
# scripts/test.d/ in order. Exits non-zero when any step fails.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"
bash "$here/setup.sh" test || exit 1
logs=$BRELLOW_BUILD/test-logs
mkdir -p "$logs"
passed=0; failed=0; failures=()
for step in "$here"/test.d/*.sh; do
  name=$(basename "$step" .sh)
  log "test step $name"
  start=$(date +%s)
  # Each step's output is kept as well as shown (tail, not a pipe: a process a step leaves
  # holding its output must not hold this command), so a failure is repeated at the end.
  : >"$logs/$name.log"
  bash "$step" >>"$logs/$name.log" 2>&1 </dev/null &
  pid=$!
  trap 'kill "$pid" 2>/dev/null; exit 130' INT TERM
  tail -n +1 -s 0.2 -f --pid="$pid" "$logs/$name.log"
  trap - INT TERM
  if wait "$pid"; then
    passed=$((passed + 1)); echo "-- $name: ok ($(( $(date +%s) - start )) s)"
  else
    failed=$((failed + 1)); failures+=("$name"); echo "-- $name: FAILED ($(( $(date +%s) - start )) s)"
  fi
done
echo
for name in "${failures[@]}"; do
  # What failed, where a reader of only the end of this output still sees it.
  log "why $name failed (all of it in $logs/$name.log)"
  grep -n -E '\[  FAILED  \]|Failure$|: error|ERROR: |WARNING: ThreadSanitizer|SUMMARY: |runtime error|Segmentation|Aborted|FAILED|failed' \
    "$logs/$name.log" | head -40
  echo "-- its last lines:"
  tail -n 60 "$logs/$name.log"
done
[ $failed -eq 0 ] || echo "failed steps: ${failures[*]}"
echo "steps: $passed passed, $failed failed"
[ $failed -eq 0 ]

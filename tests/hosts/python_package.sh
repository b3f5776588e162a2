#!/usr/bin/env bash
# examples/python as a user installs it: pip from the tree into a fresh virtual
# environment with no network, then its demo finds the library by the soname on the
# search path, plays, and is checked; without a library it says so and fails cleanly.
#   python_package.sh WORKDIR VERSION LIBRARY SOURCE_DIR
set -euo pipefail
work=$1 version=$2 library=$3 source=$4
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
# A copy: pip's build leaves its files next to the sources.
cp -r "$source" "$work/src"
rm -rf "$work/src/build" "$work/src/"*.egg-info
# An interpreter whose own setuptools and wheel can build the package (Debian's
# python3-setuptools and python3-wheel): nothing is downloaded.
python=
for candidate in python3 /usr/bin/python3; do
  if "$candidate" -c 'import setuptools, wheel, venv' 2>/dev/null; then python=$candidate; break; fi
done
[ -n "$python" ] || { echo "FAIL: no python3 with setuptools and wheel (bash scripts/setup.sh test)"; exit 1; }
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-index --no-build-isolation "$work/src" \
  || { echo "FAIL: pip could not install examples/python"; exit 1; }
status=0
out=$(cd "$work" && BRELLOW_LIBRARY=$work/nowhere/libbrellow.so.0 "$work/venv/bin/brellow-python-demo" 2>&1) || status=$?
echo "$out"
[ "$status" -eq 1 ] || { echo "FAIL: without a library the demo exited with $status"; exit 1; }
grep -q "the brellow library was not found: tried $work/nowhere/libbrellow.so.0" <<<"$out" \
  || { echo "FAIL: no clear word of the missing library"; exit 1; }
LD_LIBRARY_PATH=$(dirname "$library") bash "$here/run_example.sh" "$work/run" "$version" \
  "$work/venv/bin/brellow-python-demo"

#!/usr/bin/env bash
# Installs the Debian packages the project needs, from the lists in scripts/packages.d/.
# Each list says on its "# for:" line which purposes need it (a list without one is
# for the tests):
#   build    compiling the library and brellow-play, and the demo (always included)
#   test     everything scripts/test.sh runs
#   bench    the benchmarks (scripts/bench.sh)
#   release  the release artefacts (scripts/release.sh)
# Usage: setup.sh [PURPOSE...] (none: every list). Safe to re-run: it installs only what
# is missing, with sudo when not root.
#   setup.sh --list [PURPOSE...] prints the packages instead of installing them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
list_only=
[ "${1:-}" = --list ] && { list_only=1; shift; }
purposes=("$@")

wanted() {  # wanted FILE: is the list needed for the purposes asked for?
  local line p
  [ ${#purposes[@]} -eq 0 ] && return 0
  line=$(grep -m1 -E '^# for:' "$1" || true)
  [ -n "$line" ] || line="# for: test"
  for p in build "${purposes[@]}"; do
    grep -qw -- "$p" <<<"${line#\# for:}" && return 0
  done
  return 1
}

for p in "${purposes[@]}"; do
  case $p in build|test|bench|release) ;; *) echo "setup: unknown purpose $p" >&2; exit 1 ;; esac
done
lists=()
for f in "$here"/packages.d/*.txt; do
  wanted "$f" && lists+=("$f")
done
packages=$(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \n' '\n' | grep -v '^$' | sort -u)
if [ -n "$list_only" ]; then
  echo "$packages"
  exit 0
fi
missing=()
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
what=${purposes[*]:-everything}
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup ($what): all $(echo "$packages" | wc -l) packages present"
  exit 0
fi
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
echo "setup ($what): installing ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Builds examples/csharp with Mono's mcs and runs it as a game ships it: the program, its
# .config mapping "brellow" to the soname, and only libbrellow.so.0 beside them.
#   csharp_example.sh WORKDIR VERSION LIBRARY SOURCE_DIR
set -euo pipefail
work=$1 version=$2 library=$3 source=$4
here=$(cd "$(dirname "$0")" && pwd)
for tool in mcs mono; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (bash scripts/setup.sh test)"; exit 1; }
done
game=$work/game
rm -rf "$game"
mkdir -p "$game"
mcs -warnaserror -nologo -out:"$game/BrellowExample.exe" "$source/BrellowExample.cs"
cp "$source/BrellowExample.exe.config" "$game/"
cp -L "$library" "$game/libbrellow.so.0"
env -u LD_LIBRARY_PATH bash "$here/run_example.sh" "$work/run" "$version" mono "$game/BrellowExample.exe"

#!/usr/bin/env bash
# `cmake --install` into a fresh prefix gives a pkg-config file that works from there:
# a C host compiled and linked with its flags alone runs against the installed library, and
# the installed brellow-play finds the installed library on its own.
#   install_check.sh BUILD_DIR C_HOST_SOURCE WORKDIR with-brellow-play|without-brellow-play
set -euo pipefail
build=$1 source=$2 work=$3 tool=${4:-with-brellow-play}
prefix=$work/prefix
rm -rf "$work" && mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

pc=$(find "$prefix" -name brellow.pc -path '*/pkgconfig/*' | head -1)
[ -n "$pc" ] || { echo "no brellow.pc under $prefix"; cat "$work/install.log"; exit 1; }
export PKG_CONFIG_PATH=$(dirname "$pc") PKG_CONFIG_LIBDIR=$(dirname "$pc")
flags=$(pkg-config --cflags --libs brellow)
echo "pkg-config --cflags --libs brellow: $flags"
libdir=$(pkg-config --variable=libdir brellow)
case "$libdir" in "$prefix"/*) ;; *) echo "libdir $libdir is outside the prefix $prefix"; exit 1 ;; esac
[ -e "$libdir/libbrellow.so" ] || { echo "no libbrellow.so in $libdir"; exit 1; }

# shellcheck disable=SC2086  # the flags are words
cc -std=c99 -pedantic-errors -Wall -Wextra -Werror "$source" -o "$work/c_host" $flags
# The flags carry the rpath: the host starts with no help from the environment.
env -u LD_LIBRARY_PATH "$work/c_host" "$work"

[ "$tool" = with-brellow-play ] || { echo "installed library and header work"; exit 0; }
play=$prefix/bin/brellow-play
[ -x "$play" ] || { echo "brellow-play was not installed"; exit 1; }
out=$("$play" --oneshots 0 "$work/absent.wav" 2>&1) && status=0 || status=$?
echo "$out"
[ "$status" -eq 1 ] || { echo "brellow-play: exit $status, wanted 1 for a missing file"; exit 1; }
grep -qF "library: $prefix/" <<<"$out" || { echo "brellow-play did not load the installed library"; exit 1; }
grep -q '80070002' <<<"$out" || { echo "brellow-play did not print the load failure"; exit 1; }
echo "installed tree works"

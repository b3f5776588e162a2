#!/usr/bin/env bash
# Builds the release artefacts into DIR (default $BRELLOW_BUILD/release):
#   brellow_VERSION_amd64.deb       the shared library, brellow.h, the pkg-config and
#                                   CMake package files and brellow-play, for /usr
#   brellow-VERSION-windows-x64.zip the Windows DLL folder of scripts/build-dll.sh
#                                   with LICENSE, README.md and CHANGELOG.md
# Usage: scripts/release.sh [DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

out=${1:-$BRELLOW_BUILD/release}
mkdir -p "$out"
out=$(cd "$out" && pwd)
version=$(sed -n 's/^#define BRELLOW_VERSION_STRING "\([^"]*\)"$/\1/p' "$BRELLOW_ROOT/include/brellow.h")
[ -n "$version" ] || { echo "no BRELLOW_VERSION_STRING in include/brellow.h" >&2; exit 1; }

bash "$here/setup.sh" release

log "Debian package"
dir=$BRELLOW_BUILD/release-linux
# A /usr prefix gives the multiarch library directory a Debian package uses.
configure_quietly "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DBRELLOW_BUILD_TESTS=OFF -DBRELLOW_BUILD_TOOLS=ON
build_quietly "$dir"
rm -f "$out"/brellow_*.deb
(cd "$dir" && cpack -G DEB -B "$dir/cpack" >"$dir.cpack.log" 2>&1) || { cat "$dir.cpack.log"; exit 1; }
deb=$(ls "$dir"/cpack/brellow_"$version"_*.deb)
cp "$deb" "$out/"
deb=$out/$(basename "$deb")
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\|Installed-Size\):/  \1:/p'

log "Windows DLL folder"
name=brellow-$version-windows-x64
stage=$BRELLOW_BUILD/release-windows/$name
rm -rf "$stage"
bash "$here/build-dll.sh" "$stage" >"$BRELLOW_BUILD/release-windows.log" 2>&1 \
  || { tail -40 "$BRELLOW_BUILD/release-windows.log"; exit 1; }
cp "$BRELLOW_ROOT/LICENSE" "$BRELLOW_ROOT/README.md" "$BRELLOW_ROOT/CHANGELOG.md" "$stage/"
zip=$out/$name.zip
rm -f "$zip"
(cd "$(dirname "$stage")" && cmake -E tar cf "$zip" --format=zip "$name")
cmake -E tar tf "$zip" | sed 's/^/  /'

echo
echo "release $version:"
ls -l "$deb" "$zip"

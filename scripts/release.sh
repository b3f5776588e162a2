#!/usr/bin/env bash
# Builds the release artefacts into DIR (default $BRELLOW_BUILD/release):
#   brellow_VERSION_amd64.deb       the shared library, brellow.h, the pkg-config and
#                                   CMake package files, brellow-play and its manual
#                                   page and the documents (errors.md too), for /usr
#   brellow-VERSION-windows-x64.zip the Windows DLL folder of scripts/build-dll.sh
#                                   (with its CMake package and MSVC import library)
#                                   with LICENSE, README.md, CHANGELOG.md and errors.md
# The version built is the header's; CHANGELOG.md must give it a release date
# ("## X.Y.Z (YYYY-MM-DD)"). One still "(unreleased)" is refused unless:
#   --release-date YYYY-MM-DD  writes that date into CHANGELOG.md first (commit it)
#   --date-only                with --release-date: only that, no build
#   --unreleased               builds it as it is (a test build, not a release)
# Usage: scripts/release.sh [--release-date DATE [--date-only] | --unreleased] [DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

release_date= date_only= unreleased=
while [ $# -gt 0 ]; do
  case $1 in
    --release-date) release_date=${2:-}; shift 2 ;;
    --release-date=*) release_date=${1#*=}; shift ;;
    --date-only) date_only=1; shift ;;
    --unreleased) unreleased=1; shift ;;
    --) shift; break ;;
    -*) echo "release.sh: unknown option $1" >&2; exit 64 ;;
    *) break ;;
  esac
done
if [ -n "$release_date" ]; then
  [[ $release_date =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}$ ]] && date -d "$release_date" >/dev/null 2>&1 \
    || { echo "release.sh: --release-date wants YYYY-MM-DD, not '$release_date'" >&2; exit 64; }
fi
[ -z "$date_only" ] || [ -n "$release_date" ] || { echo "release.sh: --date-only needs --release-date" >&2; exit 64; }

version=$(sed -n 's/^#define BRELLOW_VERSION_STRING "\([^"]*\)"$/\1/p' "$BRELLOW_ROOT/include/brellow.h")
[ -n "$version" ] || { echo "no BRELLOW_VERSION_STRING in include/brellow.h" >&2; exit 1; }

changelog=$BRELLOW_ROOT/CHANGELOG.md
heading=$(grep -m1 -E "^## ${version//./\\.} \(" "$changelog" || true)
[ -n "$heading" ] || { echo "release.sh: CHANGELOG.md has no heading '## $version (...)'" >&2; exit 1; }
if [ "$heading" = "## $version (unreleased)" ]; then
  if [ -n "$release_date" ]; then
    sed -i "s/^## ${version//./\\.} (unreleased)\$/## $version ($release_date)/" "$changelog"
    echo "CHANGELOG.md: $version dated $release_date"
  elif [ -z "$unreleased" ]; then
    echo "release.sh: CHANGELOG.md calls $version unreleased: date it with --release-date YYYY-MM-DD" \
         "(then commit CHANGELOG.md), or build a test release with --unreleased" >&2
    exit 1
  fi
elif [ -n "$release_date" ]; then
  echo "release.sh: CHANGELOG.md already dates $version: $heading" >&2
  exit 1
fi
[ -z "$date_only" ] || exit 0

out=${1:-$BRELLOW_BUILD/release}
mkdir -p "$out"
out=$(cd "$out" && pwd)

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
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Architecture\|Depends\|Recommends\|Installed-Size\):/  \1:/p'

log "Windows DLL folder"
name=brellow-$version-windows-x64
stage=$BRELLOW_BUILD/release-windows/$name
rm -rf "$stage"
bash "$here/build-dll.sh" "$stage" >"$BRELLOW_BUILD/release-windows.log" 2>&1 \
  || { tail -40 "$BRELLOW_BUILD/release-windows.log"; exit 1; }
cp "$BRELLOW_ROOT/LICENSE" "$BRELLOW_ROOT/README.md" "$BRELLOW_ROOT/CHANGELOG.md" \
  "$BRELLOW_ROOT/docs/errors.md" "$stage/"
zip=$out/$name.zip
rm -f "$zip"
(cd "$(dirname "$stage")" && cmake -E tar cf "$zip" --format=zip "$name")
cmake -E tar tf "$zip" | sed 's/^/  /'

echo
echo "release $version:"
ls -l "$deb" "$zip"

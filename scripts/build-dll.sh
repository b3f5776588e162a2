#!/usr/bin/env bash
# Builds the 64-bit Windows DLL with the mingw-w64 cross compiler and gathers what a
# host needs in one folder:
#   brellow.dll        the library (its C++ runtime linked in: no other DLL to ship)
#   libbrellow.dll.a   import library for MinGW linkers
#   brellow.lib        import library for MSVC's linker (made from brellow.def)
#   brellow.def        export list, for making an import library for other linkers
#   brellow.h          the C header declaring the functions
#   cmake/             the CMake package: find_package(brellow) with this folder on
#                      CMAKE_PREFIX_PATH gives brellow::brellow
# Usage: scripts/build-dll.sh [OUTPUT_DIR]   (default: $BRELLOW_BUILD/dll)
set -euo pipefail
source "$(dirname "$0")/lib.sh"

out=${1:-$BRELLOW_BUILD/dll}
dir=$BRELLOW_BUILD/mingw-release
command -v x86_64-w64-mingw32-g++-posix >/dev/null \
  || { echo "the mingw-w64 cross compiler is missing: run scripts/setup.sh"; exit 1; }

mkdir -p "$dir"
cmake -S "$BRELLOW_ROOT" -B "$dir" -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE="$BRELLOW_ROOT/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DBRELLOW_BUILD_TESTS=OFF -DBRELLOW_BUILD_TOOLS=OFF \
  >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$JOBS" --target brellow

mkdir -p "$out"
cp "$dir/src/brellow.dll" "$dir/src/libbrellow.dll.a" "$dir/src/brellow.def" \
  "$BRELLOW_ROOT/include/brellow.h" "$out/"
x86_64-w64-mingw32-strip --strip-unneeded "$out/brellow.dll"
# The import library MSVC's linker takes, made from the export list.
x86_64-w64-mingw32-dlltool -m i386:x86-64 -d "$out/brellow.def" -D brellow.dll -l "$out/brellow.lib"
version=$(sed -n 's/^#define BRELLOW_VERSION_STRING "\([^"]*\)"$/\1/p' "$BRELLOW_ROOT/include/brellow.h")
cmake -DSTAGE="$out" -DVERSION="$version" -P "$BRELLOW_ROOT/cmake/windows_zip_package.cmake"
echo "brellow.dll, libbrellow.dll.a, brellow.lib, brellow.def, brellow.h and cmake/ are in $out"

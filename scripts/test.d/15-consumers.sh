#!/usr/bin/env bash
# The library as other projects get it: a plain configure without GoogleTest, an
# install to a scratch prefix, the C example in examples/c/ built against it with
# CMake's find_package and with pkg-config (and again after the prefix has moved), the
# same example with add_subdirectory, the release artefacts (the .deb unpacked with
# dpkg-deb -x and built against, the Windows zip), and a plain cross build with the
# toolchain file, installed and built against, whose example runs under Wine in a
# private prefix. Each Linux run of the example plays into SDL's disk driver and the
# capture must hold its tone. Everything lives in $BRELLOW_BUILD/consumers, apart from
# the build directories scripts/release.sh keeps for itself.
set -euo pipefail
source "$(dirname "$0")/../lib.sh"

work=$BRELLOW_BUILD/consumers
example=$BRELLOW_ROOT/examples/c
version=$(sed -n 's/^#define BRELLOW_VERSION_STRING "\([^"]*\)"$/\1/p' "$BRELLOW_ROOT/include/brellow.h")
rm -rf "$work"
mkdir -p "$work"
failures=()
fail() { echo "FAIL: $*"; failures+=("$*"); }

# configure NAME SOURCE [cmake arguments...]: configures (quietly) into $work/NAME.
configure() {
  local name=$1 src=$2; shift 2
  timeout 300 cmake -S "$src" -B "$work/$name" -Wno-dev "$@" >"$work/$name.configure.log" 2>&1 \
    || { cat "$work/$name.configure.log"; return 1; }
}
build() { build_quietly "$work/$1" "${@:2}"; }  # build NAME [cmake --build arguments...]

# The example's own tone (0.3 s, 440 Hz triangle at half scale), mono into a stereo
# output: both channels carry it at unit gain.
check_tone() {  # check_tone RAW_OR_WAV_FILE
  python3 - "$1" <<'EOF'
import struct, sys
path = sys.argv[1]
data = open(path, 'rb').read()
rate, channels = 48000, 2
if data[:4] == b'RIFF':
    i = 12
    while i + 8 <= len(data):
        tag, size = data[i:i + 4], struct.unpack('<I', data[i + 4:i + 8])[0]
        if tag == b'fmt ':
            channels, rate = struct.unpack('<HI', data[i + 10:i + 16])
        if tag == b'data':
            data = data[i + 8:i + 8 + size]
            break
        i += 8 + size + (size & 1)
samples = struct.unpack('<%df' % (len(data) // 4), data[:len(data) // 4 * 4])
problems = []
for ch in range(channels):
    x = samples[ch::channels]
    loud = [i for i, v in enumerate(x) if abs(v) > 0.02]
    if not loud:
        problems.append('channel %d is silent' % ch)
        continue
    span = x[loud[0]:loud[-1] + 1]
    seconds = len(span) / rate
    peak = max(abs(v) for v in span)
    crossings = sum(1 for a, b in zip(span, span[1:]) if (a < 0) != (b < 0))
    freq = crossings / 2 / seconds
    print('%s channel %d: %.3f s, peak %.3f, %.1f Hz' % (path, ch, seconds, peak, freq))
    if not 0.25 <= seconds <= 0.35: problems.append('channel %d lasts %.3f s, wanted 0.3' % (ch, seconds))
    if not 0.45 <= peak <= 0.55: problems.append('channel %d peaks at %.3f, wanted 0.5' % (ch, peak))
    if not 430 <= freq <= 450: problems.append('channel %d at %.1f Hz, wanted 440' % (ch, freq))
if problems:
    print('; '.join(problems)); sys.exit(1)
EOF
}

# play NAME PROGRAM [ENV=VALUE...]: runs the example with no file (its own tone) into
# SDL's disk driver, with nothing else in the environment telling it where its
# library is, and checks what it played.
play() {
  local name=$1 program=$2; shift 2
  local raw=$work/$name.raw out status=0
  out=$(env -u LD_LIBRARY_PATH SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$raw" SDL_AUDIO_FREQUENCY=48000 \
      SDL_AUDIO_CHANNELS=2 TMPDIR="$work" "$@" timeout 30 "$program" 2>&1) || status=$?
  echo "$out" | grep -v -E '^CRITICAL:' || true
  [ "$status" -eq 0 ] || { fail "$name: exit $status"; return 0; }
  grep -qF "brellow header $version" <<<"$out" || fail "$name: did not print the header version $version"
  check_tone "$raw" || fail "$name: the capture does not hold the tone"
}

pc_build() {  # pc_build NAME PKG_CONFIG_DIR: the example built with pkg-config's flags only
  local name=$1 flags
  flags=$(PKG_CONFIG_PATH=$2 PKG_CONFIG_LIBDIR=$2 pkg-config --cflags --libs brellow) || return 1
  echo "$name: cc ... $flags"
  # shellcheck disable=SC2086  # the flags are words
  cc -std=c99 -pedantic-errors -Wall -Wextra -Werror -D_POSIX_C_SOURCE=200809L \
    "$example/brellow_example.c" -o "$work/$name" $flags
}

# run_under_wine PROGRAM: runs the example in a fresh private Wine prefix with no sound
# server (the engine runs silent: every call must still succeed), then stops that
# prefix's wineserver.
run_under_wine() {
  local state=$work/wine out
  mkdir -p "$state/home" "$state/prefix"
  (
    export HOME=$state/home WINEPREFIX=$state/prefix WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d"
    export XDG_RUNTIME_DIR=$state PULSE_SERVER=unix:$state/no-sound-server
    unset DISPLAY WAYLAND_DISPLAY
    trap 'wineserver -k >/dev/null 2>&1 || true; wineserver -w >/dev/null 2>&1 || true' EXIT
    timeout 120 wine wineboot -i >/dev/null 2>&1 </dev/null || { echo "wineboot failed"; exit 1; }
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 </dev/null
    out=$(timeout 60 wine "$1" </dev/null 2>&1 | tr -d '\r') || { echo "$out"; exit 1; }
    grep -v '^ALSA lib' <<<"$out" || true
    grep -qF "brellow header $version" <<<"$out" && grep -q '^playing ' <<<"$out"
  )
}

# ---------------------------------------------------------------------------------
# the library configured and built plainly, without GoogleTest; its soname
job_plain() {
  if configure lib "$BRELLOW_ROOT" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_BUILD_TYPE=Release; then
    grep -q 'GoogleTest not found: the tests are not built' "$work/lib.configure.log" \
      || fail "no message says the tests are off"
    grep -q 'BRELLOW_BUILD_TESTS:STRING=AUTO' "$work/lib/CMakeCache.txt" || fail "BRELLOW_BUILD_TESTS is not AUTO"
    [ ! -e "$work/lib/tests" ] || fail "tests were configured without GoogleTest"
    build lib || fail "the plain build failed"
  else
    fail "plain configure without GoogleTest"
  fi
  # Asked for explicitly, the tests need GoogleTest.
  if configure tests-on "$BRELLOW_ROOT" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DBRELLOW_BUILD_TESTS=ON >/dev/null; then
    fail "BRELLOW_BUILD_TESTS=ON configured without GoogleTest"
  else
    grep -q GTest "$work/tests-on.configure.log" || fail "BRELLOW_BUILD_TESTS=ON without GoogleTest: no word of GTest"
  fi
  soname=$(readelf -d "$work/lib/src/libbrellow.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "libbrellow.so.${version%%.*}" ] || fail "soname $soname, wanted libbrellow.so.${version%%.*}"
  [ -e "$work/lib/src/libbrellow.so.$version" ] || fail "no libbrellow.so.$version"

}

# installed to a scratch prefix (the jobs below build against it); the rpath by prefix
job_install() {
  prefix=$work/prefix
  cmake --install "$work/lib" --prefix "$prefix" >"$work/install.log"
  libdir=$(dirname "$(find "$prefix" -name "libbrellow.so.$version" | head -1)")
  pcdir=$libdir/pkgconfig
  for f in include/brellow.h bin/brellow-play share/doc/brellow/LICENSE share/doc/brellow/errors.md \
           share/man/man1/brellow-play.1; do
    [ -e "$prefix/$f" ] || fail "install: no $f"
  done
  for f in "$pcdir/brellow.pc" "$libdir/cmake/brellow/brellowConfig.cmake" \
           "$libdir/cmake/brellow/brellowConfigVersion.cmake"; do
    [ -e "$f" ] || fail "install: no $f"
  done
  have=$(PKG_CONFIG_PATH=$pcdir PKG_CONFIG_LIBDIR=$pcdir pkg-config --modversion brellow)
  [ "$have" = "$version" ] || fail "pkg-config says $have, the header $version"
  grep -q -- '-Wl,-rpath,${libdir}' "$pcdir/brellow.pc" || fail "brellow.pc outside /usr carries no rpath"

  # Whether the flags carry an rpath depends on the prefix the tree is installed to
  # (staged with DESTDIR: nothing reaches the real system).
  #        prefix           rpath
  cases=("/usr              no"
         "/usr/             no"
         "/usr/../usr       no"
         "/usr/local        yes"
         "/opt/brellow      yes")
  for case in "${cases[@]}"; do
    read -r to want <<<"$case"
    rm -rf "$work/destdir"
    DESTDIR=$work/destdir cmake --install "$work/lib" --prefix "$to" >/dev/null
    staged=$(find "$work/destdir" -name brellow.pc)
    if grep -q -- '-Wl,-rpath' "$staged"; then got=yes; else got=no; fi
    echo "installed to $to: rpath $got"
    [ "$got" = "$want" ] || fail "brellow.pc for the prefix $to: rpath $got, wanted $want"
  done
  rm -rf "$work/destdir"

}

# the example with find_package
job_find_package() {
  if configure cmake-consumer "$example" -DCMAKE_PREFIX_PATH="$prefix" && build cmake-consumer; then
    play cmake-consumer "$work/cmake-consumer/brellow_example"
  else
    fail "the CMake consumer did not build"
  fi

}

# find_package with version requests
job_version_checks() {
  mkdir -p "$work/version-check"
  cat >"$work/version-check/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(version_check NONE)
find_package(brellow ${WANT} ${EXACT} CONFIG QUIET)
if(brellow_FOUND AND TARGET brellow::brellow)
  message(STATUS "result: found ${brellow_VERSION}")
else()
  message(STATUS "result: not found")
endif()
EOF
  #   asked for       result
  cases=("0.1         found $version"
         "${version%.*} found $version"
         "$version EXACT found $version"
         "0.99        not found"
         "1.0         not found")
  for case in "${cases[@]}"; do
    read -r want exact rest <<<"$case"
    [ "$exact" = EXACT ] || { rest="$exact $rest"; exact=; }
    rm -rf "$work/version-check/b"
    got=$(cmake -S "$work/version-check" -B "$work/version-check/b" -DWANT="$want" -DEXACT="$exact" \
          -DCMAKE_PREFIX_PATH="$prefix" 2>&1 | sed -n 's/^-- result: //p')
    echo "find_package(brellow $want $exact): $got"
    [ "$got" = "$rest" ] || fail "find_package(brellow $want $exact) gave '$got', wanted '$rest'"
  done

}

# the example with pkg-config
job_pkg_config() {
  if pc_build pc-consumer "$pcdir"; then
    play pc-consumer "$work/pc-consumer"
  else
    fail "the pkg-config consumer did not build"
  fi

}

# both again from the moved prefix (moves it: after the three above)
job_moved() {
  mv "$prefix" "$work/moved"
  moved_pcdir=$work/moved/${pcdir#"$prefix"/}
  if configure cmake-moved "$example" -DCMAKE_PREFIX_PATH="$work/moved" && build cmake-moved; then
    play cmake-moved "$work/cmake-moved/brellow_example"
  else
    fail "the CMake consumer did not build against the moved tree"
  fi
  if pc_build pc-moved "$moved_pcdir"; then
    play pc-moved "$work/pc-moved"
  else
    fail "the pkg-config consumer did not build against the moved tree"
  fi

}

# the example with add_subdirectory
job_subdir() {
  if configure subdir "$example" -DBRELLOW_SOURCE="$BRELLOW_ROOT"; then
    grep -q 'BRELLOW_BUILD_TESTS:STRING=OFF' "$work/subdir/CMakeCache.txt" || fail "tests are on inside another project"
    grep -q 'BRELLOW_BUILD_TOOLS:BOOL=OFF' "$work/subdir/CMakeCache.txt" || fail "tools are on inside another project"
    targets=$(cmake --build "$work/subdir" --target help)
    ! grep -qE 'api_tests|brellow-play|brellow_bench' <<<"$targets" || fail "tests or tools are targets inside another project"
    if build subdir; then
      play subdir "$work/subdir/brellow_example"
    else
      fail "the add_subdirectory consumer did not build"
    fi
  else
    fail "the add_subdirectory consumer did not configure"
  fi

}

# scripts/release.sh refuses an unreleased version without a flag and dates one once
job_dating() {
  # On a scratch copy of the two files it reads.
  dating=$work/dating
  mkdir -p "$dating/include"
  cp "$BRELLOW_ROOT/include/brellow.h" "$dating/include/"
  printf '# Changelog\n\n## %s (unreleased)\n\n- something\n' "$version" >"$dating/CHANGELOG.md"
  if BRELLOW_ROOT=$dating bash "$BRELLOW_ROOT/scripts/release.sh" "$work/none" >"$work/dating.log" 2>&1; then
    fail "release.sh built an unreleased version without a flag"
  else
    grep -q "calls $version unreleased" "$work/dating.log" || fail "release.sh refused without saying why"
    [ ! -e "$work/none" ] || fail "release.sh refused after it had started"
  fi
  BRELLOW_ROOT=$dating bash "$BRELLOW_ROOT/scripts/release.sh" --release-date 2026-12-24 --date-only >>"$work/dating.log" 2>&1 \
    || fail "release.sh --release-date failed"
  grep -qx "## $version (2026-12-24)" "$dating/CHANGELOG.md" || fail "release.sh did not date CHANGELOG.md"
  ! BRELLOW_ROOT=$dating bash "$BRELLOW_ROOT/scripts/release.sh" --release-date 2026-12-25 --date-only >>"$work/dating.log" 2>&1 \
    || fail "release.sh dated a version twice"
  grep -qx "## $version (2026-12-24)" "$dating/CHANGELOG.md" || fail "a second dating changed CHANGELOG.md"
}

# the .deb and the Windows zip of scripts/release.sh
job_release() {
  release=$work/release
  # A test build: the tree's version may still be unreleased.
  if timeout 900 bash "$BRELLOW_ROOT/scripts/release.sh" --unreleased "$release" >"$work/release.log" 2>&1; then
    deb=$(ls "$release"/brellow_"$version"_*.deb)
    zip=$release/brellow-$version-windows-x64.zip
    dpkg-deb --field "$deb" Depends | grep -q libfaudio0 || fail ".deb: Depends lacks libfaudio0"
    root=$work/deb-root
    dpkg-deb -x "$deb" "$root"
    deb_pc=$(dirname "$(find "$root" -name brellow.pc | head -1)")
    deb_lib=$(dirname "$deb_pc")
    case $deb_pc in "$root"/usr/lib/*/pkgconfig) ;; *) fail ".deb: brellow.pc at $deb_pc" ;; esac
    ! grep -q rpath "$deb_pc/brellow.pc" || fail ".deb: brellow.pc for /usr carries an rpath"
    # Unpacked, not installed: only LD_LIBRARY_PATH tells the programs where the library is.
    if configure deb-cmake "$example" -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_SKIP_RPATH=ON && build deb-cmake; then
      play deb-cmake "$work/deb-cmake/brellow_example" LD_LIBRARY_PATH="$deb_lib"
    else
      fail "the CMake consumer did not build against the .deb"
    fi
    if pc_build deb-pc "$deb_pc"; then
      play deb-pc "$work/deb-pc" LD_LIBRARY_PATH="$deb_lib"
    else
      fail "the pkg-config consumer did not build against the .deb"
    fi
    # brellow-play from the package finds the package's library next to itself.
    sox -q -n -r 44100 -b 16 -c 1 "$work/tone.wav" synth 0.3 triangle 440 vol 0.5
    if out=$(timeout 60 "$root/usr/bin/brellow-play" "$work/tone.wav" \
             --capture "$work/deb-play.wav" 2>&1); then
      grep -qE "^library: $root/usr/(bin/\.\./)?lib/" <<<"$out" || fail ".deb: brellow-play did not load the package's library"
      check_tone "$work/deb-play.wav" || fail ".deb: brellow-play's capture does not hold the tone"
    else
      echo "$out"; fail ".deb: brellow-play failed"
    fi

    deb_files=$(dpkg-deb -c "$deb")
    for f in ./usr/share/doc/brellow/errors.md ./usr/share/man/man1/brellow-play.1; do
      grep -q " $f\$" <<<"$deb_files" || fail ".deb: no $f"
    done
    # The manual page renders without a warning.
    groff_warnings=$(groff -man -Tutf8 -ww -z "$root/usr/share/man/man1/brellow-play.1" 2>&1) \
      && [ -z "$groff_warnings" ] || fail ".deb: brellow-play.1 does not render cleanly: $groff_warnings"

    listing=$(cmake -E tar tf "$zip")
    for f in brellow.dll libbrellow.dll.a brellow.lib brellow.def brellow.h LICENSE README.md errors.md \
             cmake/brellowConfig.cmake cmake/brellowConfigVersion.cmake; do
      grep -qx "brellow-$version-windows-x64/$f" <<<"$listing" || fail "zip: no $f"
    done
    (cd "$work" && cmake -E tar xf "$zip")
    resource=$(x86_64-w64-mingw32-windres -i "$work/brellow-$version-windows-x64/brellow.dll" -O rc 2>&1 || true)
    grep -qF "FILEVERSION ${version//./, }, 0" <<<"$resource" || fail "zip: brellow.dll has no version resource $version"
    grep -qF "\"ProductVersion\", \"$version\"" <<<"$resource" || fail "zip: brellow.dll's ProductVersion is not $version"
    unzipped=$work/brellow-$version-windows-x64
    # The MSVC import library names every export of the DLL.
    lib_symbols=$(x86_64-w64-mingw32-nm "$unzipped/brellow.lib" 2>/dev/null | sed -n 's/.* I __imp_//p' | sort)
    def_symbols=$(sed -n 's/^ *\([A-Za-z][A-Za-z0-9]*\) @[0-9]*.*/\1/p' "$unzipped/brellow.def" | sort)
    [ -n "$lib_symbols" ] && [ "$lib_symbols" = "$def_symbols" ] || fail "zip: brellow.lib does not import the DLL's exports"
    # A Windows project of your own, with the unzipped folder on CMAKE_PREFIX_PATH.
    if (unset WINEPREFIX
        configure zip-consumer "$example" -DCMAKE_TOOLCHAIN_FILE="$BRELLOW_ROOT/cmake/mingw-w64-x86_64.cmake" \
          -DCMAKE_PREFIX_PATH="$unzipped" && build zip-consumer); then
      grep -q "brellow_DIR:PATH=$unzipped/cmake" "$work/zip-consumer/CMakeCache.txt" \
        || fail "zip: find_package found another brellow than the zip's"
      x86_64-w64-mingw32-objdump -p "$work/zip-consumer/brellow_example.exe" >"$work/zip-imports.txt"
      grep -q 'DLL Name: brellow.dll' "$work/zip-imports.txt" || fail "zip: the example does not import brellow.dll"
      run_under_wine "$work/zip-consumer/brellow_example.exe" || fail "zip: the example failed under Wine"
    else
      fail "zip: a project with CMAKE_PREFIX_PATH=<unzipped> and the toolchain file did not build"
    fi
  else
    tail -30 "$work/release.log"; fail "scripts/release.sh failed"
  fi

}

# a plain cross build, installed, and a Windows program built against it, run under Wine
job_cross() {
  # No Wine prefix and no options: the build may not run any Windows program. What it
  # installs is built; its tests are built and run under Wine in 50-wine.sh.
  if (unset WINEPREFIX
      configure cross "$BRELLOW_ROOT" -DCMAKE_TOOLCHAIN_FILE="$BRELLOW_ROOT/cmake/mingw-w64-x86_64.cmake" \
        && build cross --target brellow brellow-play); then
    cmake --install "$work/cross" --prefix "$work/cross-prefix" >"$work/cross-install.log"
    [ -e "$work/cross-prefix/bin/brellow.dll" ] || fail "cross install: no bin/brellow.dll"
    # A Windows program of your own, from the installed package.
    if configure cross-consumer "$example" \
         -DCMAKE_TOOLCHAIN_FILE="$BRELLOW_ROOT/cmake/mingw-w64-x86_64.cmake" \
         -Dbrellow_DIR="$work/cross-prefix/lib/cmake/brellow" && build cross-consumer; then
      # Into a file first: grep -q stops reading early, and pipefail would count the
      # writer's broken pipe as a failure.
      x86_64-w64-mingw32-objdump -p "$work/cross-consumer/brellow_example.exe" >"$work/cross-imports.txt"
      grep -q 'DLL Name: brellow.dll' "$work/cross-imports.txt" \
        || fail "the cross-built example does not import brellow.dll"
      [ -e "$work/cross-consumer/brellow.dll" ] || fail "brellow.dll was not copied next to the example"
      run_under_wine "$work/cross-consumer/brellow_example.exe" || fail "the cross-built example failed under Wine"
    else
      fail "the cross-built CMake consumer did not build"
    fi
  else
    fail "the plain cross build failed"
  fi
}

# The jobs in order (BRELLOW_CONSUMER_JOBS runs only those named, for working on one;
# the later ones need the install of the first two).
all_jobs=(plain install find_package version_checks pkg_config moved subdir dating release cross)
for job in ${BRELLOW_CONSUMER_JOBS:-${all_jobs[@]}}; do
  log "consumer job: $job"
  "job_$job"
done

echo
if [ ${#failures[@]} -gt 0 ]; then
  printf 'consumer failures:\n'; printf '  %s\n' "${failures[@]}"
  exit 1
fi
echo "every consumer built and played"

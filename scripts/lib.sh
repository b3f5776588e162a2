# Shared helpers for the project's scripts. Source it; it sets:
#   BRELLOW_ROOT   the repository
#   BRELLOW_BUILD  the build root (default: $BRELLOW_ROOT/build); every build, server
#                  socket and Wine prefix lives below it
#   JOBS           parallel build jobs
BRELLOW_ROOT=${BRELLOW_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
BRELLOW_BUILD=${BRELLOW_BUILD:-$BRELLOW_ROOT/build}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
export BRELLOW_ROOT BRELLOW_BUILD JOBS

log() { printf '\n== %s\n' "$*"; }

# configure_quietly DIR [cmake arguments...]: configures the repository into DIR; the
# output goes to DIR.configure.log, printed when it fails.
configure_quietly() {
  local dir=$1; shift
  mkdir -p "$dir"
  cmake -S "$BRELLOW_ROOT" -B "$dir" -Wno-dev "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
}

# build_quietly DIR [cmake --build arguments...]: builds DIR (at most an hour); the
# output goes to DIR.build.log. A failed build prints the log's end. A warning fails the
# build too, printed with its place: the project keeps none, on any compiler.
build_quietly() {
  local dir=$1; shift
  local out=$dir.build.log
  timeout 3600 cmake --build "$dir" -j "$JOBS" "$@" >"$out" 2>&1 || { tail -40 "$out"; return 1; }
  if grep -q 'warning:' "$out"; then
    echo "warnings building in $dir (all in $out):"
    grep -A3 'warning:' "$out" | head -40
    return 1
  fi
}

# configure_and_build NAME [cmake arguments...]: the whole tree, in $BRELLOW_BUILD/NAME.
configure_and_build() {
  local name=$1; shift
  configure_quietly "$BRELLOW_BUILD/$name" "$@" && build_quietly "$BRELLOW_BUILD/$name"
}

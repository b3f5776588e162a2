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

# configure_and_build NAME [cmake arguments...]: builds into $BRELLOW_BUILD/NAME.
configure_and_build() {
  local name=$1; shift
  local dir=$BRELLOW_BUILD/$name
  mkdir -p "$dir"
  cmake -S "$BRELLOW_ROOT" -B "$dir" -Wno-dev "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$JOBS" 2>&1 | grep -E 'error|warning|Error|FAILED' | grep -v '^--' || true
  cmake --build "$dir" -j "$JOBS" >/dev/null 2>&1 || { cmake --build "$dir" 2>&1 | tail -40; return 1; }
}

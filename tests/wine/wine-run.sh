#!/bin/sh
# Runs a Windows program under Wine, quietly. scripts/test.d/50-wine.sh sets up
# the private prefix, HOME and sound server and exports them; run by hand, source
# the wine-env.sh that script leaves in the cross build directory first.
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-run.sh: WINEPREFIX is not set (source <build>/mingw/wine-env.sh)" >&2
  exit 125
fi
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winedbg.exe,winemenubuilder.exe=d}"
exec wine "$@"

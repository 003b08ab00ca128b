#!/usr/bin/env bash
# Cross-builds the Windows plug-in and host simulator (the windows-cross preset: MinGW-w64) and
# runs what this machine can check of them (ctest --preset windows-cross): the DLL's export and
# imports, the host interface's slot order as the Windows host's compiler and ours lay it out,
# and the built DLL run under Wine by deckhost.exe against the test server. The Wine prefix is
# made in the build folder on first use and kept. Prints the time of each part.
#   bash scripts/check-windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
t0=$SECONDS
cmake --preset windows-cross >/dev/null
cmake --build --preset windows-cross
echo "check-windows: cross build took $((SECONDS - t0)) s"
t1=$SECONDS
ctest --preset windows-cross
echo "check-windows: checks took $((SECONDS - t1)) s"

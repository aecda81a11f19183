#!/usr/bin/env bash
# Cross-compiles the Windows platform files with mingw-w64 and runs their test program under Wine,
# in a throw-away Wine prefix. Fails on any failed check.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/olvane-wine.XXXXXX")
export WINEPREFIX=$WORK/prefix
export WINEDEBUG=-all
# No Mono or Gecko download prompts: the test program needs neither, and there is no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WORK"
}
trap cleanup EXIT

for tool in x86_64-w64-mingw32-g++-posix wine wineboot wineserver; do
    if ! command -v "$tool" >/dev/null; then
        echo "20-windows: $tool is missing (packages g++-mingw-w64-x86-64, wine and wine64)" >&2
        exit 1
    fi
done

echo "Building the Windows test program"
"$ROOT/tests/windows/build.sh" "$WORK/platform_win_test.exe"

echo "Starting a Wine prefix"
timeout 120 wineboot -i >"$WORK/wineboot.log" 2>&1 || {
    cat "$WORK/wineboot.log" >&2
    echo "20-windows: wineboot failed" >&2
    exit 1
}

echo "Running the Windows test program under Wine"
status=0
timeout 120 wine "$WORK/platform_win_test.exe" || status=$?
if [ "$status" -ne 0 ]; then
    echo "20-windows: the Windows test program failed (status $status)" >&2
    exit "$status"
fi

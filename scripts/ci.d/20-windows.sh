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
# A busy machine can keep a first wineboot from finishing in time; a second try starts from a fresh prefix.
boot_status=0
for attempt in 1 2; do
    boot_status=0
    timeout 120 wineboot -i >"$WORK/wineboot.log" 2>&1 || boot_status=$?
    [ "$boot_status" -eq 0 ] && break
    echo "20-windows: wineboot attempt $attempt ended with status $boot_status" >&2
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
done
if [ "$boot_status" -ne 0 ]; then
    cat "$WORK/wineboot.log" >&2
    echo "20-windows: wineboot failed (status $boot_status)" >&2
    exit 1
fi

echo "Running the Windows test program under Wine"
status=0
timeout 120 wine "$WORK/platform_win_test.exe" || status=$?
if [ "$status" -ne 0 ]; then
    echo "20-windows: the Windows test program failed (status $status)" >&2
    exit "$status"
fi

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
# Wine's event log keeps no records: it writes each one to its debug channel, where the check below reads it.
WINEDEBUG=-all,warn+eventlog,err+eventlog timeout 120 wine "$WORK/platform_win_test.exe" 2>"$WORK/stderr.log" ||
    status=$?
if [ "$status" -ne 0 ]; then
    cat "$WORK/stderr.log" >&2
    echo "20-windows: the Windows test program failed (status $status)" >&2
    exit "$status"
fi
for record in 'warn:eventlog:ReportEventW L"Olvane test: TCP listener stopped"' \
    'err:eventlog:ReportEventW L"Olvane test: Fatal application error \00fc\nsecond line"'; do
    if ! grep -qF "$record" "$WORK/stderr.log"; then
        cat "$WORK/stderr.log" >&2
        echo "20-windows: the event log did not get: $record" >&2
        exit 1
    fi
done

echo "Running the test program as a service through the service manager"
# services.exe must outlive each sc command, or the next one finds a fresh manager: a server that stays.
wineserver -k >/dev/null 2>&1 || true
wineserver -p
sc() { timeout 60 wine sc "$@" 2>/dev/null | tr -d '\r'; }
service_state() { sc query OlvaneTest | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'; }
wait_for_state() {
    for _ in $(seq 1 60); do
        [ "$(service_state)" = "$1" ] && return 0
        sleep 0.5
    done
    echo "20-windows: the service never reached $1 (now: $(service_state))" >&2
    sc query OlvaneTest >&2
    exit 1
}
exe=$(winepath -w "$WORK/platform_win_test.exe")
sc create OlvaneTest binPath= "$exe --service OlvaneTest C:\\olvane-service.txt" start= demand >/dev/null
sc start OlvaneTest >/dev/null
wait_for_state RUNNING
service_file=$WINEPREFIX/drive_c/olvane-service.txt
[ "$(cat "$service_file")" = running ] || { echo "20-windows: the service wrote: $(cat "$service_file")" >&2; exit 1; }
sc stop OlvaneTest >/dev/null
wait_for_state STOPPED
query=$(sc query OlvaneTest)
# ERROR_SERVICE_SPECIFIC_ERROR (1066) with the exit code the service gave.
if ! grep -q 'WIN32_EXIT_CODE *: *1066' <<<"$query" || ! grep -q 'SERVICE_EXIT_CODE *: *3 ' <<<"$query"; then
    echo "$query" >&2
    echo "20-windows: the service did not report its exit code" >&2
    exit 1
fi
[ "$(tr '\n' ' ' <"$service_file")" = "running stop asked " ] ||
    { echo "20-windows: the service wrote: $(cat "$service_file")" >&2; exit 1; }
sc delete OlvaneTest >/dev/null
echo "20-windows: the service started, ran and stopped through the service manager"

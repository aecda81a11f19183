#!/usr/bin/env bash
# The alert window under a real X server with a window manager (Xvfb and openbox), as an operator's desk
# has it, and what a screen reader sees of it over AT-SPI:
#   - on 1920x1080 at QT_SCALE_FACTOR=2 and on 1024x768: the alert and the main window fit the screen,
#     ACKNOWLEDGE in sight; a press in the alert's first second is ignored; it has no minimise button and
#     comes back when minimised; keys typed while it opens stay with the operator's window; a real click on
#     the title bar's close as the alert opens is ignored, one after its first second closes it; with the list
#     of active alerts on, the window manager keeps the list's window above others while calls wait;
#   - the alert is announced to assistive technology (role "alert", its title and the call's facts, no name
#     read with padding blanks) in a private D-Bus session, and the window manager's own minimise does not
#     hide it for more than a second; a row's ACKNOWLEDGE in the list of active alerts is an "Acknowledge"
#     action behind the same 1 s guard as a click.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
UI_TESTS=$ROOT/build/tests/ui_tests
WORK=$(mktemp -d "${TMPDIR:-/tmp}/olvane-x11.XXXXXX")
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

for tool in Xvfb openbox xdotool xprop dbus-run-session; do
    command -v "$tool" >/dev/null ||
        { echo "53-x11: $tool is missing (packages xvfb, openbox, xdotool, x11-utils, dbus)" >&2; exit 1; }
done
[ -x "$UI_TESTS" ] || { echo "53-x11: build/tests/ui_tests is missing (run the normal build)" >&2; exit 1; }
# Debian's python has the AT-SPI bindings; a python of the user's own may not.
PYTHON=/usr/bin/python3
[ -x "$PYTHON" ] || PYTHON=$(command -v python3)
"$PYTHON" -c 'import pyatspi' 2>/dev/null ||
    { echo "53-x11: python3-pyatspi is missing (packages python3-pyatspi, at-spi2-core)" >&2; exit 1; }

# Starts Xvfb with one screen of the given size on a free display and openbox on it; sets DISPLAY.
start_desk() { # WIDTHxHEIGHT
    local display=$((90 + RANDOM % 400))
    while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
        display=$((display + 1))
    done
    Xvfb ":$display" -screen 0 "$1x24" -nolisten tcp -noreset >"$WORK/xvfb-$display.log" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 100); do
        [ -e "/tmp/.X11-unix/X$display" ] && break
        sleep 0.1
    done
    export DISPLAY=":$display"
    xprop -root >/dev/null 2>&1 || { cat "$WORK/xvfb-$display.log" >&2; echo "53-x11: Xvfb did not start" >&2; exit 1; }
    HOME=$WORK openbox --sm-disable >"$WORK/openbox-$display.log" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 100); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
        sleep 0.1
    done
    echo "53-x11: openbox did not start" >&2
    exit 1
}

stop_desk() { # the window manager first, then its X server
    local index
    for ((index = ${#PIDS[@]} - 1; index >= 0; index--)); do
        kill "${PIDS[index]}" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    PIDS=()
}

status=0
export LANG=C.UTF-8 LC_ALL=C.UTF-8 TZ=UTC OLVANE_UI_TEST_PLATFORM=xcb
# No session bus for the widget suites: they must not reach the desktop's password store.
export DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/olvane-tests-have-no-session-bus
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/olvane-tests-have-no-system-bus
FITTING='AlertPressGuardTest.*:AlertStaysInSightTest.*:StrayKeyTest.*:Keys/DeliberateKey.*:ScreenFitChild.*'
# The alert at its own size needs a screen that holds it.
WHOLE="$FITTING:AlertWindowTest.*:AlertAccessibilityTest.TheWindowIsAnAlertWithTheCallsFacts:HeaderTest.*"
WHOLE="$WHOLE:TitleBarCloseX11.*:ListSurfaceTest.*"
for desk in "1920x1080 2 $FITTING" "1024x768 1 $WHOLE"; do
    read -r size scale tests <<<"$desk"
    echo "== $size at scale $scale"
    start_desk "$size"
    QT_SCALE_FACTOR=$scale OLVANE_FIT_SCREEN=$size "$UI_TESTS" --gtest_filter="$tests" --gtest_brief=1 || status=1
    stop_desk
done

echo "== assistive technology (AT-SPI)"
start_desk 1280x1024
cat >"$WORK/atspi.sh" <<INSIDE
set -euo pipefail
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 NO_AT_BRIDGE=0
status=0
"$PYTHON" "$ROOT/tests/support/atspi_alert.py" --minimise "$WORK/stop" \
    env OLVANE_SHOW_ALERT_UNTIL="$WORK/stop" "$UI_TESTS" --gtest_filter=ShowAlertChild.* --gtest_brief=1 || status=1
"$PYTHON" "$ROOT/tests/support/atspi_list.py" "$WORK/stop-list" \
    env OLVANE_SHOW_LIST_UNTIL="$WORK/stop-list" "$UI_TESTS" --gtest_filter=ShowListChild.* --gtest_brief=1 || status=1
# With a screen reader's bridge on, the alert event itself reaches the program's accessibility layer.
"$UI_TESTS" --gtest_filter='AlertAccessibilityTest.*' --gtest_brief=1 || status=1
# at-spi-bus-launcher and the registry were started by the session; they end with it.
exit \$status
INSIDE
unset DBUS_SESSION_BUS_ADDRESS
timeout 180 dbus-run-session -- bash "$WORK/atspi.sh" || status=1
stop_desk

if [ "$status" -ne 0 ]; then
    echo "53-x11: failed" >&2
    exit 1
fi
echo "53-x11: passed"

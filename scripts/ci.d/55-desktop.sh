#!/usr/bin/env bash
# The window as a desktop sees it: the program of the normal build on a real X server (Xvfb), in a private
# network namespace so its fixed port 514 meets nothing else, with a private data folder. Its main window
# must carry the window class that the desktop entry's StartupWMClass names, and an icon (_NET_WM_ICON):
# once from an icon theme that holds "olvane", once from the program's own copy when no theme has it.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OLVANE=$ROOT/build/app/olvane
DESKTOP=$ROOT/packaging/com.morrowell.Olvane.desktop
WORK=$(mktemp -d "${TMPDIR:-/tmp}/olvane-desktop.XXXXXX")
NS=olv-desktop-$$
TITLE="Morrowell Olvane Emergency Call Listener - 640318"
fail() { echo "55-desktop: $*" >&2; exit 1; }
cleanup() {
    if ip netns list 2>/dev/null | grep -qw "$NS"; then
        for pid in $(ip netns pids "$NS"); do kill "$pid" 2>/dev/null || true; done
        for _ in $(seq 1 50); do [ -z "$(ip netns pids "$NS")" ] && break; sleep 0.1; done
        ip netns del "$NS" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

for tool in Xvfb xprop xwininfo ip; do
    command -v "$tool" >/dev/null || fail "$tool is missing (packages xvfb, x11-utils, iproute2)"
done
[ -x "$OLVANE" ] || fail "$OLVANE is missing (run the normal build)"
[ "$(id -u)" -eq 0 ] || fail "network namespaces need root"

ip netns add "$NS"
ip netns exec "$NS" ip link set lo up
in_ns() { ip netns exec "$NS" "$@"; }

# Xvfb picks a free display and writes its number once it accepts clients.
ip netns exec "$NS" Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$WORK/display" 2>"$WORK/xvfb.log" &
for _ in $(seq 1 100); do [ -s "$WORK/display" ] && break; sleep 0.1; done
[ -s "$WORK/display" ] || { cat "$WORK/xvfb.log" >&2; fail "Xvfb did not start"; }
export DISPLAY=:$(cat "$WORK/display")

# A theme folder with the icon in one size only, so the window's icon shows where it came from.
mkdir -p "$WORK/theme/icons/hicolor/48x48/apps"
cp "$ROOT/packaging/icons/olvane-48.png" "$WORK/theme/icons/hicolor/48x48/apps/olvane.png"
printf '[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps\n\n[48x48/apps]\nSize=48\nType=Fixed\n' \
    >"$WORK/theme/icons/hicolor/index.theme"

WANTED_CLASS=$(sed -n 's/^StartupWMClass=//p' "$DESKTOP")
[ -n "$WANTED_CLASS" ] || fail "$DESKTOP has no StartupWMClass"

check_window() { # name, XDG_DATA_DIRS, expected icon sizes
    local name=$1 data_dirs=$2 sizes=$3 window="" pid
    mkdir -p "$WORK/$name"
    # Not through in_ns: $! must be the program itself, which ip and env become by exec.
    ip netns exec "$NS" env -i PATH=/usr/bin:/bin HOME="$WORK/$name" LOCALAPPDATA="$WORK/$name" DISPLAY="$DISPLAY" \
        XDG_DATA_DIRS="$data_dirs" QT_QPA_PLATFORM=xcb LANG=C.UTF-8 "$OLVANE" >"$WORK/$name.out" 2>&1 &
    pid=$!
    for _ in $(seq 1 100); do
        window=$(in_ns xwininfo -root -tree | awk -v title="\"$TITLE\":" 'index($0, title) { print $1; exit }')
        [ -n "$window" ] && break
        sleep 0.1
    done
    [ -n "$window" ] || { cat "$WORK/$name.out" >&2; fail "$name: no main window appeared"; }
    # The icon is set as the window is mapped; give the property a moment.
    local icons=""
    for _ in $(seq 1 50); do
        icons=$(in_ns xprop -id "$window" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ' || true)
        [ -n "$icons" ] && break
        sleep 0.1
    done
    local class
    class=$(in_ns xprop -id "$window" WM_CLASS | sed -n 's/^WM_CLASS(STRING) = "\(.*\)", "\(.*\)"$/\2/p')
    echo "  $name: WM_CLASS class \"$class\", _NET_WM_ICON $icons"
    [ "$class" = "$WANTED_CLASS" ] || fail "$name: the window class \"$class\" is not StartupWMClass \"$WANTED_CLASS\""
    [ "$icons" = "$sizes" ] || fail "$name: the window's icons are \"$icons\", not \"$sizes\""
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do in_ns xwininfo -id "$window" >/dev/null 2>&1 || return 0; sleep 0.1; done
    fail "$name: the window stayed after the program was stopped"
}

echo "The main window under Xvfb (display $DISPLAY)"
check_window theme "$WORK/theme" "Icon (48 x 48) "
check_window built-in "$WORK/no-theme" \
    "Icon (16 x 16) Icon (32 x 32) Icon (48 x 48) "
echo "55-desktop: passed"

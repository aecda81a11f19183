#!/bin/sh
# Renders docs/images/main_window.png and docs/images/alert_window.png offscreen.
# Usage: scripts/screenshots.sh [build-dir]   (default: build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
cmake --build "$build" --target olvane_screenshots
QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 "$build/tools/olvane_screenshots" "$root/docs/images"

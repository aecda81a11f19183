#!/bin/sh
# Renders the main window, its history and settings pages, the "Alerting" group, an alert window and the
# diagnostics window offscreen, on a desk-sized screen, into docs/images/; then one image for each option of the
# "Alerting" group, and the list of active alerts.
# Usage: scripts/screenshots.sh [build-dir]   (default: build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
cmake --build "$build" --target olvane_screenshots
QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 "$build/tools/olvane_screenshots" "$root/docs/images"

#!/usr/bin/env bash
# Cross-compiles the Windows platform files and their test program with mingw-w64.
#   tests/windows/build.sh OUTPUT.exe
#   tests/windows/build.sh --helper OUTPUT.exe   the helper that prepares a Wine prefix for olvane.exe
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
MAIN=$ROOT/tests/windows/platform_win_test.cpp
if [ "${1:-}" = --helper ]; then
    MAIN=$ROOT/tests/windows/wine_helper.cpp
    shift
fi
OUT=${1:?usage: build.sh [--helper] OUTPUT.exe}
# The posix flavour: std::thread and std::async in the test need it; -static keeps mingw DLLs out of Wine.
CXX=${MINGW_CXX:-x86_64-w64-mingw32-g++-posix}
mapfile -t SOURCES < <(ls "$ROOT"/platform/*_win.cpp)
"$CXX" -std=c++20 -O1 -g0 -Wall -Wextra -pedantic -Wold-style-cast -Werror \
    -DWIN32_LEAN_AND_MEAN -DNOMINMAX -DUNICODE -D_UNICODE -I"$ROOT" \
    "${SOURCES[@]}" "$ROOT/intake/listener_error_text.cpp" "$MAIN" \
    -static -o "$OUT" -lws2_32 -lcrypt32 -lshell32 -luser32 -ladvapi32 -lwinmm

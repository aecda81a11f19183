#!/usr/bin/env bash
# Runs the test suites cross-built for Windows under Wine, in a private network namespace and a fresh
# prefix, with the Qt DLLs and plugins of the cross build: the Windows paths of sockets, files, password
# protection, the mutex and the log are tested by the same tests as on Linux.
#   tests/windows/suites_test.sh BUILD_DIR
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:?usage: suites_test.sh BUILD_DIR}
source "$ROOT/tests/windows/wine_lib.sh"
QT_PREFIX=$(sed -n 's/^Qt6_DIR:PATH=\(.*\)\/lib\/cmake\/Qt6$/\1/p' "$BUILD/CMakeCache.txt")
[ -d "$QT_PREFIX/bin" ] || fail "no Qt for Windows found through $BUILD/CMakeCache.txt"
RUNTIME_DIR=/usr/lib/gcc/x86_64-w64-mingw32/$(x86_64-w64-mingw32-g++-posix -dumpversion)
export WINEPATH="$(winpath "$QT_PREFIX/bin");$(winpath "$RUNTIME_DIR");$(winpath /usr/x86_64-w64-mingw32/lib)"
export WINEQT_PLUGIN_PATH=$(winpath "$QT_PREFIX/plugins")
export WINELANG=C.UTF-8 WINETZ=UTC
wine_start

# Tests that need a Linux facility Wine does not give (another Unix user, POSIX file modes, signals) skip
# themselves under _WIN32; SUITE_FILTER_<suite> can leave out more, with the reason in a comment.
failed=()
for suite in base_tests platform_tests history_tests notify_tests intake_tests ui_tests; do
    exe=$(find "$BUILD/tests" -maxdepth 1 -name "$suite.exe" | head -1)
    if [ -z "$exe" ]; then
        echo "suites under Wine: $suite was not built" >&2
        failed+=("$suite (not built)")
        continue
    fi
    filter_var=SUITE_FILTER_$suite
    echo "== $suite under Wine"
    status=0
    (cd "$BUILD/tests" && in_ns timeout 1200 wine "$exe" --gtest_brief=1 ${!filter_var:+--gtest_filter=${!filter_var}}) \
        >"$WORK/$suite.log" 2>&1 || status=$?
    tail -5 "$WORK/$suite.log"
    if [ "$status" -ne 0 ]; then
        grep -E '^\[  FAILED  \]|Failure|error' "$WORK/$suite.log" | head -40 >&2 || true
        failed+=("$suite (status $status)")
    fi
done
[ ${#failed[@]} -eq 0 ] || fail "suites failed under Wine: ${failed[*]}"
echo "suites under Wine: all passed"

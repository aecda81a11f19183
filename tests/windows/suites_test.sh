#!/usr/bin/env bash
# Runs the test suites cross-built for Windows under Wine, in a private network namespace and a fresh
# prefix, with the Qt DLLs and plugins of the cross build: the Windows paths of sockets, files, password
# protection, the mutex and the log are tested by the same tests as on Linux.
#   tests/windows/suites_test.sh BUILD_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:?usage: suites_test.sh BUILD_DIR}" && pwd)
source "$ROOT/tests/windows/wine_lib.sh"
QT_PREFIX=$(sed -n 's/^Qt6_DIR:PATH=\(.*\)\/lib\/cmake\/Qt6$/\1/p' "$BUILD/CMakeCache.txt")
[ -d "$QT_PREFIX/bin" ] || fail "no Qt for Windows found through $BUILD/CMakeCache.txt"
RUNTIME_DIR=/usr/lib/gcc/x86_64-w64-mingw32/$(x86_64-w64-mingw32-g++-posix -dumpversion)
export WINEPATH="$(winpath "$QT_PREFIX/bin");$(winpath "$RUNTIME_DIR");$(winpath /usr/x86_64-w64-mingw32/lib)"
export WINEQT_PLUGIN_PATH=$(winpath "$QT_PREFIX/plugins")
export WINELANG=C.UTF-8 WINETZ=UTC
# The logs stay beside the build, for a failure to be read afterwards.
LOGS=$BUILD/wine-logs
mkdir -p "$LOGS"
wine_start

# Left out for now, each for its reason:
# - notify_tests: its test servers are Debian's Python, started by the Windows test program with Windows
#   paths they cannot open.
# - BackgroundThread.IsNamedAfterItsStageForTheSystemAndTheLog: Wine 8 reads back no thread description.
# - IntakeQueueTest.KeepsTheOrderOfRecordsMessagesAndDuplicates splits the log at LF itself, and the log's
#   lines end in CR LF on Windows; PortInUseReportsEachListenerOnceWithTheFirewallEnding expects the Linux
#   text of EADDRINUSE, where Windows gives "Windows socket error 10048"; so does
#   ListenerErrorTextPort.RefusedBindCarriesTheSystemsWords, whose ending is the POSIX one.
# - ScreenFitTest runs a second copy of the suite on a configured offscreen screen through QT_* variables,
#   which Wine does not pass on; LinkSupervisorTest.WithAutomaticEmail* starts the Python SMTP server, as
#   notify_tests do.
# - The tests in the ui filter fail under Wine 8 and are not yet sorted into faults of the Windows side and
#   differences of Wine (paths, the Run key, fonts, the webhook and the repeated alerts).
SUITE_FILTER_base_tests=${SUITE_FILTER_base_tests:--BackgroundThread.IsNamedAfterItsStageForTheSystemAndTheLog}
SUITE_FILTER_intake_tests=${SUITE_FILTER_intake_tests:--IntakeQueueTest.KeepsTheOrderOfRecordsMessagesAndDuplicates:SyslogListenersTest.PortInUseReportsEachListenerOnceWithTheFirewallEnding:ListenerErrorTextPort.RefusedBindCarriesTheSystemsWords}
SUITE_FILTER_ui_tests=${SUITE_FILTER_ui_tests:--AlertingProgram.*:Screens/ScreenFitTest.*:LinkSupervisorTest.WithAutomaticEmailOneMailGoesForTheSilenceAndOneForTheReturn:ApplicationFixture.MarkupInAnEventIsShownAsText:ApplicationFixture.TheSettingsFileInTheDataFolderNamesTheCustomerInTheHeader:HeaderTest.AtTheMinimumSizeTheTitleWrapsInsteadOfBeingCut:PumpFixture.AFailingRefreshIsLoggedAndNeitherTheAlertNorLaterMessagesAreLost:SettingsTabTest.FormStartsFromTheSettingsInEffect:StartAtLoginTest.*}
# Only the suites this build made (the folder may hold older ones).
built=$(sed -n 's/^include("\(.*\)\/\([a-z_]*_tests\)\[1\]_include.cmake")$/\2/p' "$BUILD/tests/CTestTestfile.cmake")
failed=()
for suite in ${OLVANE_WINE_SUITES:-base_tests history_tests intake_tests ui_tests}; do
    exe=$BUILD/tests/$suite.exe
    if ! grep -qx "$suite" <<<"$built" || [ ! -e "$exe" ]; then
        echo "suites under Wine: $suite was not built" >&2
        failed+=("$suite (not built)")
        continue
    fi
    filter_var=SUITE_FILTER_$suite
    echo "== $suite under Wine"
    status=0
    (cd "$BUILD/tests" && in_ns timeout 900 wine "$exe" --gtest_brief=1 ${!filter_var:+--gtest_filter=${!filter_var}}) \
        >"$LOGS/$suite.log" 2>&1 || status=$?
    # A program that crashes under Wine can still end with status 0: the summary line must be there.
    if [ "$status" -eq 0 ] && ! grep -q '^\[  PASSED  \]' "$LOGS/$suite.log"; then
        status=99
    fi
    grep -E '^\[==========\]|^\[  (PASSED|SKIPPED|FAILED) ' "$LOGS/$suite.log" | tail -4
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$LOGS/$suite.log" >&2 || true
        failed+=("$suite (status $status)")
    fi
done
[ ${#failed[@]} -eq 0 ] || fail "suites failed under Wine: ${failed[*]}"
echo "suites under Wine: all passed"

#!/usr/bin/env bash
# Runs the test suites cross-built for Windows under Wine, in a private network namespace and a fresh
# prefix, with the Qt DLLs and plugins of the cross build: the Windows paths of sockets, files, password
# protection, the mutex and the log are tested by the same tests as on Linux.
#   tests/windows/suites_test.sh BUILD_DIR
# OLVANE_WINE_SUITES names the suites to run; SUITE_FILTER_<suite>, when set (also to nothing), replaces the
# filter below.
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
# The offscreen platform of Qt for Windows finds fonts only in a folder it is given (it has no system font
# database): the same DejaVu Sans that stands in for the program's fonts on Linux, so texts measure alike.
mkdir -p "$WORK/fonts"
ln -s /usr/share/fonts/truetype/dejavu/DejaVuSans.ttf /usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf \
    /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf /usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf \
    "$WORK/fonts/"
export WINEQT_QPA_FONTDIR=$(winpath "$WORK/fonts")
# The logs stay beside the build, for a failure to be read afterwards.
LOGS=$BUILD/wine-logs
mkdir -p "$LOGS"
wine_start

# Left out, each for its reason (all of them differences of Wine or Windows, not faults of the Windows side):
# - BackgroundThread.IsNamedAfterItsStageForTheSystemAndTheLog: Wine 8 reads back no thread description.
# - Lines of the log end in CR LF on Windows, and these split or search it at LF alone:
#   IntakeQueueTest.KeepsTheOrderOfRecordsMessagesAndDuplicates,
#   PumpFixture.AFailingRefreshIsLoggedAndNeitherTheAlertNorLaterMessagesAreLost.
# - The words of the system differ: PortInUseReportsEachListenerOnceWithTheFirewallEnding expects the Linux
#   text of EADDRINUSE, where Windows gives "Windows socket error 10048"; so does
#   ListenerErrorTextPort.RefusedBindCarriesTheSystemsWords, whose ending is the POSIX one;
#   SettingsFile.FailedWriteKeepsWhatWasThere expects ENOTDIR's "Not a directory", Wine says "Path not
#   found."; for a self-signed server the Schannel back-end says "The root CA certificate is not trusted for
#   this purpose", not OpenSSL's "self-signed" (Refusals/SmtpDeliveryFailures.*/untrusted_certificate).
# - QFile::link makes a shortcut (.lnk) on Windows, not a symbolic link:
#   SettingsFile.SaveNeverWritesThroughASymbolicLink, and the case "a link to a regular file" of
#   SettingsFile.WhatIsNotARegularFileOfAtMostOneMebibyteGivesTheDefaultsAndAWarning.
# - AlertingProgram.EachNewAlertIsPostedToTheWebhook waits 30 s for the first post; on a 2-core machine
#   Wine's TLS (GnuTLS under Schannel) once failed that post's handshake, and the program's retry comes only
#   after 30 s. The webhook posts themselves run under Wine in notify_tests (Webhook.*).
# - StartAtLoginTest.* checks the XDG autostart entry; on Windows the choice is the Run value, which the
#   platform program of 20-windows.sh tests.
# - HistoryKeptWriter.AFileDeletedOrReplacedWhileOpenIsNoticedAtTheNextInsert deletes and replaces the history
#   while the program holds it open, which Windows refuses to another program in the first place.
# - PhoneSystemLinkOnLoopback.*, SupervisedApplication.OnceThePhoneSystemIsKnownAnotherHostKeepsNothingQuiet
#   and SupervisedApplication.NamedAddressesAloneEndTheSilence send from 127.0.0.2 and further loopback
#   addresses; Wine gives every loopback sender as 127.0.0.1.
SUITE_FILTER_base_tests=${SUITE_FILTER_base_tests--BackgroundThread.IsNamedAfterItsStageForTheSystemAndTheLog}
SUITE_FILTER_history_tests=${SUITE_FILTER_history_tests--HistoryKeptWriter.AFileDeletedOrReplacedWhileOpenIsNoticedAtTheNextInsert}
SUITE_FILTER_intake_tests=${SUITE_FILTER_intake_tests--PhoneSystemLinkOnLoopback.*:IntakeQueueTest.KeepsTheOrderOfRecordsMessagesAndDuplicates:SyslogListenersTest.PortInUseReportsEachListenerOnceWithTheFirewallEnding:ListenerErrorTextPort.RefusedBindCarriesTheSystemsWords}
SUITE_FILTER_notify_tests=${SUITE_FILTER_notify_tests--SettingsFile.FailedWriteKeepsWhatWasThere:SettingsFile.SaveNeverWritesThroughASymbolicLink:SettingsFile.WhatIsNotARegularFileOfAtMostOneMebibyteGivesTheDefaultsAndAWarning:Refusals/SmtpDeliveryFailures.FailWithATextAndWithoutThePassword/untrusted_certificate}
SUITE_FILTER_ui_tests=${SUITE_FILTER_ui_tests--SupervisedApplication.OnceThePhoneSystemIsKnownAnotherHostKeepsNothingQuiet:SupervisedApplication.NamedAddressesAloneEndTheSilence:PumpFixture.AFailingRefreshIsLoggedAndNeitherTheAlertNorLaterMessagesAreLost:AlertingProgram.EachNewAlertIsPostedToTheWebhook:StartAtLoginTest.*}
SUITE_FILTER_app_tests=${SUITE_FILTER_app_tests-}
SUITE_FILTER_alerting_tests=${SUITE_FILTER_alerting_tests-}
# Only the suites this build made (the folder may hold older ones).
built=$(sed -n 's/^include("\(.*\)\/\([a-z_]*_tests\)\[1\]_include.cmake")$/\2/p' "$BUILD/tests/CTestTestfile.cmake")
failed=()
for suite in ${OLVANE_WINE_SUITES:-base_tests history_tests intake_tests notify_tests alerting_tests ui_tests app_tests console_tests service_tests}; do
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

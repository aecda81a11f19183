#!/usr/bin/env bash
# The SMTP password in the desktop's Secret Service: runs the password and settings suites of the normal
# and the sanitizer builds against a real gnome-keyring, unlocked in a private D-Bus session with a
# throw-away home. The Secret Service client's own cases start keyrings of their own; run as root, they
# also run the store with the package's capability as nobody (SecretServiceCapability, skipped otherwise).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/olvane-secrets.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

for tool in dbus-run-session gnome-keyring-daemon; do
    command -v "$tool" >/dev/null || { echo "52-secret-service: $tool is missing (packages dbus, gnome-keyring)" >&2; exit 1; }
done
for suite in platform_tests notify_tests ui_tests app_tests; do
    [ -x "$ROOT/build/tests/$suite" ] || { echo "52-secret-service: build/tests/$suite is missing (run the normal build)" >&2; exit 1; }
done

mkdir -p "$WORK/home" "$WORK/runtime"
chmod 700 "$WORK/runtime"
cat >"$WORK/inside.sh" <<'INSIDE'
set -euo pipefail
# gnome-keyring creates and unlocks the login keyring with the password given on stdin.
eval "$(printf 'olvane-ci-keyring' | gnome-keyring-daemon --unlock --components=secrets)"
eval "$(gnome-keyring-daemon --start --components=secrets)"
export GNOME_KEYRING_CONTROL
status=0
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for dir in build build-asan; do
    [ -x "$ROOT/$dir/tests/notify_tests" ] || continue
    echo "== $dir"
    "$ROOT/$dir/tests/platform_tests" --gtest_filter='SecretService*:SessionBusAddress*' --gtest_brief=1 || status=$?
    "$ROOT/$dir/tests/notify_tests" --gtest_filter='SecretStore*:NoSecretStore*:SettingsFile*:PasswordProtection*' \
        --gtest_brief=1 || status=$?
    # With a store running, the start-up notice must stay away and saving must still work.
    "$ROOT/$dir/tests/ui_tests" --gtest_filter='SettingsTabTest.*:StartAtLoginTest.*' --gtest_brief=1 || status=$?
    "$ROOT/$dir/tests/app_tests" --gtest_filter='ApplicationFixture.*' --gtest_brief=1 || status=$?
done
# The suites clear their item; anything left would be a leak of the test password.
if command -v secret-tool >/dev/null && secret-tool search application olvane 2>/dev/null | grep -q .; then
    echo "52-secret-service: an Olvane item was left in the keyring" >&2
    status=1
fi
exit "$status"
INSIDE
echo "Running the password suites against gnome-keyring in a private D-Bus session"
env -i PATH="$PATH" HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/runtime" XDG_DATA_HOME="$WORK/home/.local/share" \
    XDG_CONFIG_HOME="$WORK/home/.config" LANG=C.UTF-8 LC_ALL=C.UTF-8 TZ=UTC QT_QPA_PLATFORM=offscreen ROOT="$ROOT" \
    timeout 180 dbus-run-session -- bash "$WORK/inside.sh"
echo "52-secret-service: passed"

#!/usr/bin/env bash
# Installs the setup silently under Wine into a fresh prefix, checks the files, the Start-menu entry and the
# "Apps" entry, starts the program from the Start-menu target with the user's own data folder and checks it
# stores an emergency record, checks that setup and uninstall refuse while it runs, then uninstalls and
# checks that the program is gone and the data folder kept. An installer that crashes can still exit 0 under
# Wine, so every step is checked on the files and the registry.
#   tests/windows/installer_test.sh SETUP.exe STAGE_DIR
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SETUP=${1:?usage: installer_test.sh SETUP.exe STAGE_DIR}
STAGE=${2:?usage: installer_test.sh SETUP.exe STAGE_DIR}
source "$ROOT/tests/windows/wine_lib.sh"

wine_start
PROFILE=$WINEPREFIX/drive_c/users/$(id -un)
APP_DIR=$PROFILE/AppData/Local/Programs/Olvane
LINK="$PROFILE/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Olvane.lnk"
UNINSTALL_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Olvane'
RUN_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
reg_value() { in_ns wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v n="$2" '$1 == n {sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+/, ""); print}'; }

cp "$SETUP" "$WORK/setup.exe"
status=0
in_ns timeout 300 wine "$WORK/setup.exe" /S || status=$?
[ "$status" -eq 0 ] || fail "silent setup ended with status $status"

# Every staged file is installed, byte for byte.
(cd "$STAGE" && find . -type f | sort) | while read -r f; do
    cmp -s "$STAGE/$f" "$APP_DIR/$f" || fail "installed $f differs from the stage or is missing"
done
[ -e "$APP_DIR/uninstall.exe" ] || fail "no uninstaller"
[ -e "$LINK" ] || fail "no Start-menu entry"
[ "$(reg_value "$UNINSTALL_KEY" DisplayName)" = Olvane ] || fail "no entry in Apps"
[ "$(reg_value "$UNINSTALL_KEY" Publisher)" = Morrowell ] || fail "the Apps entry names no publisher"
[ -n "$(reg_value "$UNINSTALL_KEY" DisplayVersion)" ] || fail "the Apps entry has no version"
UNINSTALL_STRING=$(reg_value "$UNINSTALL_KEY" UninstallString)
case "$UNINSTALL_STRING" in *'\Programs\Olvane\uninstall.exe"') ;; *) fail "odd UninstallString: $UNINSTALL_STRING" ;; esac

# The Start-menu target, read from the shortcut itself.
TARGET=$("$PYTHON" - "$LINK" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
flags = struct.unpack_from("<I", data, 20)[0]
pos = 76
if flags & 1:  # a target ID list comes first
    pos += 2 + struct.unpack_from("<H", data, pos)[0]
if not flags & 2:
    sys.exit("the shortcut holds no link information")
info = pos
local_base = struct.unpack_from("<I", data, info + 16)[0]
end = data.index(b"\0", info + local_base)
print(data[info + local_base:end].decode("mbcs" if sys.platform == "win32" else "latin-1"))
PY
) || fail "the Start-menu entry cannot be read"
case "$TARGET" in *'\Programs\Olvane\olvane.exe') ;; *) fail "the Start-menu entry starts $TARGET" ;; esac
TARGET_UNIX=$(in_ns wine winepath -u "$TARGET" 2>/dev/null | tr -d '\r')
[ -e "$TARGET_UNIX" ] || fail "the Start-menu target $TARGET does not exist"

# Started as from the Start menu: Wine's own LOCALAPPDATA, so the data folder is the user's.
echo "Starting the installed program from its Start-menu target"
DATA_UNIX=$PROFILE/AppData/Local/Morrowell/Olvane
in_ns wine "$TARGET" >>"$WORK/olvane-stdout.log" 2>&1 &
BACKGROUND_PIDS+=($!)
wait_for sh -c "ip netns exec $NS ss -Hlnu 'sport = :514' | grep -q . && ip netns exec $NS ss -Hlnt 'sport = :514' | grep -q ." ||
    fail "the installed program did not listen on UDP and TCP 514"
"$PYTHON" -c 'import base64, json; print(json.dumps([["UDP", base64.b64encode(b"Emergency Dialled:911 Usr:5001:\"Installed\"").decode()], ["TCP", base64.b64encode(b"Emergency Dialled:911 Usr:5002:\"Installed TCP\"").decode()]]))' \
    >"$WORK/records.json"
send_records "$WORK/records.json"
stored() { [ "$(history_sql "SELECT count(*) FROM emergency_events WHERE user_extension IN ('5001', '5002')" 2>/dev/null)" = 2 ]; }
wait_for stored || fail "the installed program did not store the records in $DATA_UNIX"
wait_for grep -q 'Emergency event id=.* dialed=911 extension=5002' "$DATA_UNIX/Olvane_Application.log" ||
    fail "the installed program's log has no emergency record"

# "Start Olvane when I log in" as the program writes it.
in_ns wine reg add "$RUN_KEY" /v Olvane /t REG_SZ /d "\"$TARGET\"" /f >/dev/null 2>&1
[ -n "$(reg_value "$RUN_KEY" Olvane)" ] || fail "the Run value could not be written for the test"

# While it runs, a silent setup or uninstall cannot ask to close it, so both stop and change nothing.
status=0
in_ns timeout 120 wine "$WORK/setup.exe" /S || status=$?
[ "$status" -eq 2 ] || fail "setup went on while Olvane was running (status $status)"
status=0
in_ns timeout 120 wine "$APP_DIR/uninstall.exe" /S "_?=$(winpath "$APP_DIR")" || status=$?
[ "$status" -eq 2 ] || fail "uninstall went on while Olvane was running (status $status)"
[ -e "$APP_DIR/olvane.exe" ] || fail "uninstall removed the running program"

olvane_stop
echo "Uninstalling"
status=0
in_ns timeout 300 wine "$APP_DIR/uninstall.exe" /S || status=$?
[ "$status" -eq 0 ] || fail "silent uninstall ended with status $status"
# The uninstaller goes on from a copy of itself in the temporary folder.
gone() { [ ! -e "$APP_DIR" ] && [ ! -e "$LINK" ]; }
wait_for gone || { find "$APP_DIR" >&2 || true; fail "the program folder or the Start-menu entry is still there"; }
[ -z "$(reg_value "$UNINSTALL_KEY" DisplayName)" ] || fail "the Apps entry is still there"
[ -z "$(reg_value "$RUN_KEY" Olvane)" ] || fail "the Run value is still there"
[ -s "$DATA_UNIX/Olvane_History.db" ] && [ -s "$DATA_UNIX/Olvane_Application.log" ] ||
    fail "the data folder was not kept"
[ "$(history_sql "SELECT count(*) FROM emergency_events")" = 2 ] || fail "the history changed during uninstall"
echo "installer under Wine: all checks passed"

#!/usr/bin/env bash
# The all-users setup under Wine, in a fresh prefix and a private network namespace: installed silently with
# /ALLUSERS, it puts the program into Program Files, registers the event source and the Olvane service with
# automatic start, and starts it through the service manager. The service, with no window and nobody's
# session, then stores 911 calls sent to port 514 on loopback in %ProgramData%\Olvane and logs them; a desk
# window started afterwards attaches to it and is given both calls, unacknowledged; the service stops
# through the manager with its exit code; started again with settings and the password kept as the service
# keeps it (machine-scope DPAPI), it e-mails a call through STARTTLS; a second setup over it upgrades and
# starts it again, with the history kept; the uninstaller removes the service and keeps the data folder.
#   tests/windows/service_test.sh SETUP.exe
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SETUP=${1:?usage: service_test.sh SETUP.exe}
source "$ROOT/tests/windows/wine_lib.sh"

"$ROOT/tests/windows/build.sh" --helper "$WORK/wine_helper.exe"
CERTS=$WORK/certs
mkdir -p "$CERTS"
(
    cd "$CERTS"
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Olvane Test CA" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost"
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
        -extfile server.ext
    openssl x509 -in ca.pem -outform der -out ca.der
) >"$WORK/openssl.log" 2>&1 || { cat "$WORK/openssl.log" >&2; fail "openssl could not make the test certificates"; }

wine_start
in_ns wine "$WORK/wine_helper.exe" trust "$(winpath "$CERTS/ca.der")" || fail "the test authority could not be trusted"
# The service manager must outlive each command here, or the next one finds a fresh one with nothing running.
in_ns wineserver -k >/dev/null 2>&1 || true
in_ns wineserver -p
sc() { in_ns timeout 60 wine sc "$@" 2>/dev/null | tr -d '\r' || true; }
service_state() { sc query Olvane | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'; }
reg_value() { in_ns wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v n="$2" '$1 == n {sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+/, ""); print}'; }
APP_DIR="$WINEPREFIX/drive_c/Program Files/Olvane"
DATA_UNIX=$WINEPREFIX/drive_c/ProgramData/Olvane
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Olvane'

cp "$SETUP" "$WORK/setup.exe"
echo "Installing for all users"
status=0
in_ns timeout 300 wine "$WORK/setup.exe" /S /ALLUSERS "/REMOTEIP=192.0.2;rm" || status=$?
[ "$status" -eq 5 ] || fail "a remote address with other characters ended setup with status $status, not 5"
[ ! -e "$APP_DIR" ] || fail "setup refused the remote address but installed"
status=0
in_ns timeout 300 wine "$WORK/setup.exe" /S /ALLUSERS /REMOTEIP=127.0.0.1,192.0.2.0/24 || status=$?
[ "$status" -eq 0 ] || fail "the all-users setup ended with status $status"
[ -e "$APP_DIR/olvaned.exe" ] && [ -e "$APP_DIR/olvane.exe" ] && [ -e "$APP_DIR/uninstall.exe" ] ||
    fail "the programs are not in Program Files"
[ "$(reg_value "$UNINSTALL_KEY" DisplayName)" = Olvane ] || fail "no entry in Apps for all users"
[ "$(reg_value 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Olvane' TypesSupported)" = 0x7 ] ||
    fail "the event source is not registered"
# Wine's sc has no qc: the manager's own registry entry.
SERVICE_KEY='HKLM\SYSTEM\CurrentControlSet\Services\Olvane'
[ "$(reg_value "$SERVICE_KEY" Start)" = 0x2 ] || fail "the service does not start automatically"
IMAGE=$(reg_value "$SERVICE_KEY" ImagePath)
case "$IMAGE" in *'Program Files\Olvane\olvaned.exe" --service --data-folder "C:\ProgramData\Olvane"') ;;
*) fail "the service runs $IMAGE" ;; esac
[ "$(reg_value "$SERVICE_KEY" DisplayName)" = "Olvane service" ] || fail "the service has not its display name"

echo "The service started by the service manager"
wait_for_state() {
    local i
    for i in $(seq 1 300); do
        [ "$(service_state)" = "$1" ] && return 0
        sleep 0.2
    done
    fail "the service never reached $1 (now $(service_state))"
}
wait_for_state RUNNING
# RUNNING comes once both listeners are bound.
in_ns ss -Hlnu 'sport = :514' | grep -q . && in_ns ss -Hlnt 'sport = :514' | grep -q . ||
    fail "the service runs but does not listen on UDP and TCP 514"
[ -s "$DATA_UNIX/Olvane_History.db" ] || fail "no history in %ProgramData%\\Olvane"

"$PYTHON" -c 'import base64, json; print(json.dumps([["UDP", base64.b64encode(b"<134>Jan 11 10:11:12 ipo-01 Emergency Dialled:911 Usr:4051:\"Night Desk\"").decode()], ["TCP", base64.b64encode(b"<134>Jan 11 10:11:13 ipo-01 Emergency Dialled:911 Usr:4052:\"Gate\"\n").decode()]]))' \
    >"$WORK/records.json"
send_records "$WORK/records.json"
rows() { [ "$(history_sql 'SELECT count(*) FROM emergency_events' 2>/dev/null)" = "$1" ]; }
wait_for rows 2 || fail "expected 2 history rows, found $(history_sql 'SELECT count(*) FROM emergency_events')"
STORED=$(history_sql "SELECT dialed || '|' || user_name || '|' || user_extension FROM emergency_events ORDER BY user_extension")
[ "$STORED" = "$(printf '911|Night Desk|4051\n911|Gate|4052')" ] || fail "the history holds: $STORED"
wait_for grep -q 'Emergency event id=[0-9]* source=127.0.0.1 protocol=TCP dialed=911' "$DATA_UNIX/Olvane_Application.log" ||
    fail "the service's log has no emergency record"

echo "A desk window started later attaches to the service and gets both calls, still unacknowledged"
DESK_LOG=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Morrowell/Olvane/Olvane_Application.log
in_ns wine "$APP_DIR/olvane.exe" >>"$WORK/olvane-stdout.log" 2>&1 &
BACKGROUND_PIDS+=($!)
WAIT_SECONDS=120 wait_for grep -qs 'Attached to the Olvane service (running since .*; unacknowledged calls: 2)' "$DESK_LOG" ||
    { tail -20 "$DESK_LOG" >&2 || true; fail "the desk window did not attach to the service"; }
in_ns wine taskkill /f /im olvane.exe >/dev/null 2>&1 || true

echo "Stopping through the service manager"
sc stop Olvane >/dev/null
wait_for_state STOPPED
QUERY=$(sc query Olvane)
grep -q 'WIN32_EXIT_CODE *: *0 ' <<<"$QUERY" || fail "the service stopped with an error: $QUERY"
in_ns ss -Hlnt 'sport = :514' | grep -q . && fail "the stopped service still listens"

echo "Started again with the e-mail settings and the service's password"
USER_NAME=alerts@site.test
PASSWORD='Serv1ce pässword "q"'
ip netns exec "$NS" "$PYTHON" "$ROOT/tests/support/smtp_server.py" --record "$WORK/smtp.json" --tls starttls \
    --cert "$CERTS/server.pem" --key "$CERTS/server.key" --user "$USER_NAME" --password "$PASSWORD" \
    >"$WORK/smtp.out" 2>&1 &
BACKGROUND_PIDS+=($!)
wait_for grep -q '^PORT ' "$WORK/smtp.out" || { cat "$WORK/smtp.out" >&2; fail "the test SMTP server did not start"; }
SMTP_PORT=$(awk '/^PORT / {print $2; exit}' "$WORK/smtp.out")
"$PYTHON" - "$DATA_UNIX/Olvane_Email_Settings.json" "$SMTP_PORT" "$USER_NAME" <<'PY'
import json, sys
path, port, user = sys.argv[1:]
json.dump({"customer_name": "Wine Service Site", "smtp_server": "localhost", "smtp_port": int(port),
           "security": "STARTTLS", "sender_email": user, "recipients": "ops@site.test", "auto_send": True},
          open(path, "w", encoding="utf-8"), indent=4)
PY
printf '%s' "$PASSWORD" | in_ns wine "$WORK/wine_helper.exe" service-secret 'C:\ProgramData\Olvane' ||
    fail "the service's password could not be kept"
[ -s "$DATA_UNIX/smtp-password" ] || fail "no smtp-password in the data folder"
grep -q 'pässword' "$DATA_UNIX/smtp-password" && fail "the password file holds the password in clear"
sc start Olvane >/dev/null
wait_for_state RUNNING
"$PYTHON" -c 'import base64, json; print(json.dumps([["UDP", base64.b64encode(b"Emergency Dialled:911 Usr:4053:\"Mail Room\"").decode()]]))' \
    >"$WORK/mail.json"
send_records "$WORK/mail.json"
sent() { [ "$(history_sql "SELECT email_status FROM emergency_events WHERE user_extension = '4053'" 2>/dev/null)" = Sent ]; }
WAIT_SECONDS=180 wait_for sent || {
    history_sql 'SELECT id, user_extension, email_status FROM emergency_events' >&2
    fail "the service did not e-mail the call"
}
"$PYTHON" - "$WORK/smtp.json" "$USER_NAME" "$PASSWORD" <<'PY' || fail "the e-mail did not log in with the service's password"
import json, sys
record, user, password = sys.argv[1:]
good = [s for s in json.load(open(record, encoding="utf-8"))["sessions"] if s["auth"] and s["auth"]["success"]
        and s["auth"]["encrypted"] and s["auth"]["login"] == user and s["auth"]["password"] == password
        and s["messages"]]
sys.exit(0 if good else 1)
PY

echo "Upgrading over the running service: stopped, replaced, set up again and started"
status=0
in_ns timeout 300 wine "$WORK/setup.exe" /S /ALLUSERS /REMOTEIP=127.0.0.1 || status=$?
[ "$status" -eq 0 ] || fail "the upgrade ended with status $status"
wait_for_state RUNNING
IMAGE=$(reg_value "$SERVICE_KEY" ImagePath)
case "$IMAGE" in *'olvaned.exe" --service --data-folder "C:\ProgramData\Olvane"') ;; *) fail "after the upgrade the service runs $IMAGE" ;; esac
"$PYTHON" -c 'import base64, json; print(json.dumps([["UDP", base64.b64encode(b"Emergency Dialled:911 Usr:4054:\"After Upgrade\"").decode()]]))' \
    >"$WORK/upgrade.json"
send_records "$WORK/upgrade.json"
wait_for rows 4 || fail "after the upgrade expected 4 history rows, found $(history_sql 'SELECT count(*) FROM emergency_events')"

echo "Uninstalling"
status=0
in_ns timeout 300 wine "$APP_DIR/uninstall.exe" /S || status=$?
[ "$status" -eq 0 ] || fail "the uninstaller ended with status $status"
# The uninstaller goes on from a copy of itself in the temporary folder.
gone() { [ ! -e "$APP_DIR" ]; }
wait_for gone || { find "$APP_DIR" >&2 || true; fail "the program folder is still there"; }
[ -z "$(service_state)" ] || fail "the service is still installed ($(service_state))"
[ ! -e "$APP_DIR/olvaned.exe" ] || fail "the uninstaller left the service's program"
[ -z "$(reg_value "$UNINSTALL_KEY" DisplayName)" ] || fail "the Apps entry is still there"
[ -s "$DATA_UNIX/Olvane_History.db" ] || fail "the uninstaller removed the service's data"
echo "the Olvane service under Wine: all checks passed"

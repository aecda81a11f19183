#!/usr/bin/env bash
# Runs the staged olvane.exe under Wine, alone in a folder of its own and a fresh prefix, in a private
# network namespace: syslog records over UDP and TCP become history rows, log records and alert e-mails
# sent through STARTTLS with the Schannel back-end; the protected password still works after a restart; a
# server the system does not trust is refused before the login.
#   tests/windows/program_test.sh [STAGE_DIR]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
STAGE_SRC=${1:-$ROOT/build-windows/stage}
source "$ROOT/tests/windows/wine_lib.sh"
[ -e "$STAGE_SRC/olvane.exe" ] || fail "no staged program in $STAGE_SRC"

# The staged folder alone: nothing of the build is near it, and no search path leads back there.
cp -r "$STAGE_SRC" "$WORK/Olvane"
EXE=$WORK/Olvane/olvane.exe
"$ROOT/tests/windows/build.sh" --helper "$WORK/wine_helper.exe"

# A test authority, a server certificate for localhost signed by it, and a self-signed one.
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
    openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 -subj "/CN=localhost" \
        -addext subjectAltName=DNS:localhost
    openssl x509 -in ca.pem -outform der -out ca.der
) >"$WORK/openssl.log" 2>&1 || { cat "$WORK/openssl.log" >&2; fail "openssl could not make the test certificates"; }

wine_start
in_ns wine "$WORK/wine_helper.exe" trust "$(winpath "$CERTS/ca.der")" || fail "the test authority could not be trusted"

USER_NAME=alerts@site.test
PASSWORD='Pa55 wörd; "quoted"'
# smtp_start NAME CERT KEY: a STARTTLS server in the namespace; sets PORT_<NAME> and RECORD_<NAME>.
smtp_start() {
    local name=$1 out=$WORK/smtp-$1.out
    # Straight through ip, which becomes the server: $! is then the process to stop.
    ip netns exec "$NS" "$PYTHON" "$ROOT/tests/support/smtp_server.py" --record "$WORK/smtp-$name.json" --tls starttls \
        --cert "$2" --key "$3" --user "$USER_NAME" --password "$PASSWORD" >"$out" 2>&1 &
    BACKGROUND_PIDS+=($!)
    wait_for grep -q '^PORT ' "$out" || { cat "$out" >&2; fail "the test SMTP server $name did not start"; }
    printf -v "PORT_$name" '%s' "$(awk '/^PORT / {print $2; exit}' "$out")"
    printf -v "RECORD_$name" '%s' "$WORK/smtp-$name.json"
}
smtp_start trusted "$CERTS/server.pem" "$CERTS/server.key"
smtp_start untrusted "$CERTS/self.pem" "$CERTS/self.key"

APPDATA_UNIX=$WORK/appdata
DATA=$APPDATA_UNIX/Morrowell/Olvane
mkdir -p "$DATA"
# As bytes on standard input: Wine would read a command line through the locale's charset.
PROTECTED=$(printf '%s' "$PASSWORD" | in_ns wine "$WORK/wine_helper.exe" protect | tr -d '\r')
[ -n "$PROTECTED" ] || fail "the password could not be protected"
write_settings() { # port
    "$PYTHON" - "$DATA/Olvane_Email_Settings.json" "$1" "$USER_NAME" "$PROTECTED" <<'PY'
import json, sys
path, port, user, protected = sys.argv[1:]
json.dump({"customer_name": "Wine Site", "smtp_server": "localhost", "smtp_port": int(port),
           "security": "STARTTLS", "sender_email": user, "recipients": "ops@site.test", "auto_send": True,
           "password_encrypted": protected}, open(path, "w", encoding="utf-8"), indent=4)
PY
}
write_settings "$PORT_trusted"
grep -q 'Pa55' "$DATA/Olvane_Email_Settings.json" && fail "the settings file holds the password in clear"

echo "Starting olvane.exe under Wine"
olvane_start "$EXE" "$APPDATA_UNIX"
echo "olvane.exe listened on UDP and TCP 514 after $START_MS ms"
FIRST_START_MS=$START_MS
[ -s "$DATA/Olvane_History.db" ] || fail "no history database in the data folder"
wait_for grep -q 'Olvane 640318 started; data folder=' "$DATA/Olvane_Application.log" ||
    fail "the log has no start record"

# protocol, payload, then the expected dialled number, user name and extension (empty: not stored).
"$PYTHON" - "$WORK/records.json" "$WORK/expected.txt" <<'PY'
import base64, json, sys
b64 = lambda b: base64.b64encode(b).decode()
cases = [
    ("UDP", b'<134>Jan 11 10:11:12 ipo-01 Emergency Dialled:911 Usr:4021:"Front Desk"', "911|Front Desk|4021"),
    ("UDP", b"<134>Jan 11 10:11:13 ipo-01 note " + base64.b64encode(b'Emergency Dialled:911 Usr:4022:"Lobby"'),
     "911|Lobby|4022"),
    ("UDP", 'Emergency Dialled:911 Usr:4023:"Dock"'.encode("utf-16-le"), "911|Dock|4023"),
    ("UDP", b"<134>Jan 11 10:11:15 ipo-01 IPOffice: SIP trunk 11 registered from 10.0.11.11", ""),
    ("TCP", b'<134>Jan 11 10:11:16 ipo-01 Emergency Dialled:911 Usr:4024:"Kitchen"\n', "911|Kitchen|4024"),
    ("TCP", b"<134>Jan 11 10:11:17 ipo-01 data " + base64.b64encode(b'Emergency Dialled:911 Usr:4025:"Yard"'),
     "911|Yard|4025"),
    ("TCP", b"CALL: 2024/01/11 10:11:12 Dialled:2011 ConnectedTo:2011\n", ""),
]
json.dump([[p, b64(d)] for p, d, _ in cases], open(sys.argv[1], "w"))
with open(sys.argv[2], "w", encoding="utf-8") as out:
    for p, _, e in cases:
        if e:
            out.write(f"{e}|{p}\n")
PY
send_records "$WORK/records.json"
EXPECTED_ROWS=$(wc -l <"$WORK/expected.txt")
rows() { [ "$(history_sql 'SELECT count(*) FROM emergency_events' 2>/dev/null)" = "$1" ]; }
wait_for rows "$EXPECTED_ROWS" || fail "expected $EXPECTED_ROWS history rows, found $(history_sql 'SELECT count(*) FROM emergency_events')"
# source_ip is "address (protocol)".
history_sql "SELECT dialed || '|' || user_name || '|' || user_extension || '|' ||
             substr(source_ip, instr(source_ip, '(') + 1, 3) FROM emergency_events ORDER BY user_extension" >"$WORK/stored.txt"
diff -u "$WORK/expected.txt" "$WORK/stored.txt" || fail "the history does not hold the records sent"
LOGGED=$(grep -c '| WARNING | .*Emergency event id=[0-9]* source=127.0.0.1 protocol=\(UDP\|TCP\) dialed=911' \
    "$DATA/Olvane_Application.log" || true)
[ "$LOGGED" = "$EXPECTED_ROWS" ] || fail "expected $EXPECTED_ROWS emergency records in the log, found $LOGGED"

# Every event is mailed through STARTTLS, logged in with the protected password.
sent() { [ "$(history_sql "SELECT count(*) FROM emergency_events WHERE email_status = 'Sent'" 2>/dev/null)" = "$1" ]; }
# Each e-mail may take up to the SMTP time-out of 20 s and a retry on a busy machine.
WAIT_SECONDS=180 wait_for sent "$EXPECTED_ROWS" || {
    history_sql 'SELECT id, email_status FROM emergency_events' >&2
    cat "$RECORD_trusted" >&2
    fail "not every alert e-mail was sent"
}
check_mail() { # record file, count of logged-in sessions expected
    "$PYTHON" - "$1" "$2" "$USER_NAME" "$PASSWORD" <<'PY'
import json, sys
record, want, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
sessions = [s for s in json.load(open(record, encoding="utf-8"))["sessions"] if s["auth"]]
good = [s for s in sessions if s["auth"]["success"] and s["auth"]["encrypted"] and s["auth"]["login"] == user
        and s["auth"]["password"] == password and "STARTTLS" in s["commands"] and s["messages"]]
if len(good) != want or len(sessions) != want:
    sys.exit(f"expected {want} encrypted logins with the saved password, found {len(good)} of {len(sessions)}")
PY
}
check_mail "$RECORD_trusted" "$EXPECTED_ROWS" || fail "the alert e-mails did not arrive as expected"

echo "Restarting olvane.exe: the protected password must still work"
olvane_stop
olvane_start "$EXE" "$APPDATA_UNIX"
"$PYTHON" -c 'import base64, json; print(json.dumps([["UDP", base64.b64encode(b"Emergency Dialled:911 Usr:4031:\"Restart\"").decode()]]))' \
    >"$WORK/restart.json"
send_records "$WORK/restart.json"
WAIT_SECONDS=180 wait_for sent $((EXPECTED_ROWS + 1)) || fail "the alert e-mail after the restart was not sent"
check_mail "$RECORD_trusted" $((EXPECTED_ROWS + 1)) || fail "the e-mail after the restart did not log in"

echo "A server with a certificate the system does not trust"
olvane_stop
write_settings "$PORT_untrusted"
olvane_start "$EXE" "$APPDATA_UNIX"
"$PYTHON" -c 'import base64, json; print(json.dumps([["TCP", base64.b64encode(b"Emergency Dialled:911 Usr:4041:\"Untrusted\"").decode()]]))' \
    >"$WORK/untrusted.json"
send_records "$WORK/untrusted.json"
failed() { history_sql "SELECT email_status FROM emergency_events WHERE user_extension = '4041'" 2>/dev/null | grep -q '^Failed: '; }
WAIT_SECONDS=180 wait_for failed || fail "the e-mail to the untrusted server did not fail"
STATUS=$(history_sql "SELECT email_status FROM emergency_events WHERE user_extension = '4041'")
case "$STATUS" in
"Failed: The secure connection to localhost failed: "*) ;;
*) fail "unexpected status for the untrusted server: $STATUS" ;;
esac
"$PYTHON" - "$RECORD_untrusted" <<'PY' || fail "a login reached the untrusted server"
import json, sys
sys.exit(any(s["auth"] for s in json.load(open(sys.argv[1]))["sessions"]))
PY
olvane_stop
echo "olvane.exe under Wine: all checks passed (first start listened after $FIRST_START_MS ms; status for the untrusted server: $STATUS)"

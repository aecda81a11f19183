#!/usr/bin/env bash
# The Olvane service as its system unit runs it, with nobody signed in: packaging/olvaned.service passes
# systemd-analyze verify, and the olvaned of the normal build runs in private mount and network namespaces
# under the unit's user, groups and capabilities (made by systemd-sysusers from packaging/olvaned.sysusers on a
# fresh /etc of its own), binds the real port 514, tells a stand-in service manager READY=1, stores a 911
# record sent over UDP and one over TCP in the history, logs them, e-mails them to a real SMTP server
# process, writes its WARNING records to a stand-in journal socket with SYSLOG_IDENTIFIER=olvaned and
# PRIORITY=4, lets a desk user in olvane-operators read the history (not write it) while it runs and one
# outside the group not even that, keeps its settings, password and log to itself, and at SIGTERM logs the
# count of unacknowledged calls, tells STOPPING=1 and ends with 0.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OLVANED=$ROOT/build/service/olvaned
UNIT=$ROOT/packaging/olvaned.service
WORK=$(mktemp -d "${TMPDIR:-/tmp}/olvane-service.XXXXXX")
fail() { echo "54-service: $*" >&2; exit 1; }
cleanup() { if [ -n "${OLVANE_KEEP_WORK:-}" ]; then echo "kept $WORK"; else rm -rf "$WORK"; fi; }
trap cleanup EXIT

for tool in systemd-analyze systemd-sysusers unshare setpriv ip ss sqlite3 python3 mount; do
    command -v "$tool" >/dev/null || fail "$tool is missing (packages systemd, util-linux, iproute2, sqlite3, python3)"
done
[ -x "$OLVANED" ] || fail "$OLVANED is missing (run the normal build)"
[ "$(id -u)" -eq 0 ] || fail "namespaces and another user need root"
# Debian's interpreter, which has python3-aiosmtpd; the first python3 on PATH may be another one.
PYTHON=/usr/bin/python3

echo "The system unit"
for line in Type=notify User=olvaned Group=olvane-operators StateDirectory=olvaned StateDirectoryMode=0750 \
    RuntimeDirectory=olvaned UMask=0077 \
    RuntimeDirectoryMode=0755 AmbientCapabilities=CAP_NET_BIND_SERVICE CapabilityBoundingSet=CAP_NET_BIND_SERVICE \
    ProtectSystem=strict ProtectHome=yes NoNewPrivileges=yes PrivateTmp=yes Restart=always \
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK" WantedBy=multi-user.target; do
    grep -qxF "$line" "$UNIT" || fail "olvaned.service lacks $line"
done
# verify wants the program it starts: the one of this build stands in for /usr/bin/olvaned.
mkdir "$WORK/unit"
sed "s|^ExecStart=/usr/bin/olvaned|ExecStart=$OLVANED|" "$UNIT" >"$WORK/unit/olvaned.service"
report=$(systemd-analyze --man=no verify "$WORK/unit/olvaned.service" 2>&1) ||
    { echo "$report" >&2; fail "systemd-analyze refuses olvaned.service"; }
[ -z "$report" ] || { echo "$report" >&2; fail "systemd-analyze warns about olvaned.service"; }
echo "  systemd-analyze verify: no remark"
ARGS=$(sed -n 's|^ExecStart=/usr/bin/olvaned ||p' "$UNIT")

# The program where the service's user can reach it (the build folder may be closed to others).
install -m 755 "$OLVANED" "$WORK/olvaned"
chmod 755 "$WORK"

cat >"$WORK/listen.py" <<'PY'
# A datagram socket that appends what it receives to a file: the service manager's notification socket,
# or the journal's native socket (its binary field form, for values with line ends, decoded).
import os, socket, struct, sys
path, record = sys.argv[1], sys.argv[2]
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
os.chmod(path, 0o666)
open(record + ".ready", "w").close()
while True:
    data = sock.recv(1 << 20)
    fields, rest = [], data
    while rest:
        line, sep, tail = rest.partition(b"\n")
        if b"=" in line:
            fields.append(line.decode("utf-8", "replace"))
            rest = tail
        else:
            (size,) = struct.unpack("<Q", tail[:8])
            value = tail[8:8 + size]
            fields.append(line.decode() + "=" + value.decode("utf-8", "replace").replace("\n", "\\n"))
            rest = tail[8 + size + 1:]
    with open(record, "a") as out:
        out.write(" | ".join(fields) + "\n")
PY

cat >"$WORK/inside.sh" <<'INSIDE'
set -euo pipefail
WORK=$1 ROOT=$2 ARGS=$3
fail() { echo "54-service: $*" >&2; exit 1; }
PIDS=()
trap 'for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT
ip link set lo up
# A fresh /etc for the service's user and groups, and a /run of its own for the sockets.
mkdir -p "$WORK/etc-upper" "$WORK/etc-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$WORK/etc-upper,workdir=$WORK/etc-work" /etc
mount -t tmpfs -o mode=755 tmpfs /run
systemd-sysusers "$ROOT/packaging/olvaned.sysusers"
getent passwd olvaned >/dev/null || fail "systemd-sysusers made no user olvaned"
id -nG olvaned | grep -qw olvane-operators || fail "olvaned is not in olvane-operators: $(id -nG olvaned)"

# Two desk users: one an operator, one not.
useradd -M -N -s /usr/sbin/nologin -G olvane-operators desk
useradd -M -N -s /usr/sbin/nologin outsider

# What systemd makes for the unit: the state folder (0750, the operators' group) and the runtime folder
# (0755), the service's own; the state folder in the test's own folder, in place of /var/lib/olvaned.
STATE=$WORK/state
install -d -m 750 -o olvaned -g olvane-operators "$STATE"
install -d -m 755 -o olvaned -g olvane-operators /run/olvaned
mkdir -p /run/systemd/journal
"$PYTHON" "$WORK/listen.py" /run/systemd/journal/socket "$WORK/journal" & PIDS+=($!)
"$PYTHON" "$WORK/listen.py" /run/olvaned-notify "$WORK/notify" & PIDS+=($!)
"$PYTHON" "$ROOT/tests/support/smtp_server.py" --record "$WORK/smtp.json" --user alerts@olvane.test \
    --password 'Svc-Pass-514' >"$WORK/smtp.port" 2>"$WORK/smtp.log" & PIDS+=($!)
for _ in $(seq 1 100); do
    [ -f "$WORK/journal.ready" ] && [ -f "$WORK/notify.ready" ] && grep -q '^PORT ' "$WORK/smtp.port" && break
    sleep 0.1
done
SMTP_PORT=$(sed -n 's/^PORT //p' "$WORK/smtp.port")
[ -n "$SMTP_PORT" ] || { cat "$WORK/smtp.log" >&2; fail "the SMTP server did not start"; }
cat >"$STATE/Olvane_Email_Settings.json" <<JSON
{"customer_name": "Service Test", "smtp_server": "127.0.0.1", "smtp_port": $SMTP_PORT, "security": "None",
 "sender_email": "alerts@olvane.test", "recipients": "ops@site.test", "auto_send": true, "password_encrypted": ""}
JSON
printf 'Svc-Pass-514\n' >"$STATE/smtp-password"
chown olvaned:olvane-operators "$STATE/Olvane_Email_Settings.json" "$STATE/smtp-password"
# Left readable, as an earlier copy or a hand may leave it: the start closes it again.
chmod 644 "$STATE/Olvane_Email_Settings.json"
chmod 600 "$STATE/smtp-password"

# The unit's user, groups and capabilities, as systemd gives them; no session, no bus, no display.
# shellcheck disable=SC2086
setpriv --reuid=olvaned --regid=olvane-operators --init-groups --no-new-privs \
    --inh-caps=-all,+net_bind_service --ambient-caps=+net_bind_service --bounding-set=-all,+net_bind_service \
    env -i PATH=/usr/bin:/bin LANG=C.UTF-8 NOTIFY_SOCKET=/run/olvaned-notify \
    "$WORK/olvaned" ${ARGS/\/var\/lib\/olvaned/$STATE} >"$WORK/olvaned.out" 2>&1 &
SERVICE=$!
LOG=$STATE/Olvane_Application.log
for _ in $(seq 1 200); do grep -q '^READY=1$' "$WORK/notify" 2>/dev/null && break; sleep 0.1; done
grep -q '^READY=1$' "$WORK/notify" 2>/dev/null || { cat "$WORK/olvaned.out" "$LOG" >&2 || true; fail "olvaned did not tell READY=1"; }
[ "$(cat "$STATE/ports")" = "udp=514 tcp=514" ] || fail "olvaned's ports: $(cat "$STATE/ports")"
ss -Hlunp "sport = :514" | grep -q '"olvaned"' || fail "olvaned does not listen on UDP 514"
ss -Hltnp "sport = :514" | grep -q '"olvaned"' || fail "olvaned does not listen on TCP 514"
status=/proc/$SERVICE/status
[ "$(awk '/^Uid:/ { print $3 }' "$status")" = "$(id -u olvaned)" ] || fail "olvaned does not run as its user"
# CAP_NET_BIND_SERVICE is bit 10: nothing else in effect, allowed or inheritable later.
for set in CapEff CapPrm CapBnd CapAmb; do
    [ "$(awk -v set="$set:" '$1 == set { print $2 }' "$status")" = 0000000000000400 ] ||
        fail "olvaned's $set is $(awk -v set="$set:" '$1 == set { print $2 }' "$status"), not CAP_NET_BIND_SERVICE alone"
done
echo "  olvaned runs as $(id -un olvaned) ($(id -nG olvaned | tr ' ' ',')), CAP_NET_BIND_SERVICE alone, on UDP and TCP 514"

"$PYTHON" - <<'PY'
import socket
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.sendto(b'Emergency call blocked! Location:"Lobby" Dialled:911 Usr:511:"Service UDP" Extn:511:12:TDM:M1P2',
           ("127.0.0.1", 514))
tcp = socket.create_connection(("127.0.0.1", 514))
tcp.sendall(b'<134>Emergency call blocked! Location:"Ward 2" Dialled:911 Usr:512:"Service TCP" Extn:512:12:TDM:M1P2\n')
tcp.close()
PY
HISTORY=$STATE/Olvane_History.db
rows() { sqlite3 "file:$HISTORY?mode=ro" "SELECT user_name || '/' || email_status FROM emergency_events ORDER BY user_name" 2>/dev/null || true; }
mails() { "$PYTHON" -c 'import json, sys
try: print(sum(len(s.get("messages", [])) for s in json.load(open(sys.argv[1]))["sessions"]))
except Exception: print(0)' "$WORK/smtp.json"; }
for _ in $(seq 1 300); do
    [ "$(rows | grep -c '/Sent')" -eq 2 ] && [ "$(mails)" -eq 2 ] && break
    sleep 0.1
done
[ "$(rows | grep -c '/Sent')" -eq 2 ] || { cat "$LOG" >&2; fail "the history holds: $(rows | tr '\n' ' ')"; }
[ "$(mails)" -eq 2 ] || { cat "$WORK/smtp.log" >&2; fail "the SMTP server received $(mails) messages, not 2"; }
echo "  stored and e-mailed: $(rows | tr '\n' ' ')"
grep -q '| WARNING | Thread-[0-9]* (announce) | Emergency event id=1 ' "$LOG" || { cat "$LOG" >&2; fail "the call is not logged"; }
grep -q 'MESSAGE=Emergency event id=1 .* | PRIORITY=4 | SYSLOG_IDENTIFIER=olvaned$' "$WORK/journal" ||
    { cat "$WORK/journal" >&2; fail "the journal did not get the call's WARNING record"; }
grep -q 'MESSAGE=.*started' "$WORK/journal" && fail "an INFO record went to the journal"

# While the service writes it: an operator reads the history and cannot change it; anyone else reads nothing,
# and the settings, the password and the log are the service's alone.
as_user() { local who=$1; shift; setpriv --reuid="$who" --regid=users --init-groups env -i PATH=/usr/bin:/bin "$@"; }
seen=$(as_user desk sqlite3 "file:$HISTORY?mode=ro" "SELECT count(*) FROM emergency_events" 2>&1) ||
    fail "an operator cannot read the history: $seen ($(ls -ln "$STATE" | tr '\n' ' '))"
[ "$seen" = 2 ] || fail "an operator reads $seen rows, not 2"
as_user desk sqlite3 "$HISTORY" "DELETE FROM emergency_events" >/dev/null 2>&1 &&
    fail "an operator could change the history"
as_user desk cat "$STATE/smtp-password" "$STATE/Olvane_Email_Settings.json" "$LOG" >/dev/null 2>&1 &&
    fail "an operator can read the service's settings, password or log"
as_user outsider sqlite3 "file:$HISTORY?mode=ro" "SELECT count(*) FROM emergency_events" >/dev/null 2>&1 &&
    fail "a user outside olvane-operators can read the history"
[ "$(as_user desk sqlite3 "file:$HISTORY?mode=ro" "SELECT count(*) FROM emergency_events")" = 2 ] ||
    fail "the history's rows are gone after the refused change"
echo "  history: read by an operator, not written; refused to a user outside the group ($(stat -c '%A %G' "$HISTORY"))"

kill -TERM "$SERVICE"
code=0
wait "$SERVICE" || code=$?
[ "$code" -eq 0 ] || { cat "$WORK/olvaned.out" >&2; fail "olvaned ended with $code at SIGTERM"; }
grep -q '| WARNING | MainThread | Closing on a shutdown request; unacknowledged emergency calls: 2$' "$LOG" ||
    { cat "$LOG" >&2; fail "SIGTERM did not log the unacknowledged count"; }
grep -q 'MESSAGE=Closing on a shutdown request; unacknowledged emergency calls: 2 | PRIORITY=4 | SYSLOG_IDENTIFIER=olvaned$' \
    "$WORK/journal" || fail "the journal did not get the count at SIGTERM"
grep -q '^STOPPING=1$' "$WORK/notify" || fail "olvaned did not tell STOPPING=1"
[ "$(stat -c '%U:%G %a' "$STATE" "$HISTORY" | tr '\n' ' ')" = "olvaned:olvane-operators 750 olvaned:olvane-operators 640 " ] ||
    fail "the state folder and history are not the service's, readable by the operators: $(stat -c '%U:%G %a %n' "$STATE" "$HISTORY")"
for private in Olvane_Email_Settings.json smtp-password Olvane_Application.log; do
    [ "$(stat -c '%U %a' "$STATE/$private")" = "olvaned 600" ] ||
        fail "$private is not the service's alone: $(stat -c '%U:%G %a' "$STATE/$private")"
done
echo "  SIGTERM: the count logged and journaled, STOPPING=1, exit 0"
INSIDE

PYTHON=$PYTHON unshare --mount --net --fork bash "$WORK/inside.sh" "$WORK" "$ROOT" "$ARGS"
echo "54-service: passed"

#!/usr/bin/env bash
# Datagrams processed per second at full offered load, side by side on the same lines: a private rsyslogd
# (UDP input and a substring filter, as a syslog daemon would be set up for this job) on a high loopback
# port, then Olvane's own intake. Never touches a system instance: rsyslogd runs in the foreground with a
# configuration, work folder and pid file of its own, and is stopped at the end.
#
#   bench/compare_rsyslog.sh [BUILD_DIR] [SECONDS]
#
# Needs rsyslog (Debian package) and a build with -DOLVANE_BUILD_BENCH=ON.
set -euo pipefail
BUILD=${1:-build}
DURATION=${2:-10}
PORT=25514
WORK=$(mktemp -d "${TMPDIR:-/tmp}/olvane-rsyslog.XXXXXX")
RSYSLOG_PID=
cleanup() {
    [ -n "$RSYSLOG_PID" ] && kill "$RSYSLOG_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

cat >"$WORK/rsyslog.conf" <<CONF
global(workDirectory="$WORK")
module(load="imudp")
module(load="impstats" interval="1" format="json" log.syslog="off" log.file="$WORK/stats.log" resetCounters="off")
input(type="imudp" address="127.0.0.1" port="$PORT" ruleset="olvane")
ruleset(name="olvane") {
    if (\$rawmsg contains "mergency") then {
        action(type="omfile" file="$WORK/emergency.log")
    }
}
CONF
rsyslogd -n -f "$WORK/rsyslog.conf" -i "$WORK/rsyslogd.pid" &
RSYSLOG_PID=$!
sleep 2

sent=$("$BUILD/bench/olvane_flood" --send-only --target-port "$PORT" --rate 0 --seconds "$DURATION" --every 1000 --senders 3)
# Let the daemon finish what it took and write its counters twice more.
sleep 3
read -r submitted seconds < <(/usr/bin/python3 - "$WORK/stats.log" <<'PY'
import json, sys
counts = []
for line in open(sys.argv[1]):
    start = line.find("{")
    if start < 0:
        continue
    try:
        record = json.loads(line[start:])
    except ValueError:
        continue
    if record.get("origin") == "imudp" and "submitted" in record:
        counts.append(record["submitted"])
# One record a second: the run lasted from the first rise to the last rise.
rising = [i for i in range(1, len(counts)) if counts[i] > counts[i - 1]]
seconds = (rising[-1] - rising[0] + 1) if rising else 1
print(counts[-1] if counts else 0, seconds)
PY
)
emergencies=$(wc -l <"$WORK/emergency.log" 2>/dev/null || echo 0)
kill "$RSYSLOG_PID"
wait "$RSYSLOG_PID" 2>/dev/null || true
RSYSLOG_PID=

rsyslog_rate=$((submitted / seconds))
echo "rsyslog: sender $sent"
echo "rsyslog: processed $submitted datagrams in about $seconds s = $rsyslog_rate per second, $emergencies emergency lines written"

olvane=$("$BUILD/bench/olvane_flood" --rate 0 --seconds "$DURATION" --every 1000 --senders 3)
echo "olvane:  $olvane"
olvane_rate=$(echo "$olvane" | /usr/bin/python3 -c 'import json,sys; print(int(json.load(sys.stdin)["processed_per_second"]))')
/usr/bin/python3 -c "print('ratio olvane/rsyslog: %.2f' % ($olvane_rate / max(1, $rsyslog_rate)))"

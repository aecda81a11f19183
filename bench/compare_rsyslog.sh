#!/usr/bin/env bash
# Olvane beside a private rsyslogd (UDP input and a substring filter, as a syslog daemon would be set up
# for this job) on the same lines, in one run:
#   1. CPU seconds at rest and at 1,000, 5,000 and 50,000 routine datagrams a second (the whole process:
#      rsyslogd from /proc, Olvane's whole program on the offscreen platform from olvane_cpu_load);
#   2. datagrams processed per second at full offered load (three senders), with 0.1 % and with 2 %
#      emergency records.
# Never touches a system instance: rsyslogd runs in the foreground with a configuration, work folder and
# pid file of its own on a high loopback port, and is stopped at the end. Traffic goes to 127.0.0.1 only.
#
#   bench/compare_rsyslog.sh [BUILD_DIR] [SECONDS] [EVERY] [BEFORE_BUILD_DIR]
#
# EVERY makes every N-th datagram of the steady loads an emergency record (50 for 2 %; routine only when
# not given); BEFORE_BUILD_DIR measures an earlier build's program in the same run beside this one.
# RATES="5000" picks the steady rates (1000 5000 50000 unless given); FULL_LOAD=0 leaves out section 2.
#
# Needs rsyslog (installed by scripts/olvane.sh, which the relay test needs too) and a build with
# -DOLVANE_BUILD_BENCH=ON.
set -euo pipefail
BUILD=${1:-build}
DURATION=${2:-10}
EVERY=${3:-100000000}
BEFORE=${4:-}
RATES=${RATES:-1000 5000 50000}
FULL_LOAD=${FULL_LOAD:-1}
PORT=25514
WORK=$(mktemp -d "${TMPDIR:-/tmp}/olvane-rsyslog.XXXXXX")
RSYSLOG_PID=
TICKS=$(getconf CLK_TCK)
cleanup() {
    [ -n "$RSYSLOG_PID" ] && kill "$RSYSLOG_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

start_rsyslog() {
    rm -f "$WORK/stats.log" "$WORK/emergency.log"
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
}

stop_rsyslog() {
    kill "$RSYSLOG_PID"
    wait "$RSYSLOG_PID" 2>/dev/null || true
    RSYSLOG_PID=
}

# utime + stime of the daemon, in seconds.
rsyslog_cpu() {
    awk -v ticks="$TICKS" '{ print ($14 + $15) / ticks }' "/proc/$RSYSLOG_PID/stat"
}

send() { # RATE EVERY
    "$BUILD/bench/olvane_flood" --send-only --target-port "$PORT" --rate "$1" --seconds "$DURATION" --every "$2" --senders "${3:-1}"
}

echo "== CPU at rest and at steady routine load (${DURATION} s each)"
start_rsyslog
before=$(rsyslog_cpu)
sleep "$DURATION"
after=$(rsyslog_cpu)
rsyslog_idle=$(awk -v a="$after" -v b="$before" 'BEGIN { print a - b }')
declare -A rsyslog_cpu_at
for rate in $RATES; do
    before=$(rsyslog_cpu)
    send "$rate" "$EVERY" >/dev/null
    sleep 0.3
    after=$(rsyslog_cpu)
    rsyslog_cpu_at[$rate]=$(awk -v a="$after" -v b="$before" 'BEGIN { print a - b }')
done
stop_rsyslog
rate_list=$(echo "$RATES" | tr ' ' ',')
compare_cpu() { # BUILD LABEL
    local olvane_cpu rsyslog_json=""
    olvane_cpu=$("$1/bench/olvane_cpu_load" --rates "$rate_list" --seconds "$DURATION" --idle-seconds "$DURATION" \
        --every "$EVERY" 2>/dev/null | tail -1)
    echo "olvane_cpu_load ($2): $olvane_cpu"
    for rate in $RATES; do rsyslog_json+="\"rate_$rate\": ${rsyslog_cpu_at[$rate]}, "; done
    /usr/bin/python3 - "$olvane_cpu" "{${rsyslog_json}\"idle\": $rsyslog_idle}" "$2" <<'PY'
import json, sys
olvane = json.loads(sys.argv[1])
rsyslog = json.loads(sys.argv[2])
print("%-12s %14s %14s %8s   (%s)" % ("load", "rsyslog CPU-s", "olvane CPU-s", "ratio", sys.argv[3]))
for key in ["idle"] + sorted((k for k in rsyslog if k != "idle"), key=lambda k: int(k[5:])):
    mine = olvane[key]["cpu_seconds"]
    print("%-12s %14.3f %14.3f %8.2f" % (key, rsyslog[key], mine, mine / max(rsyslog[key], 1e-3)))
PY
}
compare_cpu "$BUILD" "this build"
[ -n "$BEFORE" ] && compare_cpu "$BEFORE" "before: $BEFORE"
[ "$FULL_LOAD" = 1 ] || exit 0

full_load() { # EVERY LABEL
    start_rsyslog
    send 0 "$1" 3 >/dev/null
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
    stop_rsyslog
    rsyslog_rate=$((submitted / seconds))
    olvane=$("$BUILD/bench/olvane_flood" --rate 0 --seconds "$DURATION" --every "$1" --senders 3)
    olvane_rate=$(echo "$olvane" | /usr/bin/python3 -c 'import json,sys; print(int(json.load(sys.stdin)["processed_per_second"]))')
    echo "rsyslog ($2): processed $submitted datagrams in about $seconds s = $rsyslog_rate per second, $emergencies emergency lines written"
    echo "olvane  ($2): $olvane"
    /usr/bin/python3 -c "import sys; print('ratio olvane/rsyslog (' + sys.argv[1] + '): %.2f' % ($olvane_rate / max(1, $rsyslog_rate)))" "$2"
}

echo "== Full offered load, three senders (${DURATION} s each)"
full_load 1000 "0.1 % emergencies"
full_load 50 "2 % emergencies"

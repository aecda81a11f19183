#!/usr/bin/env bash
# Alerts on several desks: the shipped relays tested for real. Five network namespaces joined by veth pairs
# (the telephone system, the relay, desk A, desk B, a rogue host), an Olvane of the normal build in each
# desk, and the records of tests/deploy/relay_records.py sent three ways, each to fresh desks:
#   direct  from the relay host straight to each desk: the reference rows;
#   rsyslog through rsyslogd with deploy/olvane-relay.conf, sent by the telephone system: the same rows for
#           every record without NUL bytes (rsyslog turns NUL into "#000"; docs/DEPLOYMENT.md says so);
#   off     through rsyslog with desk B off, then one more record once it is back;
#   nft     through the kernel copy of deploy/olvane-relay.nft, sent by the telephone system: the same rows
#           for every record (the largest datagram in IP fragments included), with the telephone system's
#           own address as the source.
# The relays and the desks' firewalls are set up with the command blocks of docs/DEPLOYMENT.md as they stand
# (those after a "<!-- test: NAME -->" line, with this network's addresses in place of the examples), each
# host on a fresh /etc of its own (an overlay over this machine's Debian /etc), and what they enabled is
# started again after the rulesets are flushed, as a boot would. Behind each relay, a record from any
# other address than the one the document says to allow must be dropped, and an emergency record that the
# rogue host sends to the relay must be stored on no desk.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OLVANE=$ROOT/build/app/olvane
RECORDS=$ROOT/tests/deploy/relay_records.py
DOC=$ROOT/docs/DEPLOYMENT.md
TAG=olv-deploy-relay-$$
PHONE=$TAG-phone RELAY=$TAG-relay DESK_A=$TAG-a DESK_B=$TAG-b ROGUE=$TAG-rogue
WORK=$(mktemp -d "${TMPDIR:-/tmp}/olvane-relay.XXXXXX")
START=$(date +%s.%N)
PIDS=()

cleanup() {
    for pid in "${PIDS[@]}" $(cat "$WORK"/*/state/pids 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    for ns in "$PHONE" "$RELAY" "$DESK_A" "$DESK_B" "$ROGUE"; do ip netns del "$ns" 2>/dev/null || true; done
    [ -n "${OLVANE_KEEP_WORK:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "51-relay: $*" >&2; exit 1; }

for tool in ip rsyslogd nft python3 ss mount; do
    command -v "$tool" >/dev/null || fail "$tool is missing (packages iproute2, rsyslog, nftables, python3, mount)"
done
[ -x "$OLVANE" ] || fail "$OLVANE is missing (run the normal build)"
[ "$(id -u)" -eq 0 ] || fail "network namespaces need root"
# The document's steps are written for Debian 12 as installed: its own nftables.conf, no /etc/nftables.d.
wanted=$(dpkg-query -W -f='${Conffiles}' nftables | awk '$1 == "/etc/nftables.conf" { print $2 }')
[ "$(md5sum </etc/nftables.conf | cut -d' ' -f1)" = "$wanted" ] ||
    fail "/etc/nftables.conf is not Debian's own, so the document's nftables steps cannot be tried as on a fresh machine"

# --- The document's command blocks, run as root on a host of the test network
doc_block() { # name [sed expression]: the block after "<!-- test: name -->", addresses replaced
    local block
    block=$(awk -v marker="<!-- test: $1 -->" '
        $0 == marker { armed = 1; next }
        armed && /^```/ { if (inside) exit; inside = 1; next }
        inside { print }' "$DOC")
    [ -n "$block" ] || fail "docs/DEPLOYMENT.md has no command block marked \"<!-- test: $1 -->\""
    printf '%s\n' "$block" | sed -e "${2:-s/^//}"
}
# Stands in for systemd on the test's hosts: starts a unit's ExecStart (enable --now, start, restart) and
# notes what is enabled; "olvane-test-boot" starts every enabled unit, as a boot would.
mkdir -p "$WORK/shim"
cat >"$WORK/shim/systemctl" <<'SHIM'
#!/usr/bin/env bash
set -euo pipefail
state=${OLVANE_HOST_STATE:?}
unit_file() {
    local unit=$1 dir
    [[ $unit == *.* ]] || unit=$unit.service
    for dir in /etc/systemd/system /lib/systemd/system /usr/lib/systemd/system; do
        [ -f "$dir/$unit" ] && { echo "$dir/$unit"; return; }
    done
    echo "systemctl: Unit $unit not found." >&2
    exit 5
}
start() {
    local file command
    file=$(unit_file "$1")
    command=$(sed -n 's/^ExecStart=[-@:+!]*//p' "$file" | head -1)
    echo "$1" >>"$state/started"
    if grep -qx 'Type=oneshot' "$file"; then
        $command
    else
        setsid $command >>"$state/$(basename "$file").log" 2>&1 </dev/null &
        echo $! >>"$state/pids"
    fi
}
now=
units=()
command=${1:?}
shift
for arg in "$@"; do [ "$arg" = --now ] && now=1 || units+=("$arg"); done
case "$command" in
    daemon-reload) ;;
    enable) for unit in "${units[@]}"; do unit_file "$unit" >/dev/null; echo "$unit" >>"$state/enabled"; [ -z "$now" ] || start "$unit"; done ;;
    start | restart) for unit in "${units[@]}"; do start "$unit"; done ;;
    olvane-test-boot) [ ! -f "$state/enabled" ] || for unit in $(sort -u "$state/enabled"); do start "$unit"; done ;;
    *) echo "systemctl: the test does not stand in for \"$command\"" >&2; exit 1 ;;
esac
SHIM
chmod 755 "$WORK/shim/systemctl"
# Runs the script on stdin as root on host (network namespace ns, its own fresh /etc) from folder.
as_root_on() { # ns host folder
    local top=$WORK/host-$2
    mkdir -p "$top/upper" "$top/work" "$top/state" "$3"
    cat >"$top/block.sh"
    ip netns exec "$1" bash -c '
        set -euo pipefail
        mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc
        cd "$2"
        OLVANE_HOST_STATE=$1/state PATH="$3:$PATH" bash -euo pipefail "$1/block.sh"' _ "$top" "$3" "$WORK/shim" ||
        { cat "$top"/state/*.log 2>/dev/null >&2 || true; fail "the document's commands failed on host $2"; }
}
# After the rulesets are flushed: what the host loads at boot.
boot() { # ns host
    ip netns exec "$1" nft flush ruleset
    echo "systemctl olvane-test-boot" | as_root_on "$1" "$2" "$WORK/host-$2"
}
# A desk's firewall as the document sets it up for records that come through relay kind, direct or rsyslog.
desk_firewall() { # ns host kind relay_address_seen_by_the_desk
    local folder=$WORK/host-$2/files
    mkdir -p "$folder"
    cp "$ROOT/deploy/olvane-desk.nft" "$folder/"
    { doc_block "desk-sender-$3" "s/192\.0\.2\.20/10.77.0.2/g; s/192\.0\.2\.10/$4/g"; doc_block desk-firewall; } |
        as_root_on "$1" "$2" "$folder"
    boot "$1" "$2"
    ip netns exec "$1" nft list table inet olvane_desk >/dev/null || fail "host $2: no desk firewall after a boot"
}

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# --- The network: telephone 10.77.0.2 -- relay 10.77.0.1/.3, 10.77.1.1, 10.77.2.1 -- desks 10.77.1.2, 10.77.2.2;
# a rogue host 10.77.3.2 -- relay 10.77.3.1
for ns in "$PHONE" "$RELAY" "$DESK_A" "$DESK_B" "$ROGUE"; do
    ip netns add "$ns"
    in_ns "$ns" ip link set lo up
done
link() { # ns_left addr_left ns_right addr_right
    local left=v$RANDOM$RANDOM right=v$RANDOM$RANDOM
    ip link add "$left" type veth peer name "$right"
    ip link set "$left" netns "$1"
    ip link set "$right" netns "$3"
    in_ns "$1" ip addr add "$2" dev "$left"
    in_ns "$3" ip addr add "$4" dev "$right"
    in_ns "$1" ip link set "$left" up
    in_ns "$3" ip link set "$right" up
    LAST_RELAY_SIDE=$left
}
link "$RELAY" 10.77.0.1/24 "$PHONE" 10.77.0.2/24
in_ns "$RELAY" ip addr add 10.77.0.3/24 dev "$LAST_RELAY_SIDE"
link "$RELAY" 10.77.1.1/24 "$DESK_A" 10.77.1.2/24
link "$RELAY" 10.77.2.1/24 "$DESK_B" 10.77.2.2/24
link "$RELAY" 10.77.3.1/24 "$ROGUE" 10.77.3.2/24
in_ns "$PHONE" ip route add default via 10.77.0.1
in_ns "$ROGUE" ip route add default via 10.77.3.1
in_ns "$DESK_A" ip route add default via 10.77.1.1
in_ns "$DESK_B" ip route add default via 10.77.2.1
in_ns "$RELAY" sysctl -qw net.ipv4.ip_forward=1

# --- The shipped relays with this network's addresses in place of the documentation ones
# The files as the document says to edit them: this network's addresses in place of the examples.
RSYSLOG_FILES=$WORK/host-relay-rsyslog/files NFT_FILES=$WORK/host-relay-nft/files
mkdir -p "$RSYSLOG_FILES" "$NFT_FILES"
sed -e 's/192\.0\.2\.11/10.77.1.2/; s/192\.0\.2\.12/10.77.2.2/' \
    -e 's/^\$AllowedSender UDP, 192\.0\.2\.20$/$AllowedSender UDP, 10.77.0.2/' \
    "$ROOT/deploy/olvane-relay.conf" >"$RSYSLOG_FILES/olvane-relay.conf"
cp "$ROOT/deploy/olvane-relay.service" "$RSYSLOG_FILES/"
grep -q '10.77.1.2' "$RSYSLOG_FILES/olvane-relay.conf" && grep -q '10.77.2.2' "$RSYSLOG_FILES/olvane-relay.conf" ||
    fail "the desk addresses were not found in olvane-relay.conf"
grep -qx '\$AllowedSender UDP, 10.77.0.2' "$RSYSLOG_FILES/olvane-relay.conf" ||
    fail "the telephone system's address was not found in olvane-relay.conf"
sed -e 's/^define RELAY_ADDRESS = .*/define RELAY_ADDRESS = 10.77.0.3/; s/^define DESK_A = .*/define DESK_A = 10.77.1.2/' \
    -e 's/^define DESK_B = .*/define DESK_B = 10.77.2.2/; s/^define PHONE_SYSTEM = .*/define PHONE_SYSTEM = 10.77.0.2/' \
    "$ROOT/deploy/olvane-relay.nft" >"$NFT_FILES/olvane-relay.nft"
grep -qx 'define PHONE_SYSTEM = 10.77.0.2' "$NFT_FILES/olvane-relay.nft" ||
    fail "the telephone system's address was not found in olvane-relay.nft"
if command -v systemd-analyze >/dev/null; then
    report=$(systemd-analyze --man=no verify "$ROOT/deploy/olvane-relay.service" 2>&1) && [ -z "$report" ] ||
        { echo "$report" >&2; fail "systemd-analyze finds fault with deploy/olvane-relay.service"; }
fi

wait_for() { # what, command...
    local what=$1; shift
    for _ in $(seq 1 100); do "$@" && return 0; sleep 0.1; done
    fail "timed out waiting for $what"
}
listening() { in_ns "$1" ss -Hlun "sport = :514" | grep -q . && in_ns "$1" ss -Hltn "sport = :514" | grep -q .; }

# Fresh desks for one phase; their data folders are $WORK/<phase>-a and -b.
start_desks() { # phase [sides...]: both desks unless named
    local phase=$1 ns side
    shift
    local sides=("$@")
    [ ${#sides[@]} -eq 0 ] && sides=(a b)
    for side in "${sides[@]}"; do
        ns=$DESK_A; [ "$side" = b ] && ns=$DESK_B
        mkdir -p "$WORK/$phase-$side"
        ip netns exec "$ns" env -i PATH="$PATH" HOME="$WORK/$phase-$side" LOCALAPPDATA="$WORK/$phase-$side" \
            QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 TZ=UTC "$OLVANE" >"$WORK/$phase-$side.out" 2>&1 &
        PIDS+=($!)
        DESK_PIDS+=($!)
        wait_for "desk $side listening" listening "$ns"
    done
}
history_of() { echo "$WORK/$1-$2/Morrowell/Olvane/Olvane_History.db"; }
row_count() { python3 "$RECORDS" rows "$(history_of "$1" "$2")" 2>/dev/null | wc -l; }
stop_desks() { # phase rows_expected_on_a [rows_expected_on_b]
    local phase=$1 side expected
    local -A wanted=([a]=$2 [b]=${3:-$2})
    for side in a b; do
        expected=${wanted[$side]}
        for _ in $(seq 1 30); do [ "$(row_count "$phase" "$side")" -ge "$expected" ] && break; sleep 0.1; done
    done
    sleep 0.5 # anything beyond the expected rows would show now
    for pid in "${DESK_PIDS[@]}"; do kill "$pid"; wait "$pid" 2>/dev/null || true; done
    DESK_PIDS=()
    for side in a b; do python3 "$RECORDS" rows "$(history_of "$phase" "$side")" >"$WORK/$phase-$side.rows"; done
}

EXPECTED=$(python3 "$RECORDS" expected)
DESK_PIDS=()

echo "Phase direct: the records sent from the relay host to each desk"
start_desks direct
in_ns "$RELAY" python3 "$RECORDS" send 10.77.1.2
in_ns "$RELAY" python3 "$RECORDS" send 10.77.2.2
stop_desks direct "$EXPECTED"

echo "Phase rsyslog: the records sent by the telephone system to rsyslogd on the relay host, set up as the document says"
desk_firewall "$DESK_A" desk-a-rsyslog rsyslog 10.77.1.1
desk_firewall "$DESK_B" desk-b-rsyslog rsyslog 10.77.2.1
start_desks rsyslog
doc_block relay-rsyslog | as_root_on "$RELAY" relay-rsyslog "$RSYSLOG_FILES"
wait_for "rsyslogd listening" bash -c "ip netns exec '$RELAY' ss -Hlunp 'sport = :514' | grep -q rsyslogd"
grep -qx olvane-relay.service "$WORK/host-relay-rsyslog/state/enabled" || fail "the relay is not started at boot"
# The host's own rsyslog keeps its settings, the escaping of control characters among them.
changed=$(cd "$WORK/host-relay-rsyslog/upper" && find . -path './rsyslog*' | head -3)
[ -z "$changed" ] || fail "the document's rsyslog steps changed the host's own rsyslog configuration: $changed"
# A rogue host on the relay's network: the desks allow the relay, so only the relay can keep it out.
in_ns "$ROGUE" python3 "$RECORDS" send-rogue 10.77.0.1
in_ns "$ROGUE" python3 "$RECORDS" send-rogue 10.77.3.1
in_ns "$PHONE" python3 "$RECORDS" send 10.77.0.1
# Straight from the telephone system: not the address a desk behind rsyslog allows.
in_ns "$PHONE" python3 "$RECORDS" send-late 10.77.1.2
in_ns "$PHONE" python3 "$RECORDS" send-late 10.77.2.2
stop_desks rsyslog "$((EXPECTED - 1))"

echo "Phase off: desk B is off while the records are relayed, then comes back for one more"
start_desks off a
in_ns "$PHONE" python3 "$RECORDS" send 10.77.0.1
start_desks off b
in_ns "$PHONE" python3 "$RECORDS" send-late 10.77.0.1
stop_desks off "$((EXPECTED - 1 + 1))" 1 # A: the rsyslog rows and the late one; B: the late one only
for pid in $(cat "$WORK/host-relay-rsyslog/state/pids"); do kill "$pid"; done
wait_for "rsyslogd stopped" bash -c "! ip netns exec '$RELAY' ss -Hlunp 'sport = :514' | grep -q rsyslogd"

echo "Phase nft: the records sent by the telephone system to the relay's kernel copy, set up as the document says"
doc_block relay-nft | as_root_on "$RELAY" relay-nft "$NFT_FILES"
boot "$RELAY" relay-nft
in_ns "$RELAY" nft list table ip olvane_relay >/dev/null || fail "no kernel copy after a boot"
desk_firewall "$DESK_A" desk-a-nft direct 10.77.1.1
desk_firewall "$DESK_B" desk-b-nft direct 10.77.2.1
start_desks nft
in_ns "$ROGUE" python3 "$RECORDS" send-rogue 10.77.0.3
in_ns "$PHONE" python3 "$RECORDS" send 10.77.0.3
# From the relay host itself: not the address a desk behind the kernel copy allows.
in_ns "$RELAY" python3 "$RECORDS" send-late 10.77.1.2
in_ns "$RELAY" python3 "$RECORDS" send-late 10.77.2.2
stop_desks nft "$EXPECTED"
# The relay itself dropped the rogue's datagrams, not only the desks' firewalls.
rogue_drops=$(in_ns "$RELAY" nft list table ip olvane_relay | sed -n 's/.*udp dport 514 counter packets \([0-9]*\) .* drop$/\1/p')
[ "${rogue_drops:-0}" -ge 3 ] || fail "the kernel copy did not drop the rogue host's datagrams (dropped: ${rogue_drops:-none})"

python3 - "$WORK" "$EXPECTED" <<'PY'
import json, sys
work, expected = sys.argv[1], int(sys.argv[2])
def load(phase, side):
    with open("%s/%s-%s.rows" % (work, phase, side)) as f:
        return [json.loads(line) for line in f]
def by_extension(rows):
    return {row[5]: row for row in rows}   # user_extension: one per record of the table
ok = True
def check(condition, text):
    global ok
    print(("  ok   " if condition else "  FAIL ") + text)
    ok = ok and condition
for side, relay_source in (("a", "10.77.1.1 (UDP)"), ("b", "10.77.2.1 (UDP)")):
    direct, rsyslog, nft = load("direct", side), load("rsyslog", side), load("nft", side)
    print("desk %s: %d rows direct, %d through rsyslog, %d through nft" % (side.upper(), len(direct), len(rsyslog), len(nft)))
    check(len(direct) == expected and len(by_extension(direct)) == expected, "direct: one row per stored record")
    check(all(row[0] == relay_source for row in direct + rsyslog), "direct and rsyslog rows come from " + relay_source)
    check(all(row[0] == "10.77.0.2 (UDP)" for row in nft), "nft rows keep the telephone system's address")
    check([row[1:] for row in nft] == [row[1:] for row in direct], "nft: every row as sent directly, in order")
    # rsyslog escapes NUL as "#000" on receive: the record with 16-bit strings no longer reads as UTF-16.
    lost = {"303"}
    check([row for row in rsyslog if row[5] not in lost] == [row for row in direct if row[5] not in lost],
          "rsyslog: every other record gives the row it gives directly, in order")
    check(not any(row[5] in lost for row in rsyslog),
          "rsyslog: the UTF-16 record is not carried, as docs/DEPLOYMENT.md warns (update it if this changes)")
rogue = "399"  # the extension of relay_records.py's ROGUE record
check(not any(row[5] == rogue for phase in ("rsyslog", "off", "nft") for side in "ab" for row in load(phase, side)),
      "no desk stores the record of the rogue host, through either relay")
off = load("off", "a"), load("off", "b")
print("desk B off: %d rows on desk A, %d on desk B after it came back" % (len(off[0]), len(off[1])))
check([row[1:] for row in off[0][:-1]] == [row[1:] for row in load("rsyslog", "a")],
      "a desk that is off does not hold up the other: desk A has every relayed row")
check([row[5] for row in off[0][-1:]] == ["309"] and [row[5] for row in off[1]] == ["309"],
      "the desk that was off has only what came after it was back")
sys.exit(0 if ok else 1)
PY
python3 -c "import sys; print('51-relay: passed in %.1f s' % (float(sys.argv[2]) - float(sys.argv[1])))" "$START" "$(date +%s.%N)"

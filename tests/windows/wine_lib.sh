# Shared by the Wine tests of the Windows program: a private network namespace with its own wineserver, a
# throw-away prefix, starting and stopping olvane.exe, sending syslog records and reading the results.
# Source it after setting ROOT; it sets WORK and a trap that removes everything it made.
set -euo pipefail

WORK=$(mktemp -d "${TMPDIR:-/tmp}/olvane-winexe.XXXXXX")
NS=olvane-winexe-$$
export WINEPREFIX=$WORK/prefix
export WINEDEBUG=-all
# Wine turns file names and command lines into UTF-16 through the charset of the Unix locale: with none set,
# as in a minimal root, a file named with "ö" cannot even be made. The suites need the names as they are.
export LC_ALL=C.UTF-8
# No Mono or Gecko prompts, no menu entries of the prefix in the host desktop, and no debugger that waits
# after a crash (OLVANE_WINE_DEBUGGER=1 keeps it, for its backtrace in the output).
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
[ "${OLVANE_WINE_DEBUGGER:-0}" = 1 ] || WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winedbg.exe=d"
# Wine passes no QT_* variable to Windows programs; WINE<name> reaches them as <name>.
export WINEQT_QPA_PLATFORM=offscreen
unset DISPLAY WAYLAND_DISPLAY WINEPATH
# Debian's Python, which has the modules the test servers need.
PYTHON=${PYTHON:-/usr/bin/python3}
OLVANE_PIDS=()

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

wine_cleanup() {
    local status=$?
    if [ "$status" -ne 0 ] && [ -n "${DATA_UNIX:-}" ] && [ -e "$DATA_UNIX/Olvane_Application.log" ]; then
        echo "--- the program's log:" >&2
        tail -40 "$DATA_UNIX/Olvane_Application.log" >&2 || true
    fi
    if [ "$status" -ne 0 ] && [ -s "$WORK/olvane-stdout.log" ]; then
        echo "--- what Wine printed for the program:" >&2
        grep -v '^PE\|^ELF\|^0x' "$WORK/olvane-stdout.log" | tail -40 >&2 || true
    fi
    in_ns wineserver -k >/dev/null 2>&1 || true
    local pid
    for pid in "${BACKGROUND_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    ip netns del "$NS" 2>/dev/null || true
    rm -rf "$WORK"
    exit "$status"
}
BACKGROUND_PIDS=()
trap wine_cleanup EXIT

in_ns() { ip netns exec "$NS" "$@"; }

# The wineserver owns the program's sockets, so it must start inside the namespace: every Wine command
# runs there, and the first one (wineboot) starts it.
wine_start() {
    ip netns add "$NS"
    in_ns ip link set lo up
    local attempt status=0
    for attempt in 1 2; do
        status=0
        in_ns timeout 180 wineboot -i >"$WORK/wineboot.log" 2>&1 || status=$?
        [ "$status" -eq 0 ] && return 0
        echo "wineboot attempt $attempt ended with status $status" >&2
        in_ns wineserver -k >/dev/null 2>&1 || true
        rm -rf "$WINEPREFIX"
    done
    cat "$WORK/wineboot.log" >&2
    fail "wineboot failed"
}

# The Windows path of a Unix path, through Wine's Z: drive.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# olvane_start EXE LOCALAPPDATA: starts the program with that LOCALAPPDATA inside the Windows process
# environment (Wine sets the variable itself, so it is set through cmd), waits until both listeners are
# bound. DATA_UNIX is then the program's data folder, START_MS the milliseconds until both listened.
olvane_start() {
    local exe=$1 start_ns
    DATA_UNIX=$2/Morrowell/Olvane
    mkdir -p "$2"
    start_ns=$(date +%s%N)
    in_ns wine cmd /c "set LOCALAPPDATA=$(winpath "$2")&& $(winpath "$exe")" \
        >>"$WORK/olvane-stdout.log" 2>&1 &
    BACKGROUND_PIDS+=($!)
    local i
    for i in $(seq 1 600); do
        if in_ns ss -Hlnu 'sport = :514' | grep -q . && in_ns ss -Hlnt 'sport = :514' | grep -q .; then
            START_MS=$(( ($(date +%s%N) - start_ns) / 1000000 ))
            return 0
        fi
        sleep 0.2
    done
    cat "$WORK/olvane-stdout.log" >&2
    fail "olvane.exe did not listen on UDP and TCP 514 within 120 s"
}

olvane_stop() {
    in_ns wine taskkill /f /im olvane.exe >/dev/null 2>&1 || true
    local i
    for i in $(seq 1 100); do
        in_ns ss -Hlnt 'sport = :514' | grep -q . || return 0
        sleep 0.2
    done
    fail "olvane.exe did not stop"
}

# send_records FILE.json: sends [protocol, base64 payload] pairs to port 514, a second apart so that no
# two TCP payloads and no two records within the duplicate window are the same.
send_records() {
    in_ns "$PYTHON" - "$1" <<'PY'
import base64, json, socket, sys, time
for protocol, payload in json.load(open(sys.argv[1])):
    data = base64.b64decode(payload)
    if protocol == "UDP":
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.sendto(data, ("127.0.0.1", 514))
    else:
        with socket.create_connection(("127.0.0.1", 514), timeout=10) as s:
            s.sendall(data)
    time.sleep(0.3)
PY
}

# wait_for CONDITION-COMMAND...: up to WAIT_SECONDS (60) s.
wait_for() {
    local i
    for i in $(seq 1 $((${WAIT_SECONDS:-60} * 5))); do
        "$@" && return 0
        sleep 0.2
    done
    return 1
}

history_sql() { sqlite3 -batch -noheader "$DATA_UNIX/Olvane_History.db" "$1"; }

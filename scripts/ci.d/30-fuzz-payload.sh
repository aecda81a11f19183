#!/usr/bin/env bash
# Runs the payload fuzzer of the sanitizer build for 60 seconds from a copy of the committed seeds,
# so that new inputs found on the way do not land in the work tree. Any crash fails the step, and so
# does any input that takes more than a second: decoding must stay linear for payloads up to the
# 1 MiB that the TCP listener hands over, and a fuzzer that never sees a large or slow input cannot
# tell. A failing input is copied into the committed seeds, so that every later run tries it first.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
FUZZER=$ROOT/build-asan/fuzz/payload_fuzzer
SEEDS=$ROOT/fuzz/corpus/payload
if [ ! -x "$FUZZER" ]; then
    echo "payload fuzzer not built: $FUZZER" >&2
    exit 1
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp -r "$SEEDS" "$WORK/corpus"
mkdir -p "$WORK/artifacts"
cd "$WORK"
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$FUZZER" -max_total_time=60 -timeout=1 -rss_limit_mb=2048 -max_len=1048576 -print_final_stats=1 \
    -artifact_prefix="$WORK/artifacts/" "$WORK/corpus" >"$WORK/log" 2>&1 || status=$?
tail -n 30 "$WORK/log"
if [ "$status" -ne 0 ] || [ -n "$(ls -A "$WORK/artifacts")" ]; then
    echo "payload fuzzer failed (status $status); artifacts, now also seeds in $SEEDS:" >&2
    ls -l "$WORK/artifacts" >&2
    cp "$WORK/artifacts/"* "$SEEDS/" 2>/dev/null || true
    exit 1
fi

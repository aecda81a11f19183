#!/usr/bin/env bash
# Runs the payload fuzzer of the sanitizer build for 60 seconds from a copy of the committed seeds,
# so that new inputs found on the way do not land in the work tree. Any crash fails the step.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
FUZZER=$ROOT/build-asan/fuzz/payload_fuzzer
if [ ! -x "$FUZZER" ]; then
    echo "payload fuzzer not built: $FUZZER" >&2
    exit 1
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp -r "$ROOT/fuzz/corpus/payload" "$WORK/corpus"
mkdir -p "$WORK/artifacts"
cd "$WORK"
status=0
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$FUZZER" -max_total_time=60 -timeout=10 -rss_limit_mb=2048 -max_len=65535 -print_final_stats=1 \
    -artifact_prefix="$WORK/artifacts/" "$WORK/corpus" >"$WORK/log" 2>&1 || status=$?
tail -n 30 "$WORK/log"
if [ "$status" -ne 0 ] || [ -n "$(ls -A "$WORK/artifacts")" ]; then
    echo "payload fuzzer failed (status $status); artifacts:" >&2
    ls -l "$WORK/artifacts" >&2
    exit 1
fi

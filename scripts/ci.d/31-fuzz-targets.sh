#!/usr/bin/env bash
# Runs the settings, SMTP reply and CSV fuzzers of the sanitizer build side by side for 20 seconds each,
# every one from a copy of its committed seeds so that new inputs found on the way do not land in the
# work tree. Any crash, sanitizer report or leak fails the step.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
TARGETS=(settings smtp_reply csv)
for target in "${TARGETS[@]}"; do
    if [ ! -x "$ROOT/build-asan/fuzz/${target}_fuzzer" ]; then
        echo "${target} fuzzer not built: $ROOT/build-asan/fuzz/${target}_fuzzer" >&2
        exit 1
    fi
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
pids=()
for target in "${TARGETS[@]}"; do
    mkdir -p "$WORK/$target/artifacts"
    cp -r "$ROOT/fuzz/corpus/$target" "$WORK/$target/corpus"
    (cd "$WORK/$target" &&
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            "$ROOT/build-asan/fuzz/${target}_fuzzer" -max_total_time=20 -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$WORK/$target/artifacts/" "$WORK/$target/corpus" \
            >"$WORK/$target/log" 2>&1) &
    pids+=($!)
done
failed=0
for i in "${!TARGETS[@]}"; do
    target=${TARGETS[$i]}
    status=0
    wait "${pids[$i]}" || status=$?
    echo "== ${target}_fuzzer"
    tail -n 14 "$WORK/$target/log"
    if [ "$status" -ne 0 ] || [ -n "$(ls -A "$WORK/$target/artifacts")" ]; then
        echo "${target} fuzzer failed (status $status); artifacts:" >&2
        ls -l "$WORK/$target/artifacts" >&2
        failed=1
    fi
done
exit "$failed"

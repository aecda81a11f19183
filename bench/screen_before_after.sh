#!/bin/bash
# The operator's screen over large histories, two builds side by side in one run, scenario by scenario:
#   bench/screen_before_after.sh BEFORE_BUILD AFTER_BUILD [HISTORY_FOLDER_PREFIX]
# Both builds run over the same history files (made on first use; the 10,000,000 one takes 2.5 GB);
# delete them afterwards with: rm -r PREFIX-*
set -u
before=$1/bench/olvane_alert_latency
after=$2/bench/olvane_alert_latency
prefix=${3:-/tmp/olvane-screen}
run() {
    echo "== $1 ${*:3}"
    timeout 290 "$2" "${@:3}" 2>/dev/null | tail -1
}
for events in 1000000 10000000; do
    folder=$prefix-$events
    rounds_before=3
    [ "$events" = 10000000 ] && rounds_before=1 # each round takes more than a minute before
    run before "$before" --scenario burst --history "$events" --history-folder "$folder" --rounds $rounds_before
    run after "$after" --scenario burst --history "$events" --history-folder "$folder" --rounds 3
    for build in before after; do
        binary=$before
        [ $build = after ] && binary=$after
        run $build "$binary" --scenario burst --burst 12000 --burst-seconds 3 --history "$events" \
            --history-folder "$folder"
    done
done
for events in 1000 10000 100000 1000000; do
    run before "$before" --scenario steady --rate 50 --seconds 30 --history "$events" --history-folder "$prefix-$events"
    run after "$after" --scenario steady --rate 50 --seconds 30 --history "$events" --history-folder "$prefix-$events"
done
run after "$2/bench/olvane_history_scale" --events 1000000 --folder "$prefix-1000000"

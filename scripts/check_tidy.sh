#!/usr/bin/env bash
# Runs clang-tidy with .clang-tidy over the production folders, using the compile commands of a build that
# has been built (the generated moc headers must exist). Fails on any finding, naming each place.
#   scripts/check_tidy.sh [BUILD_DIR]    default: build
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${1:-build}
for tool in clang-tidy-14 run-clang-tidy-14 python3; do
    command -v "$tool" >/dev/null || { echo "check_tidy: $tool is missing (package clang-tidy-14)" >&2; exit 1; }
done
[ -f "$BUILD/compile_commands.json" ] || { echo "check_tidy: $BUILD/compile_commands.json is missing (build first)" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/olvane-tidy.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# The build's precompiled headers are GCC's, which clang cannot read: the same commands without them.
python3 - "$BUILD/compile_commands.json" "$WORK/compile_commands.json" <<'PY'
import json, re, sys
entries = json.load(open(sys.argv[1]))
for entry in entries:
    if "command" in entry:
        entry["command"] = re.sub(r"\s-include\s+\S*cmake_pch\.hxx\b", "", entry["command"]).replace(" -Winvalid-pch", "")
    if "arguments" in entry:
        args, kept = entry["arguments"], []
        skip = False
        for k, arg in enumerate(args):
            if skip:
                skip = False
                continue
            if arg == "-include" and k + 1 < len(args) and args[k + 1].endswith("cmake_pch.hxx"):
                skip = True
                continue
            if arg != "-Winvalid-pch":
                kept.append(arg)
        entry["arguments"] = kept
json.dump(entries, open(sys.argv[2], "w"))
PY

folders='base|platform|history|intake|notify|ui|app|service|console'
count=$(python3 -c 'import json,re,sys; print(sum(1 for e in json.load(open(sys.argv[1])) if re.search(sys.argv[2], e["file"])))' \
    "$WORK/compile_commands.json" "^$ROOT/($folders)/[^/]+\\.cpp\$")
status=0
run-clang-tidy-14 -p "$WORK" -j "$(nproc)" -quiet "^$ROOT/($folders)/[^/]+\\.cpp\$" >"$WORK/tidy.log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    # Colour codes out; the commands and per-file tallies say nothing.
    sed -e 's/\x1b\[[0-9;]*m//g' "$WORK/tidy.log" | grep -vE '^clang-tidy-14 |^[0-9]+ (warnings?|errors?) generated\.$|^Error while processing' >&2 || true
    echo "check_tidy: clang-tidy found the problems above ($count files checked)" >&2
    exit 1
fi
echo "clang-tidy found nothing ($count files checked)."

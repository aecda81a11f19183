#!/usr/bin/env bash
# Fails when a tracked C++ file differs from .clang-format or has an #include that climbs with "../", naming
# each place.
#   scripts/check_format.sh          every tracked .cpp and .h
#   scripts/check_format.sh FILE...  only these
# To apply the format instead: clang-format-14 -i FILE...
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format-14 >/dev/null; then
    echo "check_format: clang-format-14 is missing (package clang-format-14)" >&2
    exit 1
fi
if [ $# -gt 0 ]; then
    files=("$@")
else
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        mapfile -t files < <(git ls-files '*.cpp' '*.h')
    else
        # A tree copied without its history: every C++ file outside the build folders.
        mapfile -t files < <(find . -path './build*' -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print | sort)
    fi
fi
[ ${#files[@]} -gt 0 ] || exit 0
# Headers are named from their folder ("intake/x.h"), so the include roots enforce the layers; a path with
# ".." in it is found beside the including file and would reach across them.
if climbing=$(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]*/)?\.\./' "${files[@]}"); then
    echo "$climbing"
    echo "check_format: the includes above climb with ../; name the header from its folder instead" >&2
    exit 1
fi
if ! clang-format-14 --dry-run --Werror "${files[@]}"; then
    echo "check_format: the files above differ from .clang-format; run clang-format-14 -i on them" >&2
    exit 1
fi
echo "Formatting matches .clang-format (${#files[@]} files)."

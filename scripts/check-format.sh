#!/usr/bin/env bash
# Checks that every C++ source of the tree is formatted as .clang-format
# says, and lists the files that are not.
#
#   scripts/check-format.sh          check (exit 1 when a file differs)
#   scripts/check-format.sh --fix    reformat those files in place
#
# bench/peers/ is left as it is: it is a copy of the peer harness, kept
# comparable with the original line by line.
set -euo pipefail
cd "$(dirname "$0")/.."
formatter="${CLANG_FORMAT:-clang-format-14}"
command -v "$formatter" >/dev/null || { echo "check-format: $formatter not found; install clang-format-14 or set CLANG_FORMAT" >&2; exit 2; }

mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -v '^bench/peers/')
if [ "${1:-}" = "--fix" ]; then
    printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 16 "$formatter" -i --style=file
    echo "check-format: formatted ${#files[@]} files"
    exit 0
fi
unformatted=()
for f in "${files[@]}"; do
    if ! "$formatter" --style=file --dry-run -Werror "$f" >/dev/null 2>&1; then
        unformatted+=("$f")
    fi
done
if [ ${#unformatted[@]} -ne 0 ]; then
    echo "check-format: ${#unformatted[@]} of ${#files[@]} files are not formatted as .clang-format says:" >&2
    printf '    %s\n' "${unformatted[@]}" >&2
    echo "run scripts/check-format.sh --fix and commit the result" >&2
    exit 1
fi
echo "check-format: all ${#files[@]} files formatted"

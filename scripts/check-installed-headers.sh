#!/usr/bin/env bash
# Installs a build into a temporary prefix and compiles every installed
# header on its own (one translation unit that includes only it), so that no
# public header depends on what its users happened to include first, and
# checks that none of them names the runtime's internals.
#
#   scripts/check-installed-headers.sh [BUILD_DIR]     (default: build/release)
#
# Environment: CORVANE_JOBS parallel compilations (default: the number of CPUs).
set -euo pipefail
build="${1:-build/release}"
jobs="${CORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}"
prefix="$(mktemp -d "${TMPDIR:-/tmp}/corvane-headers.XXXXXX")"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
cd "$prefix/include"
headers=$(find . -name '*.h' | sed 's|^\./||' | sort)
count=$(echo "$headers" | wc -l)
failed=0
echo "$headers" | xargs -P "$jobs" -I{} sh -c \
    'printf "#include <%s>\n" "$1" | ${CXX:-c++} -std=c++20 -fsyntax-only -Wall -Wextra -Werror \
        -I "$2" -x c++ - 2>"$2/../$(echo "$1" | tr / _).err" || echo "$1"' _ {} "$prefix/include" \
    > "$prefix/failed.txt" || true
if [ -s "$prefix/failed.txt" ]; then
    while read -r header; do
        echo "== $header does not compile on its own:"
        cat "$prefix/$(echo "$header" | tr / _).err"
        failed=1
    done < "$prefix/failed.txt"
fi
# The runtime's internals stay in its private headers.
if grep -rln 'ZulInternal' . >"$prefix/internal.txt"; then
    echo "== installed headers that name the runtime's internals (ZulInternal):"
    cat "$prefix/internal.txt"
    failed=1
fi
if [ "$failed" -ne 0 ]; then
    exit 1
fi
echo "all $count installed headers compile on their own"

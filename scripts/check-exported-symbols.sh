#!/usr/bin/env bash
# Checks what the shared libraries of a build export (their dynamic symbols,
# nm -D --defined-only):
#   - libzul.so, libzulutil.so, libdurolith.so and libcorvane-client.so
#     export none of the runtime's internals (namespace ZulInternal);
#   - libcorvane.so, the service library that the host loads, exports its
#     entry point `create` and nothing else.
# Prints the number of symbols each library exports.
#
#   scripts/check-exported-symbols.sh [BUILD_DIR]     (default: build/release)
set -euo pipefail
build="${1:-build/release}"
lib="$build/lib"
failed=0

defined() { nm -D --defined-only "$1" | awk '{ print $NF }'; }

for name in zul zulutil durolith corvane-client; do
    file="$lib/lib$name.so"
    if [ ! -e "$file" ]; then
        echo "== $file is missing; build the release preset first"
        exit 1
    fi
    internal=$(nm -DC --defined-only "$file" | grep -c 'ZulInternal' || true)
    echo "lib$name.so: $(defined "$file" | wc -l) symbols exported"
    if [ "$internal" -ne 0 ]; then
        echo "== lib$name.so exports $internal symbols of the runtime's internals:"
        nm -DC --defined-only "$file" | grep 'ZulInternal' | head -20
        failed=1
    fi
done

service="$lib/libcorvane.so"
if [ ! -e "$service" ]; then
    echo "== $service is missing; build the release preset first"
    exit 1
fi
others=$(defined "$service" | grep -vx 'create' || true)
echo "libcorvane.so: $(defined "$service" | wc -l) symbols exported"
if ! defined "$service" | grep -qx 'create'; then
    echo "== libcorvane.so does not export its entry point create"
    failed=1
fi
if [ -n "$others" ]; then
    echo "== libcorvane.so exports more than create:"
    echo "$others" | head -20
    failed=1
fi
exit "$failed"

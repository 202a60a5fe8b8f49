#!/usr/bin/env bash
# Unpacks the packages corvane and corvane-dev into a temporary folder and
# builds the examples they ship (/usr/share/doc/corvane/examples) against
# the SDK in it, as a user with both packages installed would; checks that
# corvane-dev depends on each package whose CMake files the examples need.
#
#   packaging/check-sdk-from-debs.sh corvane_*.deb corvane-dev_*.deb
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 corvane_VERSION.deb corvane-dev_VERSION.deb" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
debs=("$@")
dev_depends=""
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$work/root"
    if [ "$(dpkg-deb -f "$deb" Package)" = corvane-dev ]; then
        dev_depends="$(dpkg-deb -f "$deb" Depends)"
    fi
done
# find_package(X CONFIG) of the examples, beside Corvane's own, and the
# Debian package that gives X.
for need in "CLI11 libcli11-dev"; do
    name="${need% *}"
    package="${need#* }"
    if grep -q "find_package($name" "$work/root/usr/share/doc/corvane/examples/CMakeLists.txt" &&
        ! printf '%s\n' "$dev_depends" | grep -qw -- "$package"; then
        echo "check-sdk: the examples need $name, but corvane-dev does not depend on $package" >&2
        exit 1
    fi
done
cmake -S "$work/root/usr/share/doc/corvane/examples" -B "$work/build" -G Ninja \
    -DCMAKE_PREFIX_PATH="$work/root/usr" >"$work/log" 2>&1 &&
    cmake --build "$work/build" -j "${CORVANE_JOBS:-2}" >>"$work/log" 2>&1 || {
    cat "$work/log" >&2
    echo "check-sdk: the examples do not build against the packaged SDK" >&2
    exit 1
}
echo "check-sdk: the examples build against the SDK of ${debs[*]}"

#!/usr/bin/env bash
# Builds the Debian packages corvane and corvane-dev from this tree, in a
# build folder of their own (installation prefix /usr, no tests, benchmarks
# or examples built), and checks them with lintian when it is installed:
# any error or warning fails, but for the tags in packaging/lintian-accepted.
#
#   packaging/build-debs.sh [OUTDIR]     (default: build/deb/packages)
#
# Prints the paths of the packages, one per line, on standard output as its
# last lines. Environment:
#   CORVANE_JOBS          parallel build jobs (default: the number of CPUs)
#   CORVANE_DEB_BUILD     the build folder (default: build/deb)
#   CORVANE_LINTIAN       "0" skips lintian; "1" fails when it is missing
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_DEB_BUILD:-$root/build/deb}"
out="${1:-$build/packages}"
jobs="${CORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}"

echo "==> configuring $build" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX=/usr -DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF \
    -DCORVANE_EXAMPLES=OFF >&2
echo "==> building with $jobs jobs" >&2
cmake --build "$build" -j "$jobs" >&2
mkdir -p "$out"
rm -f "$out"/corvane*.deb
echo "==> packaging into $out" >&2
(cd "$build" && cpack -G DEB -B "$out" >&2)
rm -rf "$out/_CPack_Packages"

packages=("$out"/corvane*.deb)
if [ "${CORVANE_LINTIAN:-}" != 0 ]; then
    if command -v lintian >/dev/null; then
        echo "==> lintian" >&2
        # Every error and warning fails, but for the tags accepted, with
        # their reasons, in packaging/lintian-accepted.
        report="$(lintian --no-cfg --suppress-tags-from-file "$root/packaging/lintian-accepted" \
            "${packages[@]}" 2>&1 | grep -v '^running with root privileges' || true)"
        if [ -n "$report" ]; then
            printf '%s\n' "$report" >&2
        fi
        if printf '%s\n' "$report" | grep -q '^[EW]: '; then
            echo "build-debs: lintian found the errors or warnings above" >&2
            exit 1
        fi
        echo "lintian: no errors or warnings" >&2
    elif [ "${CORVANE_LINTIAN:-}" = 1 ]; then
        echo "build-debs: lintian is not installed (apt-get install lintian)" >&2
        exit 1
    fi
fi
printf '%s\n' "${packages[@]}"

#!/usr/bin/env bash
# Sets up a Debian 12 machine for building Corvane, configures a CMake
# preset and builds it.
#
#   scripts/setup.sh [PRESET]        (default preset: release)
#
# Sourced, it only defines the functions below and corvane_root/corvane_jobs;
# run as a command it performs all three steps for PRESET.
#
# Environment:
#   CORVANE_JOBS   parallel build and test jobs (default: the number of CPUs)

corvane_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
corvane_jobs="${CORVANE_JOBS:-$(nproc 2>/dev/null || echo 2)}"

# The Debian packages the build, the tests, the benchmarks and the
# sanitizer and fuzz builds need.
corvane_packages=(
    cmake ninja-build make g++ pkg-config
    libasio-dev libssl-dev openssl libsqlite3-dev sqlite3
    libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libedit-dev libcpp-httplib-dev
    clang-14 libclang-rt-14-dev clang-format-14
    iproute2 nftables
    dpkg-dev lintian
)

corvane_log() {
    echo "==> $*"
}

# Installs the missing packages. As root: apt-get update, then install. As
# another user: prints the exact command to run and fails.
corvane_install_packages() {
    local missing=() pkg
    for pkg in "${corvane_packages[@]}"; do
        if [ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" != "install ok installed" ]; then
            missing+=("$pkg")
        fi
    done
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    if [ "$(id -u)" -eq 0 ]; then
        corvane_log "installing missing packages: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update || return 1
        apt-get install -y --no-install-recommends "${missing[@]}" || return 1
    else
        echo "Corvane needs these Debian packages, which are not installed: ${missing[*]}" >&2
        echo "Install them with:" >&2
        echo "    sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
        echo "then run this command again." >&2
        return 1
    fi
}

# Configures PRESET unless its build directory is configured already (later
# changes to CMakeLists.txt are picked up by the build itself).
corvane_configure() {
    local preset="${1:-release}"
    if [ -f "$corvane_root/build/$preset/build.ninja" ] &&
        [ -f "$corvane_root/build/$preset/CMakeCache.txt" ]; then
        return 0
    fi
    corvane_log "configuring preset $preset"
    (cd "$corvane_root" && cmake --preset "$preset")
}

# Builds PRESET incrementally.
corvane_build() {
    local preset="${1:-release}"
    corvane_log "building preset $preset with $corvane_jobs jobs"
    (cd "$corvane_root" && cmake --build --preset "$preset" -j "$corvane_jobs")
}

# All three steps.
corvane_setup() {
    local preset="${1:-release}"
    corvane_install_packages && corvane_configure "$preset" && corvane_build "$preset"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    corvane_setup "${1:-release}"
fi

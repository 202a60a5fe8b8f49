#!/usr/bin/env bash
# Sets up and builds Corvane, then runs the whole test suite of the release
# build. Extra arguments are passed to ctest (for instance -L zul to run one
# component's tests). The exit code is the test result.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
corvane_setup release || exit 1
corvane_log "running the tests with $corvane_jobs jobs"
exec ctest --preset release -j "$corvane_jobs" "$@"

#!/usr/bin/env bash
# Sets up and builds Corvane, then runs the service in the foreground with
# the default configuration config/corvane.conf. Extra arguments are passed
# to the host (for instance --Corvane.Trace.Topic=2). Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/setup.sh
corvane_setup release || exit 1

config=config/corvane.conf
host=build/release/bin/tessary
service=build/release/lib/libcorvane.so
if [ ! -x "$host" ] || [ ! -f "$service" ]; then
    echo "The build succeeded, but the service is not built yet (no $host or no $service)."
    exit 0
fi

# The topic manager's first endpoint, from the configuration.
endpoint="$(sed -n 's/^[[:space:]]*Corvane\.TopicManager\.Endpoints[[:space:]]*=[[:space:]]*\([^,]*\).*/\1/p' "$config" | tail -n 1)"
endpoint="${endpoint%"${endpoint##*[![:space:]]}"}"
echo "Starting Corvane with $config (stop it with Ctrl-C)."
echo "The topic manager is reached at: Corvane/TopicManager @ ${endpoint:-tcp://127.0.0.1:10000}"
exec "$host" --Zul.Config="$config" "$@"

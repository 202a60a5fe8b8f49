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

# The configuration file and the topic manager's endpoints as the host
# will see them: the arguments win over the file, the last one over earlier
# ones.
endpoints="$(sed -n 's/^[[:space:]]*Corvane\.TopicManager\.Endpoints[[:space:]]*=[[:space:]]*//p' "$config" | tail -n 1)"
for arg in "$@"; do
    case "$arg" in
        --Zul.Config=*)
            config="${arg#--Zul.Config=}"
            if [ -r "$config" ]; then
                endpoints="$(sed -n 's/^[[:space:]]*Corvane\.TopicManager\.Endpoints[[:space:]]*=[[:space:]]*//p' "$config" | tail -n 1)"
            fi
            ;;
        --Corvane.TopicManager.Endpoints=*) endpoints="${arg#--Corvane.TopicManager.Endpoints=}" ;;
    esac
done
endpoints="${endpoints%"${endpoints##*[![:space:]]}"}"
# A wildcard address is reached on loopback from this machine.
endpoints="${endpoints//0.0.0.0/127.0.0.1}"
echo "Starting Corvane with $config (stop it with Ctrl-C)."
if [ -n "$endpoints" ]; then
    echo "The topic manager is reached at: Corvane/TopicManager @ $endpoints"
else
    echo "The topic manager has no endpoints: it serves collocated calls only."
fi
exec "$host" --Zul.Config=config/corvane.conf "$@"

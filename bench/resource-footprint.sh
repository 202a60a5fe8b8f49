#!/usr/bin/env bash
# What one Corvane instance needs, for the resource requests of
# deploy/kubernetes/statefulset.yaml: resident memory and CPU of tessary
# idle, then under a modest load (one subscriber, events published at a
# fixed rate by corvane-admin), measured from /proc. Loopback only.
#
#   bench/resource-footprint.sh [BUILD_DIR] [RATE] [SECONDS] [TOPICS]
#                                (default build/release 2000 20 100)
set -euo pipefail
build="${1:-build/release}"
rate="${2:-2000}"
seconds="${3:-20}"
topics="${4:-100}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$(mktemp -d)"
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port="$(free_port)"
pport="$(free_port)"
"$build/bin/tessary" --Zul.Config="$root/config/corvane.conf" --Durolith.Home="$work/db" \
    --Corvane.TopicManager.Endpoints="tcp://127.0.0.1:$port" \
    --Corvane.Publish.Endpoints="tcp://127.0.0.1:$pport" >"$work/tessary.log" 2>&1 &
pid=$!
pids+=("$pid")
for _ in $(seq 100); do grep -q "tessary: ready" "$work/tessary.log" && break; sleep 0.1; done
admin=("$build/bin/corvane-admin" --manager "Corvane/TopicManager @ tcp://127.0.0.1:$port")

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz="$(getconf CLK_TCK)"
measure() {  # label seconds
    local t0 t1
    t0="$(cpu_ticks)"
    sleep "$2"
    t1="$(cpu_ticks)"
    printf '%-34s rss %6d KiB  cpu %5.1f%% of one core\n' "$1" "$(rss_kib)" \
        "$(echo "($t1 - $t0) * 100 / $hz / $2" | bc -l)"
}

names=()
for i in $(seq "$topics"); do names+=("topic-$i"); done
"${admin[@]}" create "${names[@]}"
measure "idle, $topics topics" 10

"${admin[@]}" listen topic-1 --count $((rate * seconds)) >/dev/null 2>&1 &
pids+=("$!")
sleep 1
"${admin[@]}" publish topic-1 tick --data "$(head -c 200 /dev/zero | tr '\0' x)" \
    --count $((rate * seconds)) --rate "$rate" --quiet &
pids+=("$!")
sleep 1
measure "$rate events/s of 200 bytes, 1 subscriber" $((seconds - 4))

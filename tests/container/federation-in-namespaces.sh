#!/usr/bin/env bash
# Three instances of the Corvane image, each in a network namespace of its
# own (10.214.0.10-12 on a bridge in a fourth namespace, which also runs
# corvane-admin), federated by a topology file applied with corvane-admin
# apply. Checks: /healthz; an event crosses one link, within the link's
# cost, and never a second one; an instance killed and started again on its
# volume comes back with its topics and links and events flow again; SIGTERM
# stops an instance within the pod's grace period.
#
#   tests/container/federation-in-namespaces.sh IMAGE CORVANE-ADMIN
#
# Needs root, buildah and ip (iproute2). Exits 0 with "SKIPPED: reason"
# when they are missing. Closes with "N passed, N failed".
set -uo pipefail
image="${1:?usage: $0 IMAGE CORVANE-ADMIN}"
admin_program="${2:?usage: $0 IMAGE CORVANE-ADMIN}"
grace_seconds=30  # the pod's terminationGracePeriodSeconds

skip() {
    echo "SKIPPED: $*"
    exit 0
}
[ "$(id -u)" -eq 0 ] || skip "needs root (network namespaces, buildah --isolation chroot)"
for tool in buildah ip; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done

tag="cv$$"
work="$(mktemp -d)"
printf '[containers]\ndefault_ulimits = []\n' >"$work/containers.conf"
export CONTAINERS_CONF="$work/containers.conf"
hub="$tag-hub"
passed=0
failed=0
pass() {
    echo "ok: $*"
    passed=$((passed + 1))
}
fail() {
    echo "FAILED: $*"
    failed=$((failed + 1))
}

cleanup() {
    local i
    for i in 0 1 2; do
        stop_instance "$i" KILL
        buildah rm "$tag-$i" >/dev/null 2>&1
        ip netns del "$tag-$i" 2>/dev/null
    done
    jobs -p | xargs -r kill 2>/dev/null
    ip netns del "$hub" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" TERM INT

address() { echo "10.214.0.$((10 + $1))"; }
instance_name() { echo "abc" | cut -c$(($1 + 1)); }

# Waits up to $2 seconds for the command $3... to succeed.
wait_for() {
    local what="$1" seconds="$2"
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@"; do
        if [ $SECONDS -ge $deadline ]; then
            return 1
        fi
        sleep 0.1
    done
}

in_hub() { ip netns exec "$hub" "$@"; }
admin() {
    local instance="$1"
    shift
    in_hub "$admin_program" --manager "Corvane/TopicManager @ tcp://$(address "$instance"):10000" \
        --Corvane.Admin.Timeout=5000 --Corvane.Admin.Listen.Endpoints=tcp://10.214.0.1:0 "$@"
}

# The network: a bridge in the hub namespace, a veth from it into each
# instance's namespace.
ip netns add "$hub"
in_hub ip link set lo up
in_hub ip link add br0 type bridge
in_hub ip addr add 10.214.0.1/24 dev br0
in_hub ip link set br0 up
for i in 0 1 2; do
    ip netns add "$tag-$i"
    ip netns exec "$tag-$i" ip link set lo up
    ip link add "${tag}h$i" netns "$hub" type veth peer name eth0 netns "$tag-$i"
    in_hub ip link set "${tag}h$i" master br0
    in_hub ip link set "${tag}h$i" up
    ip netns exec "$tag-$i" ip addr add "$(address "$i")/24" dev eth0
    ip netns exec "$tag-$i" ip link set eth0 up
    buildah from --name "$tag-$i" "$image" >/dev/null
    mkdir -p "$work/volume-$i"
    chown 999:999 "$work/volume-$i"
done

ready_more_than() { [ "$(grep -c "tessary: ready" "$2")" -gt "$1" ]; }
# Starts instance $1 in its namespace, on its volume; waits for ready.
start_instance() {
    local i="$1" log="$work/instance-$1.log"
    touch "$log"
    local before
    before="$(grep -c "tessary: ready" "$log")"
    ip netns exec "$tag-$i" buildah run --isolation chroot \
        -e CORVANE_HOST="$(address "$i")" \
        -v "$work/volume-$i:/var/lib/corvane" "$tag-$i" -- /usr/bin/corvane-container \
        >>"$log" 2>&1 &
    if ! wait_for "ready" 30 ready_more_than "$before" "$log"; then
        fail "instance $(instance_name "$i") did not start; its log:"
        cat "$log"
        return 1
    fi
}
# The pid of tessary in instance $1's namespace, if it runs.
tessary_pid() {
    local pid
    for pid in $(ip netns pids "$tag-$1" 2>/dev/null); do
        if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = tessary ]; then
            echo "$pid"
            return 0
        fi
    done
    return 1
}
stop_instance() {
    local pid
    pid="$(tessary_pid "$1")" || return 0
    kill "-$2" "$pid" 2>/dev/null
    wait_for "end" 20 test ! -e "/proc/$pid"
}

for i in 0 1 2; do start_instance "$i" || exit 1; done
pass "three instances ready"

healthz() {
    in_hub bash -c 'exec 3<>"/dev/tcp/$1/9464" && printf "GET /healthz HTTP/1.0\r\n\r\n" >&3 && cat <&3' \
        _ "$(address "$1")" 2>/dev/null
}
if healthz 1 | grep -q "^ok"; then pass "/healthz answers ok"; else fail "/healthz: $(healthz 1)"; fi

cat >"$work/fed.topology" <<TOPOLOGY
instance a $(address 0)
instance b $(address 1):10000
instance c Corvane/TopicManager @ tcp://$(address 2):10000
topic a events
topic b events-b
topic c events-c
link a/events b/events-b 5
link b/events-b c/events-c
TOPOLOGY
# As the Kubernetes Job runs it: the image's corvane-admin, the file mounted.
apply_in_image() {
    in_hub buildah run --isolation chroot -v "$work/fed.topology:/etc/corvane-topology/fed.topology:ro" \
        "$tag-0" -- corvane-admin apply /etc/corvane-topology/fed.topology 2>&1
}
out="$(apply_in_image)"
if [ "$(tail -1 <<<"$out")" = "5 changes made" ]; then pass "apply made the federation"; else fail "apply: $out"; fi
out="$(apply_in_image)"
[ "$out" = "no changes" ] && pass "a second apply changes nothing" || fail "second apply: $out"

# listen in the background; returns once subscribed.
listen() {
    local instance="$1" topic="$2" count="$3" file="$4"
    admin "$instance" listen "$topic" --count "$count" >"$file" 2>"$file.err" &
    wait_for "subscribed" 10 grep -q "listening to topic" "$file.err"
}
publish() {
    local instance="$1" topic="$2" data="$3" cost="$4"
    admin "$instance" publish "$topic" note --data "$data" --context "cost=$cost" >/dev/null
}
events() { grep -o '"[a-z-]*"' "$1" | tr -d '"' | paste -sd' ' -; }
done_listening() { ! kill -0 "$1" 2>/dev/null; }

# One hop and the costs: a's "cheap" (cost 2) reaches b; "costly" (cost 9)
# does not pass the link of cost 5; "marker" (0) follows on the same link,
# so b's first two events tell. c hears b's own event only: what b got
# from a is not forwarded again.
listen 1 events-b 2 "$work/b.out"
listen_b=$!
listen 2 events-c 1 "$work/c.out"
listen_c=$!
publish 0 events cheap 2 && publish 0 events costly 9 && publish 0 events marker 0
wait_for "b's events" 15 done_listening "$listen_b"
[ "$(events "$work/b.out")" = "cheap marker" ] &&
    pass "the link forwards within its cost: b got cheap and marker" ||
    fail "b got: $(cat "$work/b.out" "$work/b.out.err")"
publish 1 events-b direct 0
wait_for "c's event" 15 done_listening "$listen_c"
[ "$(events "$work/c.out")" = "direct" ] &&
    pass "one hop: c got b's own event, none of a's" ||
    fail "c got: $(cat "$work/c.out" "$work/c.out.err")"

# b killed and started again on its volume.
stop_instance 1 KILL
start_instance 1 || exit 1
topics="$(admin 1 list 2>&1)"
links_b="$(admin 1 links events-b 2>&1)"
if [ "$topics" = "events-b" ] && grep -q "^events-c  0  events-c @ tcp://$(address 2):10000" <<<"$links_b"; then
    pass "b came back with its topic and its link"
else
    fail "b after the restart: topics \"$topics\", links \"$links_b\""
fi
grep -q "^events-b  5 " <<<"$(admin 0 links events 2>&1)" && pass "a still links to b" ||
    fail "a's links: $(admin 0 links events 2>&1)"
listen 1 events-b 1 "$work/b2.out"
listen_b=$!
listen 2 events-c 1 "$work/c2.out"
listen_c=$!
# a's link finds b again within its retry interval: publish until b hears.
deadline=$((SECONDS + 20))
while ! done_listening "$listen_b" && [ $SECONDS -lt $deadline ]; do
    publish 0 events again 0
    sleep 0.2
done
done_listening "$listen_b" && [ "$(events "$work/b2.out")" = "again" ] &&
    pass "events flow from a to the restarted b" || fail "b after the restart got: $(cat "$work/b2.out")"
publish 1 events-b onward 0
wait_for "c's event" 15 done_listening "$listen_c"
[ "$(events "$work/c2.out")" = "onward" ] && pass "events flow from the restarted b to c" ||
    fail "c after the restart got: $(cat "$work/c2.out")"

# SIGTERM ends an instance well within the grace period.
pid="$(tessary_pid 2)"
started=$SECONDS
kill -TERM "$pid"
if wait_for "stop" "$grace_seconds" test ! -e "/proc/$pid"; then
    pass "SIGTERM stopped an instance in $((SECONDS - started)) s (grace period $grace_seconds s)"
else
    fail "SIGTERM: the instance still runs after $grace_seconds s"
fi
grep -q "tessary: stopping on SIGTERM" "$work/instance-2.log" && pass "the stop is logged" ||
    fail "no stop line in: $(tail -3 "$work/instance-2.log")"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

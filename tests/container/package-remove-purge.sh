#!/usr/bin/env bash
# What removing and purging the package "corvane" keeps, as
# docs/operations.md says, checked in a container of the image (where the
# package is installed): remove keeps the configuration, the topic database
# and the service user; purge takes them all.
#
#   tests/container/package-remove-purge.sh IMAGE
#
# Needs root and buildah; exits 0 with "SKIPPED: reason" otherwise. Closes
# with "N passed, N failed".
set -uo pipefail
image="${1:?usage: $0 IMAGE}"
[ "$(id -u)" -eq 0 ] || { echo "SKIPPED: needs root (buildah --isolation chroot)"; exit 0; }
command -v buildah >/dev/null || { echo "SKIPPED: buildah is not installed"; exit 0; }

work="$(mktemp -d)"
printf '[containers]\ndefault_ulimits = []\n' >"$work/containers.conf"
export CONTAINERS_CONF="$work/containers.conf"
container="cvpkg$$"
trap 'buildah rm "$container" >/dev/null 2>&1; rm -rf "$work"' EXIT
buildah from --name "$container" "$image" >/dev/null
in_container() { buildah run --isolation chroot --user root "$container" -- "$@"; }

passed=0
failed=0
expect() {  # description, then a command that must succeed inside
    local what="$1"
    shift
    if in_container "$@" >/dev/null 2>&1; then
        echo "ok: $what"
        passed=$((passed + 1))
    else
        echo "FAILED: $what"
        failed=$((failed + 1))
    fi
}

# A database and a changed configuration, as a running service leaves them.
in_container sh -c 'echo data >/var/lib/corvane/Corvane.db && echo "# changed" >>/etc/corvane/corvane.conf'
in_container dpkg --remove corvane >"$work/remove.log" 2>&1 || cat "$work/remove.log"
expect "remove takes the programs" test ! -e /usr/bin/tessary
expect "remove keeps the changed configuration" grep -q "# changed" /etc/corvane/corvane.conf
expect "remove keeps the topic database" test -s /var/lib/corvane/Corvane.db
expect "remove keeps the service user" getent passwd corvane
in_container dpkg --purge corvane >"$work/purge.log" 2>&1 || cat "$work/purge.log"
expect "purge takes the configuration" test ! -e /etc/corvane/corvane.conf
# /var/lib/corvane is the image's volume, a mount point: it stays, empty.
expect "purge takes the topic database" sh -c '[ -z "$(ls -A /var/lib/corvane 2>/dev/null)" ]'
expect "purge takes the service user" sh -c '! getent passwd corvane'

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

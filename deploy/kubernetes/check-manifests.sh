#!/usr/bin/env bash
# Checks the manifests of this folder without a cluster:
# 1. kubectl create --dry-run=client reads every one into its API object
#    (YAML, apiVersion and kind, object structure). kubectl wants a server's
#    API discovery even for a client-side dry run, so a stand-in on loopback
#    (check-manifests-discovery.py) answers it for the kinds used here;
# 2. what ties them together: the StatefulSet's headless Service, selectors
#    and labels, named ports of the probes and annotations, ConfigMap keys,
#    the database volume, non-root pods, resource requests.
#
#   deploy/kubernetes/check-manifests.sh [KUBECTL]      (default: kubectl)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
kubectl="${1:-kubectl}"
work="$(mktemp -d)"
server=""
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$work"' EXIT

python3 "$here/check-manifests-discovery.py" "$work/port" &
server=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { echo "check-manifests: the discovery stand-in did not start" >&2; exit 1; }
cat >"$work/kubeconfig" <<KUBECONFIG
apiVersion: v1
kind: Config
clusters: [{name: check, cluster: {server: "http://127.0.0.1:$(cat "$work/port")"}}]
contexts: [{name: check, context: {cluster: check, namespace: default}}]
current-context: check
users: [{name: check, user: {}}]
KUBECONFIG

"$kubectl" --kubeconfig "$work/kubeconfig" create --dry-run=client --validate=false \
    -f "$here" -o json >"$work/objects.json"
python3 "$here/check-manifests-rules.py" "$work/objects.json"

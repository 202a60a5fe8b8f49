"""The rules that tie the manifests together, checked on kubectl's JSON of
them (check-manifests.sh). Prints one line per fault and exits 1 if any."""
import json
import sys

faults = []


def check(ok, message):
    if not ok:
        faults.append(message)


def wanted(obj):
    """The wanted state of a Kubernetes object, under the field name its API gives it."""
    return obj["spec"]


def matches(selector, labels):
    return all(labels.get(k) == v for k, v in selector.get("matchLabels", {}).items())


# kubectl prints one JSON object per manifest, one after the other.
with open(sys.argv[1]) as f:
    text = f.read()
objects = []
decoder = json.JSONDecoder()
at = 0
while at < len(text):
    if text[at].isspace():
        at += 1
        continue
    doc, at = decoder.raw_decode(text, at)
    objects.extend(doc.get("items", [doc]) if doc.get("kind") == "List" else [doc])
by_kind = {}
for o in objects:
    by_kind.setdefault(o["kind"], []).append(o)
for kind in ["ConfigMap", "Service", "StatefulSet", "PodDisruptionBudget", "Job"]:
    check(kind in by_kind, f"no {kind}")
if faults:
    print("\n".join(faults))
    sys.exit(1)

config_maps = {c["metadata"]["name"]: c.get("data", {}) for c in by_kind["ConfigMap"]}
services = {s["metadata"]["name"]: s for s in by_kind["Service"]}


def check_pod(owner, pod):
    settings = wanted(pod)  # the pod template's own settings
    check(settings.get("securityContext", {}).get("runAsNonRoot") is True,
          f"{owner}: the pod does not insist on a non-root user")
    for volume in settings.get("volumes", []):
        if "configMap" in volume:
            data = config_maps.get(volume["configMap"]["name"])
            check(data is not None, f"{owner}: no ConfigMap {volume['configMap']['name']}")
            for item in volume["configMap"].get("items", []):
                check(data is not None and item["key"] in data,
                      f"{owner}: the ConfigMap has no key {item['key']}")
    for c in settings["containers"]:
        check("requests" in c.get("resources", {}),
              f"{owner}: container {c['name']} requests no resources")
        check("memory" in c.get("resources", {}).get("limits", {}),
              f"{owner}: container {c['name']} has no memory limit")
    return settings


for s in by_kind["StatefulSet"]:
    name = s["metadata"]["name"]
    state = wanted(s)
    pod = state["template"]
    check(matches(state["selector"], pod["metadata"].get("labels", {})),
          f"StatefulSet {name}: its selector does not match its pods' labels")
    service = services.get(state.get("serviceName"))
    check(service is not None, f"StatefulSet {name}: no Service {state.get('serviceName')}")
    if service:
        check(wanted(service).get("clusterIP") == "None",
              f"Service {service['metadata']['name']} is not headless")
        check(wanted(service).get("publishNotReadyAddresses") is True,
              f"Service {service['metadata']['name']}: names must exist before the pods are ready")
        check(matches({"matchLabels": wanted(service)["selector"]}, pod["metadata"]["labels"]),
              f"Service {service['metadata']['name']} does not select the pods")
    pod_settings = check_pod(f"StatefulSet {name}", pod)
    container = pod_settings["containers"][0]
    ports = {p["name"]: p["containerPort"] for p in container.get("ports", [])}
    for probe in ["startupProbe", "readinessProbe", "livenessProbe"]:
        http = container.get(probe, {}).get("httpGet")
        check(http is not None and http.get("path") == "/healthz",
              f"StatefulSet {name}: no {probe} on /healthz")
        if http:
            check(http["port"] in ports or http["port"] in ports.values(),
                  f"StatefulSet {name}: {probe} names port {http['port']}, which the container lacks")
    notes = pod["metadata"].get("annotations", {})
    check(notes.get("prometheus.io/scrape") == "true", f"StatefulSet {name}: not scraped")
    check(int(notes.get("prometheus.io/port", 0)) in ports.values(),
          f"StatefulSet {name}: prometheus.io/port is not a container port")
    claims = {t["metadata"]["name"] for t in state.get("volumeClaimTemplates", [])}
    mounts = {m["mountPath"]: m["name"] for m in container.get("volumeMounts", [])}
    check(mounts.get("/var/lib/corvane") in claims,
          f"StatefulSet {name}: /var/lib/corvane is not on a volume claim")
    check(any(p.get("selector") and matches(wanted(p)["selector"], pod["metadata"]["labels"])
              for p in [{"selector": True, **b} for b in by_kind["PodDisruptionBudget"]]),
          f"StatefulSet {name}: no PodDisruptionBudget selects its pods")

for j in by_kind["Job"]:
    check_pod(f"Job {j['metadata']['name']}", wanted(j)["template"])

if faults:
    print("\n".join(faults))
    sys.exit(1)
print(f"check-manifests: {len(objects)} objects, all rules hold")

"""API discovery: which groups, versions and resources the cluster serves.

kubectl asks for the aggregated form first (one document for /api and one
for /apis) and falls back to the older per-group-version documents when
the server answers with plain JSON; both are served.
"""

from . import resources

# The dispatching kubectl on PATH picks kubectl.<major>.<minor> next to it
# from these two fields, so they decide which real client serves a run.
VERSION = {
    "major": "1",
    "minor": "32",
    "gitVersion": "v1.32.5-sim",
    "gitCommit": "0000000000000000000000000000000000000000",
    "gitTreeState": "clean",
    "buildDate": "2025-05-15T00:00:00Z",
    "goVersion": "go1.23.8",
    "compiler": "gc",
    "platform": "linux/amd64",
}

AGGREGATED_TYPE = "application/json;g=apidiscovery.k8s.io;v={version};as=APIGroupDiscoveryList"


def _verbs(kind):
    verbs = list(resources.VERBS)
    if not kind.namespaced or kind.kind == "Namespace":
        verbs.remove("deletecollection")
    return verbs


def api_versions(server_address):
    return {"kind": "APIVersions", "versions": ["v1"],
            "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0",
                                            "serverAddress": server_address}]}


def _group(name):
    versions = [{"groupVersion": gv, "version": gv.split("/")[1]}
                for gv in resources.GROUP_VERSIONS if gv.startswith(name + "/")]
    return {"name": name, "versions": versions, "preferredVersion": versions[0]}


def _named_groups():
    return list(dict.fromkeys(gv.split("/")[0] for gv in resources.GROUP_VERSIONS if "/" in gv))


def api_group_list():
    return {"kind": "APIGroupList", "apiVersion": "v1",
            "groups": [_group(name) for name in _named_groups()]}


def api_group(name):
    if name not in _named_groups():
        return None
    return {"kind": "APIGroup", "apiVersion": "v1", **_group(name)}


def api_resource_list(group_version):
    kinds = resources.kinds_in(group_version)
    if not kinds:
        return None
    listed = []
    for kind in kinds:
        entry = {"name": kind.plural, "singularName": kind.singular,
                 "namespaced": kind.namespaced, "kind": kind.kind, "verbs": _verbs(kind)}
        if kind.short_names:
            entry["shortNames"] = list(kind.short_names)
        if kind.categories:
            entry["categories"] = list(kind.categories)
        listed.append(entry)
        for sub in kind.subresources:
            listed.append({"name": f"{kind.plural}/{sub}", "singularName": "",
                           "namespaced": kind.namespaced, "kind": kind.kind,
                           "verbs": ["get", "patch", "update"]})
    return {"kind": "APIResourceList", "apiVersion": "v1",
            "groupVersion": group_version, "resources": listed}


def _resource_discovery(kind):
    response_kind = {"group": kind.group, "version": kind.version, "kind": kind.kind}
    entry = {"resource": kind.plural, "responseKind": response_kind,
             "scope": "Namespaced" if kind.namespaced else "Cluster",
             "singularResource": kind.singular, "verbs": _verbs(kind)}
    if kind.short_names:
        entry["shortNames"] = list(kind.short_names)
    if kind.categories:
        entry["categories"] = list(kind.categories)
    if kind.subresources:
        entry["subresources"] = [{"subresource": sub, "responseKind": response_kind,
                                  "verbs": ["get", "patch", "update"]}
                                 for sub in kind.subresources]
    return entry


def _group_discovery(name, group_versions):
    return {
        "metadata": {"name": name, "creationTimestamp": None} if name
        else {"creationTimestamp": None},
        "versions": [{"version": gv.split("/")[-1],
                      "resources": [_resource_discovery(k) for k in resources.kinds_in(gv)],
                      "freshness": "Current"} for gv in group_versions],
    }


def aggregated(legacy, version):
    """The APIGroupDiscoveryList for /api (legacy) or /apis."""
    if legacy:
        items = [_group_discovery("", ["v1"])]
    else:
        items = [_group_discovery(name, [gv for gv in resources.GROUP_VERSIONS
                                         if gv.startswith(name + "/")])
                 for name in _named_groups()]
    return {"kind": "APIGroupDiscoveryList", "apiVersion": f"apidiscovery.k8s.io/{version}",
            "metadata": {}, "items": items}


def wanted_aggregated_version(accept):
    """v2 or v2beta1 when the Accept header asks for aggregated discovery, else None."""
    for part in (accept or "").split(","):
        params = dict(p.strip().split("=", 1) for p in part.split(";")[1:] if "=" in p)
        if (params.get("as") == "APIGroupDiscoveryList"
                and params.get("g") == "apidiscovery.k8s.io"
                and params.get("v") in ("v2", "v2beta1")
                and part.split(";")[0].strip() == "application/json"):
            return params["v"]
    return None

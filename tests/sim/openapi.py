"""OpenAPI v3 documents, reduced to what kubectl reads from them.

`kubectl apply` validates strictly by default. It looks up the PATCH
operation of each kind in the group-version document; when that operation
takes the `fieldValidation` query parameter, kubectl leaves validation to
the server (which rejects unknown fields itself) instead of checking the
manifest against schemas. The PATCH operations declare no strategic-merge
request body, so kubectl computes its patches from the Kubernetes types
compiled into it, as it does for servers that publish no schemas.
"""

import hashlib
import json

from . import resources

_WRITE_PARAMS = ("dryRun", "fieldManager", "fieldValidation")


def _query(name):
    return {"name": name, "in": "query", "schema": {"type": "string", "uniqueItems": True}}


def _operation(kind, action, with_write_params):
    return {
        "operationId": f"{action}{kind.kind}",
        "parameters": [_query(p) for p in _WRITE_PARAMS] if with_write_params else [],
        "responses": {"200": {"description": "OK"}},
        "x-kubernetes-action": action,
        "x-kubernetes-group-version-kind": {"group": kind.group, "version": kind.version,
                                            "kind": kind.kind},
    }


def _prefix(kind):
    return f"/apis/{kind.group_version}" if kind.group else f"/api/{kind.version}"


def _paths(kind):
    base = _prefix(kind)
    if kind.namespaced:
        collection = f"{base}/namespaces/{{namespace}}/{kind.plural}"
    else:
        collection = f"{base}/{kind.plural}"
    return {
        collection: {
            "get": _operation(kind, "list", False),
            "post": _operation(kind, "post", True),
        },
        f"{collection}/{{name}}": {
            "get": _operation(kind, "get", False),
            "put": _operation(kind, "put", True),
            "patch": _operation(kind, "patch", True),
            "delete": _operation(kind, "delete", False),
        },
    }


def _doc_path(group_version):
    return f"apis/{group_version}" if "/" in group_version else f"api/{group_version}"


def group_version_document(group_version):
    kinds = resources.kinds_in(group_version)
    if not kinds:
        return None
    paths = {}
    for kind in kinds:
        paths.update(_paths(kind))
    return {"openapi": "3.0.0",
            "info": {"title": "Kubernetes", "version": "v1.32.5"},
            "paths": paths,
            "components": {"schemas": {}}}


def _digest(document):
    return hashlib.sha512(json.dumps(document, sort_keys=True).encode()).hexdigest()[:128].upper()


def index():
    return {"paths": {
        _doc_path(gv): {"serverRelativeURL":
                        f"/openapi/v3/{_doc_path(gv)}?hash={_digest(group_version_document(gv))}"}
        for gv in resources.GROUP_VERSIONS}}


def document_for_path(path):
    """The document served at /openapi/v3/<path>, or None."""
    for gv in resources.GROUP_VERSIONS:
        if path == _doc_path(gv):
            return group_version_document(gv)
    return None

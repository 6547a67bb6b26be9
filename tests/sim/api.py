"""The resource verbs: what the API server does for each request.

Every write runs the same admission steps as a real server, in its order:
decode (type errors, unknown fields under the requested field validation),
namespace and name checks, defaults, semantic validation, then storage.
A write that changes nothing is not stored, so resourceVersion stays put.
"""

import copy
import json
import random

from . import defaults, errors, list_selectors, merge_patch, object_rules, resources, validation

LAST_APPLIED = "kubectl.kubernetes.io/last-applied-configuration"

_PATCH_TYPES = {
    "application/strategic-merge-patch+json": "strategic",
    "application/merge-patch+json": "merge",
    "application/json-patch+json": "json",
}
_VALIDATION_MODES = ("Strict", "Warn", "Ignore")
# Kinds whose status only the cluster writes (through the status subresource).
_STATUS_OWNED = {"Deployment", "ReplicaSet", "Pod", "Service", "Namespace"}
_NAMESPACE = resources.by_kind("v1", "Namespace")
_NAME_SUFFIX = "bcdfghjklmnpqrstvwxz2456789"


class Api:
    def __init__(self, store, controller, clock):
        self._store = store
        self._controller = controller
        self._clock = clock
        self._cluster_ips = defaults.ClusterIPs()

    # Reads

    def get(self, kind, namespace, name):
        obj = self._store.get(kind, namespace, name)
        if obj is None:
            raise errors.not_found(kind, name)
        return obj

    def list(self, kind, namespace, label_selector=None, field_selector=None):
        labels = list_selectors.label_matcher(label_selector)
        fields = list_selectors.field_matcher(field_selector, kind)
        items = [o for o in self._store.list(kind, namespace)
                 if labels(o["metadata"].get("labels")) and fields(o)]
        return items

    def list_object(self, kind, items):
        listed = []
        for item in items:
            item = dict(item)
            item.pop("kind", None)
            item.pop("apiVersion", None)
            listed.append(item)
        return {"kind": kind.kind + "List", "apiVersion": kind.group_version,
                "metadata": {"resourceVersion": self._store.revision}, "items": listed}

    # Writes; each returns (stored object, warnings)

    def create(self, kind, namespace, body, params):
        obj, warnings = self._decode(kind, body, params)
        self._settle_namespace(kind, namespace, obj)
        meta = obj["metadata"]
        if not meta.get("name") and meta.get("generateName"):
            meta["name"] = meta["generateName"] + "".join(random.choices(_NAME_SUFFIX, k=5))
        name = meta.get("name")
        if kind.namespaced and self._store.get(_NAMESPACE, None, namespace) is None:
            raise errors.namespace_not_found(namespace)
        if name and self._store.get(kind, namespace, name) is not None:
            raise errors.already_exists(kind, name)
        obj = self._admit(kind, obj, None)
        return self._write(kind, obj, None, params), warnings

    def replace(self, kind, namespace, name, body, params):
        current = self.get(kind, namespace, name)
        obj, warnings = self._decode(kind, body, params)
        self._settle_namespace(kind, namespace, obj)
        self._check_name(obj, name)
        self._check_version(kind, obj, current)
        obj = self._admit(kind, obj, current)
        return self._write(kind, obj, current, params), warnings

    def patch(self, kind, namespace, name, content_type, raw, params):
        current = self.get(kind, namespace, name)
        patch_type = _PATCH_TYPES.get((content_type or "").split(";")[0].strip())
        if patch_type is None:
            raise errors.unsupported_media_type(content_type)
        try:
            patch = json.loads(raw or b"null")
        except ValueError as exc:
            raise errors.bad_request(f"error decoding patch: {exc}")
        try:
            if patch_type == "strategic":
                patched = merge_patch.strategic_merge(current, patch, kind.model)
            elif patch_type == "merge":
                patched = merge_patch.json_merge(current, patch)
            else:
                patched = merge_patch.json_patch(current, patch)
        except merge_patch.PatchError as exc:
            raise errors.ApiError(422, "Invalid", str(exc))
        obj, warnings = self._decode(kind, patched, params)
        self._settle_namespace(kind, namespace, obj)
        self._check_name(obj, name)
        self._check_version(kind, obj, current)
        obj = self._admit(kind, obj, current)
        return self._write(kind, obj, current, params), warnings

    def delete(self, kind, namespace, name, params):
        current = self.get(kind, namespace, name)
        if _dry_run(params):
            return current
        self._store.delete(kind, namespace, name)
        if kind.kind == "Namespace":
            self._store.delete_namespace_contents(name)
            self._controller.namespace_deleted(name)
        elif kind.kind == "Deployment":
            self._controller.deployment_deleted(namespace, name)
        return current

    # Admission

    def _decode(self, kind, body, params):
        if not isinstance(body, dict):
            raise errors.cannot_decode(kind, "json: cannot unmarshal into Go value of type "
                                             f"v1.{kind.kind}")
        api_version, body_kind = body.get("apiVersion"), body.get("kind")
        if api_version not in (None, kind.group_version) or body_kind not in (None, kind.kind):
            raise errors.bad_request(
                f"the API version in the data ({api_version}) does not match the expected "
                f"API version ({kind.group_version})")
        mode = params.get("fieldValidation") or "Warn"
        if mode not in _VALIDATION_MODES:
            raise errors.bad_request(
                f'fieldValidation parameter unsupported: "{mode}" (must be one of '
                '"Strict", "Warn" or "Ignore")')
        result = validation.decode(body, kind.model)
        if result.type_error:
            raise errors.cannot_decode(kind, result.type_error)
        if result.invalid_quantities:
            raise errors.cannot_decode(
                kind, "quantities must match the regular expression "
                      f"'{validation.QUANTITY_PATTERN}'")
        warnings = [f'unknown field "{path}"' for path in result.unknown_fields]
        if warnings and mode == "Strict":
            raise errors.cannot_decode(kind, "strict decoding error: " + ", ".join(warnings))
        if kind.kind == "Secret":
            for value in (body.get("data") or {}).values():
                problem = defaults.base64_error(value)
                if problem:
                    raise errors.cannot_decode(kind, problem)
        obj = validation.drop_unknown_fields(copy.deepcopy(body), kind.model)
        return obj, warnings if mode == "Warn" else []

    @staticmethod
    def _settle_namespace(kind, namespace, obj):
        meta = obj.setdefault("metadata", {})
        if not kind.namespaced:
            meta.pop("namespace", None)
            return
        if meta.get("namespace") and meta["namespace"] != namespace:
            raise errors.bad_request("the namespace of the provided object does not match "
                                     "the namespace sent on the request")
        meta["namespace"] = namespace

    @staticmethod
    def _check_name(obj, name):
        given = obj.get("metadata", {}).get("name")
        if given != name:
            raise errors.bad_request(f"the name of the object ({given}) does not match "
                                     f"the name on the URL ({name})")

    @staticmethod
    def _check_version(kind, obj, current):
        given = obj.get("metadata", {}).get("resourceVersion")
        if given and given != current["metadata"]["resourceVersion"]:
            raise errors.conflict(kind, current["metadata"]["name"])

    def _admit(self, kind, obj, current):
        meta = obj["metadata"]
        for server_field in ("uid", "creationTimestamp", "resourceVersion", "generation",
                             "selfLink", "managedFields", "deletionTimestamp"):
            meta.pop(server_field, None)
        if current is not None:
            kept = current["metadata"]
            for server_field in ("uid", "creationTimestamp", "resourceVersion", "generation"):
                if server_field in kept:
                    meta[server_field] = kept[server_field]
            if kind.kind == "Service":
                spec = obj.setdefault("spec", {})
                spec.setdefault("clusterIP", (current.get("spec") or {}).get("clusterIP"))
        if kind.kind in _STATUS_OWNED:
            obj.pop("status", None)
            if current is not None and "status" in current:
                obj["status"] = copy.deepcopy(current["status"])
        if kind.kind == "Pod" and current is None:
            obj["status"] = {"phase": "Pending", "qosClass": "BestEffort"}
        defaults.apply(kind, obj, self._cluster_ips)
        problems = object_rules.violations(kind, obj)
        if problems:
            raise errors.invalid(kind, meta.get("name", ""), problems)
        if "spec" in obj:
            if current is None:
                meta["generation"] = 1
            elif obj.get("spec") != current.get("spec"):
                meta["generation"] = current["metadata"].get("generation", 1) + 1
        return obj

    def _write(self, kind, obj, current, params):
        if current is not None and obj == current:
            return current
        if _dry_run(params):
            return obj
        if kind.kind == "Deployment":
            self._controller.deployment_written(obj)
        return self._store.put(kind, obj)


def _dry_run(params):
    return params.get("dryRun") == "All"

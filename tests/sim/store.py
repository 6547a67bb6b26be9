"""The cluster's object storage: what etcd holds for a real API server."""

import copy
import time
import uuid


def timestamp(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(seconds))


class Store:
    """Objects by (kind, namespace, name); callers hold the cluster lock."""

    def __init__(self, clock):
        self._clock = clock
        self._objects = {}
        self._revision = 100

    @property
    def revision(self):
        return str(self._revision)

    def get(self, kind, namespace, name):
        obj = self._objects.get((kind.kind, namespace or "", name))
        return copy.deepcopy(obj) if obj is not None else None

    def list(self, kind, namespace=None):
        return [copy.deepcopy(obj) for (k, ns, _), obj in sorted(self._objects.items())
                if k == kind.kind and (namespace is None or ns == namespace)]

    def put(self, kind, obj, created_at=None):
        """Stores obj, stamping identity on first write and a new resourceVersion.

        created_at lets the controller date an object at the moment it was due,
        not at the later moment somebody looked.
        """
        meta = obj.setdefault("metadata", {})
        key = (kind.kind, meta.get("namespace", "") if kind.namespaced else "", meta["name"])
        if key not in self._objects:
            meta["uid"] = str(uuid.uuid4())
            meta["creationTimestamp"] = timestamp(
                self._clock() if created_at is None else created_at)
        self._revision += 1
        meta["resourceVersion"] = str(self._revision)
        obj["apiVersion"] = kind.group_version
        obj["kind"] = kind.kind
        self._objects[key] = copy.deepcopy(obj)
        return copy.deepcopy(obj)

    def delete(self, kind, namespace, name):
        return self._objects.pop((kind.kind, namespace or "", name), None)

    def delete_namespace_contents(self, namespace):
        for key in [k for k in self._objects if k[1] == namespace]:
            del self._objects[key]

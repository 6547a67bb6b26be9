"""The resource kinds the simulated cluster serves, and how URLs name them."""

from dataclasses import dataclass, field

from kubernetes import client as models


@dataclass(frozen=True)
class ResourceKind:
    group: str
    version: str
    plural: str
    singular: str
    kind: str
    namespaced: bool
    model: type
    short_names: tuple = ()
    categories: tuple = ()
    subresources: tuple = field(default=())

    @property
    def group_version(self):
        return f"{self.group}/{self.version}" if self.group else self.version

    @property
    def qualified_plural(self):
        """The name kubectl puts in NotFound messages, e.g. deployments.apps."""
        return f"{self.plural}.{self.group}" if self.group else self.plural


VERBS = ("create", "delete", "deletecollection", "get", "list", "patch", "update", "watch")

KINDS = (
    ResourceKind("", "v1", "namespaces", "namespace", "Namespace", False,
                 models.V1Namespace, ("ns",), (), ("status",)),
    ResourceKind("", "v1", "secrets", "secret", "Secret", True, models.V1Secret),
    ResourceKind("", "v1", "configmaps", "configmap", "ConfigMap", True,
                 models.V1ConfigMap, ("cm",)),
    ResourceKind("", "v1", "services", "service", "Service", True,
                 models.V1Service, ("svc",), ("all",), ("status",)),
    ResourceKind("", "v1", "pods", "pod", "Pod", True,
                 models.V1Pod, ("po",), ("all",), ("status",)),
    ResourceKind("apps", "v1", "deployments", "deployment", "Deployment", True,
                 models.V1Deployment, ("deploy",), ("all",), ("status",)),
    ResourceKind("apps", "v1", "replicasets", "replicaset", "ReplicaSet", True,
                 models.V1ReplicaSet, ("rs",), ("all",), ("status",)),
)

# Group-versions in the order discovery lists them; the core group comes first.
GROUP_VERSIONS = tuple(dict.fromkeys(k.group_version for k in KINDS))


def kinds_in(group_version):
    return [k for k in KINDS if k.group_version == group_version]


def by_plural(group_version, plural):
    for k in KINDS:
        if k.group_version == group_version and k.plural == plural:
            return k
    return None


def by_kind(api_version, kind):
    for k in KINDS:
        if k.group_version == api_version and k.kind == kind:
            return k
    return None

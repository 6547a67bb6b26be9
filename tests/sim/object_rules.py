"""The few semantic checks of a real API server that a manifest mistake hits first."""

import re

_SUBDOMAIN = r"[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*"
_LABEL = r"[a-z0-9]([-a-z0-9]*[a-z0-9])?"

_SUBDOMAIN_TEXT = (
    "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, "
    "'-' or '.', and must start and end with an alphanumeric character (e.g. 'example.com', "
    f"regex used for validation is '{_SUBDOMAIN}')")
_LABEL_TEXT = (
    "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', "
    "and must start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', "
    f"regex used for validation is '{_LABEL}')")

# Names that end up in DNS labels must be single labels.
_LABEL_NAMED = {"Namespace", "Service"}


def _go_map(labels):
    inner = ", ".join(f'"{k}":"{v}"' for k, v in sorted(labels.items()))
    return f"map[string]string{{{inner}}}"


def violations(kind, obj):
    """(field path, message) pairs; empty when the object is acceptable."""
    found = []
    name = (obj.get("metadata") or {}).get("name")
    if not name:
        found.append(("metadata.name", "Required value: name or generateName is required"))
    elif kind.kind in _LABEL_NAMED:
        if len(name) > 63 or not re.fullmatch(_LABEL, name):
            found.append(("metadata.name", f'Invalid value: "{name}": {_LABEL_TEXT}'))
    elif len(name) > 253 or not re.fullmatch(_SUBDOMAIN, name):
        found.append(("metadata.name", f'Invalid value: "{name}": {_SUBDOMAIN_TEXT}'))

    if kind.kind == "Deployment":
        found += _deployment(obj.get("spec") or {})
    elif kind.kind == "Pod":
        found += _containers(obj.get("spec") or {}, "spec")
    return found


def _deployment(spec):
    found = []
    selector = (spec.get("selector") or {}).get("matchLabels") or {}
    template = spec.get("template") or {}
    labels = (template.get("metadata") or {}).get("labels") or {}
    if not spec.get("selector"):
        found.append(("spec.selector", "Required value"))
    elif any(labels.get(k) != v for k, v in selector.items()):
        found.append(("spec.template.metadata.labels",
                      f"Invalid value: {_go_map(labels)}: `selector` does not match "
                      "template `labels`"))
    found += _containers(template.get("spec") or {}, "spec.template.spec")
    return found


def _containers(pod_spec, path):
    containers = pod_spec.get("containers") or []
    if not containers:
        return [(f"{path}.containers", "Required value")]
    found = []
    for i, container in enumerate(containers):
        if not container.get("name"):
            found.append((f"{path}.containers[{i}].name", "Required value"))
        if not container.get("image"):
            found.append((f"{path}.containers[{i}].image", "Required value"))
    return found

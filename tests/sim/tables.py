"""meta.k8s.io/v1 Table answers: the server decides what `kubectl get` shows."""

import calendar
import time


def human_duration(seconds):
    """The age texts of k8s.io/apimachinery's duration.HumanDuration."""
    s = int(seconds)
    if s < -1:
        return "<invalid>"
    if s < 0:
        return "0s"
    if s < 120:
        return f"{s}s"
    minutes = s // 60
    if minutes < 10:
        return f"{minutes}m" if s % 60 == 0 else f"{minutes}m{s % 60}s"
    if minutes < 180:
        return f"{minutes}m"
    hours = s // 3600
    if hours < 8:
        return f"{hours}h" if minutes % 60 == 0 else f"{hours}h{minutes % 60}m"
    if hours < 48:
        return f"{hours}h"
    if hours < 24 * 8:
        return f"{hours // 24}d" if hours % 24 == 0 else f"{hours // 24}d{hours % 24}h"
    if hours < 24 * 365 * 2:
        return f"{hours // 24}d"
    if hours < 24 * 365 * 8:
        days = hours // 24 % 365
        return f"{hours // 24 // 365}y" if days == 0 else f"{hours // 24 // 365}y{days}d"
    return f"{hours // 24 // 365}y"


def _age(obj, now):
    stamp = (obj.get("metadata") or {}).get("creationTimestamp")
    if not stamp:
        return "<unknown>"
    created = calendar.timegm(time.strptime(stamp, "%Y-%m-%dT%H:%M:%SZ"))
    return human_duration(now - created)


def _selector_text(labels):
    return ",".join(f"{k}={v}" for k, v in sorted((labels or {}).items())) or "<none>"


def _column(name, kind="string", priority=0, fmt=""):
    return {"name": name, "type": kind, "format": fmt, "description": "", "priority": priority}


_NAME = _column("Name", fmt="name")
_AGE = _column("Age")


def _deployment(obj, now):
    spec, status = obj.get("spec") or {}, obj.get("status") or {}
    containers = ((spec.get("template") or {}).get("spec") or {}).get("containers") or []
    replicas = spec.get("replicas", 1)
    return [obj["metadata"]["name"],
            f"{status.get('readyReplicas', 0)}/{replicas}",
            status.get("updatedReplicas", 0),
            status.get("availableReplicas", 0),
            _age(obj, now),
            ",".join(c.get("name", "") for c in containers),
            ",".join(c.get("image", "") for c in containers),
            _selector_text((spec.get("selector") or {}).get("matchLabels"))]


def _pod_reason(obj):
    status = obj.get("status") or {}
    for container in status.get("containerStatuses") or []:
        waiting = (container.get("state") or {}).get("waiting")
        if waiting and waiting.get("reason"):
            return waiting["reason"]
    return status.get("reason") or status.get("phase") or "Pending"


def _pod(obj, now):
    spec, status = obj.get("spec") or {}, obj.get("status") or {}
    statuses = status.get("containerStatuses") or []
    ready = sum(1 for c in statuses if c.get("ready"))
    restarts = sum(c.get("restartCount", 0) for c in statuses)
    return [obj["metadata"]["name"],
            f"{ready}/{len(spec.get('containers') or [])}",
            _pod_reason(obj),
            str(restarts),
            _age(obj, now),
            status.get("podIP") or "<none>",
            spec.get("nodeName") or "<none>",
            "<none>",
            "<none>"]


def _ports_text(ports):
    return ",".join(f"{p.get('port')}/{p.get('protocol', 'TCP')}" for p in ports or []) or "<none>"


def _service(obj, now):
    spec = obj.get("spec") or {}
    return [obj["metadata"]["name"], spec.get("type", "ClusterIP"),
            spec.get("clusterIP") or "<none>", "<none>", _ports_text(spec.get("ports")),
            _age(obj, now), _selector_text(spec.get("selector"))]


def _configmap(obj, now):
    count = len(obj.get("data") or {}) + len(obj.get("binaryData") or {})
    return [obj["metadata"]["name"], count, _age(obj, now)]


def _secret(obj, now):
    return [obj["metadata"]["name"], obj.get("type", "Opaque"), len(obj.get("data") or {}),
            _age(obj, now)]


def _replica_set(obj, now):
    spec, status = obj.get("spec") or {}, obj.get("status") or {}
    return [obj["metadata"]["name"], spec.get("replicas", 1), status.get("replicas", 0),
            status.get("readyReplicas", 0), _age(obj, now)]


def _namespace(obj, now):
    return [obj["metadata"]["name"], (obj.get("status") or {}).get("phase", "Active"),
            _age(obj, now)]


_LAYOUTS = {
    "Deployment": ([_NAME, _column("Ready"), _column("Up-to-date", "integer"),
                    _column("Available", "integer"), _AGE, _column("Containers", priority=1),
                    _column("Images", priority=1), _column("Selector", priority=1)], _deployment),
    "ReplicaSet": ([_NAME, _column("Desired", "integer"), _column("Current", "integer"),
                    _column("Ready", "integer"), _AGE], _replica_set),
    "Pod": ([_NAME, _column("Ready"), _column("Status"), _column("Restarts"), _AGE,
             _column("IP", priority=1), _column("Node", priority=1),
             _column("Nominated Node", priority=1), _column("Readiness Gates", priority=1)], _pod),
    "Service": ([_NAME, _column("Type"), _column("Cluster-IP"), _column("External-IP"),
                 _column("Port(s)"), _AGE, _column("Selector", priority=1)], _service),
    "ConfigMap": ([_NAME, _column("Data", "integer"), _AGE], _configmap),
    "Secret": ([_NAME, _column("Type"), _column("Data", "integer"), _AGE], _secret),
    "Namespace": ([_NAME, _column("Status"), _AGE], _namespace),
}


def _row_object(obj, include):
    if include == "None":
        return None
    if include == "Object":
        return obj
    return {"kind": "PartialObjectMetadata", "apiVersion": "meta.k8s.io/v1",
            "metadata": obj.get("metadata") or {}}


def table(kind, objects, now, revision, include_object="Metadata"):
    columns, cells = _LAYOUTS[kind.kind]
    rows = []
    for obj in objects:
        row = {"cells": cells(obj, now)}
        row_object = _row_object(obj, include_object)
        if row_object is not None:
            row["object"] = row_object
        rows.append(row)
    return {"kind": "Table", "apiVersion": "meta.k8s.io/v1",
            "metadata": {"resourceVersion": revision},
            "columnDefinitions": columns, "rows": rows}


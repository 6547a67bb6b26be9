"""Stand-in for the deployment controller, the scheduler and the kubelet.

A Deployment whose pod template (or replica count) changes starts a
rollout. After `ready_after` seconds the rollout completes: the old pods
go, Running pods labelled like the template appear and the Deployment
reports them ready. With `ready_after` None a rollout never completes.
Work happens when the cluster is looked at (`reconcile`), which no client
can tell apart from a controller running in the background.
"""

import copy
import hashlib
import json
import random
import uuid
from dataclasses import dataclass, field

from . import resources
from .store import timestamp

# Kubernetes avoids vowels and look-alike digits in generated names.
_NAME_ALPHABET = "bcdfghjklmnpqrstvwxz2456789"

_DEPLOYMENT = resources.by_kind("apps/v1", "Deployment")
_POD = resources.by_kind("v1", "Pod")


def _safe_encode(number, length):
    text = ""
    for _ in range(length):
        number, digit = divmod(number, len(_NAME_ALPHABET))
        text += _NAME_ALPHABET[digit]
    return text


def template_hash(deployment):
    spec = deployment.get("spec") or {}
    text = json.dumps(spec.get("template") or {}, sort_keys=True)
    return _safe_encode(int(hashlib.sha256(text.encode()).hexdigest(), 16), 10)


@dataclass
class Rollout:
    started_at: float
    revision: tuple
    done: bool = False
    pods: list = field(default_factory=list)


class DeploymentController:
    def __init__(self, store, clock, ready_after):
        self._store = store
        self._clock = clock
        self.ready_after = ready_after
        self._rollouts = {}
        self._pod_addresses = 10

    def deployment_written(self, deployment):
        meta = deployment["metadata"]
        key = (meta["namespace"], meta["name"])
        revision = (template_hash(deployment), self._replicas(deployment))
        rollout = self._rollouts.get(key)
        if rollout is not None and rollout.revision == revision:
            return
        old_pods = rollout.pods if rollout else []
        self._rollouts[key] = Rollout(self._clock(), revision, pods=old_pods)
        status = dict(deployment.get("status") or {})
        ready = len(old_pods) if rollout and rollout.done else 0
        status.update({
            "observedGeneration": meta.get("generation", 1),
            "replicas": max(ready, revision[1]),
            "updatedReplicas": 0 if ready else revision[1],
            "conditions": [
                _condition("Available", "True" if ready else "False",
                           "MinimumReplicasAvailable" if ready else "MinimumReplicasUnavailable",
                           "Deployment has minimum availability." if ready else
                           "Deployment does not have minimum availability.", self._clock()),
                _condition("Progressing", "True", "ReplicaSetUpdated",
                           f'ReplicaSet "{meta["name"]}-{revision[0]}" is progressing.',
                           self._clock()),
            ],
        })
        if not ready:
            for name in ("readyReplicas", "availableReplicas"):
                status.pop(name, None)
            status["unavailableReplicas"] = revision[1]
        deployment["status"] = status

    def deployment_deleted(self, namespace, name):
        rollout = self._rollouts.pop((namespace, name), None)
        for pod in rollout.pods if rollout else []:
            self._store.delete(_POD, namespace, pod)

    def namespace_deleted(self, namespace):
        for key in [k for k in self._rollouts if k[0] == namespace]:
            del self._rollouts[key]

    def reconcile(self):
        if self.ready_after is None:
            return
        now = self._clock()
        for (namespace, name), rollout in self._rollouts.items():
            due = rollout.started_at + self.ready_after
            if not rollout.done and now >= due:
                self._complete(namespace, name, rollout, due)

    @staticmethod
    def _replicas(deployment):
        replicas = (deployment.get("spec") or {}).get("replicas")
        return 1 if replicas is None else replicas

    def _complete(self, namespace, name, rollout, due):
        deployment = self._store.get(_DEPLOYMENT, namespace, name)
        if deployment is None:
            return
        for pod in rollout.pods:
            self._store.delete(_POD, namespace, pod)
        pod_hash, replicas = rollout.revision
        rollout.pods = [self._start_pod(deployment, pod_hash, due) for _ in range(replicas)]
        rollout.done = True
        now = due
        deployment["status"] = {
            "observedGeneration": deployment["metadata"].get("generation", 1),
            "replicas": replicas,
            "updatedReplicas": replicas,
            "readyReplicas": replicas,
            "availableReplicas": replicas,
            "conditions": [
                _condition("Available", "True", "MinimumReplicasAvailable",
                           "Deployment has minimum availability.", now),
                _condition("Progressing", "True", "NewReplicaSetAvailable",
                           f'ReplicaSet "{name}-{pod_hash}" has successfully progressed.', now),
            ],
        }
        if replicas == 0:
            for key in ("readyReplicas", "availableReplicas"):
                del deployment["status"][key]
        self._store.put(_DEPLOYMENT, deployment)

    def _start_pod(self, deployment, pod_hash, due):
        meta = deployment["metadata"]
        template = copy.deepcopy((deployment.get("spec") or {}).get("template") or {})
        replica_set = f"{meta['name']}-{pod_hash}"
        name = f"{replica_set}-{''.join(random.choices(_NAME_ALPHABET, k=5))}"
        labels = dict((template.get("metadata") or {}).get("labels") or {})
        labels["pod-template-hash"] = pod_hash
        spec = template.get("spec") or {}
        spec["nodeName"] = "sim-node"
        self._pod_addresses += 1
        started = timestamp(due)
        containers = spec.get("containers") or []
        pod = {
            "metadata": {
                "name": name,
                "generateName": replica_set + "-",
                "namespace": meta["namespace"],
                "labels": labels,
                "ownerReferences": [{
                    "apiVersion": "apps/v1", "kind": "ReplicaSet", "name": replica_set,
                    "uid": str(uuid.uuid5(uuid.NAMESPACE_OID, meta["uid"] + pod_hash)),
                    "controller": True, "blockOwnerDeletion": True}],
            },
            "spec": spec,
            "status": {
                "phase": "Running",
                "conditions": [
                    {"type": t, "status": "True", "lastProbeTime": None,
                     "lastTransitionTime": started}
                    for t in ("Initialized", "Ready", "ContainersReady", "PodScheduled")],
                "hostIP": "192.168.49.2",
                "podIP": f"10.244.0.{self._pod_addresses}",
                "startTime": started,
                "qosClass": "Burstable",
                "containerStatuses": [{
                    "name": c.get("name"),
                    "image": c.get("image"),
                    "imageID": f"docker-pullable://{c.get('image')}",
                    "containerID": f"containerd://{random.getrandbits(128):032x}",
                    "ready": True,
                    "started": True,
                    "restartCount": 0,
                    "state": {"running": {"startedAt": started}},
                } for c in containers],
            },
        }
        self._store.put(_POD, pod, created_at=due)
        return name


def _condition(kind, status, reason, message, now):
    stamp = timestamp(now)
    return {"type": kind, "status": status, "lastUpdateTime": stamp,
            "lastTransitionTime": stamp, "reason": reason, "message": message}

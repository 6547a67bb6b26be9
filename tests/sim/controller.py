"""Stand-in for the deployment controller, the scheduler and the kubelet.

A write that changes a Deployment's pod template (or replica count) raises
its metadata.generation (api.py) and starts a rollout, played the way the
controller of a real cluster plays the default rolling update (one surge
pod, none unavailable):

1. Right after the write nothing has moved: observedGeneration still names
   the previous generation and the old pods still count as ready.
2. `OBSERVE_DELAY` seconds later (sooner when `ready_after` is shorter) the
   controller has seen the new template: observedGeneration catches up and,
   beside the ready old pods, new pods of the new template start, not ready
   (for one replica: replicas 2, updatedReplicas 1, readyReplicas 1).
3. `ready_after` seconds after the write the new pods are ready and the old
   ones gone (1, 1, 1).

A first rollout has no old pods, and its pods are listed only once they are
ready. With `ready_after` None no rollout completes: new pods never become
ready, so setting it to None on a running cluster keeps a re-run's new pods
beside the old ones for good.

`pod_trouble` shows why new pods are not ready: a container waiting reason
with its message (("ImagePullBackOff", "Back-off pulling image ..."), also
("ContainerCreating", "")) or ("Unschedulable", message) for a pod no node
takes. With it, the pods of every rollout, a first one included, are listed
from step 2 on in that state, until the rollout completes.

`refuse_pods` plays the API server refusing to create the pods of rollouts
observed while it is set (a quota, a limit range, an admission webhook):
the rollout's replica set and the Deployment get the condition
ReplicaFailure / FailedCreate with the message `pods "<name>" is forbidden:
<refuse_pods>`, no new pod is made, and the rollout does not complete; the
old pods, if any, keep running. Once `refuse_pods` is None again the rollout
starts afresh, as the replica-set controller's retry would.

Each rollout's replica set (`<deployment>-<pod template hash>`) is stored
once the controller has observed it, carrying the template's labels.

Work happens when the cluster is looked at (`reconcile`), which no client
can tell apart from a controller running in the background; each step is
dated when it was due and recorded in `timeline`.

Each pod made Running reads its containers' `secretKeyRef` variables from
the Secrets as they are at that moment, as a kubelet does once, at container
start: `started_with` records them by pod, so a test sees which token an
agent would run with after a Secret it depends on was, or was not, written.
"""

import base64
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
_REPLICA_SET = resources.by_kind("apps/v1", "ReplicaSet")
_POD = resources.by_kind("v1", "Pod")
_SECRET = resources.by_kind("v1", "Secret")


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


# How long the controller takes to notice a new pod template.
OBSERVE_DELAY = 0.5


@dataclass
class Rollout:
    started_at: float
    revision: tuple  # (pod template hash, replicas)
    observed: bool = False
    done: bool = False
    refused: bool = False  # the API server refused its pods
    pods: list = field(default_factory=list)        # of this revision
    old_pods: list = field(default_factory=list)    # ready, of the last finished revision
    superseded: list = field(default_factory=list)  # not ready, of a rollout this one replaced


@dataclass(frozen=True)
class Step:
    """One step of a rollout: "started", "observed" or "complete"."""
    at: float  # the cluster clock's time when it was due
    step: str
    namespace: str
    name: str
    pod_hash: str


class DeploymentController:
    def __init__(self, store, clock, ready_after, pod_trouble=None, refuse_pods=None):
        self._store = store
        self._clock = clock
        self.ready_after = ready_after
        self.pod_trouble = pod_trouble
        self.refuse_pods = refuse_pods
        self._rollouts = {}
        self._pod_addresses = 10
        self.timeline = []
        # {pod name: {container name: {variable: value}}} of every pod made
        # Running, read from the Secrets then; a value is None when its
        # Secret or key was missing (a real kubelet would not start it).
        self.started_with = {}

    def deployment_written(self, deployment):
        meta = deployment["metadata"]
        key = (meta["namespace"], meta["name"])
        revision = (template_hash(deployment), self._replicas(deployment))
        previous = self._rollouts.get(key)
        if previous is not None and previous.revision == revision:
            return
        rollout = Rollout(self._clock(), revision)
        if previous is not None:
            if previous.done:
                rollout.old_pods = previous.pods
            else:
                rollout.old_pods = previous.old_pods
                rollout.superseded = previous.pods + previous.superseded
        self._rollouts[key] = rollout
        # The status stays as it was: the controller has not looked yet.
        self._record(rollout.started_at, "started", key, revision[0])

    def deployment_deleted(self, namespace, name):
        rollout = self._rollouts.pop((namespace, name), None)
        for pod in _all_pods(rollout) if rollout else []:
            self._store.delete(_POD, namespace, pod)
        for replica_set in self._store.list(_REPLICA_SET, namespace):
            owners = replica_set["metadata"].get("ownerReferences") or []
            if any(o.get("kind") == "Deployment" and o.get("name") == name for o in owners):
                self._store.delete(_REPLICA_SET, namespace, replica_set["metadata"]["name"])

    def namespace_deleted(self, namespace):
        for key in [k for k in self._rollouts if k[0] == namespace]:
            del self._rollouts[key]

    def reconcile(self):
        now = self._clock()
        for key, rollout in self._rollouts.items():
            if rollout.refused and self.refuse_pods is None:
                # The replica-set controller retries on its own: once pods
                # are allowed, the rollout goes on from here.
                rollout.refused = False
                rollout.observed = False
                rollout.started_at = now
            delay = OBSERVE_DELAY if self.ready_after is None else min(OBSERVE_DELAY, self.ready_after)
            seen = rollout.started_at + delay
            if not rollout.observed and now >= seen:
                self._observe(key, rollout, seen)
            if self.ready_after is None or not rollout.observed or rollout.done or rollout.refused:
                continue
            due = rollout.started_at + self.ready_after
            if now >= due:
                self._complete(key, rollout, due)

    @staticmethod
    def _replicas(deployment):
        replicas = (deployment.get("spec") or {}).get("replicas")
        return 1 if replicas is None else replicas

    def _record(self, at, step, key, pod_hash):
        self.timeline.append(Step(at, step, key[0], key[1], pod_hash))

    def _observe(self, key, rollout, at):
        namespace, name = key
        rollout.observed = True
        deployment = self._store.get(_DEPLOYMENT, namespace, name)
        if deployment is None:
            return
        for pod in rollout.superseded:
            self._store.delete(_POD, namespace, pod)
        rollout.superseded = []
        pod_hash, wanted = rollout.revision
        old = len(rollout.old_pods)
        refusal = None
        if self.refuse_pods is not None and wanted:
            rollout.refused = True
            suffix = "".join(random.choices(_NAME_ALPHABET, k=5))
            refusal = _condition("ReplicaFailure", "True", "FailedCreate",
                                 f'pods "{name}-{pod_hash}-{suffix}" is forbidden: {self.refuse_pods}', at)
            refusal.pop("lastUpdateTime")
        elif old or self.pod_trouble is not None:
            rollout.pods = [self._start_pod(deployment, pod_hash, at, ready=False, trouble=self.pod_trouble)
                            for _ in range(wanted)]
        self._store_replica_set(deployment, pod_hash, wanted, refusal)
        if refusal is not None:
            wanted_now = 0
        else:
            wanted_now = wanted
        status = {
            "observedGeneration": deployment["metadata"].get("generation", 1),
            "replicas": old + wanted_now,
            "updatedReplicas": wanted_now,
            "conditions": [
                _condition("Available", "True" if old else "False",
                           "MinimumReplicasAvailable" if old else "MinimumReplicasUnavailable",
                           "Deployment has minimum availability." if old else
                           "Deployment does not have minimum availability.", at),
                _condition("Progressing", "True", "ReplicaSetUpdated",
                           f'ReplicaSet "{name}-{pod_hash}" is progressing.', at),
            ],
        }
        if refusal is not None:
            status["conditions"].append(dict(refusal, lastUpdateTime=refusal["lastTransitionTime"]))
        if old:
            status.update(readyReplicas=old, availableReplicas=old)
        if wanted:
            status["unavailableReplicas"] = wanted
        deployment["status"] = status
        self._store.put(_DEPLOYMENT, deployment)
        self._record(at, "observed", key, pod_hash)

    def _complete(self, key, rollout, due):
        namespace, name = key
        deployment = self._store.get(_DEPLOYMENT, namespace, name)
        if deployment is None:
            return
        for pod in rollout.old_pods + rollout.superseded:
            self._store.delete(_POD, namespace, pod)
        pod_hash, replicas = rollout.revision
        if rollout.pods:
            for pod in rollout.pods:
                self._make_ready(namespace, pod, due)
        else:
            rollout.pods = [self._start_pod(deployment, pod_hash, due, ready=True) for _ in range(replicas)]
        rollout.old_pods = []
        rollout.superseded = []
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
            for key_name in ("readyReplicas", "availableReplicas"):
                del deployment["status"][key_name]
        self._store.put(_DEPLOYMENT, deployment)
        self._record(due, "complete", key, pod_hash)

    def _store_replica_set(self, deployment, pod_hash, replicas, refusal):
        meta = deployment["metadata"]
        template = (deployment.get("spec") or {}).get("template") or {}
        labels = dict((template.get("metadata") or {}).get("labels") or {})
        labels["pod-template-hash"] = pod_hash
        status = {"replicas": 0 if refusal else replicas, "observedGeneration": 1}
        if refusal is not None:
            status["conditions"] = [refusal]
        name = f"{meta['name']}-{pod_hash}"
        # A template rolled back to is its old replica set again.
        kept = (self._store.get(_REPLICA_SET, meta["namespace"], name) or {}).get("metadata") or {}
        self._store.put(_REPLICA_SET, {
            "metadata": {
                **{k: kept[k] for k in ("uid", "creationTimestamp") if k in kept},
                "name": name,
                "namespace": meta["namespace"],
                "labels": labels,
                "ownerReferences": [{
                    "apiVersion": "apps/v1", "kind": "Deployment", "name": meta["name"], "uid": meta["uid"],
                    "controller": True, "blockOwnerDeletion": True}],
            },
            "spec": {"replicas": replicas,
                     "selector": {"matchLabels": labels},
                     "template": copy.deepcopy(template)},
            "status": status,
        })

    def _make_ready(self, namespace, name, at):
        pod = self._store.get(_POD, namespace, name)
        if pod is None:
            return
        stamp = timestamp(at)
        if pod["status"]["phase"] != "Running":
            # A pod that was in trouble: it starts afresh, as a healthy one.
            self._store.put(_POD, self._pod_status(pod, at, ready=True))
            return
        status = pod["status"]
        for condition in status["conditions"]:
            if condition["type"] in ("Ready", "ContainersReady"):
                condition.update(status="True", lastTransitionTime=stamp)
                condition.pop("reason", None)
        for container in status.get("containerStatuses") or []:
            container["ready"] = True
        self._store.put(_POD, pod)

    def _start_pod(self, deployment, pod_hash, due, ready, trouble=None):
        meta = deployment["metadata"]
        template = copy.deepcopy((deployment.get("spec") or {}).get("template") or {})
        replica_set = f"{meta['name']}-{pod_hash}"
        name = f"{replica_set}-{''.join(random.choices(_NAME_ALPHABET, k=5))}"
        labels = dict((template.get("metadata") or {}).get("labels") or {})
        labels["pod-template-hash"] = pod_hash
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
            "spec": template.get("spec") or {},
        }
        # A pod carries its template's annotations, as one a ReplicaSet starts does.
        annotations = (template.get("metadata") or {}).get("annotations")
        if annotations:
            pod["metadata"]["annotations"] = dict(annotations)
        self._store.put(_POD, self._pod_status(pod, due, ready, trouble), created_at=due)
        return name

    def _pod_status(self, pod, due, ready, trouble=None):
        """Fills in spec.nodeName and the status: running (ready or not yet),
        or in `trouble`."""
        spec = pod["spec"]
        started = timestamp(due)
        containers = spec.get("containers") or []
        if trouble is not None and trouble[0] == "Unschedulable":
            spec.pop("nodeName", None)
            pod["status"] = {
                "phase": "Pending",
                "conditions": [{"type": "PodScheduled", "status": "False", "lastProbeTime": None,
                                "lastTransitionTime": started, "reason": "Unschedulable",
                                "message": trouble[1]}],
                "qosClass": "Burstable",
            }
            return pod
        spec["nodeName"] = "sim-node"
        self._pod_addresses += 1
        status = {
            "phase": "Running",
            "hostIP": "192.168.49.2",
            "podIP": f"10.244.0.{self._pod_addresses}",
            "startTime": started,
            "qosClass": "Burstable",
        }
        # Not ready: running, but its readiness probe has not passed yet.
        pending = {} if ready else {"reason": "ContainersNotReady"}
        status["conditions"] = [
            {"type": t, "status": "True" if ready or t in ("Initialized", "PodScheduled") else "False",
             "lastProbeTime": None, "lastTransitionTime": started,
             **({} if t in ("Initialized", "PodScheduled") else pending)}
            for t in ("Initialized", "Ready", "ContainersReady", "PodScheduled")]
        if trouble is None:
            status["containerStatuses"] = [{
                "name": c.get("name"),
                "image": c.get("image"),
                "imageID": f"docker-pullable://{c.get('image')}",
                "containerID": f"containerd://{random.getrandbits(128):032x}",
                "ready": ready,
                "started": True,
                "restartCount": 0,
                "state": {"running": {"startedAt": started}},
            } for c in containers]
        else:
            reason, message = trouble
            waiting = {"reason": reason}
            if message:
                waiting["message"] = message
            status["phase"] = "Pending"
            status["containerStatuses"] = [{
                "name": c.get("name"),
                "image": c.get("image"),
                "imageID": "",
                "ready": False,
                "started": False,
                "restartCount": 0,
                "state": {"waiting": dict(waiting)},
            } for c in containers]
        pod["status"] = status
        if status["phase"] == "Running":
            self.started_with[pod["metadata"]["name"]] = self._secret_variables(pod)
        return pod

    def _secret_variables(self, pod):
        namespace = pod["metadata"]["namespace"]
        read = {}
        for container in pod["spec"].get("containers") or []:
            variables = {}
            for entry in container.get("env") or []:
                ref = (entry.get("valueFrom") or {}).get("secretKeyRef")
                if not ref:
                    continue
                secret = self._store.get(_SECRET, namespace, ref.get("name"))
                encoded = ((secret or {}).get("data") or {}).get(ref.get("key"))
                variables[entry["name"]] = None if encoded is None else base64.b64decode(encoded).decode(
                    "utf-8", "surrogateescape")
            read[container.get("name")] = variables
        return read


def _all_pods(rollout):
    return rollout.pods + rollout.old_pods + rollout.superseded


def _condition(kind, status, reason, message, now):
    stamp = timestamp(now)
    return {"type": kind, "status": status, "lastUpdateTime": stamp,
            "lastTransitionTime": stamp, "reason": reason, "message": message}

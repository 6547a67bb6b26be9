"""A stand-in for the kubelet, working through the API as a kubelet does, on
a thread of its own. There are no containers: a pod "runs" when its status
says so.

- It registers a Node (Ready, with room for pods) and renews the node's Lease
  in kube-node-lease, without which the node controller takes the node for
  lost after 40 s.
- A pod bound to the node is made Running, and Ready, `ready_after` seconds
  after the stand-in first sees it. At that moment it resolves the pod's
  `secretKeyRef` environment from the Secrets as they are then, as a kubelet
  does at container start, and records what the pod read (`reads`).
- `hold(reason, message)` leaves pods it has not yet started waiting with
  that reason (ImagePullBackOff, CrashLoopBackOff) and message, in which
  "{image}" stands for the container's image; `withhold_readiness()`
  makes them Running but never Ready.
- A pod being deleted gets the kubelet's final delete (grace 0, on the pod's
  UID), without which it would stay Terminating.
- `schedulable=False` registers the node cordoned, so the real scheduler
  finds no node for any pod.
"""

import base64
import datetime
import hashlib
import threading
import time

from controlplane import ApiClient, ApiError, query

NODE = "yorlix-test-node"
LEASE_SECONDS = 40
RENEW_EVERY = 10
POLL = 0.1


def now_text(micro=False):
    now = datetime.datetime.now(datetime.timezone.utc)
    if micro:
        return now.strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return now.strftime("%Y-%m-%dT%H:%M:%SZ")


class KubeletStandIn:
    def __init__(self, port, context, ready_after=0.0, schedulable=True):
        self.api = ApiClient(port, context)
        self.ready_after = ready_after
        self.schedulable = schedulable
        self.lock = threading.Lock()
        self._hold = None  # (reason, message) for pods not yet started
        self._withhold = False
        self._seen = {}  # uid -> (monotonic time first seen, behaviour then)
        self._done = set()  # uids whose status is set for good
        self.reads = {}  # pod name -> {env name: value read at start}
        self.ready_at = {}  # pod name -> monotonic time just before its Ready status was written
        self.deleted = []  # pod names given the final delete
        self.errors = []
        self._stop = threading.Event()
        self._thread = None
        self._next_renewal = 0.0
        self._pod_ips = 0

    # Behaviour for pods the stand-in has not started yet

    def hold(self, reason, message):
        with self.lock:
            self._hold = (reason, message)

    def withhold_readiness(self):
        with self.lock:
            self._withhold = True

    def set_ready_after(self, seconds):
        with self.lock:
            self.ready_after = seconds

    # Life cycle

    def start(self):
        self._register()
        self._thread = threading.Thread(target=self._loop, name="kubelet-stand-in", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self._thread is not None:
            self._thread.join(timeout=30)
        self.api.close()

    def check(self):
        """Fails with what went wrong on the stand-in's thread, if anything did."""
        with self.lock:
            errors = list(self.errors)
        assert not errors, "kubelet stand-in: " + "\n".join(errors)

    # The node

    def _register(self):
        capacity = {"cpu": "4", "memory": "8Gi", "pods": "110", "ephemeral-storage": "20Gi"}
        node = {"apiVersion": "v1", "kind": "Node",
                "metadata": {"name": NODE, "labels": {"kubernetes.io/hostname": NODE, "kubernetes.io/os": "linux",
                                                      "kubernetes.io/arch": "amd64"}},
                "spec": {"unschedulable": not self.schedulable}}
        self.api.post("/api/v1/nodes", node)
        stamp = now_text()
        self.api.merge_patch(f"/api/v1/nodes/{NODE}/status", {"status": {
            "capacity": capacity, "allocatable": capacity,
            "conditions": [{"type": "Ready", "status": "True", "reason": "KubeletReady",
                            "message": "kubelet stand-in is posting ready status",
                            "lastHeartbeatTime": stamp, "lastTransitionTime": stamp}],
            "addresses": [{"type": "InternalIP", "address": "127.0.0.1"}, {"type": "Hostname", "address": NODE}],
            "nodeInfo": {"kubeletVersion": "v1.20.2", "kubeProxyVersion": "v1.20.2", "operatingSystem": "linux",
                         "architecture": "amd64", "containerRuntimeVersion": "stand-in://0",
                         "kernelVersion": "", "osImage": "", "machineID": "", "systemUUID": "", "bootID": ""}}})
        self._renew()

    def _renew(self):
        path = f"/apis/coordination.k8s.io/v1/namespaces/kube-node-lease/leases/{NODE}"
        spec = {"holderIdentity": NODE, "leaseDurationSeconds": LEASE_SECONDS, "renewTime": now_text(micro=True)}
        try:
            self.api.merge_patch(path, {"spec": spec})
        except ApiError as error:
            if error.status != 404:
                raise
            self.api.post("/apis/coordination.k8s.io/v1/namespaces/kube-node-lease/leases",
                          {"apiVersion": "coordination.k8s.io/v1", "kind": "Lease",
                           "metadata": {"name": NODE, "namespace": "kube-node-lease"}, "spec": spec})
        self._next_renewal = time.monotonic() + RENEW_EVERY

    # The loop

    def _loop(self):
        while not self._stop.is_set():
            try:
                if time.monotonic() >= self._next_renewal:
                    self._renew()
                self._sync_pods()
            except Exception as error:  # noqa: BLE001  (reported through check())
                with self.lock:
                    self.errors.append(f"{type(error).__name__}: {error}")
                self.api.close()
            self._stop.wait(POLL)

    def _sync_pods(self):
        pods = self.api.get(query("/api/v1/pods", fieldSelector=f"spec.nodeName={NODE}"))["items"]
        for pod in pods:
            meta = pod["metadata"]
            uid, name, namespace = meta["uid"], meta["name"], meta["namespace"]
            path = f"/api/v1/namespaces/{namespace}/pods/{name}"
            if meta.get("deletionTimestamp"):
                self._final_delete(path, uid, name)
                continue
            if uid in self._done:
                continue
            with self.lock:
                if uid not in self._seen:
                    self._seen[uid] = (time.monotonic(), self._hold, self._withhold, self.ready_after)
                seen, hold, withhold, ready_after = self._seen[uid]
            if hold is not None:
                self._set_status(path, pod, waiting=hold)
                self._done.add(uid)
            elif time.monotonic() - seen >= ready_after:
                environment, missing = self._resolve(pod)
                if missing:
                    # As a kubelet: the container cannot be made yet; it
                    # tries again.
                    self._set_status(path, pod, waiting=("CreateContainerConfigError", missing))
                    continue
                # Taken before the write: no answer that shows the pod
                # ready can have been made earlier.
                writing = time.monotonic()
                self._set_status(path, pod, ready=not withhold)
                with self.lock:
                    self.reads[name] = environment
                    if not withhold:
                        self.ready_at[name] = writing
                self._done.add(uid)

    def _final_delete(self, path, uid, name):
        try:
            self.api.delete(path, {"apiVersion": "v1", "kind": "DeleteOptions", "gracePeriodSeconds": 0,
                                   "preconditions": {"uid": uid}})
        except ApiError as error:
            if error.status not in (404, 409):
                raise
            return
        with self.lock:
            self.deleted.append(name)

    def _resolve(self, pod):
        """The pod's secretKeyRef environment as {name: value}, or the
        reason one cannot be read."""
        environment = {}
        namespace = pod["metadata"]["namespace"]
        for container in pod["spec"]["containers"]:
            for entry in container.get("env", []):
                ref = entry.get("valueFrom", {}).get("secretKeyRef")
                if ref is None:
                    continue
                try:
                    secret = self.api.get(f"/api/v1/namespaces/{namespace}/secrets/{ref['name']}")
                except ApiError as error:
                    if error.status == 404:
                        return None, f'secret "{ref["name"]}" not found'
                    raise
                data = secret.get("data", {})
                if ref["key"] not in data:
                    return None, f"couldn't find key {ref['key']} in Secret {namespace}/{ref['name']}"
                environment[entry["name"]] = base64.b64decode(data[ref["key"]]).decode("utf-8", "surrogateescape")
        return environment, None

    def _set_status(self, path, pod, ready=False, waiting=None):
        stamp = now_text()
        running = waiting is None

        def condition(kind, status, reason=None):
            entry = {"type": kind, "status": "True" if status else "False", "lastProbeTime": None,
                     "lastTransitionTime": stamp}
            if reason and not status:
                entry["reason"] = reason
            return entry

        statuses = []
        for container in pod["spec"]["containers"]:
            status = {"name": container["name"], "image": container["image"], "ready": ready,
                      "restartCount": 0, "started": running}
            if running:
                digest = hashlib.sha256(container["image"].encode()).hexdigest()
                status.update(imageID=f"docker-pullable://{container['image']}@sha256:{digest}",
                              containerID="containerd://" + hashlib.sha256(path.encode() + stamp.encode()
                                                                            ).hexdigest(),
                              state={"running": {"startedAt": stamp}})
            else:
                reason, message = waiting
                status.update(imageID="", state={"waiting": {
                    "reason": reason, "message": message.replace("{image}", container["image"])}})
            statuses.append(status)
        self._pod_ips += 1
        status = {
            "phase": "Running" if running else "Pending",
            "hostIP": "127.0.0.1", "startTime": stamp,
            "conditions": [condition("Initialized", True), condition("Ready", ready, "ContainersNotReady"),
                           condition("ContainersReady", ready, "ContainersNotReady"),
                           condition("PodScheduled", True)],
            "containerStatuses": statuses,
        }
        if running:
            ip = f"10.244.{self._pod_ips // 250}.{self._pod_ips % 250 + 2}"
            status.update(podIP=ip, podIPs=[{"ip": ip}])
        self.api.merge_patch(path + "/status", {"status": status})

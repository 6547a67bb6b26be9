"""A simulated Kubernetes cluster on loopback that the real kubectl talks to.

    with SimulatedCluster(ready_after=2) as cluster:
        kubeconfig = cluster.write_kubeconfig(tmp_path / "kubeconfig")
        ... run kubectl with KUBECONFIG=kubeconfig ...
        cluster.get("Deployment", "ns", "name")
"""

import copy
import threading
import time
from http.server import ThreadingHTTPServer
from typing import NamedTuple

import yaml

from . import resources, server
from .api import Api
from .controller import DeploymentController
from .store import Store


class Request(NamedTuple):
    method: str
    path: str
    params: dict
    user_agent: str
    time: float  # time.monotonic() on arrival
    # How many entries of timeline() had happened when the answer was made.
    steps_seen: int = 0


class SimulatedCluster:
    def __init__(self, ready_after=0.0, context="sim-cluster", clock=time.time, log=None, pod_trouble=None,
                 refuse_pods=None):
        """ready_after: seconds from a Deployment rollout to ready pods; None: never.
        pod_trouble: why new pods are not ready meanwhile; refuse_pods: why
        the API server refuses to create them (controller.py)."""
        self.context = context
        self.clock = clock
        self.lock = threading.RLock()
        self._store = Store(clock)
        self._controller = DeploymentController(self._store, clock, ready_after, pod_trouble, refuse_pods)
        self.api = Api(self._store, self._controller, clock)
        self.requests = []
        self._faults = []
        self._log = log
        self._httpd = None
        self._thread = None

    # Life cycle

    def start(self):
        handler = type("BoundHandler", (server.Handler,), {"cluster": self})
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever,
                                        name=f"sim-{self.context}", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._thread.join()
            self._httpd = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def port(self):
        return self._httpd.server_address[1]

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    @property
    def url(self):
        return f"http://{self.address}"

    def write_kubeconfig(self, path, context=None):
        """Writes a kubeconfig whose current context reaches this cluster."""
        context = context or self.context
        config = {
            "apiVersion": "v1",
            "kind": "Config",
            "clusters": [{"name": context, "cluster": {"server": self.url}}],
            "users": [{"name": f"{context}-admin", "user": {"token": "simulated"}}],
            "contexts": [{"name": context, "context": {"cluster": context,
                                                       "user": f"{context}-admin"}}],
            "current-context": context,
            "preferences": {},
        }
        with open(path, "w", encoding="utf-8") as out:
            yaml.safe_dump(config, out, sort_keys=False)
        return path

    # Cluster behaviour

    def set_ready_after(self, seconds):
        """Seconds from a rollout's start to ready pods from now on; None keeps
        the pods of every rollout not yet complete from ever becoming ready."""
        with self.lock:
            self._controller.ready_after = seconds

    def set_pod_trouble(self, trouble):
        """(waiting reason or "Unschedulable", message) for the pods of rollouts
        observed from now on; None: they run, not ready until they are."""
        with self.lock:
            self._controller.pod_trouble = trouble

    def set_refuse_pods(self, message):
        """Why pod creation is refused for rollouts observed from now on (a
        quota's, a webhook's message); None: pods are created."""
        with self.lock:
            self._controller.refuse_pods = message

    def reconcile(self):
        with self.lock:
            self._controller.reconcile()

    def revision(self):
        return self._store.revision

    def fail_next(self, method, path_end, answer):
        """Answers the next `method` request whose path ends in `path_end`
        with `answer(body)` instead of serving it: an errors.ApiError, or
        errors.CLOSE to end the connection halfway through the answer. One request
        only; the ones after it are served again."""
        with self.lock:
            self._faults.append((method, path_end, answer))

    def take_fault(self, method, path, body):
        """The fault a request meets, if one was set for it (see fail_next)."""
        with self.lock:
            for i, (m, end, answer) in enumerate(self._faults):
                if m == method and path.rstrip("/").endswith(end):
                    del self._faults[i]
                    return answer(body)
        return None

    # What tests read back

    def get(self, kind, namespace, name):
        """The stored object of a kind such as "Deployment", or None."""
        with self.lock:
            self._controller.reconcile()
            return self._store.get(_kind(kind), namespace, name)

    def list(self, kind, namespace=None):
        with self.lock:
            self._controller.reconcile()
            return self._store.list(_kind(kind), namespace)

    def started_with(self):
        """{pod name: {container name: {variable: value}}}: the secretKeyRef
        variables each pod read from the Secrets when it was made Running."""
        with self.lock:
            self._controller.reconcile()
            return copy.deepcopy(self._controller.started_with)

    def timeline(self):
        """The rollout steps so far, oldest first (controller.Step): what each
        Request's steps_seen counts."""
        with self.lock:
            self._controller.reconcile()
            return list(self._controller.timeline)

    def all_objects(self):
        """Every stored object as (kind, namespace, name) -> object."""
        with self.lock:
            self._controller.reconcile()
            return {(k.kind, o["metadata"].get("namespace", ""), o["metadata"]["name"]): o
                    for k in resources.KINDS for o in self._store.list(k)}

    def record(self, method, path, params, user_agent):
        """Notes a request on arrival; returns its index for answered()."""
        with self.lock:
            self.requests.append(Request(method, path, params, user_agent, time.monotonic()))
            return len(self.requests) - 1

    def answered(self, index):
        """Called under the lock once the cluster is reconciled for the
        request's answer: notes how much of the timeline that answer saw."""
        self.requests[index] = self.requests[index]._replace(steps_seen=len(self._controller.timeline))

    def log_request(self, line):
        if self._log is not None:
            self._log(line)


def _kind(name):
    for kind in resources.KINDS:
        if kind.kind == name:
            return kind
    raise KeyError(f"the simulated cluster does not serve {name}")

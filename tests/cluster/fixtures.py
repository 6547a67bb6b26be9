"""pytest fixtures for runs of the program against a real control plane
(controlplane.py) with the kubelet stand-in (kubelet.py) and the fault proxy
(fault_proxy.py) in front of its API server.

Each case gets a cluster of its own, started fresh: `real_cluster()` starts
it (with the stand-in's options) and it stops when the case ends, passed or
not. A cluster that fails to start raises that failure with the end of every
log, is stopped at once, and is not checked again when the case ends. The control plane's programs are YORLIX_CONTROL_PLANE_BIN's (make
cluster-check sets it from scripts/control-plane-build); without them every
case is skipped.

The kubectl a case runs with is its parameter: the machine's (/usr/bin/kubectl)
and every kubectl.<major>.<minor> in the directories of YORLIX_KUBECTL_RELEASES
(make cluster-check puts Debian's 1.20 there with scripts/debian-kubectl).
"""

import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
TESTS = HERE.parent
# The e2e suites' runner and checks, and the simulation's fixtures that
# build on them.
sys.path.insert(0, str(TESTS / "e2e"))
sys.path.insert(0, str(TESTS))

from conftest import binary  # noqa: E402,F401  (fixtures are used by name)
from sim.fixtures import RELEASE_NAME, TOKEN, AgentRunner, faster_clock  # noqa: E402,F401

from controlplane import ControlPlane, StartError, available, stop_after_failure, stop_each  # noqa: E402
from fault_proxy import FaultProxy  # noqa: E402
from kubelet import KubeletStandIn  # noqa: E402
from token_forms import token_forms  # noqa: E402

CURRENT_KUBECTL = "/usr/bin/kubectl"
BIN_DIR = os.environ.get("YORLIX_CONTROL_PLANE_BIN", "")


def kubectl_params():
    """The machine's kubectl and each release named in YORLIX_KUBECTL_RELEASES."""
    params = [pytest.param(CURRENT_KUBECTL, id="kubectl-current")]
    for directory in [d for d in os.environ.get("YORLIX_KUBECTL_RELEASES", "").split(":") if d]:
        for name in sorted(os.listdir(directory)):
            match = RELEASE_NAME.match(name)
            if match:
                params.append(pytest.param(os.path.join(directory, name),
                                           id=f"kubectl-{match.group(1)}.{match.group(2)}"))
    return params


@pytest.fixture(params=kubectl_params())
def kubectl_path(request):
    if not os.access(request.param, os.X_OK):
        pytest.skip(f"no kubectl at {request.param}")
    return request.param


class RealCluster:
    """A running plane, its stand-in kubelet and the proxy in front of it.
    `kubeconfig` reaches the API server through the proxy, `direct_kubeconfig`
    without it."""

    def __init__(self, folder, name, ready_after, schedulable):
        self.folder = folder
        self.name = name
        self.plane = ControlPlane(BIN_DIR, folder / "plane")
        self.ready_after = ready_after
        self.schedulable = schedulable
        self.kubelet = None
        self.proxy = None
        self.started = False

    def start(self):
        part = "control plane"
        try:
            self.plane.start()
            pki = self.plane.pki
            part = "kubelet stand-in"
            self.kubelet = KubeletStandIn(self.plane.port, pki.client_context(), self.ready_after,
                                          self.schedulable).start()
            part = "fault proxy"
            self.proxy = FaultProxy(self.plane.port, pki.client_context(), *pki.serving).start()
            part = "kubeconfig"
            self.kubeconfig = str(self.plane.write_kubeconfig(self.folder / "kubeconfig", self.name,
                                                              self.proxy.port))
            self.direct_kubeconfig = str(self.plane.write_kubeconfig(self.folder / "direct.kubeconfig", self.name))
        except BaseException as error:
            stopped = stop_after_failure(self.stop)
            if not isinstance(error, Exception):
                raise
            if isinstance(error, StartError):
                # The plane's own failure, which carries its logs.
                raise StartError(f"{error}{stopped}") from None
            raise StartError(f"the cluster's {part} did not start: {error!r}\n{self.plane.logs()}{stopped}") \
                from error
        self.started = True
        return self

    def stop(self):
        """Stops the proxy, the stand-in and the plane, each even when another
        fails to stop."""
        parts = (("fault proxy", self.proxy), ("kubelet stand-in", self.kubelet), ("control plane", self.plane))
        stop_each((name, part.stop) for name, part in parts if part is not None)

    @property
    def api(self):
        return self.plane.api

    def check(self):
        """What must hold after every case: every program still up and the
        stand-in without errors."""
        self.plane.check_running()
        self.kubelet.check()


def finish(clusters):
    """A case's end: checks each of `clusters` that started, then stops
    every one, whatever the checks found and even when one fails to stop."""
    try:
        for cluster in clusters:
            if cluster.started:
                cluster.check()
    finally:
        stop_each((cluster.name, cluster.stop) for cluster in clusters)


@pytest.fixture
def real_cluster(binary, tmp_path):
    """Starts the case's cluster: real_cluster(ready_after=0, schedulable=True)."""
    reason = available(BIN_DIR)
    if reason and BIN_DIR:
        # make cluster-check named the programs: their absence is a failure.
        pytest.fail(reason)
    if reason:
        pytest.skip(reason)
    started = []

    def start(name="real-cluster", ready_after=0.0, schedulable=True):
        cluster = RealCluster(tmp_path / f"cluster-{len(started)}", name, ready_after, schedulable)
        started.append(cluster)
        return cluster.start()

    yield start
    finish(started)


class TokenCheckingRunner(AgentRunner):
    """AgentRunner that also checks every run's output for any form of every
    token this case has used so far."""

    def __init__(self, binary, tmp_path):
        super().__init__(binary, tmp_path)
        self.tokens = set()

    def deploy(self, cluster=None, token=TOKEN, **kwargs):
        self.tokens.add(token)
        result = super().deploy(cluster, token=token, **kwargs)
        shown = result.out + result.err
        for used in self.tokens:
            for form in token_forms(used):
                assert form not in shown, f"a form of a token is in the output: {form!r}"
        return result


@pytest.fixture
def agent(binary, kubectl_path, tmp_path):
    runner = TokenCheckingRunner(binary, tmp_path)
    runner.use_kubectl(kubectl_path)
    return runner

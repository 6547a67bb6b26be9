"""pytest fixtures for end-to-end runs: the built program and the real kubectl
against simulated clusters on loopback.

Test modules import the fixtures they use by name; `binary` comes from the
suite's conftest and skips when the program is not built.
"""

import glob
import json
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from .cluster import SimulatedCluster

NAMESPACE = "yorlix-collector-agent"
GATEWAY = "gateway.example.com:4318"
OU = "6f1c0d2e-5b7a-4c1e-9a3f-2d8e4b6c0a11"
TOKEN = "e2e-gateway-token"

SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin"

# What one deployment applies: (kind, namespace, name).
AGENT_OBJECTS = {
    ("Namespace", "", NAMESPACE),
    ("Secret", NAMESPACE, "yox-apm-agent-token"),
    ("ConfigMap", NAMESPACE, "yox-apm-agent-config"),
    ("Deployment", NAMESPACE, "yox-apm-agent"),
    ("Service", NAMESPACE, "yox-apm-agent"),
}


@pytest.fixture(scope="session")
def real_kubectl():
    """The kubectl first on the suite's own PATH, so that a run with another
    client only needs that client's directory put in front."""
    path = shutil.which("kubectl")
    if path is None:
        pytest.skip("no kubectl on PATH; scripts/install-deps installs Debian's kubernetes-client")
    return os.path.abspath(path)


@pytest.fixture
def clusters(tmp_path):
    """Starts simulated clusters on demand: clusters("east", ready_after=0).

    Each gets a kubeconfig (attribute `kubeconfig`) whose current context is
    its name; all of them stop when the test ends.
    """
    started = []

    def start(name="sim-cluster", ready_after=0.0, pod_trouble=None, refuse_pods=None):
        cluster = SimulatedCluster(ready_after=ready_after, context=name, pod_trouble=pod_trouble,
                                   refuse_pods=refuse_pods).start()
        started.append(cluster)
        cluster.kubeconfig = str(cluster.write_kubeconfig(tmp_path / f"{name}.kubeconfig"))
        return cluster

    yield start
    for cluster in started:
        cluster.stop()


# How much faster the program's clock runs under `faster_clock`.
SPEED_UP = 10


@pytest.fixture(scope="session")
def faster_clock():
    """The environment entries that run the program's clock SPEED_UP times
    faster (libfaketime), so the readiness wait's 5 s pauses take a tenth of
    that; the program itself is the same. The monotonic clock is left alone,
    so the 30 s bounds on kubectl runs still last 30 s, and kubectl, a Go
    program, keeps its own clock whatever is preloaded."""
    found = sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1"))
    if not found:
        pytest.skip("no libfaketime; scripts/install-deps installs it")
    return {"LD_PRELOAD": found[0], "FAKETIME": f"+0 x{SPEED_UP}", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}


def kubectl_release(executable):
    """(major, minor) of a kubectl client, from its own version report."""
    result = subprocess.run([executable, "version", "--client", "-o", "json"], capture_output=True,
                            text=True, timeout=60, env={"PATH": SYSTEM_PATH, "HOME": "/nonexistent"})
    assert result.returncode == 0, result.stderr
    git_version = json.loads(result.stdout)["clientVersion"]["gitVersion"]
    match = re.match(r"v(\d+)\.(\d+)\.", git_version)
    assert match, git_version
    return int(match.group(1)), int(match.group(2))


@pytest.fixture(scope="session")
def real_kubectl_release(real_kubectl):
    return kubectl_release(real_kubectl)


class AgentRunner:
    """Runs the program with the real kubectl in a sealed environment: a private
    HOME, TMPDIR and kubectl cache, and only the kubeconfig a test hands in."""

    def __init__(self, binary, tmp_path):
        self.binary = binary
        self.root = tmp_path / "agent"
        self.home = self.root / "home"
        self.tmpdir = self.root / "tmp"
        self.cache = self.root / "kube-cache"
        for directory in (self.home, self.tmpdir, self.cache):
            directory.mkdir(parents=True)
        self.path = SYSTEM_PATH

    def use_kubectl(self, executable):
        """Puts `executable`, under the name kubectl, first on PATH."""
        directory = self.root / "kubectl-bin"
        directory.mkdir(exist_ok=True)
        link = directory / "kubectl"
        if link.is_symlink():
            link.unlink()
        link.symlink_to(executable)
        self.path = f"{directory}:{SYSTEM_PATH}"

    def run(self, *args, kubeconfig=None, env=None, timeout=300):
        full_env = {"PATH": self.path, "HOME": str(self.home), "TMPDIR": str(self.tmpdir),
                    "KUBECACHEDIR": str(self.cache), "LANG": "C.UTF-8"}
        if kubeconfig is not None:
            full_env["KUBECONFIG"] = str(kubeconfig)
        full_env.update(env or {})
        started = time.monotonic()
        result = subprocess.run([self.binary, *args], env=full_env, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=timeout)
        result.elapsed = time.monotonic() - started
        result.out = result.stdout.decode("utf-8", "replace")
        result.err = result.stderr.decode("utf-8", "replace")
        assert list(self.tmpdir.iterdir()) == [], "temporary directory left behind"
        from conftest import MIN_SECRET_BYTES, assert_no_secret, secrets_on_command_line  # the e2e suites' check
        secrets = [s for s in secrets_on_command_line(args) if len(s) >= MIN_SECRET_BYTES]
        assert_no_secret(secrets, result.stdout + result.stderr, (self.tmpdir, self.home))
        return result

    def deploy(self, cluster=None, gateway=GATEWAY, ou=OU, token=TOKEN, extra=(), **kwargs):
        """A deployment run; reaches `cluster` through KUBECONFIG unless told otherwise."""
        if cluster is not None:
            kwargs.setdefault("kubeconfig", cluster.kubeconfig)
        return self.run("--gateway", gateway, "--ou", ou, "--token", token, *extra, **kwargs)


@pytest.fixture
def agent(binary, real_kubectl, tmp_path):
    runner = AgentRunner(binary, tmp_path)
    runner.use_kubectl(real_kubectl)
    return runner


def kubectl_run(kubectl, cluster, *args, cache_dir, stdin=None):
    """Runs kubectl itself against a simulated cluster."""
    env = {"PATH": SYSTEM_PATH, "HOME": str(cache_dir), "KUBECONFIG": cluster.kubeconfig,
           "KUBECACHEDIR": str(cache_dir)}
    result = subprocess.run([kubectl, *args], env=env, input=stdin, capture_output=True,
                            text=True, timeout=60)
    return result


def applied_objects(cluster):
    """Everything in the cluster except the replica sets and pods its
    controller started."""
    return {key: obj for key, obj in cluster.all_objects().items()
            if not (key[0] in ("ReplicaSet", "Pod") and obj["metadata"].get("ownerReferences"))}


def repo_root():
    return Path(__file__).resolve().parents[2]


RELEASE_NAME = re.compile(r"^kubectl\.(\d+)\.(\d+)$")


def release_directories():
    """Where kubectl releases for the matrix are looked for: beside the file
    /usr/bin/kubectl resolves to (where vendor packages put theirs), then
    every directory of $YORLIX_KUBECTL_RELEASES (colon-separated;
    scripts/debian-kubectl fills one with Debian's)."""
    directories = [os.path.dirname(os.path.realpath("/usr/bin/kubectl"))]
    directories += [d for d in os.environ.get("YORLIX_KUBECTL_RELEASES", "").split(":") if d]
    return directories


def extra_kubectl_versions():
    """("<major>.<minor>", path) of every executable kubectl.<major>.<minor>
    in release_directories(), oldest first; the first directory naming a
    release wins."""
    found = {}
    for directory in release_directories():
        try:
            names = os.listdir(directory)
        except OSError:
            continue
        for name in names:
            match = RELEASE_NAME.match(name)
            path = os.path.join(directory, name)
            if match and os.access(path, os.X_OK):
                found.setdefault((int(match.group(1)), int(match.group(2))), path)
    return [(f"{major}.{minor}", found[major, minor]) for major, minor in sorted(found)]


def kubectl_release_params():
    """extra_kubectl_versions() as pytest parameters, or one parameter that
    skips, naming where releases were looked for, when there are none."""
    releases = extra_kubectl_versions()
    if releases:
        return [pytest.param(version, path, id=version) for version, path in releases]
    reason = ("no kubectl.<major>.<minor> in " + ", ".join(release_directories())
              + "; scripts/debian-kubectl and YORLIX_KUBECTL_RELEASES add one")
    return [pytest.param(None, None, id="none", marks=pytest.mark.skip(reason=reason))]

"""The program with the real kubectl against a real Kubernetes 1.20 control
plane (API server, deployment and replica-set controllers, scheduler) whose
kubelet is our stand-in: the cases the simulated cluster of tests/sim agrees
with by construction, checked where a real deployment controller decides.
Each case runs with every kubectl of fixtures.kubectl_params(); every run's
output is checked for every form of every token the case used."""
import re
import time

import pytest
from fixtures import (  # noqa: F401  (fixtures are used by name)
    agent, binary, faster_clock, kubectl_path, real_cluster)

from sim.fixtures import NAMESPACE, TOKEN

SECRET_PATH = f"/api/v1/namespaces/{NAMESPACE}/secrets/yox-apm-agent-token"
DEPLOYMENT_PATH = f"/apis/apps/v1/namespaces/{NAMESPACE}/deployments/yox-apm-agent"
APPLY_LINE = re.compile(r"^([a-z.]+)/(\S+) (created|configured|unchanged)$", re.M)
READY = "\nAPM agent ready\n"
WAITING = "Waiting for APM agent to be ready...\n"
QUERIES = 24
TIMED_OUT = (WAITING + "." * QUERIES + "\n"
             "Warning: APM agent not fully ready: APM agent not ready after 120s\n")
REPORT = "\n" + "=" * 50 + "\nAPM Agent Deployment Status\n"
SUCCESS = "[INFO] APM agent deployed successfully!\n"
NEW_TOKEN = 'rotated<&>"token\\5'
# Seconds from a new pod's start to its readiness in the rotation case: the
# program's first query after the apply comes well before.
READY_AFTER = 4
# How long the controllers may take to finish what a run started (the old
# pod's removal after a rollout).
SETTLE = 60


def apply_report(out):
    return {kind: verdict for kind, _, verdict in APPLY_LINE.findall(out)}


def agent_pods(cluster):
    return cluster.api.get(f"/api/v1/namespaces/{NAMESPACE}/pods")["items"]


def live_pods(cluster):
    """Names of the agent's pods that are not being deleted."""
    return {p["metadata"]["name"] for p in agent_pods(cluster) if not p["metadata"].get("deletionTimestamp")}


def settled_pod(cluster):
    """The agent's one pod, once the rollout's old pods are gone."""
    deadline = time.monotonic() + SETTLE
    while True:
        pods = agent_pods(cluster)
        if len(pods) == 1:
            return pods[0]["metadata"]["name"]
        assert time.monotonic() < deadline, f"pods left after {SETTLE} s: {[p['metadata']['name'] for p in pods]}"
        time.sleep(0.2)


def token_read_by(cluster, pod):
    """The token the pod read from its Secret when it started."""
    with cluster.kubelet.lock:
        reads = dict(cluster.kubelet.reads)
    assert pod in reads, f"pod {pod} never started"
    return reads[pod]["GATEWAY_TOKEN"]


def readiness_queries(cluster):
    """Arrival times of the readiness queries since the last write of the
    Deployment: its reads as JSON (the report's listing asks for a table)."""
    requests = cluster.proxy.requests
    last_write = max(i for i, r in enumerate(requests) if r.method == "PATCH" and r.path == DEPLOYMENT_PATH)
    return [r.time for r in requests[last_write + 1:]
            if r.method == "GET" and r.path == DEPLOYMENT_PATH and "as=Table" not in r.accept]


def pod_rows(out):
    match = re.search(r"^Pod status:\n(.*?)\n\n", out, re.M | re.S)
    assert match, out
    return [line.split() for line in match.group(1).splitlines()]


def test_first_install_is_ready_and_an_identical_rerun_changes_nothing(agent, real_cluster):
    cluster = real_cluster()

    first = agent.deploy(cluster)

    assert first.returncode == 0, first.out + first.err
    assert apply_report(first.out) == dict.fromkeys(
        ["namespace", "secret", "configmap", "deployment.apps", "service"], "created")
    assert READY in first.out and "not fully ready" not in first.out
    pod = settled_pod(cluster)
    assert token_read_by(cluster, pod) == TOKEN
    assert [row[:3] for row in pod_rows(first.out)[1:]] == [[pod, "1/1", "Running"]]

    again = agent.deploy(cluster)

    assert again.returncode == 0, again.out + again.err
    assert apply_report(again.out) == dict.fromkeys(
        ["namespace", "secret", "configmap", "deployment.apps", "service"], "unchanged")
    assert READY in again.out
    assert live_pods(cluster) == {pod}


def test_rotation_is_ready_only_once_the_new_pod_is_and_that_pod_read_the_new_token(agent, real_cluster):
    cluster = real_cluster()
    assert agent.deploy(cluster).returncode == 0
    old_pod = settled_pod(cluster)
    cluster.kubelet.set_ready_after(READY_AFTER)

    result = agent.deploy(cluster, token=NEW_TOKEN)

    assert result.returncode == 0, result.out + result.err
    assert apply_report(result.out)["secret"] == "configured"
    assert apply_report(result.out)["deployment.apps"] == "configured"
    new_pod = settled_pod(cluster)
    assert new_pod != old_pod
    # While the new pod started, the old one was the Deployment's ready
    # replica; the query that ended the wait came after the new pod's
    # readiness, the ones before it were misses.
    *misses, hit = readiness_queries(cluster)
    assert hit > cluster.kubelet.ready_at[new_pod], "the wait ended before the new pod was ready"
    assert misses, "no query came while the rollout was under way"
    assert WAITING + "." * len(misses) + READY in result.out
    assert token_read_by(cluster, new_pod) == NEW_TOKEN


# Each: the request that fails once, and how.
REFUSED_WRITES = {
    "Secret write refused (500)": (SECRET_PATH, {"status": 500}),
    "Deployment write refused (503)": (DEPLOYMENT_PATH, {"status": 503}),
    "Secret's answer dropped after the write": (SECRET_PATH, {"drop": True}),
}


# The Secret's write refused: nothing that reads it may have been written, or
# the retry would find the Deployment unchanged while its pod read the old
# token. The Deployment's refused: the retry writes it and rolls the agent.
# The Secret's answer lost: kubectl saw a failure though the write landed.
@pytest.mark.parametrize("path, fault", list(REFUSED_WRITES.values()), ids=list(REFUSED_WRITES))
def test_rotation_that_failed_once_converges_when_the_same_command_runs_again(agent, real_cluster, path, fault):
    cluster = real_cluster()
    assert agent.deploy(cluster).returncode == 0
    old_pod = settled_pod(cluster)
    cluster.proxy.fail_next("PATCH", path, **fault)

    failed = agent.deploy(cluster, token=NEW_TOKEN)

    assert failed.returncode == 1, failed.out + failed.err
    assert cluster.proxy.pending_faults() == []
    assert failed.err.endswith("[ERROR] Deployment failed: failed to apply manifests: exit status 1\n")

    retried = agent.deploy(cluster, token=NEW_TOKEN)

    assert retried.returncode == 0, retried.out + retried.err
    assert READY in retried.out
    pod = settled_pod(cluster)
    assert pod != old_pod
    assert token_read_by(cluster, pod) == NEW_TOKEN, f"the running pod {pod} read the token of an earlier run"


def test_pod_whose_image_cannot_be_pulled_fails_the_run_after_the_report(agent, real_cluster, faster_clock):
    cluster = real_cluster()
    cluster.kubelet.hold("ImagePullBackOff", 'Back-off pulling image "{image}"')

    result = agent.deploy(cluster, env=faster_clock)

    (pod,) = agent_pods(cluster)
    name, (container,) = pod["metadata"]["name"], pod["spec"]["containers"]
    assert result.returncode == 1, result.out + result.err
    assert [row[:3] for row in pod_rows(result.out)[1:]] == [[name, "0/1", "ImagePullBackOff"]]
    message = f'Back-off pulling image "{container["image"]}"'
    assert TIMED_OUT + f"Pod {name} cannot start: ImagePullBackOff: {message}\n" + REPORT in result.out
    assert result.err.endswith(f"[ERROR] Deployment failed: the APM agent cannot start: ImagePullBackOff (pod {name})\n")


def test_pod_no_node_can_take_fails_with_the_schedulers_own_message(agent, real_cluster, faster_clock):
    cluster = real_cluster(schedulable=False)

    result = agent.deploy(cluster, env=faster_clock)

    (pod,) = agent_pods(cluster)
    (scheduled,) = [c for c in pod["status"]["conditions"] if c["type"] == "PodScheduled"]
    assert (scheduled["status"], scheduled["reason"]) == ("False", "Unschedulable")
    name, message = pod["metadata"]["name"], scheduled["message"]
    assert "unschedulable" in message
    assert result.returncode == 1, result.out + result.err
    assert [row[:3] for row in pod_rows(result.out)[1:]] == [[name, "0/1", "Pending"]]
    assert TIMED_OUT + f"Pod {name} cannot start: Unschedulable: {message}\n" + REPORT in result.out
    assert result.err.endswith(f"[ERROR] Deployment failed: the APM agent cannot start: Unschedulable (pod {name})\n")


def test_pod_slower_than_the_wait_warns_and_succeeds(agent, real_cluster, faster_clock):
    cluster = real_cluster()
    cluster.kubelet.withhold_readiness()

    result = agent.deploy(cluster, env=faster_clock)

    assert result.returncode == 0, result.out + result.err
    (pod,) = live_pods(cluster)
    assert TIMED_OUT + REPORT in result.out
    assert [row[:3] for row in pod_rows(result.out)[1:]] == [[pod, "0/1", "Running"]]
    assert token_read_by(cluster, pod) == TOKEN
    assert result.out.endswith(SUCCESS)
    assert "[ERROR]" not in result.err

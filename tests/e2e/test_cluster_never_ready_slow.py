"""An agent that never becomes ready, through the real kubectl: the program's
24 queries and their 5-second pauses, on a clock sped up by libfaketime
(faster_clock) so that the two minutes of pauses take twelve seconds. Set
YORLIX_SKIP_SLOW_E2E=1 to leave these runs out of a quick local run."""
import os
import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from sim.fixtures import (AGENT_OBJECTS, NAMESPACE, SPEED_UP, agent, applied_objects, clusters,  # noqa: E402,F401
                          faster_clock, real_kubectl)

pytestmark = pytest.mark.skipif(os.environ.get("YORLIX_SKIP_SLOW_E2E") == "1",
                                reason="YORLIX_SKIP_SLOW_E2E=1 leaves out the readiness time-outs")

QUERIES = 24
PAUSE = 5 / SPEED_UP  # in real seconds
TIMED_OUT = ("Waiting for APM agent to be ready...\n" + "." * QUERIES + "\n"
             "Warning: APM agent not fully ready: APM agent not ready after 120s\n")
REPORT = "\n" + "=" * 50 + "\nAPM Agent Deployment Status\n"
SUCCESS = "[INFO] APM agent deployed successfully!\n"


def test_never_ready_agent_times_out_warns_and_still_reports_status(agent, clusters, faster_clock):
    cluster = clusters(ready_after=None)

    result = agent.deploy(cluster, env=faster_clock)

    assert result.returncode == 0, result.out + result.err
    assert set(applied_objects(cluster)) == AGENT_OBJECTS
    readiness_queries = [r for r in cluster.requests
                         if r.method == "GET" and r.path.endswith("/deployments/yox-apm-agent")]
    # kubectl apply reads the Deployment before creating it, each readiness query
    # reads it once, and so does the report's listing.
    assert len(readiness_queries) == 1 + QUERIES + 1
    # No pod to ask about: the warning goes straight on to the report.
    assert TIMED_OUT + REPORT in result.out
    assert result.elapsed >= QUERIES * PAUSE
    # Each query, the last included, is followed by a pause before the next
    # request for the Deployment (the next query, then the report's listing).
    times = [r.time for r in readiness_queries[1:]]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(PAUSE - 0.05 <= g < PAUSE + 3 for g in gaps), gaps

    deployment_listing = result.out.split("Deployment status:\n", 1)[1].split("\n\n", 1)[0]
    assert deployment_listing.splitlines()[1].split()[:4] == ["yox-apm-agent", "0/1", "1", "0"]
    assert "No resources found in yorlix-collector-agent namespace." in result.err
    assert result.out.endswith(SUCCESS)


IMAGE = "otel/opentelemetry-collector-contrib:0.113.0"
# Why the pod is not ready, what kubectl's table shows for it, and whether
# the cluster has thereby said that it cannot start.
TROUBLE = {
    "image cannot be pulled": (("ImagePullBackOff", f'Back-off pulling image "{IMAGE}"'), "ImagePullBackOff", True),
    "no node takes the pod": (("Unschedulable", "0/1 nodes are available: 1 Insufficient cpu."), "Pending", True),
    "image still being pulled": (("ContainerCreating", ""), "ContainerCreating", False),
}


@pytest.mark.parametrize("trouble, shown, cannot_start", TROUBLE.values(), ids=TROUBLE.keys())
def test_pod_that_cannot_start_fails_the_run_after_the_report(agent, clusters, faster_clock, trouble, shown,
                                                              cannot_start):
    cluster = clusters(ready_after=None, pod_trouble=trouble)

    result = agent.deploy(cluster, env=faster_clock)

    (pod,) = [p["metadata"]["name"] for p in cluster.list("Pod", NAMESPACE)]
    pod_rows = re.search(r"^Pod status:\n(.*?)\n\n", result.out, re.M | re.S).group(1).splitlines()
    assert pod_rows[1].split()[:3] == [pod, "0/1", shown]
    assert result.out.endswith("    kubectl delete service yox-apm-agent -n yorlix-collector-agent\n\n"
                               + ("" if cannot_start else SUCCESS))
    if cannot_start:
        reason, message = trouble
        assert TIMED_OUT + f"Pod {pod} cannot start: {reason}: {message}\n" + REPORT in result.out
        assert result.returncode == 1, result.out + result.err
        assert result.err.endswith(f"[ERROR] Deployment failed: the APM agent cannot start: {reason} (pod {pod})\n")
    else:
        assert TIMED_OUT + REPORT in result.out
        assert result.returncode == 0, result.out + result.err
        assert "[ERROR]" not in result.err


QUOTA = "exceeded quota: nopods, requested: pods=1, used: pods=0, limited: pods=0"


def refused_line(cluster):
    """The line naming the agent's refused replica set, and its name."""
    (replica_set,) = [r for r in cluster.list("ReplicaSet", NAMESPACE)
                      if any(c["type"] == "ReplicaFailure" for c in r["status"].get("conditions") or [])]
    (failure,) = replica_set["status"]["conditions"]
    name = replica_set["metadata"]["name"]
    return f"ReplicaSet {name} cannot create pods: FailedCreate: {failure['message']}\n", name


def test_pods_the_cluster_refuses_fail_the_run_with_its_message(agent, clusters, faster_clock):
    cluster = clusters(ready_after=None, refuse_pods=QUOTA)

    result = agent.deploy(cluster, env=faster_clock)

    line, replica_set = refused_line(cluster)
    assert QUOTA in line
    assert cluster.list("Pod", NAMESPACE) == []
    assert TIMED_OUT + line + REPORT in result.out
    assert result.returncode == 1, result.out + result.err
    assert result.err.endswith("[ERROR] Deployment failed: the APM agent cannot start: FailedCreate "
                               f"(replica set {replica_set})\n")
    assert SUCCESS not in result.out


def test_a_rotation_refused_beside_the_old_pod_fails_until_pods_are_allowed(agent, clusters, faster_clock):
    """The old pod keeps serving on the old token; that is no success. Once
    the quota allows the pod, the same command converges."""
    def running_tokens():
        started = cluster.started_with()
        return sorted(started[p["metadata"]["name"]]["yox-apm-agent"]["GATEWAY_TOKEN"]
                      for p in cluster.list("Pod", NAMESPACE))

    cluster = clusters(ready_after=0)
    assert agent.deploy(cluster, token="old-token-33", env=faster_clock).returncode == 0
    cluster.set_refuse_pods(QUOTA)

    refused = agent.deploy(cluster, token="new-token-33", env=faster_clock)

    line, replica_set = refused_line(cluster)
    assert TIMED_OUT + line + REPORT in refused.out
    assert refused.returncode == 1, refused.out + refused.err
    assert refused.err.endswith(f"the APM agent cannot start: FailedCreate (replica set {replica_set})\n")
    assert running_tokens() == ["old-token-33"]

    cluster.set_refuse_pods(None)
    again = agent.deploy(cluster, token="new-token-33", env=faster_clock)

    assert again.returncode == 0, again.out + again.err
    assert "APM agent ready\n" in again.out
    assert running_tokens() == ["new-token-33"]

"""Re-runs that roll the agent's pod, through the real kubectl against a
simulated cluster whose controller rolls a Deployment as a real one does: the
old pod keeps answering until the new one is ready. Whether the program
waited for the new pod is read from the simulation's own record of the
rollout, not from timings."""
import re
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from sim.cluster import SimulatedCluster  # noqa: E402
from sim.controller import OBSERVE_DELAY  # noqa: E402
from sim.fixtures import NAMESPACE, OU, agent, clusters, faster_clock, kubectl_run, real_kubectl  # noqa: E402,F401

DEPLOYMENT_PATH = f"/apis/apps/v1/namespaces/{NAMESPACE}/deployments/yox-apm-agent"
WAITING = "Waiting for APM agent to be ready...\n"
MANIFEST = Path(__file__).resolve().parents[1] / "sim" / "testdata" / "agent-objects.yaml"
ROLLOUT_FIELDS = ("jsonpath={.metadata.generation},{.status.observedGeneration},{.spec.replicas},"
                  "{.status.replicas},{.status.updatedReplicas},{.status.readyReplicas}")
RESTART = ["rollout", "restart", "deployment/yox-apm-agent", "-n", NAMESPACE]
SAME_SECOND_REFUSAL = re.compile(r"within the past second|: empty patch$", re.M)
# Seconds from the change to the new pod's readiness: long enough that the
# first query after the change comes before it, short enough that a query
# five seconds later usually finds the new pod ready.
READY_AFTER = 4
QUERIES = 24


def pods(cluster):
    """{name: ready} of the agent's pods."""
    return {p["metadata"]["name"]: all(c["ready"] for c in p["status"]["containerStatuses"])
            for p in cluster.list("Pod", NAMESPACE)}


def readiness_queries(cluster, since):
    """The requests of the readiness queries among cluster.requests[since:]:
    the reads of the Deployment after the run's last write to it (the
    apply's), less the last read, which is the report's listing."""
    requests = cluster.requests[since:]
    last_write = max(i for i, r in enumerate(requests) if r.method == "PATCH" and r.path == DEPLOYMENT_PATH)
    reads = [r for r in requests[last_write + 1:] if r.method == "GET" and r.path == DEPLOYMENT_PATH]
    return reads[:-1]


def section(out, title, end):
    match = re.search(rf"^{re.escape(title)}\n(.*?)\n{re.escape(end)}", out, re.M | re.S)
    assert match, f"no {title!r} section in:\n{out}"
    return [line.split() for line in match.group(1).splitlines() if line.strip()]


class ManualClock:
    def __init__(self):
        self.now = time.time()

    def __call__(self):
        return self.now


def test_simulated_controller_rolls_the_deployment_step_by_step(real_kubectl, tmp_path):
    """The simulation alone, on a clock of its own: what the real kubectl reads
    of the Deployment and its pods at each step of a rollout."""
    clock = ManualClock()
    cache = tmp_path / "kube-cache"
    cache.mkdir()
    with SimulatedCluster(ready_after=10, clock=clock) as cluster:
        cluster.kubeconfig = str(cluster.write_kubeconfig(tmp_path / "kubeconfig"))

        def kubectl(*args):
            result = kubectl_run(real_kubectl, cluster, *args, cache_dir=cache)
            assert result.returncode == 0, result.stderr
            return result.stdout

        def fields():
            return kubectl("get", "deployment", "yox-apm-agent", "-n", NAMESPACE, "-o", ROLLOUT_FIELDS)

        def restart():
            # kubectl stamps a restart with the wall-clock second and refuses
            # a second one within it, as the template would not change (newer
            # clients say so, older ones report an "empty patch"); the clock
            # above is the simulation's, not kubectl's. So a refusal of that
            # kind is tried again once the next second has begun.
            for _ in range(3):
                result = kubectl_run(real_kubectl, cluster, *RESTART, cache_dir=cache)
                if result.returncode == 0 or not SAME_SECOND_REFUSAL.search(result.stderr):
                    break
                time.sleep(1 - time.time() % 1)
            assert result.returncode == 0, result.stderr

        kubectl("apply", "-f", str(MANIFEST))
        assert (fields(), pods(cluster)) == ("1,,1,,,", {})  # not looked at yet: no status
        clock.now += OBSERVE_DELAY
        assert (fields(), pods(cluster)) == ("1,1,1,1,1,", {})  # a first rollout lists no pod until ready
        clock.now += 10
        assert fields() == "1,1,1,1,1,1"
        (first,) = pods(cluster)

        restart()
        # The template changed, the controller has not seen it: the old pod answers.
        assert (fields(), pods(cluster)) == ("2,1,1,1,1,1", {first: True})
        clock.now += OBSERVE_DELAY
        # A surge pod of the new template, not ready, beside the ready old one.
        assert fields() == "2,2,1,2,1,1"
        (second,) = set(pods(cluster)) - {first}
        assert pods(cluster) == {first: True, second: False}
        assert kubectl("get", "pods", "-n", NAMESPACE, "-l", "app=yox-apm-agent", "-o",
                       "jsonpath={range .items[*]}{.metadata.name} {.status.containerStatuses[0].ready}"
                       "{\"\\n\"}{end}").splitlines() == sorted([f"{first} true", f"{second} false"])
        clock.now += 10
        assert (fields(), pods(cluster)) == ("2,2,1,1,1,1", {second: True})

        # Held: the next rollout's pod never becomes ready.
        cluster.set_ready_after(None)
        restart()
        clock.now += 3600
        assert fields() == "3,3,1,2,1,1"
        (third,) = set(pods(cluster)) - {second}
        assert pods(cluster) == {second: True, third: False}
        assert [s.step for s in cluster.timeline()] == ["started", "observed", "complete"] * 2 + [
            "started", "observed"]


@pytest.mark.parametrize("change", [{"token": "rotated-token-2"}, {"ou": "other-" + OU}],
                         ids=["new token: new digest", "new organisational unit"])
def test_rerun_is_ready_only_once_the_new_pod_is(agent, clusters, change):
    cluster = clusters(ready_after=0)
    first = agent.deploy(cluster)
    assert first.returncode == 0, first.out + first.err
    (old_pod,) = pods(cluster)
    steps_before, requests_before = len(cluster.timeline()), len(cluster.requests)
    cluster.set_ready_after(READY_AFTER)

    result = agent.deploy(cluster, **change)

    assert result.returncode == 0, result.out + result.err
    steps = cluster.timeline()[steps_before:]
    assert [s.step for s in steps] == ["started", "observed", "complete"]
    complete = steps_before + len(steps)  # steps_seen of an answer made after the new pod was ready
    queries = readiness_queries(cluster, requests_before)
    *misses, hit = queries
    # Every query answered while the rollout was under way was a miss, and
    # the one that ended the wait came after the new pod was ready.
    assert misses, "no query came while the rollout was under way"
    assert all(q.steps_seen < complete for q in misses), [q.steps_seen for q in queries]
    assert hit.steps_seen == complete, [q.steps_seen for q in queries]
    assert ("APM agent manifests applied successfully\n" + WAITING + "." * len(misses)
            + "\nAPM agent ready\n") in result.out
    assert "not fully ready" not in result.out

    (new_pod,) = pods(cluster)
    assert new_pod != old_pod and pods(cluster)[new_pod]
    pod_rows = section(result.out, "Pod status:", "=" * 50)
    assert [row[:3] for row in pod_rows[1:]] == [[new_pod, "1/1", "Running"]]


@pytest.mark.slow
def test_rerun_whose_new_pod_never_becomes_ready_warns_and_lists_both_pods(agent, clusters, faster_clock):
    cluster = clusters(ready_after=0)
    first = agent.deploy(cluster)
    assert first.returncode == 0, first.out + first.err
    (old_pod,) = pods(cluster)
    steps_before = len(cluster.timeline())
    cluster.set_ready_after(None)

    # A new pod that runs but is not ready yet can still start: the time-out
    # alone fails nothing.
    result = agent.deploy(cluster, token="rotated-token-3", env=faster_clock)

    assert result.returncode == 0, result.out + result.err
    assert [s.step for s in cluster.timeline()[steps_before:]] == ["started", "observed"]
    # The old pod still answers for the Deployment (1/1, up to date, available),
    # which is what a check of ready replicas alone would have taken for the
    # new one.
    assert ("APM agent manifests applied successfully\n" + WAITING + "." * QUERIES + "\n"
            "Warning: APM agent not fully ready: APM agent not ready after 120s\n") in result.out
    deployment_rows = section(result.out, "Deployment status:", "Pod status:")
    assert [row[:4] for row in deployment_rows[1:]] == [["yox-apm-agent", "1/1", "1", "1"]]
    now = pods(cluster)
    (new_pod,) = set(now) - {old_pod}
    assert now == {old_pod: True, new_pod: False}
    pod_rows = section(result.out, "Pod status:", "=" * 50)
    assert sorted(row[:3] for row in pod_rows[1:]) == sorted(
        [[old_pod, "1/1", "Running"], [new_pod, "0/1", "Running"]])
    assert result.out.endswith("[INFO] APM agent deployed successfully!\n")

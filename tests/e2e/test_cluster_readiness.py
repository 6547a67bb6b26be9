"""The readiness wait and the status report against a simulated cluster whose
Deployment becomes ready after a chosen delay, seen through the real kubectl."""
import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from sim.fixtures import NAMESPACE, agent, clusters, real_kubectl  # noqa: E402,F401

PAUSE = 5  # seconds the program waits after each query that is not ready yet


def section(out, title, end):
    """The lines between a report header and the next one."""
    match = re.search(rf"^{re.escape(title)}\n(.*?)\n{re.escape(end)}", out, re.M | re.S)
    assert match, f"no {title!r} section in:\n{out}"
    return [line.split() for line in match.group(1).splitlines() if line.strip()]


# The first query follows the apply within a second, the second one comes a
# pause later: a 3 s delay falls between the two with room on either side.
@pytest.mark.parametrize("ready_after, dots", [(0, 0), (3, 1)], ids=["at-once", "second-query"])
def test_waits_until_the_deployment_reports_a_ready_replica(agent, clusters, ready_after, dots):
    cluster = clusters(ready_after=ready_after)

    result = agent.deploy(cluster)

    assert result.returncode == 0, result.out + result.err
    assert "Waiting for APM agent to be ready...\n" + "." * dots + "\nAPM agent ready\n" in result.out
    assert "not fully ready" not in result.out
    assert result.elapsed >= dots * PAUSE


def test_status_report_shows_kubectls_tables_of_the_ready_agent(agent, clusters):
    cluster = clusters(ready_after=0)

    result = agent.deploy(cluster)

    assert result.returncode == 0, result.out + result.err
    deployment_rows = section(result.out, "Deployment status:", "Pod status:")
    assert deployment_rows[0] == ["NAME", "READY", "UP-TO-DATE", "AVAILABLE", "AGE"]
    assert [row[:4] for row in deployment_rows[1:]] == [["yox-apm-agent", "1/1", "1", "1"]]

    (pod,) = cluster.list("Pod", NAMESPACE)
    pod_rows = section(result.out, "Pod status:", "=" * 50)
    assert pod_rows[0] == ["NAME", "READY", "STATUS", "RESTARTS", "AGE"]
    assert [row[:4] for row in pod_rows[1:]] == [[pod["metadata"]["name"], "1/1", "Running", "0"]]

"""The one slow end-to-end test (about two minutes): an agent that never
becomes ready, through the real kubectl. The program's 24 queries and their 5-second pauses are not
shortened. Set YORLIX_SKIP_SLOW_E2E=1 to leave it out of a quick local run."""
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from sim.fixtures import AGENT_OBJECTS, agent, applied_objects, clusters, real_kubectl  # noqa: E402,F401

pytestmark = pytest.mark.skipif(os.environ.get("YORLIX_SKIP_SLOW_E2E") == "1",
                                reason="YORLIX_SKIP_SLOW_E2E=1 leaves out the two-minute run")

QUERIES = 24
PAUSE = 5


def test_never_ready_agent_times_out_warns_and_still_reports_status(agent, clusters):
    cluster = clusters(ready_after=None)

    result = agent.deploy(cluster)

    assert result.returncode == 0, result.out + result.err
    assert set(applied_objects(cluster)) == AGENT_OBJECTS
    readiness_queries = [r for r in cluster.requests
                         if r.method == "GET" and r.path.endswith("/deployments/yox-apm-agent")]
    # kubectl apply reads the Deployment before creating it, each readiness query
    # reads it once, and so does the report's listing.
    assert len(readiness_queries) == 1 + QUERIES + 1
    assert ("Waiting for APM agent to be ready...\n" + "." * QUERIES + "\n"
            "Warning: APM agent not fully ready: APM agent not ready after 120s\n") in result.out
    assert result.elapsed >= QUERIES * PAUSE
    # Each query, the last included, is followed by a pause before the next
    # request for the Deployment (the next query, then the report's listing).
    times = [r.time for r in readiness_queries[1:]]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(PAUSE - 0.1 <= g < 3 * PAUSE for g in gaps), gaps

    deployment_listing = result.out.split("Deployment status:\n", 1)[1].split("\n\n", 1)[0]
    assert deployment_listing.splitlines()[1].split()[:4] == ["yox-apm-agent", "0/1", "1", "0"]
    assert "No resources found in yorlix-collector-agent namespace." in result.err
    assert result.out.endswith("[INFO] APM agent deployed successfully!\n")

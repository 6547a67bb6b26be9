"""A first deployment with each kubectl release installed beside the default
one (kubectl.1.27 ... kubectl.1.33 of a vendor package, Debian's from
scripts/debian-kubectl through YORLIX_KUBECTL_RELEASES), so we know which
clients the program works with. Without any release the one case is skipped,
which CTest shows."""
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from sim.fixtures import (  # noqa: E402,F401  (fixtures are used by name)
    AGENT_OBJECTS, agent, applied_objects, clusters, kubectl_release_params, real_kubectl)


@pytest.mark.parametrize("version, executable", kubectl_release_params())
def test_first_deployment_with_kubectl_release(agent, clusters, version, executable):
    agent.use_kubectl(executable)
    cluster = clusters(ready_after=0)

    result = agent.deploy(cluster)

    assert result.returncode == 0, result.out + result.err
    clients = {r.user_agent.split(" ")[0] for r in cluster.requests}
    assert clients and all(c.startswith(f"kubectl/v{version}.") for c in clients), clients
    assert set(applied_objects(cluster)) == AGENT_OBJECTS
    assert "\nAPM agent ready\n" in result.out
    assert "yox-apm-agent   1/1     1            1" in result.out

"""A first deployment, an identical re-run and a token rotation with each
kubectl release installed beside the default one (kubectl.1.27 ... kubectl.1.33 of a vendor package, Debian's from
scripts/debian-kubectl through YORLIX_KUBECTL_RELEASES), so we know which
clients the program works with. Without any release the one case is skipped,
which CTest shows."""
import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from sim.fixtures import (  # noqa: E402,F401  (fixtures are used by name)
    AGENT_OBJECTS, agent, applied_objects, clusters, kubectl_release_params, real_kubectl)


APPLY_LINE = re.compile(r"^([a-z.]+)/\S+ (created|configured|unchanged)$", re.M)


def verdicts(out):
    return dict(APPLY_LINE.findall(out))


@pytest.mark.parametrize("version, executable", kubectl_release_params())
def test_deployment_and_reruns_with_kubectl_release(agent, clusters, version, executable):
    agent.use_kubectl(executable)
    cluster = clusters(ready_after=0)

    result = agent.deploy(cluster)

    assert result.returncode == 0, result.out + result.err
    clients = {r.user_agent.split(" ")[0] for r in cluster.requests}
    assert clients and all(c.startswith(f"kubectl/v{version}.") for c in clients), clients
    assert set(applied_objects(cluster)) == AGENT_OBJECTS
    assert "\nAPM agent ready\n" in result.out
    assert "yox-apm-agent   1/1     1            1" in result.out

    # Every release sees an identical re-run as no change at all, and a new
    # token as a change of the Secret and of the pod template.
    again = agent.deploy(cluster)
    assert again.returncode == 0, again.out + again.err
    assert verdicts(again.out) == dict.fromkeys(
        ["namespace", "secret", "configmap", "deployment.apps", "service"], "unchanged")
    pods = {p["metadata"]["name"] for p in cluster.list("Pod", "yorlix-collector-agent")}
    rotated = agent.deploy(cluster, token="rotated-release-token")
    assert rotated.returncode == 0, rotated.out + rotated.err
    assert verdicts(rotated.out) == {"namespace": "unchanged", "secret": "configured", "configmap": "unchanged",
                                     "deployment.apps": "configured", "service": "unchanged"}
    assert not pods & {p["metadata"]["name"] for p in cluster.list("Pod", "yorlix-collector-agent")}

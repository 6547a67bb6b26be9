"""A token rotation that one of its writes fails is not lost: through the
real kubectl against a simulated cluster, a run whose Secret or Deployment
write is refused fails, and the same command again leaves the agent running
with the new token. Which token a pod runs with is read from the
simulation's record of what each pod read from the Secret when it started
(controller.py), as a kubelet resolves a secretKeyRef once, at container
start."""
import base64
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from sim.fixtures import NAMESPACE, TOKEN, agent, clusters, real_kubectl  # noqa: E402,F401

from sim import errors  # noqa: E402

SECRET_PATH = f"/api/v1/namespaces/{NAMESPACE}/secrets/yox-apm-agent-token"
DEPLOYMENT_PATH = f"/apis/apps/v1/namespaces/{NAMESPACE}/deployments/yox-apm-agent"
APPLY_FAILED = "[ERROR] Deployment failed: failed to apply manifests: exit status 1\n"
NEW_TOKEN = "rotated-token-28"

# The refusals: a server error, and a connection that ends before the write
# has landed.
REFUSALS = {
    "500": lambda _body: errors.ApiError(500, "InternalError", "etcdserver: request timed out"),
    "connection closed": lambda _body: errors.CLOSE,
}


def running_tokens(cluster):
    """{pod name: the token it read when it started} of the agent's pods."""
    started = cluster.started_with()
    return {name: started[name]["yox-apm-agent"]["GATEWAY_TOKEN"]
            for name in (p["metadata"]["name"] for p in cluster.list("Pod", NAMESPACE))}


def stored_token(cluster):
    secret = cluster.get("Secret", NAMESPACE, "yox-apm-agent-token")
    return base64.b64decode(secret["data"]["token"]).decode()


def writes(requests, path):
    return [r for r in requests if r.method in ("POST", "PUT", "PATCH", "DELETE") and r.path == path]


@pytest.mark.parametrize("refused", [SECRET_PATH, DEPLOYMENT_PATH], ids=["Secret", "Deployment"])
@pytest.mark.parametrize("refusal", REFUSALS.values(), ids=REFUSALS.keys())
def test_refused_write_of_a_rotation_converges_on_the_same_command_again(agent, clusters, refused, refusal):
    cluster = clusters()
    first = agent.deploy(cluster)
    assert first.returncode == 0, first.out + first.err
    old_pods = running_tokens(cluster)
    assert list(old_pods.values()) == [TOKEN]

    cluster.fail_next("PATCH", refused, refusal)
    since = len(cluster.requests)
    failed = agent.deploy(cluster, token=NEW_TOKEN)

    assert failed.returncode == 1, failed.out + failed.err
    assert failed.err.endswith(APPLY_FAILED)
    assert "APM agent manifests applied successfully" not in failed.out
    assert len(writes(cluster.requests[since:], refused)) == 1
    if refused == SECRET_PATH:
        # The Secret still holds the old token, and nothing that reads it
        # was written: the agent keeps running as it was.
        assert stored_token(cluster) == TOKEN
        assert writes(cluster.requests[since:], DEPLOYMENT_PATH) == []
    else:
        assert stored_token(cluster) == NEW_TOKEN
    assert running_tokens(cluster) == old_pods

    retried = agent.deploy(cluster, token=NEW_TOKEN)

    assert retried.returncode == 0, retried.out + retried.err
    assert "APM agent ready\n" in retried.out
    assert stored_token(cluster) == NEW_TOKEN
    now = running_tokens(cluster)
    assert not set(now) & set(old_pods)
    assert list(now.values()) == [NEW_TOKEN]

"""Deployments into a simulated cluster through the real kubectl: what the
cluster holds after a first run, and what a second run changes."""
import base64
import hashlib
import json
import re
import sys
from pathlib import Path

import pytest
import yaml

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from sim.fixtures import (  # noqa: E402,F401  (fixtures are used by name)
    AGENT_OBJECTS, GATEWAY, NAMESPACE, OU, TOKEN, agent, applied_objects, clusters, kubectl_run,
    real_kubectl, repo_root)

from sim import errors  # noqa: E402
from token_forms import token_forms  # noqa: E402

APPLY_LINE = re.compile(r"^([a-z.]+)/(\S+) (created|configured|unchanged)$", re.M)
APPLIED = "APM agent manifests applied successfully\n"
DIGEST_KEY = "checksum/gateway-token"
SECRET_PATH = "/secrets/yox-apm-agent-token"
DEPLOYMENT_PATH = "/deployments/yox-apm-agent"
UPGRADE_MANIFEST = Path(__file__).resolve().parents[1] / "sim" / "testdata" / "agent-objects.yaml"


def template_config():
    """The collector configuration exactly as the manifest template carries it."""
    documents = yaml.safe_load_all((repo_root() / "src/deploy/apm-agent.yaml").read_text())
    configmap = next(d for d in documents if d and d["kind"] == "ConfigMap")
    return configmap["data"]["config.yaml"]


def apply_report(out):
    """kubectl apply's verdict per object, e.g. {"deployment.apps": "unchanged"}."""
    return {kind: verdict for kind, _, verdict in APPLY_LINE.findall(out)}


def container(cluster):
    deployment = cluster.get("Deployment", NAMESPACE, "yox-apm-agent")
    (only,) = deployment["spec"]["template"]["spec"]["containers"]
    return only


def environment(cluster):
    return {e["name"]: e.get("value", e.get("valueFrom")) for e in container(cluster)["env"]}


def digest(token):
    return hashlib.sha256(token.encode()).hexdigest()


def template_annotations(cluster):
    deployment = cluster.get("Deployment", NAMESPACE, "yox-apm-agent")
    return deployment["spec"]["template"]["metadata"].get("annotations", {})


def pods(cluster):
    """{name: the token digest its template carried} of the agent's pods."""
    return {p["metadata"]["name"]: p["metadata"].get("annotations", {}).get(DIGEST_KEY)
            for p in cluster.list("Pod", NAMESPACE)}


def stored_token(cluster):
    secret = cluster.get("Secret", NAMESPACE, "yox-apm-agent-token")
    return base64.b64decode(secret["data"]["token"]).decode()


def test_first_run_creates_exactly_the_five_objects_with_the_rendered_values(agent, clusters):
    cluster = clusters("first-run")
    result = agent.deploy(cluster)

    assert result.returncode == 0, result.out + result.err
    assert apply_report(result.out) == {
        "namespace": "created", "secret": "created", "configmap": "created",
        "deployment.apps": "created", "service": "created"}
    objects = applied_objects(cluster)
    assert set(objects) == AGENT_OBJECTS
    assert stored_token(cluster) == TOKEN
    assert environment(cluster) == {
        "K8S_CLUSTER_NAME": "first-run",  # the kubeconfig's current context
        "GATEWAY_OTLP_ENDPOINT": f"https://{GATEWAY}",
        "OU": OU,
        "GATEWAY_TOKEN": {"secretKeyRef": {"name": "yox-apm-agent-token", "key": "token"}},
    }
    configmap = cluster.get("ConfigMap", NAMESPACE, "yox-apm-agent-config")
    assert configmap["data"] == {"config.yaml": template_config()}
    for obj in objects.values():
        assert "kubectl.kubernetes.io/last-applied-configuration" in obj["metadata"]["annotations"]


def test_second_run_with_the_same_values_changes_nothing(agent, clusters):
    cluster = clusters()
    assert agent.deploy(cluster).returncode == 0
    before = applied_objects(cluster)
    pods_before = pods(cluster)

    result = agent.deploy(cluster)

    assert result.returncode == 0, result.out + result.err
    # The token travels as data, which kubectl compares like any field.
    assert apply_report(result.out) == {
        "namespace": "unchanged", "secret": "unchanged", "configmap": "unchanged",
        "deployment.apps": "unchanged", "service": "unchanged"}
    assert applied_objects(cluster) == before
    assert pods(cluster) == pods_before


def test_second_run_with_other_values_updates_the_objects_in_place(agent, clusters):
    cluster = clusters()
    assert agent.deploy(cluster).returncode == 0
    uids = {key: obj["metadata"]["uid"] for key, obj in applied_objects(cluster).items()}

    result = agent.deploy(cluster, gateway="10.20.30.40:4318", ou="other-ou",
                          token="rotated-token", extra=["--cluster-name", "renamed"])

    assert result.returncode == 0, result.out + result.err
    assert apply_report(result.out) == {
        "namespace": "unchanged", "secret": "configured", "configmap": "unchanged",
        "deployment.apps": "configured", "service": "unchanged"}
    assert stored_token(cluster) == "rotated-token"
    env = environment(cluster)
    assert (env["K8S_CLUSTER_NAME"], env["GATEWAY_OTLP_ENDPOINT"], env["OU"]) == (
        "renamed", "https://10.20.30.40:4318", "other-ou")
    assert {key: obj["metadata"]["uid"] for key, obj in applied_objects(cluster).items()} == uids


def test_new_token_rolls_the_agent_and_the_same_token_again_does_not(agent, clusters):
    cluster = clusters()
    first = agent.deploy(cluster)
    assert first.returncode == 0, first.out + first.err
    assert template_annotations(cluster) == {DIGEST_KEY: digest(TOKEN)}
    assert list(pods(cluster).values()) == [digest(TOKEN)]

    second = agent.deploy(cluster, token="rotated-token-2")
    assert second.returncode == 0, second.out + second.err
    assert apply_report(second.out) == {
        "namespace": "unchanged", "secret": "configured", "configmap": "unchanged",
        "deployment.apps": "configured", "service": "unchanged"}
    assert "restart" not in second.out + second.err
    assert stored_token(cluster) == "rotated-token-2"
    pods_second = pods(cluster)
    assert list(pods_second.values()) == [digest("rotated-token-2")]

    third = agent.deploy(cluster, token="rotated-token-2")
    assert third.returncode == 0, third.out + third.err
    assert set(apply_report(third.out).values()) == {"unchanged"}
    assert pods(cluster) == pods_second


def test_rotation_cut_short_before_the_deployment_converges_on_the_retry(agent, clusters):
    """The Secret holds the new token, the Deployment's write failed: the
    same command again rolls the agent onto a pod with the new digest."""
    cluster = clusters()
    assert agent.deploy(cluster).returncode == 0
    (old_pod,) = pods(cluster)
    cluster.fail_next("PATCH", DEPLOYMENT_PATH,
                      lambda _body: errors.ApiError(500, "InternalError", "etcdserver: request timed out"))

    failed = agent.deploy(cluster, token="rotated-token-3")
    assert failed.returncode == 1
    assert "etcdserver: request timed out" in failed.err
    assert failed.err.endswith("[ERROR] Deployment failed: failed to apply manifests: exit status 1\n")
    assert stored_token(cluster) == "rotated-token-3"
    assert template_annotations(cluster) == {DIGEST_KEY: digest(TOKEN)}

    retried = agent.deploy(cluster, token="rotated-token-3")
    assert retried.returncode == 0, retried.out + retried.err
    assert apply_report(retried.out)["deployment.apps"] == "configured"
    assert "APM agent ready\n" in retried.out
    now = pods(cluster)
    assert old_pod not in now and list(now.values()) == [digest("rotated-token-3")]


def test_agent_deployed_without_the_digest_is_rolled_once(agent, clusters, real_kubectl, tmp_path):
    """An agent applied the way the previous release did (the token under
    stringData, no digest in the pod template), with the same token."""
    cluster = clusters()
    cache = tmp_path / "kube-cache"
    cache.mkdir()
    old = UPGRADE_MANIFEST.read_text().replace('"TOKEN"', json.dumps(TOKEN))
    applied = kubectl_run(real_kubectl, cluster, "apply", "-f", "-", cache_dir=cache, stdin=old)
    assert applied.returncode == 0, applied.stderr
    assert template_annotations(cluster) == {}
    (old_pod,) = pods(cluster)

    upgrade = agent.deploy(cluster)
    assert upgrade.returncode == 0, upgrade.out + upgrade.err
    assert apply_report(upgrade.out)["deployment.apps"] == "configured"
    assert stored_token(cluster) == TOKEN
    assert "stringData" not in cluster.get("Secret", NAMESPACE, "yox-apm-agent-token")
    now = pods(cluster)
    assert old_pod not in now and list(now.values()) == [digest(TOKEN)]

    again = agent.deploy(cluster)
    assert again.returncode == 0, again.out + again.err
    assert set(apply_report(again.out).values()) == {"unchanged"}
    assert pods(cluster) == now


def _quoting_refusal(body):
    """A validation message that quotes the request, as servers' may."""
    return errors.ApiError(422, "Invalid", 'Secret "yox-apm-agent-token" is invalid: ' + body.decode())


# Each: the fault, what stderr names, and whether kubectl prints the patch
# (which every release does after a server error; its wording around a 422
# or a dropped connection is its own).
SECRET_FAULTS = {
    "500": (lambda _body: errors.ApiError(500, "InternalError", "an error on the server"), "InternalError", True),
    "503": (lambda _body: errors.ApiError(503, "ServiceUnavailable", "the server is currently unable"),
            "ServiceUnavailable", True),
    "connection closed": (lambda _body: errors.CLOSE, "error", False),
    "422 quoting the request": (_quoting_refusal, "invalid", False),
}


@pytest.mark.parametrize("answer, named, patch_shown", SECRET_FAULTS.values(), ids=SECRET_FAULTS.keys())
def test_refused_secret_write_shows_no_form_of_the_token(agent, clusters, answer, named, patch_shown):
    """kubectl prints the patch it could not apply, with the token in it, and
    its last-applied annotation; none of it reaches the console unmasked."""
    cluster = clusters()
    assert agent.deploy(cluster).returncode == 0
    token = 'rotated<&>"token\\4'
    cluster.fail_next("PATCH", SECRET_PATH, answer)

    result = agent.deploy(cluster, token=token)

    assert result.returncode == 1
    assert named in result.err
    assert result.err.endswith("[ERROR] Deployment failed: failed to apply manifests: exit status 1\n")
    for form in token_forms(token):
        assert form not in result.out + result.err, form
    if patch_shown:
        assert "error when applying patch:" in result.err and "[REDACTED]" in result.err

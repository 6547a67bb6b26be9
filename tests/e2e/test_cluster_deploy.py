"""Deployments into a simulated cluster through the real kubectl: what the
cluster holds after a first run, and what a second run changes."""
import base64
import re
import sys
from pathlib import Path

import yaml

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from sim.fixtures import (  # noqa: E402,F401  (fixtures are used by name)
    AGENT_OBJECTS, GATEWAY, NAMESPACE, OU, TOKEN, agent, applied_objects, clusters, kubectl_run,
    real_kubectl, repo_root)

from conftest import TOKEN_CHANGED  # noqa: E402

APPLY_LINE = re.compile(r"^([a-z.]+)/(\S+) (created|configured|unchanged)$", re.M)
APPLIED = "APM agent manifests applied successfully\n"
RESTARTED = "deployment.apps/yox-apm-agent restarted\n"
RESTARTED_AT = ["get", "deployment", "yox-apm-agent", "-n", NAMESPACE, "-o",
                r"jsonpath={.spec.template.metadata.annotations.kubectl\.kubernetes\.io/restartedAt}"]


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

    result = agent.deploy(cluster)

    assert result.returncode == 0, result.out + result.err
    # kubectl reports a Secret written through stringData as configured on every
    # apply, as against a real cluster; its stored data stays the same.
    assert apply_report(result.out) == {
        "namespace": "unchanged", "secret": "configured", "configmap": "unchanged",
        "deployment.apps": "unchanged", "service": "unchanged"}
    assert applied_objects(cluster) == before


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


def test_new_token_restarts_the_agent_and_the_same_token_again_does_not(agent, clusters, real_kubectl, tmp_path):
    cluster = clusters()
    cache = tmp_path / "kube-cache"
    cache.mkdir()

    def restarted_at():
        """The pod template's restart stamp, read back through kubectl."""
        result = kubectl_run(real_kubectl, cluster, *RESTARTED_AT, cache_dir=cache)
        assert result.returncode == 0, result.stderr
        return result.stdout

    def pod_names():
        return [p["metadata"]["name"] for p in cluster.list("Pod", NAMESPACE)]

    # First run: there is no Secret yet, so nothing to compare with.
    first = agent.deploy(cluster)
    assert first.returncode == 0, first.out + first.err
    assert TOKEN_CHANGED not in first.out and "restarted" not in first.out
    # The failed look-up of the Secret is not shown.
    assert "NotFound" not in first.out + first.err
    assert restarted_at() == ""
    pods_first = pod_names()

    second = agent.deploy(cluster, token="rotated-token-2")
    assert second.returncode == 0, second.out + second.err
    # Our line, then kubectl's own, then the readiness wait.
    assert APPLIED + TOKEN_CHANGED + RESTARTED + "Waiting for APM agent to be ready...\n" in second.out
    assert stored_token(cluster) == "rotated-token-2"
    stamp = restarted_at()
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", stamp), stamp
    pods_second = pod_names()
    assert len(pods_second) == 1 and pods_second != pods_first

    third = agent.deploy(cluster, token="rotated-token-2")
    assert third.returncode == 0, third.out + third.err
    assert TOKEN_CHANGED not in third.out and "restarted" not in third.out
    assert restarted_at() == stamp
    assert pod_names() == pods_second

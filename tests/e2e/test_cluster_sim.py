"""The simulated cluster on its own, driven by the real kubectl with a
hand-written manifest of the agent's five objects: the behaviour the program's
runs rely on, checked without the program."""
import copy
import sys
from pathlib import Path

import pytest
import yaml

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from sim.fixtures import (  # noqa: E402,F401  (fixtures are used by name)
    AGENT_OBJECTS, NAMESPACE, applied_objects, clusters, kubectl_run, real_kubectl)

MANIFEST = Path(__file__).resolve().parents[1] / "sim" / "testdata" / "agent-objects.yaml"
READY_QUERY = ["get", "deployment", "yox-apm-agent", "-n", NAMESPACE,
               "-o", "jsonpath={.status.readyReplicas}"]


def documents():
    return [d for d in yaml.safe_load_all(MANIFEST.read_text()) if d]


def of_kind(docs, kind):
    return next(d for d in docs if d["kind"] == kind)


def agent_container(docs):
    return of_kind(docs, "Deployment")["spec"]["template"]["spec"]["containers"][0]


@pytest.fixture
def kubectl(real_kubectl, tmp_path):
    """kubectl against a cluster: kubectl(cluster, "get", "pods")."""
    cache = tmp_path / "kube-cache"
    cache.mkdir()
    return lambda cluster, *args: kubectl_run(real_kubectl, cluster, *args, cache_dir=cache)


@pytest.fixture
def apply(kubectl, tmp_path):
    """Writes documents to a manifest file and applies it."""
    count = [0]

    def run(cluster, docs):
        count[0] += 1
        path = tmp_path / f"manifest-{count[0]}.yaml"
        path.write_text(yaml.safe_dump_all(docs, sort_keys=False))
        return kubectl(cluster, "apply", "-f", str(path))
    return run


def misspelt_container_field(docs):
    container = agent_container(docs)
    container["imagePullPolcy"] = container.pop("imagePullPolicy")


def replicas_as_text(docs):
    of_kind(docs, "Deployment")["spec"]["replicas"] = "1"


def env_value_as_number(docs):
    agent_container(docs)["env"][2]["value"] = 42


@pytest.mark.parametrize("break_manifest, message", [
    (misspelt_container_field, 'Deployment in version "v1" cannot be handled as a Deployment: '
     'strict decoding error: unknown field "spec.template.spec.containers[0].imagePullPolcy"'),
    (replicas_as_text, 'Deployment in version "v1" cannot be handled as a Deployment: json: '
     'cannot unmarshal string into Go struct field DeploymentSpec.spec.replicas of type int32'),
    (env_value_as_number, 'json: cannot unmarshal number into Go struct field '
     'EnvVar.spec.template.spec.containers.env.value of type string'),
], ids=["unknown-field", "string-for-integer", "number-for-string"])
@pytest.mark.parametrize("when", ["creating", "patching"])
def test_invalid_deployment_is_refused_with_the_servers_message(
        clusters, apply, break_manifest, message, when):
    cluster = clusters()
    if when == "patching":
        assert apply(cluster, documents()).returncode == 0
    before = cluster.get("Deployment", NAMESPACE, "yox-apm-agent")
    docs = documents()
    break_manifest(docs)

    result = apply(cluster, docs)

    assert result.returncode == 1
    assert result.stderr.startswith("Error from server (BadRequest): ")
    assert f'error when {when} "' in result.stderr
    assert message in result.stderr
    assert cluster.get("Deployment", NAMESPACE, "yox-apm-agent") == before


def test_reapplied_lists_follow_the_manifest(clusters, apply):
    """A second apply that adds, drops and reorders list items sends kubectl's
    strategic merge patch; the stored lists must end up as the manifest says."""
    cluster = clusters()
    assert apply(cluster, documents()).returncode == 0
    docs = documents()
    container = agent_container(docs)
    container["env"] = ([{"name": "FIRST", "value": "new"}] +
                        [e for e in container["env"] if e["name"] != "OU"][::-1])
    container["ports"] = container["ports"][1:]
    container["args"] = ["--config=/conf/other.yaml", "--feature-gates=-all"]
    of_kind(docs, "Service")["spec"]["ports"].reverse()

    result = apply(cluster, docs)

    assert result.returncode == 0, result.stderr
    assert "deployment.apps/yox-apm-agent configured" in result.stdout
    stored = cluster.get("Deployment", NAMESPACE, "yox-apm-agent")
    stored_container = stored["spec"]["template"]["spec"]["containers"][0]
    assert stored_container["env"] == container["env"]
    assert stored_container["ports"] == container["ports"]
    assert stored_container["args"] == container["args"]
    service = cluster.get("Service", NAMESPACE, "yox-apm-agent")
    assert [p["port"] for p in service["spec"]["ports"]] == [4318, 4317]


def test_controller_brings_up_a_running_pod_when_its_delay_is_over(clusters, apply, kubectl):
    cluster = clusters(ready_after=None)
    assert apply(cluster, documents()).returncode == 0

    not_ready = kubectl(cluster, *READY_QUERY)
    assert (not_ready.returncode, not_ready.stdout) == (0, "")
    assert cluster.list("Pod") == []

    cluster.set_ready_after(0)
    ready = kubectl(cluster, *READY_QUERY)
    assert (ready.returncode, ready.stdout) == (0, "1")
    pods = kubectl(cluster, "get", "pods", "-n", NAMESPACE, "-l", "app=yox-apm-agent",
                   "-o", "jsonpath={.items[*].status.phase}")
    assert pods.stdout == "Running"


def test_deleting_the_namespace_removes_everything_in_it(clusters, apply, kubectl):
    cluster = clusters(ready_after=0)
    assert apply(cluster, documents()).returncode == 0
    assert set(applied_objects(cluster)) == AGENT_OBJECTS

    assert kubectl(cluster, "delete", "namespace", NAMESPACE).returncode == 0

    assert cluster.all_objects() == {}
    gone = kubectl(cluster, *READY_QUERY)
    assert gone.returncode == 1
    # kubectl 1.32 looks up the namespace after a NotFound and names it instead.
    assert 'Error from server (NotFound): namespaces "yorlix-collector-agent" not found' in gone.stderr


def test_same_manifest_twice_leaves_the_stored_objects_alone(clusters, apply):
    cluster = clusters()
    assert apply(cluster, documents()).returncode == 0
    before = copy.deepcopy(applied_objects(cluster))

    assert apply(cluster, documents()).returncode == 0

    assert applied_objects(cluster) == before

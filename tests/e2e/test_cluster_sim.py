"""The simulated cluster on its own, driven by the real kubectl with a
hand-written manifest of the agent's five objects: the behaviour the program's
runs rely on, checked without the program."""
import base64
import copy
import json
import re
import sys
from pathlib import Path

import pytest
import yaml
from conftest import wait_for

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from sim.fixtures import (  # noqa: E402,F401  (fixtures are used by name)
    AGENT_OBJECTS, NAMESPACE, applied_objects, clusters, kubectl_run, real_kubectl, real_kubectl_release)

MANIFEST = Path(__file__).resolve().parents[1] / "sim" / "testdata" / "agent-objects.yaml"
READY_QUERY = ["get", "deployment", "yox-apm-agent", "-n", NAMESPACE,
               "-o", "jsonpath={.status.readyReplicas}"]
TOKEN_QUERY = ["get", "secret", "yox-apm-agent-token", "-n", NAMESPACE, "-o", "jsonpath={.data.token}"]
RESTART = ["rollout", "restart", "deployment/yox-apm-agent", "-n", NAMESPACE]
RESTARTED_AT = ["get", "deployment", "yox-apm-agent", "-n", NAMESPACE, "-o",
                r"jsonpath={.spec.template.metadata.annotations.kubectl\.kubernetes\.io/restartedAt}"]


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
        result = kubectl(cluster, "apply", "-f", str(path))
        result.manifest = str(path)
        return result
    return run


# What differs between kubectl releases is the client's own doing: the
# validation it asks the server for and the words it puts around the server's
# message. The server answers all of them alike.

def asks_for_strict_field_validation(release):
    """kubectl 1.25 and later ask the server for strict field validation on
    every write. Older clients ask for none (the server then only warns about
    an unknown field) and check fields themselves against the OpenAPI schemas,
    which the simulated cluster does not serve."""
    return release >= (1, 25)


def refusal_words(release, when, path):
    """kubectl's words between its "Error from server (BadRequest): " and the
    server's message for a refused apply of `path`; None for the releases
    whose wording was never seen here (1.21 to 1.26)."""
    if when == "creating":
        return f'error when creating "{path}": '
    # Failed patches first show the patch, the object and the file.
    if release >= (1, 27):
        return f'for: "{path}": error when patching "{path}": '
    if release <= (1, 20):
        return f'for: "{path}": '
    return None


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
    (env_value_as_number, 'Deployment in version "v1" cannot be handled as a Deployment: json: '
     'cannot unmarshal number into Go struct field '
     'EnvVar.spec.template.spec.containers.env.value of type string'),
], ids=["unknown-field", "string-for-integer", "number-for-string"])
@pytest.mark.parametrize("when", ["creating", "patching"])
def test_invalid_deployment_is_refused_with_the_servers_message(
        clusters, apply, real_kubectl_release, break_manifest, message, when):
    release = ".".join(map(str, real_kubectl_release))
    if break_manifest is misspelt_container_field and not asks_for_strict_field_validation(
            real_kubectl_release):
        pytest.skip(f"kubectl {release} asks the server for no field validation; it checks "
                    "fields itself against OpenAPI schemas, which the simulated cluster does not serve")
    if refusal_words(real_kubectl_release, when, "") is None:
        pytest.skip(f"the wording of kubectl {release} for a refused {when} is not known here")
    cluster = clusters()
    if when == "patching":
        assert apply(cluster, documents()).returncode == 0
    before = cluster.get("Deployment", NAMESPACE, "yox-apm-agent")
    docs = documents()
    break_manifest(docs)

    result = apply(cluster, docs)

    assert result.returncode == 1
    assert result.stderr.startswith("Error from server (BadRequest): ")
    assert refusal_words(real_kubectl_release, when, result.manifest) + message in result.stderr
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


@pytest.mark.parametrize("trouble, shown", [
    (("ErrImagePull", "rpc error: pull access denied"), "Pending ErrImagePull rpc error: pull access denied"),
    (("Unschedulable", "0/1 nodes are available"), "Pending  "),
], ids=["waiting reason", "unschedulable"])
def test_pods_in_trouble_show_why_until_their_rollout_completes(clusters, apply, kubectl, trouble, shown):
    cluster = clusters(ready_after=None, pod_trouble=trouble)
    assert apply(cluster, documents()).returncode == 0
    # The pods come once the controller has looked at the new Deployment, a
    # moment after the apply; a quick kubectl may ask before that.
    wait_for(lambda: cluster.reconcile() or any(s.step == "observed" for s in cluster.timeline()),
             "the controller to observe the rollout")
    why = ("jsonpath={.items[*].status.phase} {.items[*].status.containerStatuses[*].state.waiting.reason}"
           " {.items[*].status.containerStatuses[*].state.waiting.message}")

    assert kubectl(cluster, *READY_QUERY).stdout == ""
    assert kubectl(cluster, "get", "pods", "-n", NAMESPACE, "-o", why).stdout == shown
    if trouble[0] == "Unschedulable":
        conditions = kubectl(cluster, "get", "pods", "-n", NAMESPACE, "-o",
                             "jsonpath={.items[0].status.conditions[0]}").stdout
        assert json.loads(conditions) | {"lastTransitionTime": None} == {
            "type": "PodScheduled", "status": "False", "reason": "Unschedulable", "message": trouble[1],
            "lastProbeTime": None, "lastTransitionTime": None}

    cluster.set_ready_after(0)
    assert kubectl(cluster, *READY_QUERY).stdout == "1"
    assert kubectl(cluster, "get", "pods", "-n", NAMESPACE, "-o", why).stdout == "Running  "


def test_refused_pods_leave_a_replica_set_with_the_failure_and_no_pod(clusters, apply, kubectl):
    """As the API server's quota or an admission webhook refuses a pod: the
    replica set and the Deployment carry ReplicaFailure, no pod exists, and
    a later rollout, once pods are allowed, brings one up."""
    refusal = "exceeded quota: nopods, requested: pods=1, used: pods=0, limited: pods=0"
    cluster = clusters(ready_after=0, refuse_pods=refusal)
    assert apply(cluster, documents()).returncode == 0
    wait_for(lambda: cluster.reconcile() or any(s.step == "observed" for s in cluster.timeline()),
             "the controller to observe the rollout")

    listed = kubectl(cluster, "get", "deployments,replicasets,pods", "-n", NAMESPACE, "-l", "app=yox-apm-agent",
                     "-o", "json")
    assert listed.returncode == 0, listed.stderr
    items = json.loads(listed.stdout)["items"]
    assert [i["kind"] for i in items] == ["Deployment", "ReplicaSet"]
    deployment, replica_set = items
    pattern = rf'pods "{re.escape(replica_set["metadata"]["name"])}-[a-z0-9]{{5}}" is forbidden: {re.escape(refusal)}'
    for obj in (replica_set, deployment):
        (failure,) = [c for c in obj["status"]["conditions"] if c["type"] == "ReplicaFailure"]
        assert (failure["status"], failure["reason"]) == ("True", "FailedCreate")
        assert re.fullmatch(pattern, failure["message"]), failure["message"]
    assert replica_set["metadata"]["ownerReferences"][0]["name"] == "yox-apm-agent"
    assert kubectl(cluster, *READY_QUERY).stdout == ""
    assert cluster.list("Pod", NAMESPACE) == []

    cluster.set_refuse_pods(None)
    assert kubectl(cluster, *RESTART).returncode == 0
    wait_for(lambda: kubectl(cluster, *READY_QUERY).stdout == "1", "a pod once pods are allowed")
    assert kubectl(cluster, "delete", "deployment", "yox-apm-agent", "-n", NAMESPACE).returncode == 0
    assert cluster.list("ReplicaSet", NAMESPACE) == cluster.list("Pod", NAMESPACE) == []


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


def token_read_back(kubectl, cluster):
    result = kubectl(cluster, *TOKEN_QUERY)
    assert result.returncode == 0, result.stderr
    return base64.b64decode(result.stdout, validate=True).decode()


@pytest.mark.parametrize("verb", ["apply", "replace"])
def test_secret_string_data_is_stored_as_base64_data(clusters, apply, kubectl, tmp_path, verb):
    """As a real API server does: stringData is folded into data on create,
    on apply's patch and on update, and is not stored itself."""
    cluster = clusters()
    assert apply(cluster, documents()).returncode == 0
    assert token_read_back(kubectl, cluster) == "TOKEN"
    assert "stringData" not in cluster.get("Secret", NAMESPACE, "yox-apm-agent-token")

    docs = documents()
    of_kind(docs, "Secret")["stringData"]["token"] = "rotated-token"
    if verb == "apply":
        result = apply(cluster, docs)
    else:
        path = tmp_path / "secret.yaml"
        path.write_text(yaml.safe_dump(of_kind(docs, "Secret")))
        result = kubectl(cluster, "replace", "-f", str(path))

    assert result.returncode == 0, result.stderr
    assert token_read_back(kubectl, cluster) == "rotated-token"
    stored = cluster.get("Secret", NAMESPACE, "yox-apm-agent-token")
    assert "stringData" not in stored
    assert stored["data"] == {"token": base64.b64encode(b"rotated-token").decode()}


def test_string_data_wins_over_data_of_the_same_key(clusters, apply, kubectl):
    cluster = clusters()
    docs = documents()
    secret = of_kind(docs, "Secret")
    secret["data"] = {"token": base64.b64encode(b"from-data").decode(),
                      "other": base64.b64encode(b"kept").decode()}
    assert apply(cluster, docs).returncode == 0
    assert token_read_back(kubectl, cluster) == "TOKEN"
    stored = cluster.get("Secret", NAMESPACE, "yox-apm-agent-token")
    assert base64.b64decode(stored["data"]["other"]) == b"kept"


def test_rollout_restart_stamps_the_pod_template_and_replaces_the_pod(clusters, apply, kubectl):
    cluster = clusters(ready_after=0)
    assert apply(cluster, documents()).returncode == 0
    assert kubectl(cluster, *READY_QUERY).stdout == "1"
    assert kubectl(cluster, *RESTARTED_AT).stdout == ""
    (before,) = cluster.list("Pod", NAMESPACE)

    result = kubectl(cluster, *RESTART)

    assert (result.returncode, result.stdout) == (0, "deployment.apps/yox-apm-agent restarted\n"), result.stderr
    stamp = kubectl(cluster, *RESTARTED_AT).stdout
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", stamp), stamp
    assert kubectl(cluster, *READY_QUERY).stdout == "1"
    (after,) = cluster.list("Pod", NAMESPACE)
    assert after["metadata"]["name"] != before["metadata"]["name"]
    assert after["spec"]["containers"] == before["spec"]["containers"]

"""The program against a real Kubernetes 1.20 control plane that refuses the
agent's pods, or is deleting the agent's namespace: the API server's own
quota admission, a validating webhook it calls, RBAC that keeps an operator
from listing pods, and the namespace controller. Each case runs with every
kubectl of fixtures.kubectl_params(). The readiness waits that must run out
run on the sped-up clock (faster_clock)."""
import re

import pytest
from fixtures import (  # noqa: F401  (fixtures are used by name)
    agent, binary, faster_clock, kubectl_path, real_cluster)
from refusals import (DenyingWebhook, create_namespace, hold_namespace, namespace_gone, operator_kubeconfig,
                      release_namespace, set_pod_quota, wait_until)
from test_agent_on_real_cluster import (READY, REPORT, SUCCESS, TIMED_OUT, agent_pods, live_pods, settled_pod,
                                        token_read_by)

from sim.fixtures import NAMESPACE, TOKEN

NEW_TOKEN = "rotated-token-33"
DELETING = ("[ERROR] Deployment failed: namespace yorlix-collector-agent is being deleted; "
            "run again once it is gone\n")
WRITES = ("POST", "PUT", "PATCH", "DELETE")


def refused_replica_set(cluster):
    """The agent's replica set that carries ReplicaFailure, and its message."""
    found = []
    for replica_set in cluster.api.get(f"/apis/apps/v1/namespaces/{NAMESPACE}/replicasets")["items"]:
        for condition in replica_set["status"].get("conditions") or []:
            if condition["type"] == "ReplicaFailure" and condition["status"] == "True":
                found.append((replica_set["metadata"]["name"], condition["reason"], condition["message"]))
    (refused,) = found
    return refused


def assert_refused(result, cluster, *, in_message):
    """The run names the refused replica set with the cluster's message and
    fails after the report."""
    name, reason, message = refused_replica_set(cluster)
    assert reason == "FailedCreate"
    assert in_message in message
    assert result.returncode == 1, result.out + result.err
    assert TIMED_OUT + f"ReplicaSet {name} cannot create pods: {reason}: {message}\n" + REPORT in result.out
    assert result.err.endswith(f"[ERROR] Deployment failed: the APM agent cannot start: {reason} "
                               f"(replica set {name})\n")
    assert SUCCESS not in result.out


def test_first_install_into_a_namespace_whose_quota_allows_no_pod(agent, real_cluster, faster_clock):
    cluster = real_cluster()
    create_namespace(cluster.api)
    set_pod_quota(cluster.api, 0)

    result = agent.deploy(cluster, env=faster_clock)

    assert agent_pods(cluster) == []
    assert_refused(result, cluster, in_message="exceeded quota: agent-pods, requested: pods=1, used: pods=0, "
                                               "limited: pods=0")


def test_rotation_under_a_quota_of_one_pod_fails_until_the_quota_is_raised(agent, real_cluster, faster_clock):
    cluster = real_cluster()
    assert agent.deploy(cluster).returncode == 0
    old_pod = settled_pod(cluster)
    set_pod_quota(cluster.api, 1)

    refused = agent.deploy(cluster, token=NEW_TOKEN, env=faster_clock)

    assert_refused(refused, cluster, in_message="exceeded quota: agent-pods, requested: pods=1, used: pods=1, "
                                                "limited: pods=1")
    assert live_pods(cluster) == {old_pod}
    assert token_read_by(cluster, old_pod) == TOKEN

    set_pod_quota(cluster.api, 2)
    # On the real clock: the replica-set controller's own retry, not the
    # program, brings the pod, and it may take longer than a sped-up wait.
    again = agent.deploy(cluster, token=NEW_TOKEN)

    assert again.returncode == 0, again.out + again.err
    assert READY in again.out
    new_pod = settled_pod(cluster)
    assert new_pod != old_pod
    assert token_read_by(cluster, new_pod) == NEW_TOKEN


def test_pods_a_validating_webhook_denies_fail_the_run_with_its_message(agent, real_cluster, faster_clock,
                                                                        tmp_path):
    message = "agent pods need the team's approval label"
    webhook = DenyingWebhook(tmp_path / "webhook", message).start()
    try:
        cluster = real_cluster()
        webhook.register(cluster.api)

        result = agent.deploy(cluster, env=faster_clock)

        assert webhook.reviewed, "the API server never asked the webhook"
        assert agent_pods(cluster) == []
        assert_refused(result, cluster, in_message=f'admission webhook "{DenyingWebhook.NAME}" denied the request: '
                                                   f"{message}")
    finally:
        webhook.stop()


def test_an_operator_who_may_not_list_pods_is_told_the_question_was_refused(agent, real_cluster, faster_clock,
                                                                            tmp_path):
    cluster = real_cluster()
    assert agent.deploy(cluster).returncode == 0
    old_pod = settled_pod(cluster)
    operator = operator_kubeconfig(cluster, tmp_path)
    cluster.kubelet.hold("ImagePullBackOff", 'Back-off pulling image "{image}"')

    result = agent.deploy(cluster, token=NEW_TOKEN, kubeconfig=operator, env=faster_clock)

    # Not a success the cluster has confirmed, but no certain failure
    # either: the time-out's ending, with the refusal named.
    assert result.returncode == 0, result.out + result.err
    warning = re.search(r"^Warning: could not ask the cluster why the APM agent is not ready: (.*)\n" +
                        re.escape(REPORT), result.out, re.M)
    assert warning, result.out
    assert warning.group(1).startswith("Error from server (Forbidden): pods is forbidden: ")
    assert 'User "yorlix-test-operator" cannot list resource "pods"' in warning.group(1)
    assert TIMED_OUT + warning.group(0) in result.out
    assert old_pod in live_pods(cluster)
    assert token_read_by(cluster, old_pod) == TOKEN


def test_a_namespace_being_deleted_is_refused_until_it_is_gone(agent, real_cluster):
    cluster = real_cluster()
    assert agent.deploy(cluster).returncode == 0
    hold_namespace(cluster.api)
    # As `kubectl delete namespace --wait=false` does.
    cluster.api.delete(f"/api/v1/namespaces/{NAMESPACE}")

    for token in (TOKEN, NEW_TOKEN):
        before = len(cluster.proxy.requests)
        result = agent.deploy(cluster, token=token)

        assert result.returncode == 1, result.out + result.err
        assert result.err.endswith(DELETING)
        assert "Applying APM agent manifests" not in result.out
        assert [r for r in cluster.proxy.requests[before:] if r.method in WRITES] == []

    release_namespace(cluster.api)
    wait_until(lambda: namespace_gone(cluster.api), "the namespace to go")

    result = agent.deploy(cluster, token=NEW_TOKEN)

    assert result.returncode == 0, result.out + result.err
    assert READY in result.out
    assert token_read_by(cluster, settled_pod(cluster)) == NEW_TOKEN

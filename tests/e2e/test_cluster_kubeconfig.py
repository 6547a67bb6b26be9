"""Which of two simulated clusters a run reaches, by --kubeconfig, KUBECONFIG
and the home directory's kubeconfig."""
import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from sim.fixtures import (  # noqa: E402,F401  (fixtures are used by name)
    AGENT_OBJECTS, NAMESPACE, agent, applied_objects, clusters, real_kubectl)


@pytest.mark.parametrize("explicit, env, home, reached", [
    ("east", "west", "west", "east"),
    (None, "west", "east", "west"),
    (None, None, "east", "east"),
    # kubectl merges the list itself and takes the first file's context; the
    # HOME config must not be forced on it.
    (None, "east:west", "west", "east"),
    ("west", "east:west", None, "west"),
], ids=["option-over-env", "env-over-home", "home", "env-list-left-to-kubectl", "option-over-env-list"])
def test_run_reaches_the_chosen_cluster_only(agent, clusters, explicit, env, home, reached):
    both = {"east": clusters("east"), "west": clusters("west")}

    if home:
        (agent.home / ".kube").mkdir()
        shutil.copy(both[home].kubeconfig, agent.home / ".kube" / "config")
    extra = ["--kubeconfig", both[explicit].kubeconfig] if explicit else []
    kubeconfig = ":".join(both[name].kubeconfig for name in env.split(":")) if env else None

    result = agent.deploy(extra=extra, kubeconfig=kubeconfig)

    assert result.returncode == 0, result.out + result.err
    other = both["west" if reached == "east" else "east"]
    assert set(applied_objects(both[reached])) == AGENT_OBJECTS
    assert other.all_objects() == {}
    assert other.requests == []
    deployment = both[reached].get("Deployment", NAMESPACE, "yox-apm-agent")
    env_vars = {e["name"]: e.get("value") for e in
                deployment["spec"]["template"]["spec"]["containers"][0]["env"]}
    assert env_vars["K8S_CLUSTER_NAME"] == reached  # detected through the same kubeconfig


def test_missing_kubeconfig_option_reaches_no_cluster(agent, clusters, tmp_path):
    """A mistyped --kubeconfig used to fall through to KUBECONFIG or HOME's
    config, and the agent, with its token, landed in that cluster."""
    both = {"east": clusters("east"), "west": clusters("west")}
    (agent.home / ".kube").mkdir()
    shutil.copy(both["east"].kubeconfig, agent.home / ".kube" / "config")
    missing = str(tmp_path / "prod.kubeconfg")

    result = agent.deploy(extra=["--kubeconfig", missing], kubeconfig=both["west"].kubeconfig)

    assert result.returncode == 1
    assert result.err == f"[ERROR] Deployment failed: kubeconfig file not found: {missing}\n"
    for cluster in both.values():
        assert cluster.requests == []
        assert cluster.all_objects() == {}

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
    ("missing", "west", None, "west"),
    (None, None, "east", "east"),
], ids=["option-over-env", "env-over-home", "missing-option-passed-over", "home"])
def test_run_reaches_the_chosen_cluster_only(agent, clusters, tmp_path,
                                             explicit, env, home, reached):
    both = {"east": clusters("east"), "west": clusters("west")}

    def kubeconfig_of(name):
        return str(tmp_path / "nowhere.kubeconfig") if name == "missing" else both[name].kubeconfig

    if home:
        (agent.home / ".kube").mkdir()
        shutil.copy(both[home].kubeconfig, agent.home / ".kube" / "config")
    extra = ["--kubeconfig", kubeconfig_of(explicit)] if explicit else []

    result = agent.deploy(extra=extra, kubeconfig=both[env].kubeconfig if env else None)

    assert result.returncode == 0, result.out + result.err
    other = both["west" if reached == "east" else "east"]
    assert set(applied_objects(both[reached])) == AGENT_OBJECTS
    assert other.all_objects() == {}
    assert other.requests == []
    deployment = both[reached].get("Deployment", NAMESPACE, "yox-apm-agent")
    env_vars = {e["name"]: e.get("value") for e in
                deployment["spec"]["template"]["spec"]["containers"][0]["env"]}
    assert env_vars["K8S_CLUSTER_NAME"] == reached  # detected through the same kubeconfig

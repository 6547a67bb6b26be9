"""When kubectl cannot make its patch for the Secret (its last-applied
annotation no longer reads as JSON), it prints the annotation, the object it
meant to write and the live Secret: the token already in the cluster stands
there, in the Secret's data, in the annotation as kubectl prints it and in
the live object's annotation. Neither that token nor this run's shows in any
form."""
import base64
import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from sim.fixtures import NAMESPACE, agent, clusters, kubectl_run, real_kubectl  # noqa: E402,F401
from token_forms import base64_form, json_string, token_forms  # noqa: E402

LAST_APPLIED = "kubectl.kubernetes.io/last-applied-configuration"
UPGRADE_MANIFEST = Path(__file__).resolve().parents[1] / "sim" / "testdata" / "agent-objects.yaml"
# Tokens with every character kubectl's JSON encoder escapes.
OLD = 'old"tok\\en<&>-1'
NEW = 'new"tok\\en<&>-2'


def deployed_by_this_release(agent, cluster, kubectl, cache):
    assert agent.deploy(cluster, token=OLD).returncode == 0


def deployed_by_an_earlier_release(agent, cluster, kubectl, cache):
    """The token under stringData, as an earlier release wrote it."""
    old = UPGRADE_MANIFEST.read_text().replace('"TOKEN"', json.dumps(OLD))
    applied = kubectl_run(kubectl, cluster, "apply", "-f", "-", cache_dir=cache, stdin=old)
    assert applied.returncode == 0, applied.stderr


@pytest.mark.parametrize("deployed", [deployed_by_this_release, deployed_by_an_earlier_release],
                         ids=["token in data", "token in stringData"])
def test_secret_printed_by_kubectl_shows_no_token(agent, clusters, real_kubectl, tmp_path, deployed):
    cluster = clusters()
    cache = tmp_path / "kube-cache"
    cache.mkdir()
    deployed(agent, cluster, real_kubectl, cache)
    secret = cluster.get("Secret", NAMESPACE, "yox-apm-agent-token")
    assert base64.b64decode(secret["data"]["token"]).decode() == OLD
    annotation = secret["metadata"]["annotations"][LAST_APPLIED]
    assert json_string(OLD) in annotation or base64_form(OLD) in annotation
    # Cut short, the annotation no longer reads as JSON.
    broken = annotation.rstrip("\n")[:-1]
    annotated = kubectl_run(real_kubectl, cluster, "annotate", "secret", "yox-apm-agent-token", "-n", NAMESPACE,
                            "--overwrite", f"{LAST_APPLIED}={broken}", cache_dir=cache)
    assert annotated.returncode == 0, annotated.stderr

    result = agent.deploy(cluster, token=NEW)

    assert result.returncode == 1
    # Where kubectl puts this in its message depends on its release.
    assert "creating patch with:\noriginal:\n" in result.err
    assert "\nmodified:\n" in result.err and "\ncurrent:\n" in result.err
    assert '"token":"[REDACTED]"' in result.err
    assert '\\"token\\":\\"[REDACTED]\\"' in result.err
    assert result.err.endswith("[ERROR] Deployment failed: failed to apply manifests: exit status 1\n")
    console = result.out + result.err
    for form in token_forms(OLD) + token_forms(NEW):
        assert form not in console, form

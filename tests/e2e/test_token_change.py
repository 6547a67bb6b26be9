"""A run that brings another gateway token than the cluster holds. The agent's
container reads the token from the Secret only when it starts, so the
program reads the live token before the apply and restarts the agent when
it differs, and also when it cannot read it for certain; only a cluster
without the Secret and one holding our token leave the agent alone. The
live token, like the new one, is never shown."""
import os
import subprocess

import pytest

from conftest import (DEPLOYMENT_LISTING, MANIFEST, POD_LISTING, READY_QUERY, RESTART, ROLLED_OUT, TOKEN_CHANGED,
                      TOKEN_QUERY, TOKEN_UNREADABLE, b64, run_calls, wait_for)
from console_texts import BANNER, announcement, report

# JWT-shaped, as the gateway hands them out.
TOKEN = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhZ2VudC1uZXcifQ.c2lnLW5ldw-_1"
OLD = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhZ2VudC1vbGQifQ.c2lnLW9sZA-_9"
ARGS = ("--gateway", "10.0.0.1:4318", "--ou", "ou-1", "--cluster-name", "prod")
WARNING = "Warning: v1 Secret is deprecated in v9.99+\n"
RESTARTED = "deployment.apps/yox-apm-agent restarted\n"
FAILED = "[ERROR] Deployment failed: failed to restart the agent for the new token: "

APPLY = "Applying APM agent manifests...\nAPM agent manifests applied successfully\n"
WAIT_AND_REPORT = ("Waiting for APM agent to be ready...\n\nAPM agent ready\n"
                   + report("DEPLOYMENT-LISTING\n", "POD-LISTING\n")
                   + "[INFO] APM agent deployed successfully!\n")


def whole_run(restarted, because=TOKEN_CHANGED):
    """Everything a run with ARGS prints on standard output."""
    restart = because + RESTARTED if restarted else ""
    return BANNER + announcement("10.0.0.1:4318", "ou-1", "prod") + APPLY + restart + WAIT_AND_REPORT


def secrets(*tokens):
    return [form for token in tokens for form in (token, b64(token))]


@pytest.fixture(autouse=True)
def listings(kubectl):
    kubectl.on(DEPLOYMENT_LISTING, stdout="DEPLOYMENT-LISTING\n")
    kubectl.on(READY_QUERY, stdout=ROLLED_OUT)
    kubectl.on(POD_LISTING, stdout="POD-LISTING\n")
    kubectl.on(RESTART, stdout=RESTARTED)


NOTHING_STORED = {
    "no Secret yet": {},
    "a line feed only": {"stdout": "\n"},
    "white space only": {"stdout": " \n\t \n"},
    "a warning on standard error only": {"stderr": "Warning: v1 Secret is deprecated in v9.99+\n"},
    "base64 only on standard error": {"stderr": b64(OLD) + "\n"},
}


@pytest.mark.parametrize("answer", NOTHING_STORED.values(), ids=NOTHING_STORED.keys())
def test_nothing_stored_leaves_the_agent_alone(run, kubectl, answer):
    kubectl.on(TOKEN_QUERY, answer)
    r = run(*ARGS, "--token", TOKEN, secrets=secrets(TOKEN, OLD))
    assert r.returncode == 0, r.err
    assert kubectl.flow() == run_calls()
    assert r.out == whole_run(restarted=False)
    # Only standard output is read: nothing of the query reaches the console.
    assert r.err == ""


UNREADABLE = {
    "a NotFound error all the same": {"exit": 1, "stderr": 'Error from server (NotFound): namespaces '
                                                               '"yorlix-collector-agent" not found\n'},
    "no permission": {"exit": 1, "stderr": 'Error from server (Forbidden): secrets "yox-apm-agent-token" is '
                                          'forbidden: User "ci" cannot get resource "secrets" in API group "" '
                                          'in the namespace "yorlix-collector-agent"\n'},
    "cluster unreachable": {"exit": 1, "stderr": "The connection to the server 127.0.0.1:6443 was refused - "
                                                "did you specify the right host or port?\n"},
    "failed without a word": {"exit": 1},
    "failed query that printed our token": {"stdout": b64(TOKEN), "exit": 1},
    "query killed after printing our token": {"stdout": b64(TOKEN), "signal": "SIGKILL"},
    "not base64": {"stdout": "not base64!\n"},
    "a template's placeholder": {"stdout": "<no value>"},
    "two tokens": {"stdout": b64(TOKEN) + "\n" + b64(OLD) + "\n"},
}


@pytest.mark.parametrize("answer", UNREADABLE.values(), ids=UNREADABLE.keys())
def test_unreadable_live_token_restarts_the_agent_all_the_same(run, kubectl, answer):
    kubectl.on(TOKEN_QUERY, answer)
    r = run(*ARGS, "--token", TOKEN, secrets=secrets(TOKEN, OLD))
    assert r.returncode == 0, r.err
    assert kubectl.flow() == run_calls(restart=True)
    assert r.out == whole_run(restarted=True, because=TOKEN_UNREADABLE)
    assert r.err == ""
    # The restart, like every call after the apply, sees no temporary file.
    assert kubectl.call(RESTART)["tmpdir_files"] == []


CHANGED = {
    "another token": {"stdout": b64(OLD)},
    "another token, a line feed and a warning": {"stdout": b64(OLD) + "\n", "stderr": WARNING},
    "a warning before another token": {"stdout": b64(OLD), "stderr": WARNING, "stderr_first": True},
    "the new token and one more character": {"stdout": b64(TOKEN + "x")},
    "the new token less its last character": {"stdout": b64(TOKEN[:-1])},
}


@pytest.mark.parametrize("answer", CHANGED.values(), ids=CHANGED.keys())
def test_changed_token_restarts_the_agent_after_the_apply(run, kubectl, answer):
    kubectl.on(TOKEN_QUERY, answer)
    r = run(*ARGS, "--token", TOKEN, secrets=secrets(TOKEN, OLD, TOKEN + "x", TOKEN[:-1]))
    assert r.returncode == 0, r.err
    assert kubectl.flow() == run_calls(restart=True)
    # The restart is streamed like the apply: its line stands right after ours.
    assert r.out == whole_run(restarted=True)
    assert r.err == ""
    assert kubectl.call(RESTART)["env"] == kubectl.call(["apply", "-f", MANIFEST])["env"]
    assert kubectl.call(RESTART)["tmpdir_files"] == []


SAME = {
    "exactly": (TOKEN, b64(TOKEN)),
    "with a line feed": (TOKEN, b64(TOKEN) + "\n"),
    "with spaces around": (TOKEN, "  " + b64(TOKEN) + " \n"),
    "with a warning on standard error": (TOKEN, {"stdout": b64(TOKEN), "stderr": WARNING}),
    # The Secret holds the value itself, not the manifest's escaped form.
    "with a quote and a backslash": ('tok"with\\quote-1', b64('tok"with\\quote-1')),
    "not ASCII": ("tök-ünï-日本-1", b64("tök-ünï-日本-1")),
}


@pytest.mark.parametrize("token, answer", SAME.values(), ids=SAME.keys())
def test_same_token_does_not_restart(run, kubectl, token, answer):
    kubectl.on(TOKEN_QUERY, answer if isinstance(answer, dict) else {"stdout": answer})
    r = run(*ARGS, "--token", token, secrets=secrets(token))
    assert r.returncode == 0, r.err
    assert kubectl.flow() == run_calls()
    assert TOKEN_CHANGED not in r.out
    assert r.err == ""


@pytest.mark.parametrize("answer, cause", [
    ({"exit": 1, "stderr": 'error: failed to patch: deployments.apps "yox-apm-agent" is forbidden\n'},
     "exit status 1"),
    ({"exit": 3}, "exit status 3"),
    ({"signal": "SIGKILL"}, "signal: killed"),
])
@pytest.mark.parametrize("live, because", [({"stdout": b64(OLD)}, TOKEN_CHANGED), ({"exit": 1}, TOKEN_UNREADABLE)],
                         ids=["changed", "unreadable"])
def test_failed_restart_fails_the_run(run, kubectl, answer, cause, live, because):
    kubectl.on(TOKEN_QUERY, live)
    kubectl.on(RESTART, answer)
    r = run(*ARGS, "--token", TOKEN, secrets=secrets(TOKEN, OLD))
    assert r.returncode == 1
    assert r.out == BANNER + announcement("10.0.0.1:4318", "ou-1", "prod") + APPLY + because
    # kubectl's own message first (streamed), then the failure; no wait
    # and no report follow. The runner checks that TMPDIR is empty.
    assert r.err == answer.get("stderr", "") + FAILED + cause + "\n"
    assert kubectl.flow() == run_calls(restart=True, queries=0, report=False)


def test_live_token_is_read_after_the_manifest_is_written_and_before_the_apply(run, kubectl, tmp_path):
    # Regular files for the console, so whatever the program printed before it
    # started the query is there when the query is held.
    kubectl.on(TOKEN_QUERY, wait_for_file="release", stdout=b64(OLD))
    out_path, err_path = tmp_path / "stdout", tmp_path / "stderr"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = run.start(*ARGS, "--token", TOKEN, stdout=out, stderr=err)
    try:
        wait_for(lambda: (kubectl.state / "waiting").exists(), "the token query", proc)
        query = kubectl.calls()[-1]
        assert query["args"] == TOKEN_QUERY
        (manifest,) = query["tmpdir_files"]
        assert os.path.basename(manifest) == "apm-agent.yaml"
        written = (run.tmpdir / manifest).read_text()
        assert out_path.read_text() == BANNER + announcement("10.0.0.1:4318", "ou-1", "prod")
    finally:
        (kubectl.state / "release").touch()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

    assert proc.returncode == 0, err_path.read_text()
    assert kubectl.call(["apply", "-f", MANIFEST])["manifest"] == written
    assert out_path.read_text() == whole_run(restarted=True)
    run.check(ARGS + ("--token", TOKEN), out_path.read_bytes() + err_path.read_bytes(),
              secrets=secrets(TOKEN, OLD))

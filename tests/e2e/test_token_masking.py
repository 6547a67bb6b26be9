"""What kubectl writes to its standard error during the apply passes through
the program, line by line as it arrives, with every form of the gateway token
masked: kubectl prints the patch it failed to apply, and a server's message
may quote a value. Its standard output, and every other call, stay as they
are."""
import subprocess

import pytest

from conftest import (APPLIES, DEPLOYMENT_LISTING, NAMESPACE_QUERY, POD_LISTING, READY_QUERY, ROLLED_OUT, run_calls,
                      wait_for)
from console_texts import BANNER, announcement
from token_forms import base64_form, go_quoted, json_string, token_forms

# Every character kubectl's JSON encoder escapes that a token may hold.
TOKEN = 'eyJ<hdr>&"q"\\sig-1'
ARGS = ("--gateway", "10.0.0.1:4318", "--ou", "ou-1", "--cluster-name", "prod", "--token", TOKEN)
APPLY = ["apply"]
FAILED = "[ERROR] Deployment failed: failed to apply manifests: exit status 1\n"


B64 = base64_form(TOKEN)
ESCAPED = json_string(TOKEN)
TWICE = json_string(ESCAPED)
FORMS = token_forms(TOKEN)


@pytest.fixture(autouse=True)
def listings(kubectl):
    kubectl.on(DEPLOYMENT_LISTING, stdout="DEPLOYMENT-LISTING\n")
    kubectl.on(READY_QUERY, stdout=ROLLED_OUT)
    kubectl.on(POD_LISTING, stdout="POD-LISTING\n")


PATCH = ('{"data":{"token":"%s"},"metadata":{"annotations":{"kubectl.kubernetes.io/last-applied-configuration":'
         '"{\\"data\\":{\\"token\\":\\"%s\\"},\\"stringData\\":{\\"token\\":\\"%s\\"}}\\n"}}}' % (B64, B64, TWICE))
MASKED_PATCH = PATCH.replace(TWICE, "[REDACTED]").replace(B64, "[REDACTED]")


@pytest.mark.parametrize("stderr, shown", [
    ("Error from server (InternalError): error when applying patch:\n" + PATCH + "\nto:\nResource: secrets\n",
     "Error from server (InternalError): error when applying patch:\n" + MASKED_PATCH + "\nto:\nResource: secrets\n"),
    ('The Secret "yox-apm-agent-token" is invalid: data[token]: Invalid value: "%s": ' % ESCAPED + TOKEN + "\n",
     'The Secret "yox-apm-agent-token" is invalid: data[token]: Invalid value: "[REDACTED]": [REDACTED]\n'),
    # The API server quotes a value as Go's %q does; kubectl's own error
    # quotes that message once more.
    ('The Secret "yox-apm-agent-token" is invalid: data[token]: Invalid value: "%s": bad\n' % go_quoted(TOKEN)
     + 'error: "%s"\n' % go_quoted(go_quoted(TOKEN)),
     'The Secret "yox-apm-agent-token" is invalid: data[token]: Invalid value: "[REDACTED]": bad\n'
     'error: "[REDACTED]"\n'),
    # A hand-written last-applied annotation, as kubectl prints it, holds an
    # old token with white space around the colon, and one left open at the
    # end of its line: the line end stays.
    ('original:\n{"stringData": {"token" : "old-tok"}}\n{"token":"old-tok\nmodified:\n{"a":"{\\"token\\":\\t\\"old-tok\\"}"}\n',
     'original:\n{"stringData": {"token" : "[REDACTED]"}}\n{"token":"[REDACTED]\nmodified:\n'
     '{"a":"{\\"token\\":\\t\\"[REDACTED]\\"}"}\n'),
    # A last line without a line feed is ended when kubectl ends, so the
    # program's own line starts on a line of its own.
    ("error: " + TOKEN + TOKEN, "error: [REDACTED][REDACTED]\n"),
], ids=["patch", "validation", "go-quoted", "old token members", "partial last line"])
def test_failed_apply_shows_kubectls_error_with_the_token_masked(run, kubectl, stderr, shown):
    kubectl.on(APPLY, stdout="namespace/yorlix-collector-agent unchanged\n", stderr=stderr, exit=1)
    r = run(*ARGS, secrets=FORMS)
    assert r.returncode == 1
    assert r.out == (BANNER + announcement("10.0.0.1:4318", "ou-1", "prod") + "Applying APM agent manifests...\n"
                     + "namespace/yorlix-collector-agent unchanged\n")
    assert r.err == shown + FAILED
    assert kubectl.flow() == [NAMESPACE_QUERY] + APPLIES[:1]


def test_error_lines_reach_the_console_while_kubectl_runs(run, kubectl, tmp_path):
    """A line kubectl has written shows (masked) while the apply still runs;
    its standard output keeps its own stream, and the run goes on as usual."""
    kubectl.on(APPLY, {"wait_for_file": "release", "stderr_before_wait": "Warning: " + ESCAPED + "\n",
                       "stdout": "secret/yox-apm-agent-token configured\n"},
               {"stdout": "deployment.apps/yox-apm-agent unchanged\n"})
    out_path, err_path = tmp_path / "stdout", tmp_path / "stderr"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        proc = run.start(*ARGS, stdout=out, stderr=err)
    try:
        wait_for(lambda: err_path.read_text() == "Warning: [REDACTED]\n", "the masked warning", proc)
    finally:
        (kubectl.state / "release").touch()
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err_path.read_text()
    assert "Applying APM agent manifests...\nsecret/yox-apm-agent-token configured\n" in out_path.read_text()
    assert err_path.read_text() == "Warning: [REDACTED]\n"
    assert kubectl.flow() == run_calls()
    run.check(ARGS, out_path.read_bytes() + err_path.read_bytes(), secrets=FORMS)

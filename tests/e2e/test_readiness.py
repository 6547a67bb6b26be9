"""The readiness wait and the status report seen from outside: which answers
count as a finished rollout, console text, the real pauses between queries,
and the temporary directory around them."""
import os
import subprocess

import pytest

from conftest import APPLIES, DEPLOYMENT_LISTING, POD_LISTING, READY_QUERY, ROLLED_OUT, SECOND_MANIFEST, run_calls
from console_texts import ADDRESS, RULE, report

ARGS = ("--gateway", "10.0.0.1:4318", "--ou", "ou-1", "--token", "tok-1", "--cluster-name", "prod")

DEPLOYMENT_ROWS = ("NAME            READY   UP-TO-DATE   AVAILABLE   AGE\n"
                   "yox-apm-agent   1/1     1            1           12s\n")
POD_ROWS = ("NAME                             READY   STATUS    RESTARTS   AGE\n"
            "yox-apm-agent-6d4cf56db6-x2x7q   1/1     Running   0          12s\n")
NOT_FOUND = 'Error from server (NotFound): deployments.apps "yox-apm-agent" not found\n'
REFUSED = "The connection to the server 127.0.0.1:6443 was refused - did you specify the right host or port?\n"

WAITING = "Waiting for APM agent to be ready...\n"
READY = "\nAPM agent ready\n"


def whole_run(wait, report_text):
    """Everything a run with ARGS prints on standard output."""
    return ("[INFO] Yorlix APM Agent v1.0.0\n" + RULE + "\n\n"
            "Deploying APM agent...\n  Gateway IP: 10.0.0.1:4318\n  Organizational Unit: ou-1\n"
            f"  Cluster Name: prod\n\nApps can send OTLP to:\n  gRPC: {ADDRESS}:4317\n"
            f"  HTTP: http://{ADDRESS}:4318\n\n"
            "Applying APM agent manifests...\nAPM agent manifests applied successfully\n"
            + wait + report_text + "[INFO] APM agent deployed successfully!\n")


def script(kubectl, ready_answers, deployment=None, pods=None):
    # The readiness query starts with the Deployment listing's arguments, so
    # its rule goes last to take precedence.
    kubectl.on(DEPLOYMENT_LISTING, deployment or {"stdout": DEPLOYMENT_ROWS})
    kubectl.on(POD_LISTING, pods or {"stdout": POD_ROWS})
    kubectl.on(READY_QUERY, *ready_answers)


def times_of(kubectl, *wanted):
    """Recorded times of the calls whose arguments are one of `wanted`."""
    return [c["time"] for c in kubectl.calls() if c["args"] in wanted]


def gaps(times):
    return [round(b - a, 2) for a, b in zip(times, times[1:])]


WARNING = "Warning: apps/v1beta1 Deployment is deprecated\n"

# The answer's fields: generation, observedGeneration, spec.replicas,
# replicas, updatedReplicas, readyReplicas; kubectl prints an absent one as
# nothing. Each case: the first answer, and whether it ends the wait.
ROLLOUT = {
    "complete": ({"stdout": "3,3,1,1,1,1"}, True),
    "white space around a complete answer": ({"stdout": " 3,3,1,1,1,1\n"}, True),
    "a warning on standard error beside a complete answer":
        ({"stdout": "3,3,1,1,1,1", "stderr": WARNING, "stderr_first": True}, True),
    "stale observedGeneration: the old pod answers": ({"stdout": "3,2,1,1,1,1"}, False),
    "new pod not ready beside the ready old one": ({"stdout": "3,3,1,2,1,1"}, False),
    "old pod pending termination": ({"stdout": "3,3,1,2,1,2"}, False),
    "no status yet": ({"stdout": "1,,1,,,"}, False),
    "non-numeric": ({"stdout": "3,3,1,1,1,<none>"}, False),
    "the old query's answer": ({"stdout": "1"}, False),
}


@pytest.mark.parametrize("first, ready", ROLLOUT.values(), ids=ROLLOUT.keys())
def test_ready_only_when_the_rollout_is_complete(run, kubectl, first, ready):
    # An answer that is not ready is followed by a complete one.
    script(kubectl, [first, {"stdout": ROLLED_OUT}])
    r = run(*ARGS)
    assert r.returncode == 0, r.err
    # The query's standard error is thrown away, its output never shown.
    assert r.err == ""
    assert r.out == whole_run(WAITING + ("" if ready else ".") + READY, report(DEPLOYMENT_ROWS, POD_ROWS))
    assert kubectl.flow() == run_calls(queries=1 if ready else 2)


def test_ready_at_third_query_after_two_real_pauses(run, kubectl):
    script(kubectl, [
        {"stdout": ROLLED_OUT, "stderr": NOT_FOUND, "exit": 1},
        {"stdout": "2,1,1,1,1,1", "stderr": WARNING, "stderr_first": True},
        {"stdout": " 2,2,1,1,1,1\n"},
    ])
    r = run(*ARGS)
    assert r.returncode == 0, r.err
    assert r.err == ""
    assert r.out == whole_run(WAITING + ".." + READY, report(DEPLOYMENT_ROWS, POD_ROWS))

    apply, *queries, listing = times_of(kubectl, kubectl.call(["apply", "-f", SECOND_MANIFEST])["args"],
                                        READY_QUERY, DEPLOYMENT_LISTING)
    assert len(queries) == 3
    before, *between, after = gaps([apply, *queries, listing])
    # No pause before the first query nor after the successful one; 5s
    # after each miss (kubectl's own run time comes on top).
    assert before < 4.5 and after < 4.5, (before, after)
    assert all(4.9 <= g < 10 for g in between), between


@pytest.mark.parametrize("deployment, pods", [
    ({"stderr": NOT_FOUND, "exit": 1}, {"stderr": REFUSED, "exit": 1}),
    ({"signal": "SIGKILL"}, {"stdout": "NAME   READY\n", "stderr": "error: lost connection\n", "exit": 255}),
], ids=["both exit 1", "killed and cut short"])
def test_failing_listings_keep_the_report_whole(run, kubectl, deployment, pods):
    script(kubectl, [{"stdout": ROLLED_OUT}], deployment=deployment, pods=pods)
    r = run(*ARGS)
    assert r.returncode == 0, r.err
    assert r.out == whole_run(WAITING + READY, report(deployment.get("stdout", ""), pods.get("stdout", "")))
    assert r.err == deployment.get("stderr", "") + pods.get("stderr", "")

    # With both streams in one pipe, kubectl's messages stand in the rows of
    # their listings.
    merged = subprocess.run([run.binary, *ARGS], env=run.env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
    assert merged.returncode == 0
    rows = [answer.get("stdout", "") + answer.get("stderr", "") for answer in (deployment, pods)]
    assert merged.stdout == whole_run(WAITING + READY, report(*rows))
    assert list(run.tmpdir.iterdir()) == []


def test_temporary_directory_is_gone_right_after_the_apply(run, kubectl):
    # The token in the manifest is on disk only as long as kubectl needs it:
    # no call after the apply sees the directory, and a run killed during the
    # wait leaves nothing behind.
    script(kubectl, [{"stdout": "2,2,1,2,1,1"}, {"stdout": ROLLED_OUT}])
    r = run(*ARGS)
    assert r.returncode == 0, r.err
    assert kubectl.flow() == run_calls(queries=2)
    calls = kubectl.calls()
    manifests = sorted(os.path.relpath(kubectl.call(args)["args"][2], run.tmpdir) for args in APPLIES)
    asked, first, second, *later = calls
    assert asked["tmpdir_files"] == []
    assert first["tmpdir_files"] == second["tmpdir_files"] == manifests
    assert [c["tmpdir_files"] for c in later] == [[]] * len(later)

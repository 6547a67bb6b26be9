"""The deployment flow seen from outside: console, kubectl calls, manifest."""
import base64
import hashlib
import os
import signal
import subprocess
import time

import pytest
import yaml

from conftest import (APPLIES, NAMESPACE_QUERY, DEPLOYMENT_LISTING, FIRST_MANIFEST, POD_LISTING, READY_QUERY, ROLLED_OUT,
                      SECOND_MANIFEST, run_calls)
from console_texts import BANNER, announcement, report


STATUS_REPORT = report("DEPLOYMENT-LISTING\n", "POD-LISTING\n")


def script_listings(kubectl):
    kubectl.on(DEPLOYMENT_LISTING, stdout="DEPLOYMENT-LISTING\n")
    kubectl.on(READY_QUERY, stdout=ROLLED_OUT)
    kubectl.on(POD_LISTING, stdout="POD-LISTING\n")


def kinds(manifest):
    return [d["kind"] for d in yaml.safe_load_all(manifest) if d]


def container_env(manifest):
    docs = list(yaml.safe_load_all(manifest))
    env = docs[3]["spec"]["template"]["spec"]["containers"][0]["env"]
    return {e["name"]: e.get("value") for e in env}, docs


def test_successful_run_prints_every_line_in_order(run, kubectl):
    script_listings(kubectl)
    kubectl.on(["config", "current-context"], stdout="  prod-eu \n")
    r = run("--gateway", "10.0.0.1:4318", "--ou", "ou-1", "--token", "tok-123", secrets=["tok-123"])
    assert r.returncode == 0, r.err
    assert r.err == ""
    assert r.out == (BANNER + "Detected cluster name: prod-eu\n" + announcement("10.0.0.1:4318", "ou-1", "prod-eu")
                     + "Applying APM agent manifests...\nAPM agent manifests applied successfully\n"
                     + "Waiting for APM agent to be ready...\n\nAPM agent ready\n" + STATUS_REPORT
                     + "[INFO] APM agent deployed successfully!\n")
    assert kubectl.flow() == run_calls(detect=True)
    assert all(c["stdin_is_devnull"] for c in kubectl.calls())


def test_manifest_files_and_directory(run, kubectl, tmp_path):
    r = run("--gateway", "gw", "--ou", "o", "--token", "t", "--cluster-name", "c")
    assert r.returncode == 0, r.err
    first, second = (kubectl.call(args) for args in APPLIES)
    directory = os.path.dirname(first["args"][2])
    assert os.path.dirname(second["args"][2]) == directory
    assert os.path.dirname(directory) == str(run.tmpdir)
    name = os.path.basename(directory)
    assert name.startswith("apm-deploy-") and name[len("apm-deploy-"):].isdigit()
    # Both written before the first apply, in the one owner-only directory.
    files = sorted(os.path.relpath(c["args"][2], run.tmpdir) for c in (first, second))
    assert first["tmpdir_files"] == second["tmpdir_files"] == files
    for call in (first, second):
        assert call["dir_mode"] == 0o700
        assert call["file_mode"] == 0o644
    assert not os.path.exists(directory)
    # The Secret and what goes with it, then what reads it, cut at the
    # document separator before the Deployment.
    assert kinds(first["manifest"]) == ["Namespace", "Secret", "ConfigMap"]
    assert kinds(second["manifest"]) == ["Deployment", "Service"]
    assert second["manifest"].startswith("---\napiVersion: apps/v1\nkind: Deployment\n")


# Each apply's lines as kubectl wrote them, in order; the second only after
# the first succeeded; either failing fails the run as one apply did.
@pytest.mark.parametrize("first, second, applies, ok", [
    ({"stdout": "secret configured\n", "stderr": "Warning: one\n"},
     {"stdout": "deployment configured\n", "stderr": "Warning: two\n"}, 2, True),
    ({"stdout": "secret configured\n", "stderr": "Error from server (InternalError): no\n", "exit": 1},
     None, 1, False),
    ({"stdout": "secret configured\n"},
     {"stdout": "deployment configured\n", "stderr": "Error from server (InternalError): no\n", "exit": 1},
     2, False),
], ids=["both", "first fails", "second fails"])
def test_two_applies(run, kubectl, first, second, applies, ok):
    kubectl.on(["apply"], first, second or {"stdout": "never\n"})
    r = run("--gateway", "g", "--ou", "o", "--token", "tok-two-1", "--cluster-name", "c")
    answers = [first, second][:applies]
    assert kubectl.flow()[:applies + 2] == [NAMESPACE_QUERY] + APPLIES[:applies] + ([READY_QUERY] if ok else [])
    applied = "Applying APM agent manifests...\n" + "".join(a["stdout"] for a in answers)
    if ok:
        assert applied + "APM agent manifests applied successfully\nWaiting for" in r.out
    else:
        assert r.out.endswith(applied)
    errors = "".join(a.get("stderr", "") for a in answers)
    if ok:
        assert r.returncode == 0, r.err
        assert r.err == errors
        assert r.out.count("APM agent manifests applied successfully\n") == 1
    else:
        assert r.returncode == 1
        assert r.err == errors + "[ERROR] Deployment failed: failed to apply manifests: exit status 1\n"
        assert len(kubectl.calls()) == 1 + applies
    assert list(run.tmpdir.iterdir()) == []


@pytest.mark.parametrize("values", [
    {"gateway": "10.1.2.3", "ou": "6f1c0d2e-0000-4000-8000-000000000001", "cluster": "prod", "token": "abc.def.ghi"},
    {"gateway": 'g"w\\', "ou": "line1\nline2\ttab\r", "cluster": " spaced ", "token": 'q"b\\s<&>#:-1'},
    {"gateway": "h\u00e9-\u65e5x", "ou": "n\u0085el", "cluster": "p\u2029q", "token": "é-ü-日本"},
    {"gateway": "OU_PLACEHOLDER-CLUSTER_NAME_PLACEHOLDER", "ou": "GATEWAY_IP_PLACEHOLDER",
     "cluster": "c", "token": "tok-ph-1"},
])
def test_values_read_back_from_the_rendered_manifest(run, kubectl, values):
    r = run("--gateway", values["gateway"], "--ou", values["ou"], "--cluster-name", values["cluster"],
            "--token", values["token"], secrets=[values["token"]])
    assert r.returncode == 0, r.err
    assert announcement(values["gateway"], values["ou"], values["cluster"]) in r.out
    env, docs = container_env(kubectl.manifest())
    expected_gateway = values["gateway"]
    expected_ou = values["ou"]
    if "PLACEHOLDER" in values["gateway"]:
        # Later placeholders inside an earlier value are filled in turn; an
        # earlier one inside a later value stays as written.
        expected_ou = "GATEWAY_IP_PLACEHOLDER"
        expected_gateway = "GATEWAY_IP_PLACEHOLDER-c"
    assert env["GATEWAY_OTLP_ENDPOINT"] == "https://" + expected_gateway
    assert env["OU"] == expected_ou
    assert env["K8S_CLUSTER_NAME"] == values["cluster"]
    # The token as the Secret's data, and only its digest in the pod template.
    assert docs[1]["data"] == {"token": base64.b64encode(values["token"].encode()).decode()}
    assert docs[3]["spec"]["template"]["metadata"]["annotations"] == {
        "checksum/gateway-token": hashlib.sha256(values["token"].encode()).hexdigest()}
    assert [d["kind"] for d in docs] == ["Namespace", "Secret", "ConfigMap", "Deployment", "Service"]


@pytest.mark.parametrize("answer, expected_line, expected_name", [
    ({"stdout": "\t ctx-a\u00a0\u3000\n"}, "Detected cluster name: ctx-a", "ctx-a"),
    ({"stdout": "ctx b\n", "stderr": "W warn\n", "stderr_first": True}, "Detected cluster name: W warn\nctx b",
     "W warn\nctx b"),
    ({"exit": 1, "stderr": "error: current-context is not set\n"},
     "Could not detect cluster name, using: default-cluster", "default-cluster"),
    ({"stdout": " \n\t\n"}, "Could not detect cluster name, using: default-cluster", "default-cluster"),
    ({"signal": "SIGKILL"}, "Could not detect cluster name, using: default-cluster", "default-cluster"),
])
def test_cluster_name_detection(run, kubectl, answer, expected_line, expected_name):
    kubectl.on(["config", "current-context"], answer)
    r = run("--gateway", "g", "--ou", "o", "--token", "t")
    assert r.returncode == 0, r.err
    assert r.out.startswith(BANNER + expected_line + "\nDeploying APM agent...\n")
    env, _ = container_env(kubectl.manifest())
    assert env["K8S_CLUSTER_NAME"] == expected_name
    assert "error: current-context" not in r.out + r.err


def test_given_cluster_name_is_used_unchanged_without_detection(run, kubectl):
    r = run("--gateway", "g", "--ou", "o", "--token", "t", "--cluster-name", "  spaced  ")
    assert r.returncode == 0
    assert "Detected" not in r.out and "  Cluster Name:   spaced  \n" in r.out
    assert kubectl.flow() == run_calls()


@pytest.mark.parametrize("answer, cause", [
    ({"exit": 1, "stderr": "error: unable to recognize\n"}, "exit status 1"),
    ({"exit": 42}, "exit status 42"),
    ({"signal": "SIGTERM"}, "signal: terminated"),
    ({"signal": "SIGKILL"}, "signal: killed"),
])
def test_apply_failure(run, kubectl, answer, cause):
    kubectl.on(["apply"], answer)
    r = run("--gateway", "g", "--ou", "o", "--token", "tok-apply-1", "--cluster-name", "c")
    assert r.returncode == 1
    assert r.err == answer.get("stderr", "") + f"[ERROR] Deployment failed: failed to apply manifests: {cause}\n"
    assert r.out.endswith("Applying APM agent manifests...\n")
    assert kubectl.args()[-1][:2] == ["apply", "-f"]


def test_apply_core_dump_is_named(run, kubectl, tmp_path):
    kubectl.on(["apply"], signal="SIGABRT")
    r = run("--gateway", "g", "--ou", "o", "--token", "t", "--cluster-name", "c")
    assert r.returncode == 1
    # Whether a core is written depends on the machine's core limit.
    assert r.err.startswith("[ERROR] Deployment failed: failed to apply manifests: signal: aborted")


def test_missing_kubectl(run, kubectl):
    kubectl.remove()
    r = run("--gateway", "g", "--ou", "o", "--token", "t", env={"PATH": str(kubectl.bin_dir)})
    assert r.returncode == 1
    assert "Could not detect cluster name, using: default-cluster\n" in r.out
    assert r.err == ('[ERROR] Deployment failed: failed to apply manifests: '
                     'exec: "kubectl": executable file not found in $PATH\n')


@pytest.mark.parametrize("path_entry", [".", ""])
def test_kubectl_found_only_relative_to_the_current_directory_is_not_run(run, kubectl, path_entry):
    args = ["--gateway", "g", "--ou", "o", "--token", "tok-rel", "--cluster-name", "c"]
    r = subprocess.run(
        [run.binary, *args], cwd=kubectl.bin_dir, env={**run.env, "PATH": f"{path_entry}:/nonexistent"},
        capture_output=True, text=True, stdin=subprocess.DEVNULL)
    run.check(args, (r.stdout + r.stderr).encode())
    assert r.returncode == 1
    assert r.stderr == ('[ERROR] Deployment failed: failed to apply manifests: exec: "kubectl": '
                        'cannot run executable found relative to current directory\n')
    assert kubectl.calls() == []


def test_without_any_token_nothing_is_applied(run, kubectl):
    r = run("--gateway", "g", "--ou", "o", "--cluster-name", "c")
    assert r.returncode == 1
    assert r.out == BANNER
    assert r.err == ("[ERROR] Deployment failed: no gateway token: "
                     "pass --token, or --api-key-id and --api-key-secret\n")
    assert kubectl.calls() == []


def test_missing_temp_directory_fails_before_apply(run, kubectl, tmp_path):
    missing = tmp_path / "no-such-dir"
    r = run("--gateway", "g", "--ou", "o", "--token", "t", "--cluster-name", "c", env={"TMPDIR": str(missing)})
    assert r.returncode == 1
    assert r.err.startswith(f"[ERROR] Deployment failed: failed to create temp dir: mkdir {missing}/apm-deploy-")
    assert r.err.endswith(": no such file or directory\n")
    assert kubectl.flow() == [NAMESPACE_QUERY]


def test_single_dash_equals_form_deploys_like_two_dash_form(run, kubectl):
    a = run("--gateway", "g", "--ou", "o", "--token", "t", "--cluster-name", "c")
    first = kubectl.manifest()
    (kubectl.state / "calls.jsonl").unlink()
    b = run("-gateway=g", "-ou=o", "-token=t", "-cluster-name=c")
    assert (a.returncode, a.out) == (b.returncode, b.out)
    assert kubectl.manifest() == first


def test_child_environment_has_one_entry_per_name(run, kubectl):
    # Our own environment holds DUP twice; a child must see only the last.
    entries = [f"{k}={v}" for k, v in run.env.items()] + ["DUP=second", "DUP=first"]
    r = run.with_raw_environment(["--gateway", "g", "--ou", "o", "--token", "t", "--cluster-name", "c"], entries)
    assert r.returncode == 0, r.err
    assert kubectl.calls()
    for call in kubectl.calls():
        names = [e.split("=", 1)[0] for e in call["env"]]
        assert len(names) == len(set(names))
        assert "DUP=first" in call["env"] and "DUP=second" not in call["env"]


def test_console_streams_interleave_in_order(run, kubectl):
    kubectl.on(["apply"], stdout="applied-out\n", stderr="applied-err\n")
    kubectl.on(["get", "pods"], stderr="No resources found\n")
    args = ["--gateway", "g", "--ou", "o", "--token", "tok-order", "--cluster-name", "c"]
    r = subprocess.run([run.binary, *args], env=run.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True)
    run.check(args, r.stdout.encode())
    lines = r.stdout.splitlines()
    order = [lines.index(x) for x in ["Applying APM agent manifests...", "applied-out", "applied-err",
                                      "APM agent manifests applied successfully", "Pod status:",
                                      "No resources found", "Useful Commands"]]
    assert order == sorted(order)


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_interrupt_during_apply_removes_the_directory(run, kubectl, sig):
    kubectl.on(["apply"], wait_for_file="release")
    proc = subprocess.Popen([run.binary, "--gateway", "g", "--ou", "o", "--token", "secret-tok", "--cluster-name", "c"],
                            env=run.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.monotonic() + 20
    while not (kubectl.state / "waiting").exists():
        assert time.monotonic() < deadline, "apply never started"
        time.sleep(0.02)
    assert len(list(run.tmpdir.iterdir())) == 1
    proc.send_signal(sig)
    proc.wait(timeout=20)
    # The held kubectl keeps the output pipes open until released.
    (kubectl.state / "release").touch()
    out, err = proc.communicate(timeout=20)
    assert proc.returncode == -sig
    assert list(run.tmpdir.iterdir()) == []
    assert b"deployed successfully" not in out
    run.check(["--token", "secret-tok"], out + err)

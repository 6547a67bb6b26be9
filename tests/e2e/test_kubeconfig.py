"""Which kubeconfig every kubectl child gets, as the children see it."""
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

ARGS = ("--gateway", "10.0.0.1", "--ou", "ou-1", "--token", "t")
# Detection, apply, one readiness poll and the two status listings.
KUBECTL_CHILDREN = 5
SUDO_LINE = "[INFO] Using kubeconfig from sudo user: {}\n"

# The machine's own cluster-admin files come last in the search; whether they
# exist here is not ours to decide, so the expectations take them into account.
SYSTEM_CHOICE = next((p for p in ("/etc/kubernetes/admin.conf", "/root/.kube/config")
                      if os.path.exists(p)), None)

REAL_KUBECTL = "/usr/bin/kubectl"


def write_config(path: Path, context="ctx"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f"""apiVersion: v1
kind: Config
clusters:
- name: local
  cluster:
    server: https://127.0.0.1:1
contexts:
- name: {context}
  context:
    cluster: local
    user: local
current-context: {context}
users:
- name: local
  user:
    token: not-a-secret
""")
    return str(path)


def child_env(run, overrides, chosen):
    """The environment a kubectl child must see: ours, with the chosen path as
    the one KUBECONFIG entry at the end, or ours unchanged without a choice."""
    env = dict(run.env)
    env.update(overrides)
    entries = [f"{k}={v}" for k, v in env.items() if v is not None]
    chosen = chosen or SYSTEM_CHOICE
    if chosen is None:
        return entries
    return [e for e in entries if not e.startswith("KUBECONFIG=")] + [f"KUBECONFIG={chosen}"]


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "configs"
    root.mkdir()
    return root


# Each case: files to create ("/" at the end makes a directory), extra
# arguments, environment, working directory, the expected choice and whether
# it is the sudo user's. "{t}" is the scratch tree, "{home}" our HOME.
CASES = {
    "explicit file beats every other candidate": dict(
        files=["{t}/explicit.conf", "{t}/env.conf", "{t}/sudo/.kube/config", "{home}/.kube/config"],
        args=["--kubeconfig", "{t}/explicit.conf"],
        env={"KUBECONFIG": "{t}/env.conf", "SUDO_USER": "yorlix-test-nobody", "SUDO_HOME": "{t}/sudo"},
        chosen="{t}/explicit.conf"),
    "explicit relative path passed on as given": dict(
        files=["{t}/rel/explicit.conf", "{t}/env.conf"],
        args=["--kubeconfig", "rel/explicit.conf"], env={"KUBECONFIG": "{t}/env.conf"}, cwd="{t}",
        chosen="rel/explicit.conf"),
    "explicit directory is chosen": dict(
        files=["{t}/confdir/", "{home}/.kube/config"],
        args=["--kubeconfig", "{t}/confdir"], chosen="{t}/confdir"),
    "missing explicit path passed over silently": dict(
        files=["{t}/env.conf", "{home}/.kube/config"],
        args=["--kubeconfig", "{t}/missing.conf"], env={"KUBECONFIG": "{t}/env.conf"},
        chosen="{t}/env.conf"),
    "KUBECONFIG file kept once, other letter case is another name": dict(
        files=["{t}/env.conf", "{home}/.kube/config"],
        env={"KUBECONFIG": "{t}/env.conf", "kubeconfig": "lower-case-stays"},
        chosen="{t}/env.conf"),
    "KUBECONFIG of two files replaced by HOME's": dict(
        files=["{t}/a.conf", "{t}/b.conf", "{home}/.kube/config"],
        env={"KUBECONFIG": "{t}/a.conf:{t}/b.conf"},
        chosen="{home}/.kube/config"),
    "KUBECONFIG of two files inherited when nothing exists": dict(
        files=["{t}/a.conf", "{t}/b.conf"],
        env={"KUBECONFIG": "{t}/a.conf:{t}/b.conf"},
        chosen=None),
    "HOME config": dict(files=["{home}/.kube/config"], chosen="{home}/.kube/config"),
    "HOME ending in '/'": dict(
        files=["{home}/.kube/config"], env={"HOME": "{home}/"}, chosen="{home}//.kube/config"),
    "sudo user's SUDO_HOME before HOME": dict(
        files=["{t}/sudo/.kube/config", "{home}/.kube/config"],
        env={"SUDO_USER": "yorlix-test-nobody", "SUDO_HOME": "{t}/sudo"},
        chosen="{t}/sudo/.kube/config", sudo=True),
    "SUDO_HOME ignored without SUDO_USER": dict(
        files=["{t}/sudo/.kube/config", "{home}/.kube/config"],
        env={"SUDO_HOME": "{t}/sudo"}, chosen="{home}/.kube/config"),
    "SUDO_HOME ignored with an empty SUDO_USER": dict(
        files=["{t}/sudo/.kube/config", "{home}/.kube/config"],
        env={"SUDO_USER": "", "SUDO_HOME": "{t}/sudo"}, chosen="{home}/.kube/config"),
    "sudo user without a config falls through to HOME": dict(
        files=["{t}/sudo/", "{home}/.kube/config"],
        env={"SUDO_USER": "yorlix-test-nobody", "SUDO_HOME": "{t}/sudo"},
        chosen="{home}/.kube/config"),
    # The invoking user's home is "/home/" + SUDO_USER joined as text, so a
    # name that climbs out of /home reaches the scratch tree.
    "sudo user's /home/ config after an empty SUDO_HOME": dict(
        files=["{t}/sudo/", "{t}/alice/.kube/config", "{home}/.kube/config"],
        env={"SUDO_USER": "..{t}/alice", "SUDO_HOME": "{t}/sudo"},
        chosen="/home/..{t}/alice/.kube/config", sudo=True, needs_home=True),
    "nothing exists": dict(files=["{t}/sudo/"], env={"SUDO_USER": "yorlix-test-nobody"}, chosen=None),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_each_kubectl_child_gets_the_first_existing_candidate(run, kubectl, tree, case):
    if case.get("needs_home") and not os.path.isdir("/home"):
        pytest.skip("no /home to climb out of")
    def fill(text):
        return text.replace("{t}", str(tree)).replace("{home}", str(run.home))

    for name in case.get("files", []):
        path = Path(fill(name))
        if name.endswith("/"):
            path.mkdir(parents=True, exist_ok=True)
        else:
            write_config(path)
    env = {k: fill(v) for k, v in case.get("env", {}).items()}
    chosen = case["chosen"] and fill(case["chosen"])
    cwd = case.get("cwd") and fill(case["cwd"])

    r = run(*ARGS, *[fill(a) for a in case.get("args", [])], env=env, cwd=cwd)

    assert r.returncode == 0, r.err
    calls = kubectl.calls()
    assert len(calls) == KUBECTL_CHILDREN
    expected = child_env(run, env, chosen)
    for call in calls:
        assert call["env"] == expected, call["args"]
    if case.get("sudo"):
        assert r.err == SUDO_LINE.format(chosen) * KUBECTL_CHILDREN
    else:
        assert r.err == ""
    assert "Using kubeconfig" not in r.out


def test_choice_is_made_afresh_for_every_child(run, kubectl, tree):
    """A sudo user's config that appears while the apply runs is taken, and
    announced, from the next child on."""
    home_config = write_config(run.home / ".kube" / "config")
    sudo_config = tree / "sudo" / ".kube" / "config"
    sudo_config.parent.mkdir(parents=True)
    overrides = {"SUDO_USER": "yorlix-test-nobody", "SUDO_HOME": str(tree / "sudo")}
    env = dict(run.env, **overrides)
    kubectl.on(["apply"], wait_for_file="release")

    proc = subprocess.Popen([run.binary, *ARGS], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while not (kubectl.state / "waiting").exists():
            assert proc.poll() is None and time.monotonic() < deadline, "apply never started"
            time.sleep(0.02)
        write_config(sudo_config)
        (kubectl.state / "release").touch()
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()

    assert proc.returncode == 0, err
    calls = kubectl.calls()
    assert [c["args"][0] for c in calls] == ["config", "apply", "get", "get", "get"]
    for call in calls[:2]:
        assert call["env"] == child_env(run, overrides, home_config), call["args"]
    for call in calls[2:]:
        assert call["env"] == child_env(run, overrides, str(sudo_config)), call["args"]
    assert err.decode() == SUDO_LINE.format(sudo_config) * 3
    assert b"Using kubeconfig" not in out


def test_sudo_line_appears_even_when_kubectl_cannot_start(run, kubectl, tree):
    sudo_config = write_config(tree / "sudo" / ".kube" / "config")
    kubectl.remove()
    r = run(*ARGS, env={"PATH": str(kubectl.bin_dir), "SUDO_USER": "yorlix-test-nobody",
                        "SUDO_HOME": str(tree / "sudo")})
    assert r.returncode == 1
    assert "Could not detect cluster name, using: default-cluster\n" in r.out
    # One line for the detection, one for the apply, then the failure.
    lines = r.err.splitlines(keepends=True)
    assert lines[:2] == [SUDO_LINE.format(sudo_config)] * 2
    assert r.err.count("Using kubeconfig") == 2
    assert lines[2].startswith("[ERROR] ")
    assert 'exec: "kubectl": executable file not found in $PATH' in lines[2]
    assert "Using kubeconfig" not in r.out


@pytest.mark.skipif(not os.access(REAL_KUBECTL, os.X_OK), reason="no kubectl client installed")
@pytest.mark.parametrize("where", ["home-over-joined-kubeconfig", "sudo-home-over-home"])
def test_real_kubectl_reads_the_discovered_file(run, tree, where):
    """The real client, left alone, would read a decoy: KUBECONFIG's two files
    merged, or HOME's config. Only the discovered file names the context."""
    real_path = f"{os.path.dirname(REAL_KUBECTL)}:/bin"
    if where == "home-over-joined-kubeconfig":
        decoys = [write_config(tree / name, context="ctx-decoy") for name in ("a.conf", "b.conf")]
        write_config(run.home / ".kube" / "config", context="ctx-from-discovery")
        env = {"PATH": real_path, "KUBECONFIG": ":".join(decoys)}
        expected_err = ""
    else:
        write_config(run.home / ".kube" / "config", context="ctx-decoy")
        found = write_config(tree / "sudo" / ".kube" / "config", context="ctx-from-discovery")
        env = {"PATH": real_path, "SUDO_USER": "yorlix-test-nobody", "SUDO_HOME": str(tree / "sudo")}
        expected_err = SUDO_LINE.format(found) * 2
    assert shutil.which("kubectl", path=real_path) == REAL_KUBECTL

    r = run(*ARGS, env=env)

    assert "Detected cluster name: ctx-from-discovery\n" in r.out
    # No cluster answers on the loopback port, so the apply fails.
    assert r.returncode == 1
    assert "failed to apply manifests: exit status 1" in r.err
    assert r.err.startswith(expected_err)
    assert r.err.count("Using kubeconfig") == expected_err.count("Using kubeconfig")

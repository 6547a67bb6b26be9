"""Which kubeconfig every kubectl child gets, as the children see it."""
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import run_calls
from console_texts import BANNER

ARGS = ("--gateway", "10.0.0.1", "--ou", "ou-1", "--token", "tok-kc-1")
# Detection, the two applies, one readiness poll and the two status listings.
KUBECTL_CHILDREN = len(run_calls(detect=True))
SUDO_LINE = "[INFO] Using kubeconfig from sudo user: {}\n"
NOT_FOUND = "[ERROR] Deployment failed: kubeconfig file not found: {}\n"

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


def child_env(run, overrides, chosen, keep=False):
    """The environment a kubectl child must see: ours, with the chosen path as
    the one KUBECONFIG entry at the end, or ours unchanged without a choice.
    With `keep` the search chose nothing at all, whatever files exist."""
    env = dict(run.env)
    env.update(overrides)
    entries = [f"{k}={v}" for k, v in env.items() if v is not None]
    if keep:
        return entries
    chosen = chosen or SYSTEM_CHOICE
    if chosen is None:
        return entries
    return [e for e in entries if not e.startswith("KUBECONFIG=")] + [f"KUBECONFIG={chosen}"]


@pytest.fixture(autouse=True)
def no_kubeconfig_but_the_test_s(run):
    """Each test lays out the files it means discovery to see."""
    run.kubeconfig.unlink()


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "configs"
    root.mkdir()
    return root


# Each case: files to create ("/" at the end makes a directory), extra
# arguments, environment, working directory, the expected choice, whether it
# is the sudo user's, and whether the search leaves the environment alone
# (keep). "{t}" is the scratch tree, "{home}" our HOME.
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
    "empty explicit path is no choice": dict(
        files=["{home}/.kube/config"], args=["--kubeconfig="], chosen="{home}/.kube/config"),
    "KUBECONFIG file kept once, other letter case is another name": dict(
        files=["{t}/env.conf", "{home}/.kube/config"],
        env={"KUBECONFIG": "{t}/env.conf", "kubeconfig": "lower-case-stays"},
        chosen="{t}/env.conf"),
    # kubectl merges a list of files itself; forcing one file in its place
    # would act on another cluster than the operator's own kubectl does.
    "KUBECONFIG of two files left to kubectl although HOME's exists": dict(
        files=["{t}/a.conf", "{t}/b.conf", "{home}/.kube/config"],
        env={"KUBECONFIG": "{t}/a.conf:{t}/b.conf"},
        chosen=None, keep=True),
    "KUBECONFIG of two files left to kubectl when nothing else exists": dict(
        files=["{t}/a.conf", "{t}/b.conf"],
        env={"KUBECONFIG": "{t}/a.conf:{t}/b.conf"},
        chosen=None, keep=True),
    "KUBECONFIG list of missing files left to kubectl, no sudo line": dict(
        files=["{t}/sudo/.kube/config", "{home}/.kube/config"],
        env={"KUBECONFIG": "{t}/a.yaml:{t}/b.yaml", "SUDO_USER": "yorlix-test-nobody",
             "SUDO_HOME": "{t}/sudo"},
        chosen=None, keep=True),
    "KUBECONFIG naming one file with a colon in its name": dict(
        files=["{t}/odd:name.conf", "{home}/.kube/config"],
        env={"KUBECONFIG": "{t}/odd:name.conf"}, chosen="{t}/odd:name.conf"),
    "KUBECONFIG list ending in a colon left to kubectl": dict(
        files=["{t}/a.conf", "{home}/.kube/config"], env={"KUBECONFIG": "{t}/a.conf:"},
        chosen=None, keep=True),
    "a missing KUBECONFIG is not looked at beside an existing explicit path": dict(
        files=["{t}/explicit.conf", "{home}/.kube/config"],
        args=["--kubeconfig", "{t}/explicit.conf"], env={"KUBECONFIG": "{t}/missing.conf"},
        chosen="{t}/explicit.conf"),
    "existing explicit path wins over a KUBECONFIG list": dict(
        files=["{t}/explicit.conf", "{t}/a.conf", "{t}/b.conf"],
        args=["--kubeconfig", "{t}/explicit.conf"], env={"KUBECONFIG": "{t}/a.conf:{t}/b.conf"},
        chosen="{t}/explicit.conf"),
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
    # Nothing found says so once, naming where it looked, and leaves the rest
    # to kubectl; inside a pod kubectl has the pod's service account.
    "nothing exists": dict(
        files=["{t}/sudo/"], env={"SUDO_USER": "yorlix-test-nobody"}, chosen=None,
        note="/home/yorlix-test-nobody/.kube/config, {home}/.kube/config"),
    "nothing exists in a clean environment": dict(env={"HOME": None}, chosen=None, note=""),
    "nothing exists inside a pod": dict(env={"KUBERNETES_SERVICE_HOST": "10.96.0.1"}, chosen=None),
}
NOTE = ("No kubeconfig found (looked for --kubeconfig, KUBECONFIG, {}/etc/kubernetes/admin.conf, "
        "/root/.kube/config): kubectl will use its own defaults\n")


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
    env = {k: v and fill(v) for k, v in case.get("env", {}).items()}
    chosen = case["chosen"] and fill(case["chosen"])
    cwd = case.get("cwd") and fill(case["cwd"])

    r = run(*ARGS, *[fill(a) for a in case.get("args", [])], env=env, cwd=cwd)

    assert r.returncode == 0, r.err
    calls = kubectl.calls()
    expected = child_env(run, env, chosen, keep=case.get("keep", False))
    for call in calls:
        assert call["env"] == expected, call["args"]
    assert len(calls) == KUBECTL_CHILDREN
    if case.get("sudo"):
        assert r.err == SUDO_LINE.format(chosen) * KUBECTL_CHILDREN
    elif "note" in case and SYSTEM_CHOICE is None:
        assert r.err == NOTE.format(fill(case["note"]) + ", " if case["note"] else "")
    else:
        assert r.err == ""
    assert "Using kubeconfig" not in r.out


# Each case: what --kubeconfig says, and what to create for it. Every case
# also has a usable KUBECONFIG and HOME config, which a fall-through would
# reach.
MISSING_EXPLICIT = {
    "missing file": ("{t}/missing.conf", None),
    "dangling symbolic link": ("{t}/dangling.conf", "link to {t}/gone.conf"),
    "a tilde the shell did not expand": ("~/x", "{home}/x"),
    "relative path": ("nowhere/kube.conf", None),
    "path with a space": ("{t}/my kube.conf", None),
}

# The key exchange would run before the cluster name otherwise; its failure
# would read differently.
KEY_PAIR_ARGS = ("--gateway", "127.0.0.1:9", "--ou", "ou-1", "--api-key-id", "key-id-k",
                 "--api-key-secret", "s3cret-k-1")


def lay_out_missing(given, make, tree, home):
    """Creates what a missing-kubeconfig case names beside the path (a link
    target, or a file elsewhere) and returns the path with its placeholders
    filled in."""
    def fill(text):
        return text.replace("{t}", str(tree)).replace("{home}", str(home))

    if make and make.startswith("link to "):
        Path(fill(given)).symlink_to(fill(make[len("link to "):]))
    elif make:
        write_config(Path(fill(make)))
    return fill(given)


@pytest.mark.parametrize("credentials", [ARGS, KEY_PAIR_ARGS], ids=["token", "key pair"])
@pytest.mark.parametrize("given, make", MISSING_EXPLICIT.values(), ids=MISSING_EXPLICIT.keys())
def test_missing_explicit_kubeconfig_is_refused_before_anything_runs(run, kubectl, tree, given, make,
                                                                     credentials):
    given = lay_out_missing(given, make, tree, run.home)
    env_config = write_config(tree / "env.conf")
    write_config(run.home / ".kube" / "config")

    r = run(*credentials, "--kubeconfig", given, env={"KUBECONFIG": env_config}, cwd=tree)

    assert r.returncode == 1
    assert r.err == NOT_FOUND.format(given)
    # Not even the cluster name was detected.
    assert r.out == BANNER
    assert kubectl.calls() == []


# Each case: what KUBECONFIG says, and what to create for it. HOME's config
# and the sudo user's exist, which a fall-through would reach.
MISSING_VARIABLE = {
    "missing file": ("{t}/missing.conf", None),
    "dangling symbolic link": ("{t}/dangling.conf", "link to {t}/gone.conf"),
    "a tilde no shell expanded": ("~/.kube/config", "{home}/.kube/config"),
    "relative path": ("nowhere/kube.conf", None),
}


@pytest.mark.parametrize("credentials", [ARGS, KEY_PAIR_ARGS], ids=["token", "key pair"])
@pytest.mark.parametrize("given, make", MISSING_VARIABLE.values(), ids=MISSING_VARIABLE.keys())
def test_missing_kubeconfig_variable_is_refused_before_anything_runs(run, kubectl, tree, given, make,
                                                                     credentials):
    given = lay_out_missing(given, make, tree, run.home)
    write_config(run.home / ".kube" / "config")
    write_config(tree / "sudo" / ".kube" / "config")

    r = run(*credentials, env={"KUBECONFIG": given, "SUDO_USER": "yorlix-test-nobody",
                               "SUDO_HOME": str(tree / "sudo")}, cwd=tree)

    assert r.returncode == 1
    assert r.err == f"[ERROR] Deployment failed: kubeconfig file not found: {given} (from KUBECONFIG)\n"
    assert r.out == BANNER
    assert kubectl.calls() == []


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
    assert kubectl.flow() == run_calls(detect=True)
    # Detection, the namespace query and the first apply came before the file.
    for call in calls[:3]:
        assert call["env"] == child_env(run, overrides, home_config), call["args"]
    for call in calls[3:]:
        assert call["env"] == child_env(run, overrides, str(sudo_config)), call["args"]
    assert err.decode() == SUDO_LINE.format(sudo_config) * 4
    assert b"Using kubeconfig" not in out


def test_sudo_line_appears_even_when_kubectl_cannot_start(run, kubectl, tree):
    sudo_config = write_config(tree / "sudo" / ".kube" / "config")
    kubectl.remove()
    r = run(*ARGS, env={"PATH": str(kubectl.bin_dir), "SUDO_USER": "yorlix-test-nobody",
                        "SUDO_HOME": str(tree / "sudo")})
    assert r.returncode == 1
    assert "Could not detect cluster name, using: default-cluster\n" in r.out
    # One line each for the detection, the namespace query and the apply,
    # then the failure.
    lines = r.err.splitlines(keepends=True)
    assert lines[:3] == [SUDO_LINE.format(sudo_config)] * 3
    assert r.err.count("Using kubeconfig") == 3
    assert lines[3].startswith("[ERROR] ")
    assert 'exec: "kubectl": executable file not found in $PATH' in lines[3]
    assert "Using kubeconfig" not in r.out


@pytest.mark.skipif(not os.access(REAL_KUBECTL, os.X_OK), reason="no kubectl client installed")
@pytest.mark.parametrize("where", ["joined-kubeconfig-over-home", "sudo-home-over-home"])
def test_real_kubectl_reads_the_discovered_file(run, tree, where):
    """A decoy in HOME's config would name another context: the client reads
    KUBECONFIG's two files merged (the first one's context), or the sudo
    user's config, which discovery hands it."""
    real_path = f"{os.path.dirname(REAL_KUBECTL)}:/bin"
    if where == "joined-kubeconfig-over-home":
        joined = [write_config(tree / "a.conf", context="ctx-from-discovery"),
                  write_config(tree / "b.conf", context="ctx-second-file")]
        write_config(run.home / ".kube" / "config", context="ctx-decoy")
        env = {"PATH": real_path, "KUBECONFIG": ":".join(joined)}
        expected_err = ""
    else:
        write_config(run.home / ".kube" / "config", context="ctx-decoy")
        found = write_config(tree / "sudo" / ".kube" / "config", context="ctx-from-discovery")
        env = {"PATH": real_path, "SUDO_USER": "yorlix-test-nobody", "SUDO_HOME": str(tree / "sudo")}
        # Detection, the namespace query and the apply.
        expected_err = SUDO_LINE.format(found) * 3
    assert shutil.which("kubectl", path=real_path) == REAL_KUBECTL

    r = run(*ARGS, env=env)

    assert "Detected cluster name: ctx-from-discovery\n" in r.out
    # No cluster answers on the loopback port, so the apply fails.
    assert r.returncode == 1
    assert "failed to apply manifests: exit status 1" in r.err
    assert r.err.startswith(expected_err)
    assert r.err.count("Using kubeconfig") == expected_err.count("Using kubeconfig")

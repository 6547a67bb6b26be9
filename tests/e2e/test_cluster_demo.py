"""make demo's script, scripts/demo, as a user runs it: a whole deployment
into the simulated cluster through the real kubectl, after which nothing of
the demo is left, the user's ~/.kube and kubectl cache least of all."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from sim.fixtures import SYSTEM_PATH, kubectl_release_params, real_kubectl, repo_root  # noqa: E402,F401

from conftest import BINARY, wait_for  # noqa: E402

DEMO = repo_root() / "scripts" / "demo"


def snapshot(root):
    """Every entry under `root`: its type and mode, and a file's bytes, a
    link's target, a directory's modification time (which any entry added
    or removed in it moves)."""
    state = {}
    for directory, dirs, files in os.walk(root):
        for name in dirs + files:
            path = Path(directory, name)
            info = path.lstat()
            if path.is_symlink():
                content = os.readlink(path)
            elif path.is_dir():
                content = info.st_mtime_ns
            else:
                content = path.read_bytes()
            state[str(path.relative_to(root))] = (info.st_mode, info.st_mtime_ns, content)
    return state


def users_kube_files(home, elsewhere):
    """A ~/.kube as kubectl leaves it after real work, and a kubectl cache
    and kubeconfig of the user's outside it; the returned variables point at
    those, as a user's shell may."""
    kube = home / ".kube"
    (kube / "cache" / "discovery" / "10.0.0.1_6443" / "v1").mkdir(parents=True)
    (kube / "cache" / "discovery" / "10.0.0.1_6443" / "v1" / "serverresources.json").write_text("{}")
    (kube / "cache" / "http").mkdir()
    (kube / "cache" / "http" / "0123abcd").write_bytes(b"\x00cached response\xff")
    (kube / "config").write_text("apiVersion: v1\nkind: Config\ncurrent-context: prod\n")
    os.chmod(kube / "config", 0o600)
    (elsewhere / "cache").mkdir(parents=True)
    (elsewhere / "kubeconfig").write_text("apiVersion: v1\nkind: Config\n")
    return {"KUBECACHEDIR": str(elsewhere / "cache"), "KUBECONFIG": str(elsewhere / "kubeconfig")}


def run_demo(tmp_path, kubectl, populated):
    """Runs scripts/demo with `kubectl` first on PATH, a home of its own and
    (when `populated`) the user's kubectl files; returns the run and checks
    what every demo must leave: the home and those files as they were, no
    work directory, no simulated cluster still running."""
    home, user_files, tmpdir, bin_dir = (tmp_path / n for n in ("home", "user-files", "tmp", "bin"))
    for directory in (home, user_files, tmpdir, bin_dir):
        directory.mkdir()
    (bin_dir / "kubectl").symlink_to(kubectl)
    env = {"PATH": f"{bin_dir}:{SYSTEM_PATH}", "HOME": str(home), "TMPDIR": str(tmpdir),
           "BUILD_DIR": os.path.dirname(BINARY), "LANG": "C.UTF-8"}
    if populated:
        env.update(users_kube_files(home, user_files))
    before = snapshot(tmp_path)
    del before["tmp"]  # the demo's work directory comes and goes there

    result = subprocess.run([str(DEMO)], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=300)

    after = snapshot(tmp_path)
    del after["tmp"]
    changed = sorted(path for path in before.keys() | after.keys() if before.get(path) != after.get(path))
    assert changed == [], "the demo changed files outside its work directory"
    assert list(tmpdir.iterdir()) == [], "the demo's work directory was left behind"
    wait_for(lambda: not simulations_running(tmpdir), "the simulated cluster to stop")
    return result


def simulations_running(tmpdir):
    """Whether a process started with an argument under `tmpdir` still runs."""
    needle = os.fsencode(str(tmpdir))
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if needle in f.read():
                    return True
        except OSError:
            continue
    return False


def assert_deployed(result):
    assert result.returncode == 0, result.stdout + result.stderr
    assert "(context demo-cluster)" in result.stdout
    assert "deployment.apps/yox-apm-agent created\n" in result.stdout
    assert "\nAPM agent ready\n" in result.stdout
    assert "demo-gateway-token" not in result.stdout + result.stderr


@pytest.mark.parametrize("populated", [False, True], ids=["empty-home", "users-kube-files"])
def test_demo_deploys_and_leaves_the_home_as_it_was(binary, real_kubectl, tmp_path, populated):
    assert_deployed(run_demo(tmp_path, real_kubectl, populated))


@pytest.mark.slow
@pytest.mark.parametrize("version, executable", kubectl_release_params())
def test_demo_with_kubectl_release(binary, tmp_path, version, executable):
    result = run_demo(tmp_path, executable, populated=True)

    assert_deployed(result)

"""Shared fixtures for the black-box suites: the built binary, a fake kubectl
on PATH that records its calls, and a runner that checks what every run must
hold (no secret on the console, no temporary directory left behind)."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
BINARY = os.path.abspath(os.environ.get("YORLIX_BINARY") or HERE.parent.parent / "build" / "yorlix-apm-agent")

READY_QUERY = ["get", "deployment", "yox-apm-agent", "-n", "yorlix-collector-agent",
               "-o", "jsonpath={.status.readyReplicas}"]


@pytest.fixture(scope="session")
def binary():
    if not os.access(BINARY, os.X_OK):
        pytest.skip(f"binary not built: {BINARY}")
    return BINARY


class FakeKubectl:
    def __init__(self, root: Path):
        self.bin_dir = root / "bin"
        self.state = root / "state"
        self.bin_dir.mkdir()
        self.state.mkdir()
        shutil.copy(HERE / "fakes" / "kubectl", self.bin_dir / "kubectl")
        self.rules = []
        # Ready at once unless a test says otherwise, so runs stay quick.
        self.on(READY_QUERY, stdout="1")

    def on(self, args, *answers, **answer):
        """Scripts the answers for calls whose arguments start with `args`;
        later rules take precedence over earlier ones."""
        self.rules.insert(0, {"args": list(args), "answers": list(answers) or [answer]})
        (self.state / "script.json").write_text(json.dumps(self.rules))
        return self

    def calls(self):
        path = self.state / "calls.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]

    def args(self):
        return [c["args"] for c in self.calls()]

    def remove(self):
        (self.bin_dir / "kubectl").unlink()


@pytest.fixture
def kubectl(tmp_path):
    root = tmp_path / "kubectl"
    root.mkdir()
    return FakeKubectl(root)


class Runner:
    """Runs the binary in a controlled environment: the fake kubectl first on
    PATH, a private TMPDIR and HOME, and nothing inherited that could choose a
    kubeconfig behind the test's back."""

    def __init__(self, binary, kubectl, tmp_path):
        self.binary = binary
        self.kubectl = kubectl
        self.tmpdir = tmp_path / "tmp"
        self.home = tmp_path / "home"
        self.tmpdir.mkdir()
        self.home.mkdir()
        self.env = {
            "PATH": f"{kubectl.bin_dir}:/usr/bin:/bin",
            "HOME": str(self.home),
            "TMPDIR": str(self.tmpdir),
            "FAKE_KUBECTL_STATE": str(kubectl.state),
            "LANG": "C.UTF-8",
        }

    def __call__(self, *args, env=None, secrets=(), argv0=None, timeout=60, cwd=None):
        full_env = dict(self.env)
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        result = subprocess.run(
            [argv0 or self.binary, *args], executable=self.binary, env=full_env,
            stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, cwd=cwd)
        result.out = result.stdout.decode("utf-8", "surrogateescape")
        result.err = result.stderr.decode("utf-8", "surrogateescape")
        for secret in secrets:
            if secret:
                assert secret.encode() not in result.stdout + result.stderr, "secret leaked to the console"
        assert list(self.tmpdir.iterdir()) == [], "temporary directory left behind"
        return result


@pytest.fixture
def run(binary, kubectl, tmp_path):
    return Runner(binary, kubectl, tmp_path)

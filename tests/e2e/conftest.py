"""Shared fixtures for the black-box suites: the built binary, a fake kubectl
on PATH that records its calls, and a runner that checks what every run must
hold (no secret on the console or in a file left behind, no temporary
directory left behind)."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import token_server

HERE = Path(__file__).resolve().parent
BINARY = os.path.abspath(os.environ.get("YORLIX_BINARY") or HERE.parent.parent / "build" / "yorlix-apm-agent")

READY_QUERY = ["get", "deployment", "yox-apm-agent", "-n", "yorlix-collector-agent",
               "-o", "jsonpath={.status.readyReplicas}"]

SECRET_OPTIONS = ("token", "api-key-secret")
# Values this short turn up in ordinary output by chance ("t" in any word),
# so they are not treated as secrets unless a test names them itself.
MIN_SECRET_BYTES = 4


def _as_bytes(value):
    return value if isinstance(value, bytes) else os.fsencode(value)


def secrets_on_command_line(args):
    """The values of the secret options, as "-x v", "--x v", "-x=v" or
    "--x=v". A value counts wherever it stands, even past the point where the
    parser stops reading options: a false alarm there is cheaper than a
    missed leak."""
    found = []
    args = [_as_bytes(a) for a in args]
    for i, arg in enumerate(args):
        for name in SECRET_OPTIONS:
            for option in (b"-" + name.encode(), b"--" + name.encode()):
                if arg == option and i + 1 < len(args):
                    found.append(args[i + 1])
                elif arg.startswith(option + b"="):
                    found.append(arg[len(option) + 1:])
    return found


def _shown(secret):
    return repr(secret if len(secret) <= 40 else secret[:40] + b"...")


def assert_no_secret(secrets, output, roots=()):
    """No secret (bytes) in `output` (the console bytes of a run) nor in any
    regular file under `roots`, the places the program could write to."""
    for secret in secrets:
        assert secret not in output, f"secret {_shown(secret)} leaked to the console"
    for root in roots:
        for directory, _, files in os.walk(root):
            for name in files:
                path = Path(directory, name)
                if path.is_symlink() or not path.is_file():
                    continue
                data = path.read_bytes()
                for secret in secrets:
                    assert secret not in data, f"secret {_shown(secret)} left in {path}"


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

    def signals(self):
        """The signals that ended held calls, as {"args", "pid", "signal"}."""
        path = self.state / "signals.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines()]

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
        # Tokens issued before this test began belong to other tests.
        self.issued_from = len(token_server.ISSUED_TOKENS)

    def environment(self, env=None):
        full_env = dict(self.env)
        full_env.update(env or {})
        return {k: v for k, v in full_env.items() if v is not None}

    def __call__(self, *args, env=None, secrets=(), argv0=None, timeout=60, cwd=None):
        result = subprocess.run(
            [argv0 or self.binary, *args], executable=self.binary, env=self.environment(env),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, cwd=cwd)
        result.out = result.stdout.decode("utf-8", "surrogateescape")
        result.err = result.stderr.decode("utf-8", "surrogateescape")
        self.check(args, result.stdout + result.stderr, secrets=secrets)
        return result

    def start(self, *args, env=None, **popen_args):
        """Starts the binary without waiting, for tests that act while it
        runs; they call check() with its arguments and output at the end."""
        return subprocess.Popen([self.binary, *args], env=self.environment(env), stdin=subprocess.DEVNULL,
                                **{"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **popen_args})

    def secrets(self, args, extra=()):
        """What must never leak: the secret options' values, every token a
        test token server issued during this test, and what the test names."""
        automatic = secrets_on_command_line(args) + token_server.ISSUED_TOKENS[self.issued_from:]
        named = [_as_bytes(s) for s in extra if s]
        return named + [s for s in automatic if len(s) >= MIN_SECRET_BYTES]

    def check(self, args, output, secrets=()):
        """What every run must hold, however it ended: no secret in `output`
        (the console bytes), none in a file the program could have left (its
        TMPDIR and HOME are private to the test), and TMPDIR empty."""
        assert_no_secret(self.secrets(args, secrets), output, (self.tmpdir, self.home))
        assert list(self.tmpdir.iterdir()) == [], "temporary directory left behind"


@pytest.fixture
def run(binary, kubectl, tmp_path):
    return Runner(binary, kubectl, tmp_path)

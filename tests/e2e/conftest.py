"""Shared fixtures for the black-box suites: the built binary, a fake kubectl
on PATH that records its calls, and a runner that checks what every run must
hold (no secret on the console or in a file left behind, no temporary
directory left behind, no secret variable handed to a kubectl child)."""
import base64
import json
import os
import shlex
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest
import yaml

import token_server

HERE = Path(__file__).resolve().parent
BINARY = os.path.abspath(os.environ.get("YORLIX_BINARY") or HERE.parent.parent / "build" / "yorlix-apm-agent")
# A binary built for another architecture runs under qemu-user, given here as
# the emulator's command line (make release-check runs the arm64 build so).
# "-0" hands over the argv[0] the test chose, which the usage text shows.
EMULATOR = shlex.split(os.environ.get("YORLIX_EMULATOR", ""))
if EMULATOR:
    EMULATOR[0] = shutil.which(EMULATOR[0]) or EMULATOR[0]


def program_command(binary, args, argv0=None):
    """The executable and argument list that start `binary` with `args`."""
    if EMULATOR:
        return EMULATOR[0], [*EMULATOR, "-0", argv0 or binary, binary, *args]
    return binary, [argv0 or binary, *args]


READY_QUERY = ["get", "deployment", "yox-apm-agent", "-n", "yorlix-collector-agent",
               "-o", "jsonpath={.metadata.generation},{.status.observedGeneration},{.spec.replicas},"
                     "{.status.replicas},{.status.updatedReplicas},{.status.readyReplicas}"]
# The readiness query's answer for a finished rollout of one replica.
ROLLED_OUT = "1,1,1,1,1,1"
DEPLOYMENT_LISTING = ["get", "deployment", "yox-apm-agent", "-n", "yorlix-collector-agent"]
POD_LISTING = ["get", "pods", "-n", "yorlix-collector-agent", "-l", "app=yox-apm-agent"]
DETECTION = ["config", "current-context"]
# Asked before anything is written: a namespace being deleted stops the run.
NAMESPACE_QUERY = ["get", "namespace", "yorlix-collector-agent", "-o", "jsonpath={.metadata.deletionTimestamp}"]
# Asked once the readiness wait has run out: why the agent is not ready.
WHY_QUERY = ["get", "deployments,replicasets,pods", "-n", "yorlix-collector-agent", "-l", "app=yox-apm-agent",
             "-o", "json"]
# Stand for the paths of the manifest's two files, applied in this order,
# which differ from run to run: the Namespace, the Secret and the ConfigMap
# first, the Deployment and the Service once the first apply has succeeded.
FIRST_MANIFEST = "<manifest 1>"
SECOND_MANIFEST = "<manifest 2>"
MANIFEST_FILES = {"apm-agent-config.yaml": FIRST_MANIFEST, "apm-agent-workload.yaml": SECOND_MANIFEST}
APPLIES = [["apply", "-f", FIRST_MANIFEST], ["apply", "-f", SECOND_MANIFEST]]

SECRET_OPTIONS = ("token", "api-key-secret")
# Where an operator may keep the secrets instead of the command line.
SECRET_VARIABLES = ("YORLIX_GATEWAY_TOKEN", "YORLIX_API_KEY_SECRET")
CREDENTIAL_VARIABLES = ("YORLIX_GATEWAY_TOKEN", "YORLIX_API_KEY_ID", "YORLIX_API_KEY_SECRET")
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


def b64(text):
    """The token as the cluster stores it in the Secret's data."""
    return base64.b64encode(_as_bytes(text)).decode()


def run_calls(detect=False, queries=1, report=True):
    """The kubectl calls of one deployment, in order, with FIRST_MANIFEST and
    SECOND_MANIFEST for the manifest files' paths: detection, the question
    whether the namespace is being deleted, the two applies, the readiness
    queries and the two listings of the status report."""
    calls = [DETECTION] if detect else []
    calls += [NAMESPACE_QUERY]
    calls += APPLIES
    calls += [READY_QUERY] * queries
    if report:
        calls += [DEPLOYMENT_LISTING, POD_LISTING]
    return calls


def process_alive(pid):
    """Whether the kubectl recorded with `pid` still runs (a zombie has ended;
    a reused pid that is not a kubectl does not count)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read()
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False
    return state != "Z" and b"kubectl" in cmdline


def wait_for(condition, what, proc=None, timeout=20.0):
    deadline = time.monotonic() + timeout
    ended_at = None
    while not condition():
        now = time.monotonic()
        if proc is not None and proc.poll() is not None:
            # What it printed just before it ended may still be on its way
            # through a reader thread.
            ended_at = ended_at or now
            assert now - ended_at < 2, f"ended before {what}"
        assert now < deadline, f"timed out waiting for {what}"
        time.sleep(0.02)


class Running:
    """A run whose output is collected as it comes, so a test can act on a
    line before the run has ended."""

    def __init__(self, popen):
        self.proc = popen
        self.out = bytearray()
        self.err = bytearray()
        self.readers = [threading.Thread(target=self._collect, args=(stream, into), daemon=True)
                        for stream, into in ((popen.stdout, self.out), (popen.stderr, self.err))]
        for reader in self.readers:
            reader.start()

    @staticmethod
    def _collect(stream, into):
        for chunk in iter(lambda: stream.read1(65536), b""):
            into += chunk

    def interrupt(self, sig):
        self.proc.send_signal(sig)
        self.proc.wait(timeout=20)

    def output(self):
        """Everything printed, once whatever shares the pipes has let go."""
        for reader in self.readers:
            reader.join(timeout=20)
            assert not reader.is_alive(), "output still open"
        return bytes(self.out), bytes(self.err)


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
        self.on(READY_QUERY, stdout=ROLLED_OUT)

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

    def flow(self):
        """The calls' arguments with FIRST_MANIFEST and SECOND_MANIFEST in place
        of the manifest files' paths."""
        shown = []
        for args in self.args():
            if args[:2] == ["apply", "-f"] and len(args) == 3 and os.path.basename(args[2]) in MANIFEST_FILES:
                args = ["apply", "-f", MANIFEST_FILES[os.path.basename(args[2])]]
            shown.append(args)
        return shown

    def call(self, args):
        """The one recorded call with exactly these arguments (FIRST_MANIFEST
        and SECOND_MANIFEST stand for the manifest files' paths)."""
        (found,) = [c for c, shown in zip(self.calls(), self.flow()) if shown == list(args)]
        return found

    def applied_token(self):
        """The token in the Secret of the applied manifest."""
        manifest = self.call(["apply", "-f", FIRST_MANIFEST])["manifest"]
        (secret,) = [d for d in yaml.safe_load_all(manifest) if d and d["kind"] == "Secret"]
        return base64.b64decode(secret["data"]["token"], validate=True).decode("utf-8", "surrogateescape")

    def manifest(self):
        """The applied manifest: the two files' texts, first then second."""
        return "".join(self.call(args)["manifest"] for args in APPLIES)

    def signals(self):
        """The signals that reached held calls, as {"args", "pid", "signal",
        "ignored"}."""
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


_EXEC_WITH_RAW_ENV = """
import ctypes, sys
args, env = sys.argv[1:sys.argv.index("--env")], sys.argv[sys.argv.index("--env") + 1:]
def strings(items):
    arr = (ctypes.c_char_p * (len(items) + 1))(*[i.encode("utf-8", "surrogateescape") for i in items], None)
    return arr
ctypes.CDLL(None).execve(args[0].encode(), strings(args), strings(env))
"""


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
        # Like an operator's machine, HOME holds a kubeconfig, so discovery
        # finds one and has nothing to say. The fake kubectl never reads it;
        # tests of discovery itself remove it (test_kubeconfig.py).
        self.kubeconfig = self.home / ".kube" / "config"
        self.kubeconfig.parent.mkdir()
        self.kubeconfig.write_text("apiVersion: v1\nkind: Config\n")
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
        executable, command = program_command(self.binary, args, argv0)
        result = subprocess.run(
            command, executable=executable, env=self.environment(env),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, cwd=cwd)
        result.out = result.stdout.decode("utf-8", "surrogateescape")
        result.err = result.stderr.decode("utf-8", "surrogateescape")
        self.check(args, result.stdout + result.stderr, secrets=secrets, env=env)
        return result

    def with_raw_environment(self, args, entries, secrets=()):
        """Runs the binary with exactly `entries` as its environment, in their
        order and duplicates included, which a mapping cannot express."""
        executable, command = program_command(self.binary, args)
        cmd = ["/usr/bin/python3", "-c", _EXEC_WITH_RAW_ENV, executable, *command[1:], "--env", *entries]
        result = subprocess.run(cmd, capture_output=True, stdin=subprocess.DEVNULL, timeout=60)
        result.out = result.stdout.decode("utf-8", "surrogateescape")
        result.err = result.stderr.decode("utf-8", "surrogateescape")
        values = [e.split("=", 1)[1] for e in entries if e.split("=", 1)[0] in SECRET_VARIABLES]
        self.check(args, result.stdout + result.stderr, secrets=[*secrets, *values])
        return result

    def start(self, *args, env=None, **popen_args):
        """Starts the binary without waiting, for tests that act while it
        runs; they call check() with its arguments and output at the end."""
        executable, command = program_command(self.binary, args)
        return subprocess.Popen(command, executable=executable, env=self.environment(env), stdin=subprocess.DEVNULL,
                                **{"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **popen_args})

    def secrets(self, args, extra=(), env=None):
        """What must never leak: the secret options' values, the secret
        variables' values, every token a test token server issued during this
        test, and what the test names."""
        environment = self.environment(env)
        from_env = [_as_bytes(environment[name]) for name in SECRET_VARIABLES if environment.get(name)]
        automatic = (secrets_on_command_line(args) + from_env
                     + token_server.ISSUED_TOKENS[self.issued_from:])
        named = [_as_bytes(s) for s in extra if s]
        return named + [s for s in automatic if len(s) >= MIN_SECRET_BYTES]

    def check(self, args, output, secrets=(), env=None):
        """What every run must hold, however it ended: no secret in `output`
        (the console bytes), none in a file the program could have left (its
        TMPDIR and HOME are private to the test), TMPDIR empty, and no kubectl
        child handed a credential variable."""
        assert_no_secret(self.secrets(args, secrets, env), output, (self.tmpdir, self.home))
        assert list(self.tmpdir.iterdir()) == [], "temporary directory left behind"
        for call in self.kubectl.calls():
            names = {entry.split("=", 1)[0] for entry in call["env"]}
            leaked = sorted(names.intersection(CREDENTIAL_VARIABLES))
            assert not leaked, f"kubectl {' '.join(call['args'][:2])} got {leaked} in its environment"


@pytest.fixture
def run(binary, kubectl, tmp_path):
    return Runner(binary, kubectl, tmp_path)

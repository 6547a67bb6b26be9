"""Faults of kubectl and of the token server that the flow and token suites
leave open: a kubectl that is there but cannot be started, a readiness query
killed after printing the right answer, a query that never ends, and
answers that grow past the size bound while they are read. Every run also
gets the shared runner's checks: no secret on the console or in a file, no
temporary directory left."""
import gzip
import ssl

import pytest

from conftest import DETECTION, READY_QUERY, ROLLED_OUT
from token_server import TOKEN_PATH, Answer, TokenServer, _Listener, _read_http1_request, make_pki

ARGS = ("--gateway", "10.0.0.1", "--ou", "ou-1", "--token", "tok-faults-1")
WAITING = "Waiting for APM agent to be ready...\n"
READY = "\nAPM agent ready\n"
SUCCESS = "[INFO] APM agent deployed successfully!\n"
FALLBACK = "Could not detect cluster name, using: default-cluster\n"
APPLY_FAILED = "[ERROR] Deployment failed: failed to apply manifests: "


# --- kubectl ----------------------------------------------------------------

def not_executable(path):
    path.chmod(0o644)


def a_directory(path):
    path.unlink()
    path.mkdir()


def missing_interpreter(path):
    path.write_text("#!/nonexistent/interpreter\n")


def not_a_program(path):
    path.write_bytes(b"\x7fELF but not really\n")


@pytest.mark.parametrize("break_it, reason", [
    (not_executable, 'exec: "kubectl": executable file not found in $PATH'),
    (a_directory, 'exec: "kubectl": executable file not found in $PATH'),
    (missing_interpreter, "fork/exec {path}: no such file or directory"),
    (not_a_program, "fork/exec {path}: exec format error"),
], ids=["not executable", "a directory", "missing interpreter", "not a program"])
def test_kubectl_that_cannot_be_started(run, kubectl, break_it, reason):
    # Only the broken one is on PATH: a kubectl installed on this machine
    # would otherwise stand in for it.
    path = kubectl.bin_dir / "kubectl"
    break_it(path)
    r = run(*ARGS, env={"PATH": str(kubectl.bin_dir)})
    assert r.returncode == 1
    assert FALLBACK in r.out
    assert r.out.endswith("Applying APM agent manifests...\n")
    assert r.err == APPLY_FAILED + reason.format(path=path) + "\n"
    assert kubectl.calls() == []


@pytest.mark.parametrize("killed", [
    {"stdout": ROLLED_OUT, "signal": "SIGKILL"},
    {"stdout": ROLLED_OUT + "\n", "stderr": "fatal: lost the API server\n", "signal": "SIGTERM"},
], ids=["SIGKILL", "SIGTERM"])
def test_query_killed_after_printing_ready_is_not_ready(run, kubectl, killed):
    kubectl.on(READY_QUERY, killed, {"stdout": ROLLED_OUT})
    r = run(*ARGS, "--cluster-name", "c")
    assert r.returncode == 0, r.err
    assert WAITING + "." + READY in r.out and r.out.endswith(SUCCESS)
    # A failed query's own text is dropped, never shown.
    assert "fatal" not in r.out + r.err
    assert kubectl.args().count(READY_QUERY) == 2


@pytest.mark.slow
def test_hanging_query_is_stopped_after_thirty_seconds(run, kubectl):
    kubectl.on(READY_QUERY, {"wait_for_file": "never-created"}, {"stdout": ROLLED_OUT})
    try:
        r = run(*ARGS, "--cluster-name", "c", timeout=120)
    finally:
        # Should the bound fail, the held query must not outlive the test.
        (kubectl.state / "never-created").touch()
    assert r.returncode == 0, r.err
    assert r.err == ""
    assert WAITING + "." + READY in r.out and r.out.endswith(SUCCESS)

    hung, answered = [c for c in kubectl.calls() if c["args"] == READY_QUERY]
    # Asked to end politely, and it did, so no forced kill was needed.
    assert [(s["pid"], s["signal"]) for s in kubectl.signals()] == [(hung["pid"], "SIGTERM")]
    # The 30s bound, then the usual 5s pause before the next query. Each time
    # is taken once the fake has started, which on a loaded machine can lag
    # its spawn by a varying fraction of a second.
    gap = answered["time"] - hung["time"]
    assert 34 <= gap < 45, gap


@pytest.mark.slow
def test_hanging_cluster_name_detection_falls_back_after_thirty_seconds(run, kubectl):
    kubectl.on(DETECTION, wait_for_file="never-created", stdout="held-context\n")
    kubectl.on(READY_QUERY, stdout=ROLLED_OUT)
    try:
        r = run(*ARGS, timeout=120)
    finally:
        (kubectl.state / "never-created").touch()
    assert r.returncode == 0, r.err
    assert r.err == ""
    assert r.out.count(FALLBACK) == 1 and "held-context" not in r.out
    assert r.out.endswith(SUCCESS)

    detection, following = kubectl.calls()[:2]
    assert detection["args"] == DETECTION
    assert [(s["pid"], s["signal"]) for s in kubectl.signals()] == [(detection["pid"], "SIGTERM")]
    # Each call is stamped once the fake is up, a moment after its start.
    gap = following["time"] - detection["time"]
    assert 29 <= gap < 40, gap


# --- token server -----------------------------------------------------------

KEY_ID = "key-id-faults"
SECRET = "s3cret-faults-9"
FAILED = "[ERROR] Deployment failed: failed to exchange API key for token: "
TOO_LARGE = "failed to read token response: the answer is larger than 1048576 bytes"


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


class EndlessBody(_Listener):
    """Answers 200 with a chunked token answer whose token never ends. It
    gives up after far more than any bound, so a client without one gets a
    complete, enormous answer rather than a hang."""

    GIVE_UP = 256 << 20

    def __init__(self, pki):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(pki.cert, pki.key)
        self.context.set_alpn_protocols(["http/1.1"])
        self.sent = 0
        super().__init__()

    def serve(self, conn):
        tls = self.context.wrap_socket(conn, server_side=True)
        if _read_http1_request(tls.makefile("rb")) is None:
            return
        chunk = lambda data: b"%x\r\n%s\r\n" % (len(data), data)
        tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                    + chunk(b'{"token":"'))
        piece = chunk(b"x" * 65536)
        while self.sent < self.GIVE_UP:
            tls.sendall(piece)
            self.sent += 65536
        tls.sendall(chunk(b'"}') + b"0\r\n\r\n")


@pytest.fixture
def endless(pki):
    server = EndlessBody(pki)
    yield server
    server.stop()


@pytest.fixture
def inflating(pki):
    # A few kilobytes on the wire, eight mebibytes once decompressed.
    server = TokenServer(pki)
    server.answers[TOKEN_PATH] = Answer(200, b'{"token":"' + b"y" * (8 << 20) + b'"}', gzip=True)
    assert len(gzip.compress(server.answers[TOKEN_PATH].body)) < 64 << 10
    yield server
    server.stop()


@pytest.mark.parametrize("server", ["endless", "inflating"])
def test_answer_growing_past_the_bound_while_read(run, kubectl, pki, request, server):
    # The bound must hold for what is read, not only for a declared length.
    gateway = request.getfixturevalue(server)
    r = run("--gateway", f"127.0.0.1:{gateway.port}", "--ou", "o", "--cluster-name", "c",
            "--api-key-id", KEY_ID, "--api-key-secret", SECRET, env={"SSL_CERT_FILE": str(pki.ca)}, timeout=120)
    assert r.returncode == 1
    assert r.err == FAILED + TOO_LARGE + "\n"
    assert r.out.endswith("Exchanging API key for gateway token...\n")
    assert not any(a[:1] == ["apply"] for a in kubectl.args())
    if server == "endless":
        assert gateway.sent < EndlessBody.GIVE_UP

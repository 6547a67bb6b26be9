"""Interrupting a run at each place where it waits: a kubectl call, the pause
between readiness queries, the token exchange, and a console reader that
goes away. The temporary directory must be gone, a kubectl that was running
must have got the same signal and ended, the process must end by the signal
it got, and nothing may claim success."""
import os
import resource
import signal
import subprocess
import sys
import time

import pytest

from conftest import APPLIES, NAMESPACE_QUERY, READY_QUERY, Running, process_alive, wait_for
from token_server import TOKEN_PATH, Answer, TokenServer, make_pki

ARGS = ("--gateway", "10.0.0.1", "--ou", "ou-1", "--cluster-name", "c", "--token", "tok-interrupted-7")
KEY_ID = "key-id-interrupted"
SECRET = "s3cret-interrupted-3"
SUCCESS = b"deployed successfully"


@pytest.fixture(autouse=True)
def let_go(kubectl):
    """Whatever happens, no held kubectl and no run outlives its test."""
    started = []
    yield started
    (kubectl.state / "release").touch()
    for proc in started:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture
def token_server(pki):
    server = TokenServer(pki)
    yield server
    server.stop()


# Every other signal whose default action ends a process and that someone
# can send, a real-time one among them. The crash and debugger signals are
# left to the system.
LESS_COMMON = [signal.SIGQUIT, signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGXCPU, signal.SIGXFSZ,
               signal.SIGVTALRM, signal.SIGPROF, signal.SIGIO, signal.SIGPWR, signal.SIGSTKFLT, signal.SIGRTMIN + 3]


def signal_name(sig):
    return signal.Signals(sig).name if sig < signal.SIGRTMIN else f"SIGRTMIN+{sig - signal.SIGRTMIN}"


def passed_to_kubectl(sig):
    """kubectl gets SIGINT and SIGHUP as they are, and SIGTERM for any other:
    a Go program ignores most of them and dumps its goroutines on SIGQUIT."""
    return signal_name(sig) if sig in (signal.SIGINT, signal.SIGHUP) else "SIGTERM"


def without_core_files():
    """SIGQUIT, SIGXCPU and SIGXFSZ would leave a core file where a system
    keeps them."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))


# Each place sets the scene and says when the run has reached it; what it
# returns is checked after the interruption.

def during_query(kubectl, token_server, pki):
    kubectl.on(READY_QUERY, wait_for_file="release")
    return ARGS, {}, lambda running: (kubectl.state / "waiting").exists()


def during_pause(kubectl, token_server, pki):
    kubectl.on(READY_QUERY, stdout="0")
    # The dot comes right before the 5s pause.
    return ARGS, {}, lambda running: b"ready...\n." in running.out


def during_later_query(kubectl, token_server, pki):
    # A row of dots is open on the console while the second query runs.
    kubectl.on(READY_QUERY, {"stdout": "0"}, {"wait_for_file": "release"})
    return ARGS, {}, lambda running: (kubectl.state / "waiting").exists()


def during_exchange(kubectl, token_server, pki):
    # The server reads the request and holds its answer until the program
    # hangs up.
    token_server.answers[TOKEN_PATH] = Answer(hang=True)
    args = ("--gateway", token_server.gateway, "--ou", "ou-1", "--cluster-name", "c",
            "--api-key-id", KEY_ID, "--api-key-secret", SECRET)
    return args, {"SSL_CERT_FILE": str(pki.ca)}, lambda running: len(token_server.requests) == 1


# The dots on the console when each place is reached.
DOTS = {during_query: 0, during_pause: 1, during_later_query: 1}


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT],
                         ids=["SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"])
@pytest.mark.parametrize("place", [during_query, during_pause, during_later_query, during_exchange],
                         ids=["readiness query", "readiness pause", "later readiness query", "token exchange"])
def test_interrupted_run_cleans_up_and_ends_by_the_signal(run, kubectl, token_server, pki, let_go, place, sig):
    args, env, reached = place(kubectl, token_server, pki)
    running = Running(run.start(*args, env=env, preexec_fn=without_core_files))
    let_go.append(running.proc)
    wait_for(lambda: reached(running), place.__name__.replace("_", " "), running.proc)
    running.interrupt(sig)

    assert running.proc.returncode == -sig
    # Gone already now, before the test lets go of anything: the program
    # removed it, not anything after it.
    assert list(run.tmpdir.iterdir()) == []
    (kubectl.state / "release").touch()
    out, err = running.output()
    assert SUCCESS not in out
    assert b"APM agent ready" not in out

    if place is during_exchange:
        assert b"Gateway token obtained" not in out
        assert not any(a[:1] == ["apply"] for a in kubectl.args())
    else:
        # No query after the one the signal came in or after: the first one,
        # or the second for the later query.
        assert kubectl.args().count(READY_QUERY) == 1 + (place is during_later_query)
        # A row of dots that was begun is ended, and nothing else is added.
        assert out.endswith(b"ready...\n" + b"." * DOTS[place] + b"\n" * (DOTS[place] > 0)), out[-40:]
    # The signal went to the program alone; the program passed it on to the
    # kubectl it was running, if any.
    passed_on = [(READY_QUERY, passed_to_kubectl(sig))] if place in (during_query, during_later_query) else []
    assert [(s["args"], s["signal"]) for s in kubectl.signals()] == passed_on
    run.check(args, out + err, env=env)


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


@pytest.mark.parametrize("sig, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)],
                         ids=["SIGINT", "SIGTERM"])
def test_shell_sees_the_signal_status(run, kubectl, let_go, sig, status):
    # A command list, not a lone command, so the shell forks instead of
    # handing its process over, and reports the status as scripts see it.
    kubectl.on(["apply"], wait_for_file="release")
    script = '"$@"; echo "shell-status=$?"'
    shell = subprocess.Popen(["/bin/sh", "-c", script, "sh", run.binary, *ARGS], env=run.environment(),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    let_go.append(shell)
    running = Running(shell)
    wait_for(lambda: (kubectl.state / "waiting").exists(), "the apply", shell)
    program = parent_of(kubectl.calls()[-1]["pid"])
    assert parent_of(program) == shell.pid
    os.kill(program, sig)

    wait_for(lambda: b"shell-status=" in running.out, "the shell's report", shell)
    assert list(run.tmpdir.iterdir()) == []
    (kubectl.state / "release").touch()
    shell.wait(timeout=20)
    out, err = running.output()
    assert out.endswith(f"shell-status={status}\n".encode())
    assert SUCCESS not in out
    run.check(ARGS, out + err)


# --- a signal while a kubectl runs -------------------------------------------

# The call held, and how many calls of its kind are answered before it.
HELD = {"first apply": (["apply", "-f"], 0), "second apply": (["apply", "-f"], 1),
        "readiness query": (READY_QUERY, 0)}


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP],
                         ids=["SIGINT", "SIGTERM", "SIGHUP"])
@pytest.mark.parametrize("held", HELD.values(), ids=HELD.keys())
def test_signal_to_the_program_alone_ends_the_kubectl_it_runs(run, kubectl, let_go, held, sig):
    # Sent to the program's pid only, as kill, timeout, a CI runner or
    # systemd do; a terminal's Ctrl-C would reach the whole process group.
    held, answered_before = held
    kubectl.on(held, *[{}] * answered_before, {"wait_for_file": "release"})
    running = Running(run.start(*ARGS))
    let_go.append(running.proc)
    wait_for(lambda: (kubectl.state / "waiting").exists(), "the held call", running.proc)
    child = kubectl.calls()[-1]
    assert child["args"][:len(held)] == held
    # An exec credential plugin may need the terminal, so the child stays in
    # the program's process group.
    assert child["pgid"] == os.getpgid(0)

    running.interrupt(sig)

    assert running.proc.returncode == -sig
    assert list(run.tmpdir.iterdir()) == []
    assert not process_alive(child["pid"]), "kubectl still runs after the program ended"
    assert [(s["pid"], s["signal"], s["ignored"]) for s in kubectl.signals()] == [(child["pid"], sig.name, False)]
    # Nothing is released: the console lets go because the child has ended.
    out, err = running.output()
    assert SUCCESS not in out
    assert kubectl.args()[-1][:len(held)] == held, "a kubectl call after the signal"
    assert sum(a[:len(held)] == held for a in kubectl.args()) == answered_before + 1
    run.check(ARGS, out + err)


@pytest.mark.parametrize("sig", LESS_COMMON, ids=map(signal_name, LESS_COMMON))
def test_any_signal_that_would_end_the_program_ends_the_apply_and_removes_the_token_first(run, kubectl, let_go, sig):
    # The token is on disk while the first apply runs.
    kubectl.on(["apply", "-f"], wait_for_file="release")
    running = Running(run.start(*ARGS, preexec_fn=without_core_files))
    let_go.append(running.proc)
    wait_for(lambda: (kubectl.state / "waiting").exists(), "the apply", running.proc)
    child = kubectl.calls()[-1]
    assert child["tmpdir_files"], "no manifest on disk during the apply"

    running.interrupt(sig)

    assert running.proc.returncode == -sig
    assert list(run.tmpdir.iterdir()) == []
    assert not process_alive(child["pid"]), "kubectl still runs after the program ended"
    assert [(s["pid"], s["signal"], s["ignored"]) for s in kubectl.signals()] == [(child["pid"], "SIGTERM", False)]
    out, err = running.output()
    assert SUCCESS not in out
    assert kubectl.flow() == [NAMESPACE_QUERY] + APPLIES[:1]
    run.check(ARGS, out + err)


@pytest.mark.slow
def test_kubectl_that_ignores_the_signal_is_killed_five_seconds_later(run, kubectl, let_go):
    kubectl.on(["apply"], wait_for_file="release", ignore_signals=["SIGTERM"])
    running = Running(run.start(*ARGS))
    let_go.append(running.proc)
    wait_for(lambda: (kubectl.state / "waiting").exists(), "the apply", running.proc)
    child = kubectl.calls()[-1]

    sent = time.monotonic()
    running.proc.send_signal(signal.SIGTERM)
    running.proc.wait(timeout=60)
    took = time.monotonic() - sent

    assert [(s["pid"], s["signal"], s["ignored"]) for s in kubectl.signals()] == [(child["pid"], "SIGTERM", True)]
    assert running.proc.returncode == -signal.SIGTERM
    assert not process_alive(child["pid"]), "kubectl still runs after the program ended"
    # The program waited for the child, and forced it after about 5s.
    assert 4.9 <= took < 15, took
    assert list(run.tmpdir.iterdir()) == []
    out, err = running.output()
    assert SUCCESS not in out
    run.check(ARGS, out + err)


def test_console_reader_going_away_cleans_up(run, kubectl, let_go):
    # Like `yorlix-apm-agent ... | head`: once the reader has gone, the next
    # line the program prints ends it by SIGPIPE, which must not leave the
    # manifest with the token behind.
    kubectl.on(["apply"], wait_for_file="release")
    proc = run.start(*ARGS)
    let_go.append(proc)
    seen = b""
    while b"Applying APM agent manifests...\n" not in seen:
        chunk = proc.stdout.read1(65536)
        assert chunk, "output ended early"
        seen += chunk
    proc.stdout.close()
    wait_for(lambda: (kubectl.state / "waiting").exists(), "the apply", proc)
    assert len(list(run.tmpdir.iterdir())) == 1
    (kubectl.state / "release").touch()
    proc.wait(timeout=20)
    err = proc.stderr.read()
    assert proc.returncode == -signal.SIGPIPE
    run.check(ARGS, seen + err)


# --- the signal state the program is started with ----------------------------

# Starts the program the way a supervisor may: SIGTERM blocked, and under
# nohup, SIGHUP ignored. Python's own SIGPIPE setting is not passed on.
LAUNCHER = """
import os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
signal.signal(signal.SIGHUP, signal.SIG_IGN)
signal.signal(signal.SIGPIPE, signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])
"""


def signal_bits(*sigs):
    return sum(1 << (sig - 1) for sig in sigs)


def status_masks(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
    return int(fields["SigBlk"], 16), int(fields["SigIgn"], 16)


def test_started_with_sigterm_blocked_a_sigterm_still_ends_the_run_and_its_kubectl(run, kubectl, let_go):
    kubectl.on(["apply"], wait_for_file="release")
    proc = subprocess.Popen(["/usr/bin/python3", "-c", LAUNCHER, run.binary, *ARGS], env=run.environment(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    let_go.append(proc)
    running = Running(proc)
    wait_for(lambda: (kubectl.state / "waiting").exists(), "the apply", proc)
    child = kubectl.calls()[-1]
    assert parent_of(child["pid"]) == proc.pid, "the launcher did not hand its process over"

    # The program let SIGTERM in; SIGHUP stays ignored, in it and in kubectl,
    # which starts with nothing blocked.
    blocked, ignored = status_masks(proc.pid)
    assert blocked & signal_bits(signal.SIGTERM, signal.SIGINT, signal.SIGHUP, signal.SIGPIPE) == 0
    assert ignored & signal_bits(signal.SIGHUP)
    assert child["signals_blocked"] == 0
    assert child["signals_ignored"] & signal_bits(signal.SIGHUP)

    sent = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    proc.wait(timeout=20)
    took = time.monotonic() - sent

    assert proc.returncode == -signal.SIGTERM
    assert took < 1, took
    assert [(s["pid"], s["signal"], s["ignored"]) for s in kubectl.signals()] == [(child["pid"], "SIGTERM", False)]
    assert not process_alive(child["pid"]), "kubectl still runs after the program ended"
    assert list(run.tmpdir.iterdir()) == []
    out, err = running.output()
    assert SUCCESS not in out
    run.check(ARGS, out + err)


# Some daemons and launchers start their children with SIGCHLD ignored, in
# which case the kernel reaps them at once and a wait finds nothing.
SIGCHLD_IGNORED = """
import os, signal, sys
signal.signal(signal.SIGCHLD, signal.SIG_IGN)
os.execv(sys.argv[1], sys.argv[1:])
"""


def test_started_with_sigchld_ignored_a_deployment_still_succeeds(run, kubectl):
    result = subprocess.run(["/usr/bin/python3", "-c", SIGCHLD_IGNORED, run.binary, *ARGS], env=run.environment(),
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, b"")
    assert SUCCESS in result.stdout
    assert ["apply", "-f"] in [a[:2] for a in kubectl.args()]
    # The children still start with SIGCHLD as the program found it: default.
    assert all(not call["signals_ignored"] & signal_bits(signal.SIGCHLD) for call in kubectl.calls())
    run.check(ARGS, result.stdout + result.stderr)

"""The cluster harness itself, with small stand-in programs in place of the
control plane's: a start that fails is reported as that failure with the end
of every log, stops what it had started and is not checked again when the
case ends; a stop goes on past a part that fails to stop. Nothing here needs
the real control plane, so make test runs it too."""

import time

import pytest

import controlplane
import fixtures
from controlplane import ControlPlane, Pki, StartError, StopError, free_port

# etcd's health check, answered; nothing else.
ETCD = """#!/usr/bin/python3
import http.server
import sys

port = int(sys.argv[sys.argv.index("--listen-client-urls") + 1].rsplit(":", 1)[1])


class Health(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"health":"true"}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", port), Health)
print("etcd stand-in: serving", flush=True)
server.serve_forever()
"""
FAILING = "#!/bin/sh\necho \"${0##*/} stand-in: cannot start\"\nexit 3\n"
# Runs until it is stopped.
RUNNING = "#!/bin/sh\necho \"${0##*/} stand-in: up\"\nexec sleep 600\n"


def program(folder, name, text):
    path = folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)
    return path


def plane_of(tmp_path):
    """A plane of the stand-ins: etcd comes up, the API server fails."""
    bin_dir = tmp_path / "bin"
    program(bin_dir, "kube-apiserver", FAILING)
    return ControlPlane(bin_dir, tmp_path / "plane", etcd=program(bin_dir, "etcd", ETCD))


def running_plane(tmp_path, names=("etcd", "kube-apiserver", "kube-scheduler")):
    """A plane whose programs are running stand-ins, its PKI made, no API
    server listening on its port."""
    plane = ControlPlane(tmp_path / "bin", tmp_path / "plane")

    def start():
        (plane.folder / "logs").mkdir(parents=True)
        plane.pki = Pki(plane.folder / "pki")
        plane.port = free_port()
        for name in names:
            plane._program(name, [program(tmp_path / "bin", name, RUNNING)], plane.folder / "logs")
        # Up once each has said so, as the real ones are once they answer.
        wait_for(lambda: all(p.log.read_text().endswith("stand-in: up\n") for p in plane.programs),
                 "the stand-ins to be up")
    plane._start = start
    return plane


def refuse_to_stop(part):
    """Makes `part` fail to stop, running on (its stop is never called)."""
    def refuse():
        raise RuntimeError(f"{part.name} refuses to stop")
    part.stop = refuse


def wait_for(condition, what, timeout=30):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


# --- a failed start --------------------------------------------------------------

@pytest.mark.parametrize("etcd_stops", [True, False], ids=["everything stops", "etcd fails to stop"])
def test_a_failed_start_raises_that_failure_with_every_log_and_stops_the_rest(tmp_path, monkeypatch, etcd_stops):
    if not etcd_stops:
        # It does stop, but reports a failure: the start's failure is still
        # the one raised, the stop's added to it.
        stop = controlplane.Program.stop

        def failing_stop(self):
            stop(self)
            if self.name == "etcd":
                raise RuntimeError("etcd refuses to stop")
        monkeypatch.setattr(controlplane.Program, "stop", failing_stop)
    plane = plane_of(tmp_path)
    with pytest.raises(StartError) as failure:
        plane.start()
    message = str(failure.value)
    assert message.startswith("kube-apiserver ended (status 3) while waiting for the API server to be ready\n")
    assert "----- etcd (" in message and "etcd stand-in: serving" in message
    assert "----- kube-apiserver (" in message and "kube-apiserver stand-in: cannot start" in message
    if not etcd_stops:
        assert "etcd did not stop: RuntimeError('etcd refuses to stop')" in message
    assert not plane.started
    assert [p.name for p in plane.programs] == ["etcd", "kube-apiserver"]
    assert not any(p.running() for p in plane.programs)


def test_a_cluster_whose_plane_failed_is_not_checked_when_the_case_ends(tmp_path):
    cluster = fixtures.RealCluster(tmp_path, "real-cluster", 0.0, True)
    cluster.plane = plane_of(tmp_path)
    with pytest.raises(StartError, match="^kube-apiserver ended"):
        cluster.start()
    fixtures.finish([cluster])
    assert not any(p.running() for p in cluster.plane.programs)


def test_a_stand_in_that_failed_to_start_is_that_failure_with_the_plane_s_logs(tmp_path):
    cluster = fixtures.RealCluster(tmp_path, "real-cluster", 0.0, True)
    cluster.plane = running_plane(tmp_path)
    # Nothing listens on the plane's port: the stand-in cannot register.
    with pytest.raises(StartError) as failure:
        cluster.start()
    message = str(failure.value)
    assert message.startswith("the cluster's kubelet stand-in did not start: ConnectionRefusedError(")
    for name in ("etcd", "kube-apiserver", "kube-scheduler"):
        assert f"{name} stand-in: up" in message
    assert not any(p.running() for p in cluster.plane.programs)
    fixtures.finish([cluster])


# --- stopping ----------------------------------------------------------------------

@pytest.mark.parametrize("refusing", ["etcd", "kube-apiserver", "kube-scheduler"])
def test_the_plane_stops_every_program_when_one_fails_to_stop(tmp_path, refusing):
    plane = running_plane(tmp_path).start()
    held = next(p for p in plane.programs if p.name == refusing)
    refuse_to_stop(held)
    try:
        with pytest.raises(StopError, match=f"^{refusing} did not stop: RuntimeError"):
            plane.stop()
        assert [p.name for p in plane.programs if p.running()] == [refusing]
    finally:
        type(held).stop(held)


class Part:
    """A stand-in or proxy that records its stop, or fails it."""

    def __init__(self, name, fails=False):
        self.name, self.fails, self.stopped = name, fails, False

    def stop(self):
        if self.fails:
            raise RuntimeError(f"{self.name} refuses to stop")
        self.stopped = True

    def check(self):
        pass


@pytest.mark.parametrize("refusing", ["fault proxy", "kubelet stand-in"])
def test_a_cluster_stops_every_part_when_one_fails_to_stop(tmp_path, refusing):
    cluster = fixtures.RealCluster(tmp_path, "real-cluster", 0.0, True)
    cluster.plane = running_plane(tmp_path).start()
    cluster.proxy = Part("fault proxy", refusing == "fault proxy")
    cluster.kubelet = Part("kubelet stand-in", refusing == "kubelet stand-in")
    with pytest.raises(StopError, match=f"^{refusing} did not stop"):
        cluster.stop()
    assert [part.name for part in (cluster.proxy, cluster.kubelet) if part.stopped] == \
        [name for name in ("fault proxy", "kubelet stand-in") if name != refusing]
    assert not any(p.running() for p in cluster.plane.programs)


def test_the_end_of_a_case_checks_the_started_clusters_and_stops_all(tmp_path):
    failed = fixtures.RealCluster(tmp_path / "failed", "failed", 0.0, True)
    failed.plane = plane_of(tmp_path / "failed")
    with pytest.raises(StartError):
        failed.start()
    refusing = fixtures.RealCluster(tmp_path / "refusing", "refusing", 0.0, True)
    refusing.plane = running_plane(tmp_path / "refusing").start()
    refusing.kubelet = Part("kubelet stand-in", fails=True)
    started = fixtures.RealCluster(tmp_path / "started", "started", 0.0, True)
    started.plane = running_plane(tmp_path / "started").start()
    started.kubelet = Part("kubelet stand-in")
    refusing.started = started.started = True
    with pytest.raises(StopError, match="^refusing did not stop: StopError"):
        fixtures.finish([failed, refusing, started])
    assert started.kubelet.stopped
    assert not any(p.running() for c in (failed, refusing, started) for p in c.plane.programs)

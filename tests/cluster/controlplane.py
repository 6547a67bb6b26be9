"""A real Kubernetes 1.20 control plane on 127.0.0.1: etcd, kube-apiserver,
kube-controller-manager and kube-scheduler, each on a port chosen free, with a
PKI made for it and a fresh etcd data folder (removed at the end), all inside
one folder.

    with ControlPlane(bin_dir, folder) as plane:
        plane.api.get("/api/v1/namespaces")

The programs come from scripts/control-plane-build (bin_dir) and Debian's
etcd-server (etcd on PATH). start() returns once the API server is ready and
the controller manager has given the default service account its token;
should anything fail to come up, the exception carries the end of every
program's log. stop() ends them all; each also dies with the process that
started it (setpriv --pdeathsig), so nothing outlives a killed test run.
A start that fails stops what it had started before it raises, and stop()
stops every program even when one of them fails to stop.
"""

import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import time
import urllib.parse
from pathlib import Path

START_TIMEOUT = 120  # seconds; on two busy cores the API server alone may take a while
LOG_TAIL_LINES = 40
SERVICE_RANGE = "10.96.0.0/16"
FIRST_SERVICE_IP = "10.96.0.1"

_OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth,clientAuth
subjectAltName = ${ENV::SAN}
"""


class StartError(Exception):
    pass


class StopError(Exception):
    pass


def stop_each(parts):
    """Stops every one of `parts` ((name, stop function) pairs, in order),
    even when one fails to stop; then raises StopError naming each that
    failed, the first failure its cause. An interrupt is raised as itself,
    once all were tried."""
    failures = []
    for name, stop in parts:
        try:
            stop()
        except BaseException as error:
            failures.append((name, error))
    for _, error in failures:
        if not isinstance(error, Exception):
            raise error
    if failures:
        raise StopError("; ".join(f"{name} did not stop: {error!r}" for name, error in failures)) \
            from failures[0][1]


def stop_after_failure(stop):
    """Runs `stop` once a start has failed; returns what went wrong there
    as an addition to the start's failure message ("" when nothing did)."""
    try:
        stop()
    except StopError as error:
        return f"\n(and then: {error})"
    return ""


def free_port():
    """A port nothing listens on now; the program that gets it binds it
    moments later."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Pki:
    """A CA, the API server's serving certificate, one client certificate per
    user, and the service-account key pair, made with openssl in `folder`."""

    def __init__(self, folder):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self._config = self.folder / "openssl.cnf"
        self._config.write_text(_OPENSSL_CONFIG)
        self.ca = self.folder / "ca.crt"
        self.ca_key = self.folder / "ca.key"
        self._openssl("req", "-x509", "-new", "-subj", "/CN=yorlix-test-ca", "-days", "3650",
                      "-extensions", "ca", "-keyout", self.ca_key, "-out", self.ca)
        self.serving = self._leaf("apiserver", "/CN=kube-apiserver", ",".join([
            "IP:127.0.0.1", "DNS:localhost", f"IP:{FIRST_SERVICE_IP}", "DNS:kubernetes",
            "DNS:kubernetes.default", "DNS:kubernetes.default.svc",
            "DNS:kubernetes.default.svc.cluster.local"]))
        self.admin = self._leaf("admin", "/O=system:masters/CN=yorlix-test-admin")
        # With --use-service-account-credentials=false the controller manager
        # acts as itself for every controller, which takes full rights.
        self.controller_manager = self._leaf(
            "controller-manager", "/O=system:masters/CN=system:kube-controller-manager")
        self.scheduler = self._leaf("scheduler", "/CN=system:kube-scheduler")
        self.service_account_key = self.folder / "service-account.key"
        self.service_account_pub = self.folder / "service-account.pub"
        self._run("openssl", "genrsa", "-out", self.service_account_key, "2048")
        self._run("openssl", "rsa", "-in", self.service_account_key, "-pubout", "-out", self.service_account_pub)

    def _leaf(self, name, subject, san="DNS:localhost"):
        cert, key = self.folder / f"{name}.crt", self.folder / f"{name}.key"
        self._openssl("req", "-x509", "-new", "-subj", subject, "-days", "365", "-extensions", "leaf",
                      "-CA", self.ca, "-CAkey", self.ca_key, "-keyout", key, "-out", cert, san=san)
        return cert, key

    def _openssl(self, *args, san="DNS:localhost"):
        self._run("openssl", args[0], "-config", self._config, *args[1:], "-nodes",
                  "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", env={"SAN": san})

    @staticmethod
    def _run(*args, env=None):
        result = subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=60,
                                env={"PATH": "/usr/bin:/bin", **(env or {})})
        if result.returncode != 0:
            raise StartError(f"{' '.join(map(str, args))} failed:\n{result.stderr}")

    def user_certificate(self, name, subject):
        """A client certificate and key the CA signed for `subject`."""
        return self._leaf(name, subject)

    def client_context(self, user=None):
        """TLS settings of a client that trusts the CA and shows `user`'s
        certificate (the admin's unless told otherwise)."""
        context = ssl.create_default_context(cafile=str(self.ca))
        cert, key = user or self.admin
        context.load_cert_chain(str(cert), str(key))
        return context


class ApiError(Exception):
    def __init__(self, status, body):
        super().__init__(f"{status}: {body[:500]!r}")
        self.status = status
        self.body = body


class ApiClient:
    """A small JSON client of the API server; one connection per thread that
    uses it is the caller's business (make one client per thread)."""

    def __init__(self, port, context, timeout=30):
        self.port = port
        self.context = context
        self.timeout = timeout
        self._conn = None

    def request(self, method, path, body=None, content_type="application/json", ok=(200, 201)):
        payload = None if body is None else json.dumps(body).encode()
        headers = {"Accept": "application/json", "User-Agent": "yorlix-cluster-tests"}
        if payload is not None:
            headers["Content-Type"] = content_type
        for attempt in range(2):
            if self._conn is None:
                self._conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context,
                                                         timeout=self.timeout)
            try:
                self._conn.request(method, path, body=payload, headers=headers)
                response = self._conn.getresponse()
                data = response.read()
                break
            except (OSError, http.client.HTTPException):
                # A kept-alive connection the server has since closed.
                self.close()
                if attempt:
                    raise
        if response.status not in ok:
            raise ApiError(response.status, data.decode("utf-8", "replace"))
        return json.loads(data) if data else None

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def post(self, path, body, **kwargs):
        return self.request("POST", path, body, **kwargs)

    def merge_patch(self, path, body, **kwargs):
        return self.request("PATCH", path, body, content_type="application/merge-patch+json", **kwargs)

    def delete(self, path, body=None, **kwargs):
        return self.request("DELETE", path, body, ok=(200, 202), **kwargs)

    def close(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None


def query(path, **params):
    return path + "?" + urllib.parse.urlencode(params) if params else path


class Program:
    """One program of the plane, its output in a log file of its own."""

    def __init__(self, name, args, log):
        self.name = name
        self.log = Path(log)
        self.args = [str(a) for a in args]
        self.proc = None

    def start(self):
        with open(self.log, "wb") as out:
            # The kernel kills it should the test process die without
            # stopping it.
            self.proc = subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--", *self.args],
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                         env={"PATH": "/usr/bin:/bin", "HOME": "/nonexistent", "LANG": "C.UTF-8"})

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=15)

    def tail(self):
        try:
            lines = self.log.read_text(errors="replace").splitlines()
        except FileNotFoundError:
            return "(no log)"
        return "\n".join(lines[-LOG_TAIL_LINES:])


def kubeconfig(path, name, port, ca, user):
    """A kubeconfig whose one context, `name`, reaches 127.0.0.1:port as `user`."""
    cert, key = user
    config = {
        "apiVersion": "v1", "kind": "Config", "current-context": name, "preferences": {},
        "clusters": [{"name": name, "cluster": {"server": f"https://127.0.0.1:{port}",
                                                "certificate-authority": str(ca)}}],
        "users": [{"name": name, "user": {"client-certificate": str(cert), "client-key": str(key)}}],
        "contexts": [{"name": name, "context": {"cluster": name, "user": name}}],
    }
    Path(path).write_text(json.dumps(config, indent=2) + "\n")
    return Path(path)


class ControlPlane:
    def __init__(self, bin_dir, folder, etcd=None):
        self.bin_dir = Path(bin_dir)
        self.folder = Path(folder)
        self.etcd_binary = etcd or shutil.which("etcd") or "/usr/bin/etcd"
        self.programs = []
        self.pki = None
        self.port = None
        self.api = None
        self.started = False

    # Life cycle

    def start(self):
        """Starts every program; any failure is raised as a StartError with
        the end of every log, once everything started is stopped again."""
        try:
            self._start()
        except BaseException as error:
            logs = self.logs()
            stopped = stop_after_failure(self.stop)
            if not isinstance(error, Exception):
                raise
            cause = None if isinstance(error, StartError) else error
            what = str(error) if isinstance(error, StartError) else f"the control plane did not start: {error!r}"
            raise StartError(f"{what}\n{logs}{stopped}") from cause
        self.started = True
        return self

    def _start(self):
        self.folder.mkdir(parents=True, exist_ok=True)
        self.pki = Pki(self.folder / "pki")
        ca, pki = self.pki.ca, self.pki
        etcd_port, peer_port = free_port(), free_port()
        self.port = free_port()
        cm_port, scheduler_port = free_port(), free_port()
        logs = self.folder / "logs"
        logs.mkdir(exist_ok=True)
        etcd_url, peer_url = f"http://127.0.0.1:{etcd_port}", f"http://127.0.0.1:{peer_port}"
        etcd = self._program("etcd", [
            self.etcd_binary, "--name", "yorlix-test", "--data-dir", self.folder / "etcd-data",
            "--listen-client-urls", etcd_url, "--advertise-client-urls", etcd_url,
            "--listen-peer-urls", peer_url, "--initial-advertise-peer-urls", peer_url,
            "--initial-cluster", f"yorlix-test={peer_url}", "--initial-cluster-state", "new"], logs)
        self._wait(lambda: self._http_ok(etcd_port, "/health", b'"health":"true"'), "etcd to be healthy", etcd)

        serving_cert, serving_key = pki.serving
        apiserver = self._program("kube-apiserver", [
            self.bin_dir / "kube-apiserver", f"--etcd-servers={etcd_url}",
            "--bind-address=127.0.0.1", f"--secure-port={self.port}", "--insecure-port=0",
            "--advertise-address=127.0.0.1", "--endpoint-reconciler-type=none",
            f"--service-cluster-ip-range={SERVICE_RANGE}",
            f"--tls-cert-file={serving_cert}", f"--tls-private-key-file={serving_key}",
            f"--client-ca-file={ca}",
            "--service-account-issuer=https://kubernetes.default.svc.cluster.local",
            f"--service-account-key-file={pki.service_account_pub}",
            f"--service-account-signing-key-file={pki.service_account_key}",
            "--authorization-mode=RBAC", "--profiling=false"], logs)
        context = pki.client_context()
        self._wait(lambda: self._https_ok(self.port, "/readyz", context), "the API server to be ready", apiserver)
        self.api = ApiClient(self.port, context)

        cm_config = kubeconfig(self.folder / "controller-manager.kubeconfig", "plane", self.port, ca,
                               pki.controller_manager)
        ca_cert, ca_key = pki.ca, pki.ca_key
        controller_manager = self._program("kube-controller-manager", [
            self.bin_dir / "kube-controller-manager", f"--kubeconfig={cm_config}", "--controllers=*",
            "--leader-elect=false", "--use-service-account-credentials=false",
            f"--service-account-private-key-file={pki.service_account_key}", f"--root-ca-file={ca}",
            f"--cluster-signing-cert-file={ca_cert}", f"--cluster-signing-key-file={ca_key}",
            f"--service-cluster-ip-range={SERVICE_RANGE}", "--bind-address=127.0.0.1", "--secure-port=0",
            "--address=127.0.0.1", f"--port={cm_port}", "--profiling=false"], logs)
        scheduler_config = kubeconfig(self.folder / "scheduler.kubeconfig", "plane", self.port, ca, pki.scheduler)
        scheduler = self._program("kube-scheduler", [
            self.bin_dir / "kube-scheduler", f"--kubeconfig={scheduler_config}", "--leader-elect=false",
            "--bind-address=127.0.0.1", "--secure-port=0", "--address=127.0.0.1", f"--port={scheduler_port}",
            "--profiling=false"], logs)
        self._wait(lambda: self._http_ok(cm_port, "/healthz", b"ok"), "the controller manager to be healthy",
                   controller_manager)
        self._wait(lambda: self._http_ok(scheduler_port, "/healthz", b"ok"), "the scheduler to be healthy",
                   scheduler)
        # Pods can only be made once their namespace's default service
        # account has its token: the controller manager is at work then.
        self._wait(self._default_account_has_token, "the default service account's token", controller_manager)

    def _program(self, name, args, logs):
        program = Program(name, args, logs / f"{name}.log")
        self.programs.append(program)
        program.start()
        return program

    def _wait(self, condition, what, program, timeout=START_TIMEOUT):
        deadline = time.monotonic() + timeout
        while True:
            for p in self.programs:
                if not p.running():
                    raise StartError(f"{p.name} ended (status {p.proc.returncode}) while waiting for {what}")
            if condition():
                return
            if time.monotonic() > deadline:
                raise StartError(f"timed out after {timeout} s waiting for {what} ({program.name})")
            time.sleep(0.1)

    @staticmethod
    def _http_ok(port, path, expected):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("GET", path)
            response = conn.getresponse()
            return response.status == 200 and expected in response.read()
        except (OSError, http.client.HTTPException):
            return False
        finally:
            conn.close()

    @staticmethod
    def _https_ok(port, path, context):
        try:
            conn = http.client.HTTPSConnection("127.0.0.1", port, context=context, timeout=5)
            conn.request("GET", path)
            response = conn.getresponse()
            return response.status == 200 and response.read() == b"ok"
        except (OSError, http.client.HTTPException):
            return False
        finally:
            conn.close()

    def _default_account_has_token(self):
        try:
            account = self.api.get("/api/v1/namespaces/default/serviceaccounts/default")
        except ApiError:
            return False
        return bool(account.get("secrets"))

    def stop(self):
        if self.api is not None:
            self.api.close()
        # The controllers and the scheduler before the API server, and that
        # before etcd, so none of them spends its end retrying.
        try:
            stop_each((program.name, program.stop) for program in reversed(self.programs))
        finally:
            # etcd's write-ahead log alone takes 64 MB; the logs stay for reading.
            if all(not p.running() for p in self.programs):
                shutil.rmtree(self.folder / "etcd-data", ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # Use

    def write_kubeconfig(self, path, name, port=None):
        """A kubeconfig for the admin, through `port` (a proxy's) if given."""
        return kubeconfig(path, name, port or self.port, self.pki.ca, self.pki.admin)

    def logs(self):
        """The end of every program's log, for a failure message."""
        return "\n".join(f"----- {p.name} ({p.log}):\n{p.tail()}" for p in self.programs)

    def check_running(self):
        """Fails, with the logs, when a program has ended under a test (of a
        plane that started: one that did not has raised that already)."""
        ended = [p for p in self.programs if not p.running()]
        if ended:
            raise AssertionError(f"{', '.join(p.name for p in ended)} ended during the test\n{self.logs()}")


def available(bin_dir):
    """Why the plane cannot start here, or None when it can."""
    if not bin_dir:
        return "YORLIX_CONTROL_PLANE_BIN is not set (make cluster-check sets it)"
    for name in ("kube-apiserver", "kube-controller-manager", "kube-scheduler"):
        if not os.access(Path(bin_dir) / name, os.X_OK):
            return f"no {name} in {bin_dir} (scripts/control-plane-build makes it)"
    if not shutil.which("etcd") and not os.access("/usr/bin/etcd", os.X_OK):
        return "no etcd (scripts/control-plane-build installs Debian's etcd-server)"
    return None

"""Loopback stand-ins for the gateway's token service and for what sits
between the program and it: a throwaway certificate authority, an HTTPS
server (HTTP/1.1 or HTTP/2) that records every request and answers from a
per-path script, a recording CONNECT proxy, and silent listeners for the
time-limit cases. Everything listens on 127.0.0.1 and stops with its test."""
import gzip
import json
import re
import select
import socket
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

TOKEN_PATH = "/api/corvana/v1/api-keys/token"
SERVER_NAMES = ["gateway.test", "gateway.localhost", "localhost"]

# Every token any server here handed out in a 200 answer, in order, so the
# shared runner can check that none of them reaches the console or a file.
ISSUED_TOKENS = []
_TOKEN_MEMBER = re.compile(rb'"token"\s*:\s*"((?:[^"\\]|\\.)*)"', re.IGNORECASE)


class _Members(list):
    """An object's members in text order, repeated names included."""


def _note_issued(status, body):
    """Records the tokens of a 200 answer: the string members named "token"
    in any letter case, also in bodies the program will refuse to decode,
    since an error message might still echo them."""
    if status != 200:
        return
    try:
        decoded = json.loads(body, object_pairs_hook=_Members)
        if isinstance(decoded, _Members):
            ISSUED_TOKENS.extend(v.encode("utf-8", "surrogatepass") for k, v in decoded
                                 if k.casefold() == "token" and isinstance(v, str))
    except ValueError:
        for raw in _TOKEN_MEMBER.findall(body):
            try:
                ISSUED_TOKENS.append(json.loads(b'"' + raw + b'"').encode("utf-8", "surrogatepass"))
            except ValueError:
                ISSUED_TOKENS.append(raw)


# --- certificates -----------------------------------------------------------

def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@dataclass
class Pki:
    ca: Path
    cert: Path
    key: Path


def make_pki(directory: Path, names=SERVER_NAMES, ips=("127.0.0.1", "::1")) -> Pki:
    """A fresh CA and a server certificate it signed, valid for `names` and
    `ips`."""
    directory.mkdir(parents=True, exist_ok=True)
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    _openssl("req", "-x509", *curve, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
             "-subj", "/CN=Throwaway Test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
    _openssl("req", *curve, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=gateway",
             cwd=directory)
    san = ",".join([f"DNS:{n}" for n in names] + [f"IP:{ip}" for ip in ips])
    (directory / "ext.cnf").write_text(
        f"subjectAltName={san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
             "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf", cwd=directory)
    return Pki(directory / "ca.pem", directory / "server.pem", directory / "server.key")


# --- answers ----------------------------------------------------------------

@dataclass
class Answer:
    status: int = 200
    body: bytes = b""
    headers: list = field(default_factory=list)
    gzip: bool = False          # compress the body and say so
    declared_length: int = None  # a Content-Length other than the body's
    hang: bool = False          # read the request, then never answer

    def encoded(self):
        body = gzip.compress(self.body) if self.gzip else self.body
        headers = list(self.headers)
        if self.gzip:
            headers.append(("Content-Encoding", "gzip"))
        length = len(body) if self.declared_length is None else self.declared_length
        return body, headers, length


def token_answer(token, status=200, **members):
    return Answer(status, json.dumps({**members, "token": token}).encode(),
                  [("Content-Type", "application/json")])


def redirect(status, location):
    return Answer(status, b"moved", [("Location", location)])


@dataclass
class Request:
    method: str
    path: str
    headers: list  # (name, value) in arrival order, names lower-cased
    body: bytes
    protocol: str  # "HTTP/1.1" or "HTTP/2"

    def header(self, name):
        values = [v for n, v in self.headers if n == name.lower()]
        return values[0] if values else None

    def json(self):
        return json.loads(self.body)


class _Listener:
    """A TCP listener on 127.0.0.1 whose connections are served on threads;
    stop() closes the listener and every open connection."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.connections = []
        self.accepted = 0
        self._lock = threading.Lock()
        self._stopping = False
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def _accept_loop(self):
        while not self._stopping:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self.accepted += 1
                self.connections.append(conn)
            threading.Thread(target=self._serve_safely, args=(conn,), daemon=True).start()

    def _serve_safely(self, conn):
        try:
            self.serve(conn)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def serve(self, conn):
        raise NotImplementedError

    def stop(self):
        self._stopping = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        with self._lock:
            for conn in self.connections:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                conn.close()


class TokenServer(_Listener):
    """HTTPS on 127.0.0.1. `answers` maps a path to an Answer, or to a list of
    Answers used in turn (the last one repeats)."""

    def __init__(self, pki: Pki, http2=False):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(pki.cert, pki.key)
        self.context.set_alpn_protocols(["h2", "http/1.1"] if http2 else ["http/1.1"])
        self.answers = {}
        self.requests = []
        self._served = {}
        super().__init__()

    def url(self, path=TOKEN_PATH, host="127.0.0.1"):
        return f"https://{host}:{self.port}{path}"

    @property
    def gateway(self):
        return f"127.0.0.1:{self.port}"

    def answer_for(self, path):
        script = self.answers.get(path, Answer(404, b"no such path"))
        if isinstance(script, Answer):
            return script
        used = self._served.get(path, 0)
        self._served[path] = used + 1
        return script[min(used, len(script) - 1)]

    def serve(self, conn):
        tls = self.context.wrap_socket(conn, server_side=True)
        if tls.selected_alpn_protocol() == "h2":
            _serve_http2(self, tls)
        else:
            _serve_http1(self, tls)


def _read_http1_request(stream):
    line = stream.readline(65536)
    if not line:
        return None
    method, target, _ = line.decode("latin-1").split(" ", 2)
    headers = []
    while True:
        h = stream.readline(65536).decode("latin-1")
        if h in ("\r\n", "\n", ""):
            break
        name, _, value = h.partition(":")
        headers.append((name.strip().lower(), value.strip()))
    length = int(dict(headers).get("content-length", "0"))
    body = stream.read(length) if length else b""
    return Request(method, target, headers, body, "HTTP/1.1")


def _serve_http1(server, tls):
    stream = tls.makefile("rwb")
    while True:
        request = _read_http1_request(stream)
        if request is None:
            return
        server.requests.append(request)
        answer = server.answer_for(request.path)
        if answer.hang:
            while tls.recv(65536):  # until the client or the test gives up
                pass
            return
        _note_issued(answer.status, answer.body)
        body, headers, length = answer.encoded()
        head = [f"HTTP/1.1 {answer.status} Status", f"Content-Length: {length}"]
        head += [f"{n}: {v}" for n, v in headers]
        stream.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + body)
        stream.flush()
        if answer.declared_length is not None:
            return  # a short body ends with the connection


def _serve_http2(server, tls):
    import h2.config
    import h2.connection
    import h2.events

    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    conn.initiate_connection()
    tls.sendall(conn.data_to_send())
    streams = {}
    while True:
        data = tls.recv(65536)
        if not data:
            return
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                streams[event.stream_id] = {"headers": event.headers, "body": b""}
            elif isinstance(event, h2.events.DataReceived):
                streams[event.stream_id]["body"] += event.data
                conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                s = streams.pop(event.stream_id)
                pseudo = dict((n, v) for n, v in s["headers"] if n.startswith(":"))
                regular = [(n.lower(), v) for n, v in s["headers"] if not n.startswith(":")]
                request = Request(pseudo[":method"], pseudo[":path"], regular, s["body"], "HTTP/2")
                server.requests.append(request)
                answer = server.answer_for(request.path)
                _note_issued(answer.status, answer.body)
                body, headers, length = answer.encoded()
                conn.send_headers(event.stream_id, [(":status", str(answer.status)),
                                                    ("content-length", str(length)),
                                                    *[(n.lower(), v) for n, v in headers]])
                conn.send_data(event.stream_id, body, end_stream=True)
        tls.sendall(conn.data_to_send())


class PlainHttpServer(_Listener):
    """Plain HTTP; it should never hear from the program. Records whatever
    connects."""

    def serve(self, conn):
        conn.recv(65536)
        _note_issued(200, b'{"token":"plain"}')
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n{\"token\":\"plain\"}")


class SilentServer(_Listener):
    """Accepts TCP connections and never says a word (a TLS handshake that
    never ends)."""

    def serve(self, conn):
        while conn.recv(65536):
            pass


class ConnectProxy(_Listener):
    """An HTTP proxy that only tunnels: it records each CONNECT target and
    joins the tunnel to 127.0.0.1 at the requested port, whatever the host
    name, so names such as gateway.test never need resolving."""

    def __init__(self):
        self.targets = []
        super().__init__()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def serve(self, conn):
        stream = conn.makefile("rb")
        line = stream.readline(65536).decode("latin-1")
        while stream.readline(65536) not in (b"\r\n", b"\n", b""):
            pass
        method, target, _ = line.split(" ", 2)
        self.targets.append((method, target))
        if method != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        port = int(target.rsplit(":", 1)[1])
        upstream = socket.create_connection(("127.0.0.1", port))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        try:
            _pipe(conn, upstream)
        finally:
            upstream.close()


def _pipe(a, b):
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [], 30)
        if not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


def wait_until(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return condition()

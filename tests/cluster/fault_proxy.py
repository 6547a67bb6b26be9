"""A proxy in front of the API server, TLS on 127.0.0.1, that can fail the
next request matching a method and a path:

    proxy.fail_next("PATCH", SECRET_PATH, status=500)   # answered here, never forwarded
    proxy.fail_next("PATCH", SECRET_PATH, drop=True)     # forwarded, connection dropped before the answer

Everything else goes through unchanged, each client connection over a
connection of its own to the API server, as the admin. It speaks HTTP/1.1
only and offers only that through ALPN, so kubectl, which takes HTTP/2 where
offered, comes through here request by request. Answers are read whole
before they are passed on, so a watch would not stream; kubectl's apply, get
and patch do not watch.
"""

import http.client
import json
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import NamedTuple
from urllib.parse import urlsplit

REASONS = {500: ("InternalError", "Internal Server Error"), 503: ("ServiceUnavailable", "Service Unavailable")}
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "te", "trailer", "upgrade", "proxy-connection",
              "content-length"}


class Request(NamedTuple):
    method: str
    path: str
    user_agent: str
    accept: str
    time: float  # time.monotonic() on arrival
    fault: str  # "" when forwarded and answered


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    proxy = None  # set on the bound subclass

    def log_message(self, format, *args):  # noqa: A002  (the base class's name)
        pass

    def setup(self):
        super().setup()
        self.upstream = None

    def finish(self):
        try:
            super().finish()
        finally:
            if self.upstream is not None:
                self.upstream.close()

    def _body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else None

    def _handle(self):
        body = self._body()
        path = urlsplit(self.path).path
        fault = self.proxy._take_fault(self.command, path)
        self.proxy._record(Request(self.command, path, self.headers.get("User-Agent", ""),
                                   self.headers.get("Accept", ""), time.monotonic(),
                                   "" if fault is None else fault["kind"]))
        if fault is not None and fault["kind"] != "drop":
            self._answer_status(fault["status"], fault["message"])
            return
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP and k.lower() != "host"}
        if body is not None:
            headers["Content-Length"] = str(len(body))
        if self.upstream is None:
            self.upstream = http.client.HTTPSConnection("127.0.0.1", self.proxy.upstream_port,
                                                        context=self.proxy.upstream_context, timeout=120)
        self.upstream.request(self.command, self.path, body=body, headers=headers)
        response = self.upstream.getresponse()
        data = response.read()
        if fault is not None:
            # The server has acted on the request; its client never hears so.
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.send_response_only(response.status, response.reason)
        for key, value in response.getheaders():
            if key.lower() not in HOP_BY_HOP:
                self.send_header(key, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _answer_status(self, status, message):
        reason, phrase = REASONS[status]
        data = json.dumps({"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                           "message": message, "reason": reason, "code": status}).encode()
        self.send_response_only(status, phrase)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _handle


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, context):
        self.context = context
        super().__init__(address, handler)

    def get_request(self):
        sock, address = self.socket.accept()
        # The handshake in the connection's own thread (do_handshake_on_connect
        # at its first read), not in the accepting one.
        return self.context.wrap_socket(sock, server_side=True), address


class FaultProxy:
    def __init__(self, upstream_port, upstream_context, serving_cert, serving_key):
        self.upstream_port = upstream_port
        self.upstream_context = upstream_context
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(str(serving_cert), str(serving_key))
        self.context.set_alpn_protocols(["http/1.1"])
        self.lock = threading.Lock()
        self.requests = []
        self._faults = []
        self._server = None
        self._thread = None

    def start(self):
        handler = type("BoundHandler", (_Handler,), {"proxy": self})
        self._server = _Server(("127.0.0.1", 0), handler, self.context)
        self._thread = threading.Thread(target=self._server.serve_forever, name="fault-proxy", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._server is not None:
            self._server.shutdown()
            self._server.server_close()
            self._thread.join(timeout=30)
            self._server = None

    @property
    def port(self):
        return self._server.server_address[1]

    def fail_next(self, method, path, status=None, drop=False, message=None):
        """The next request with this method and path (without the query)
        gets `status` (500 or 503) from here, or, with drop, is forwarded and
        its connection closed before the answer."""
        assert drop != (status is not None), "either a status or drop"
        kind = "drop" if drop else str(status)
        default = {500: "an error on the server (\"\") has prevented the request from succeeding",
                   503: "the server is currently unable to handle the request"}
        with self.lock:
            self._faults.append({"method": method, "path": path, "kind": kind, "status": status,
                                 "message": message or default.get(status, "")})

    def pending_faults(self):
        with self.lock:
            return list(self._faults)

    def _take_fault(self, method, path):
        with self.lock:
            for i, fault in enumerate(self._faults):
                if fault["method"] == method and fault["path"] == path:
                    return self._faults.pop(i)
        return None

    def _record(self, request):
        with self.lock:
            self.requests.append(request)

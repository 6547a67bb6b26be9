"""The HTTP face of the simulated API server: routing and content negotiation."""

import json
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

from . import discovery, errors, openapi, openapi_v2, resources, tables


class Route:
    """A resource URL taken apart: kind, namespace, name and subresource."""

    def __init__(self, kind, namespace=None, name=None, subresource=None):
        self.kind = kind
        self.namespace = namespace
        self.name = name
        self.subresource = subresource


def parse_resource_path(path):
    parts = [p for p in path.split("/") if p]
    if parts[:2] == ["api", "v1"]:
        group_version, rest = "v1", parts[2:]
    elif len(parts) >= 3 and parts[0] == "apis":
        group_version, rest = f"{parts[1]}/{parts[2]}", parts[3:]
    else:
        return None
    if len(rest) >= 3 and rest[0] == "namespaces":
        kind = resources.by_plural(group_version, rest[2])
        if kind is None or not kind.namespaced or len(rest) > 5:
            return None
        return Route(kind, rest[1], *rest[3:])
    if not rest or len(rest) > 3:
        return None
    kind = resources.by_plural(group_version, rest[0])
    if kind is None or (kind.namespaced and len(rest) > 1):
        return None
    return Route(kind, None, *rest[1:])


def wants_table(accept):
    return any("as=Table" in part and "g=meta.k8s.io" in part for part in (accept or "").split(","))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "sim-apiserver"
    timeout = 60  # idle keep-alive connections end on their own

    # Set per server by cluster.py.
    cluster = None

    def log_message(self, fmt, *args):
        self.cluster.log_request(fmt % args)

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_PUT(self):
        self._dispatch("PUT")

    def do_PATCH(self):
        self._dispatch("PATCH")

    def do_DELETE(self):
        self._dispatch("DELETE")

    def _dispatch(self, method):
        url = urlsplit(self.path)
        params = {k: v[-1] for k, v in parse_qs(url.query).items()}
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        index = self.cluster.record(method, url.path, params, self.headers.get("User-Agent", ""))
        fault = self.cluster.take_fault(method, url.path, raw)
        if fault == errors.CLOSE:
            # A status line and part of the body, then the connection ends.
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "4096")
            self.end_headers()
            self.wfile.write(b'{"kind":')
            self.wfile.flush()
            self.close_connection = True
            return
        if fault is not None:
            self._send(fault.code, fault.status(), {})
            return
        try:
            if raw and method in ("POST", "PUT"):
                _require_json(self.headers.get("Content-Type"))
            with self.cluster.lock:
                self.cluster.reconcile()
                self.cluster.answered(index)
                reply = self._answer(method, url.path, params, raw)
        except errors.ApiError as exc:
            reply = (exc.code, exc.status(), {})
        except Exception as exc:  # a fault of the simulation: say so instead of hanging up
            self.cluster.log_request(f"internal error on {method} {self.path}: {exc!r}")
            failure = errors.ApiError(500, "InternalError",
                                      f"simulated cluster failed: {type(exc).__name__}: {exc}")
            reply = (500, failure.status(), {})
        self._send(*reply)

    def _send(self, code, body, headers):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", headers.pop("Content-Type", "application/json"))
        self.send_header("Cache-Control", "no-cache, private")
        for warning in headers.pop("warnings", []):
            self.send_header("Warning", f'299 - "{_escape(warning)}"')
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _answer(self, method, path, params, raw):
        path = path.rstrip("/") or "/"
        if method == "GET":
            fixed = self._fixed_document(path)
            if fixed is not None:
                return fixed
        route = parse_resource_path(path)
        if route is None:
            raise errors.unknown_path()
        return self._resource(method, route, params, raw)

    def _fixed_document(self, path):
        accept = self.headers.get("Accept")
        if path == "/version":
            return 200, discovery.VERSION, {}
        if path in ("/api", "/apis"):
            version = discovery.wanted_aggregated_version(accept)
            if version:
                return (200, discovery.aggregated(path == "/api", version),
                        {"Content-Type": discovery.AGGREGATED_TYPE.format(version=version)})
            if path == "/api":
                return 200, discovery.api_versions(self.cluster.address), {}
            return 200, discovery.api_group_list(), {}
        if path.startswith("/apis/") and path.count("/") == 2:
            group = discovery.api_group(path.split("/")[2])
            if group is None:
                raise errors.unknown_path()
            return 200, group, {}
        if path == "/api/v1" or (path.startswith("/apis/") and path.count("/") == 3):
            listing = discovery.api_resource_list(path.split("/", 2)[2])
            if listing is None:
                raise errors.unknown_path()
            return 200, listing, {}
        if path == "/openapi/v2":
            content_type, data = openapi_v2.encoded(accept)
            return 200, data, {"Content-Type": content_type}
        if path == "/openapi/v3":
            return 200, openapi.index(), {}
        if path.startswith("/openapi/v3/"):
            document = openapi.document_for_path(path[len("/openapi/v3/"):])
            if document is None:
                raise errors.unknown_path()
            return 200, document, {}
        return None

    def _resource(self, method, route, params, raw):
        api, kind = self.cluster.api, route.kind
        if route.subresource not in (None, *kind.subresources):
            raise errors.unknown_path()
        if route.subresource and method != "GET":
            raise errors.method_not_allowed(method)
        if params.get("watch") in ("true", "1"):
            raise errors.method_not_allowed("WATCH")
        if route.name is None:
            if method == "GET":
                items = api.list(kind, route.namespace, params.get("labelSelector"),
                                 params.get("fieldSelector"))
                return 200, self._present(kind, items, params, listing=True), {}
            if method == "POST":
                obj, warnings = api.create(kind, route.namespace, _json_body(raw), params)
                return 201, obj, {"warnings": warnings}
            raise errors.method_not_allowed(method)
        if method == "GET":
            obj = api.get(kind, route.namespace, route.name)
            return 200, self._present(kind, [obj], params, listing=False), {}
        if method == "PUT":
            obj, warnings = api.replace(kind, route.namespace, route.name, _json_body(raw),
                                        params)
            return 200, obj, {"warnings": warnings}
        if method == "PATCH":
            obj, warnings = api.patch(kind, route.namespace, route.name,
                                      self.headers.get("Content-Type"), raw, params)
            return 200, obj, {"warnings": warnings}
        if method == "DELETE":
            return 200, api.delete(kind, route.namespace, route.name, params), {}
        raise errors.method_not_allowed(method)

    def _present(self, kind, items, params, listing):
        if wants_table(self.headers.get("Accept")):
            return tables.table(kind, items, self.cluster.clock(), self.cluster.revision(),
                                params.get("includeObject", "Metadata"))
        if listing:
            return self.cluster.api.list_object(kind, items)
        return items[0]


def _require_json(content_type):
    # Typed clients (kubectl create configmap, ...) send protobuf, which this
    # server does not decode; kubectl apply, patch and replace send JSON.
    if (content_type or "").split(";")[0].strip() != "application/json":
        raise errors.ApiError(
            415, "UnsupportedMediaType",
            f"the simulated cluster decodes JSON request bodies only (got {content_type})")


def _json_body(raw):
    try:
        return json.loads(raw or b"null")
    except ValueError as exc:
        raise errors.bad_request(f"couldn't get version/kind; json parse error: {exc}")


def _escape(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')

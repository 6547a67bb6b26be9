"""What a cluster puts in the way of the agent's pods, for the cases of
test_refusals_on_real_cluster.py: a ResourceQuota, a validating admission
webhook served here on 127.0.0.1 with a CA of its own (the API server calls
it), an operator whose role may apply the agent but not list pods, and a
finalizer that holds a deleted namespace in Terminating."""

import base64
import json
import ssl
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from controlplane import ApiError, kubeconfig

from sim.fixtures import NAMESPACE

NAMESPACE_PATH = f"/api/v1/namespaces/{NAMESPACE}"
QUOTA_NAME = "agent-pods"
HOLD_FINALIZER = "yorlix.test/hold"


def wait_until(condition, what, timeout=60.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"{what}: not within {timeout} s"
        time.sleep(0.2)


# Quota


def create_namespace(api):
    api.post("/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": NAMESPACE}})


def set_pod_quota(api, pods):
    """A ResourceQuota of `pods` pods in the agent's namespace (created or
    changed), once the quota controller has counted what it holds: until
    then the API server refuses every pod with another message."""
    path = f"{NAMESPACE_PATH}/resourcequotas"
    try:
        api.merge_patch(f"{path}/{QUOTA_NAME}", {"spec": {"hard": {"pods": str(pods)}}})
    except ApiError as error:
        if error.status != 404:
            raise
        api.post(path, {"apiVersion": "v1", "kind": "ResourceQuota", "metadata": {"name": QUOTA_NAME},
                        "spec": {"hard": {"pods": str(pods)}}})

    def counted():
        status = api.get(f"{path}/{QUOTA_NAME}").get("status") or {}
        return (status.get("hard") or {}).get("pods") == str(pods) and "pods" in (status.get("used") or {})
    wait_until(counted, "the quota controller to count the namespace's pods")


# An operator with a role of its own


OPERATOR = "yorlix-test-operator"
# Everything the agent's apply and readiness query need; pods not at all.
OPERATOR_RULES = [
    {"apiGroups": [""], "resources": ["secrets", "configmaps", "services"],
     "verbs": ["get", "list", "create", "patch", "update"]},
    {"apiGroups": ["apps"], "resources": ["deployments", "replicasets"],
     "verbs": ["get", "list", "create", "patch", "update"]},
]


def operator_kubeconfig(cluster, folder):
    """A kubeconfig straight to the API server (the fault proxy speaks to it
    as the admin) for a user who may apply the agent into its existing
    namespace but not list pods."""
    cert = cluster.plane.pki.user_certificate("operator", f"/CN={OPERATOR}")
    api = cluster.api
    api.post("/apis/rbac.authorization.k8s.io/v1/clusterroles", {
        "apiVersion": "rbac.authorization.k8s.io/v1", "kind": "ClusterRole", "metadata": {"name": OPERATOR},
        "rules": [{"apiGroups": [""], "resources": ["namespaces"], "verbs": ["get", "patch", "update"]}]})
    api.post("/apis/rbac.authorization.k8s.io/v1/clusterrolebindings", {
        "apiVersion": "rbac.authorization.k8s.io/v1", "kind": "ClusterRoleBinding", "metadata": {"name": OPERATOR},
        "roleRef": {"apiGroup": "rbac.authorization.k8s.io", "kind": "ClusterRole", "name": OPERATOR},
        "subjects": [{"apiGroup": "rbac.authorization.k8s.io", "kind": "User", "name": OPERATOR}]})
    rbac = f"/apis/rbac.authorization.k8s.io/v1/namespaces/{NAMESPACE}"
    api.post(f"{rbac}/roles", {"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "Role",
                               "metadata": {"name": OPERATOR}, "rules": OPERATOR_RULES})
    api.post(f"{rbac}/rolebindings", {
        "apiVersion": "rbac.authorization.k8s.io/v1", "kind": "RoleBinding", "metadata": {"name": OPERATOR},
        "roleRef": {"apiGroup": "rbac.authorization.k8s.io", "kind": "Role", "name": OPERATOR},
        "subjects": [{"apiGroup": "rbac.authorization.k8s.io", "kind": "User", "name": OPERATOR}]})
    return str(kubeconfig(Path(folder) / "operator.kubeconfig", cluster.name, cluster.plane.port,
                          cluster.plane.pki.ca, cert))


# A namespace held in Terminating


def hold_namespace(api):
    """A ConfigMap whose finalizer keeps the namespace from going once it
    is deleted, until release_namespace."""
    api.post(f"{NAMESPACE_PATH}/configmaps", {"apiVersion": "v1", "kind": "ConfigMap",
                                              "metadata": {"name": "hold", "finalizers": [HOLD_FINALIZER]}})


def release_namespace(api):
    api.merge_patch(f"{NAMESPACE_PATH}/configmaps/hold", {"metadata": {"finalizers": None}})


def namespace_gone(api):
    try:
        api.get(NAMESPACE_PATH)
    except ApiError as error:
        if error.status == 404:
            return True
        raise
    return False


# A validating admission webhook


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    webhook = None  # set on the bound subclass

    def log_message(self, format, *args):  # noqa: A002  (the base class's name)
        pass

    def do_POST(self):  # noqa: N802  (the base class's name)
        review = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)))
        request = review.get("request") or {}
        with self.webhook.lock:
            self.webhook.reviewed.append(request.get("name") or (request.get("object") or {}).get("metadata", {}))
        answer = json.dumps({
            "apiVersion": "admission.k8s.io/v1", "kind": "AdmissionReview",
            "response": {"uid": request.get("uid"), "allowed": False,
                         "status": {"code": 403, "message": self.webhook.message}},
        }).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)


class DenyingWebhook:
    """Denies, with `message`, every pod the API server asks it about: an
    HTTPS server on 127.0.0.1 whose certificate a CA of its own signed."""

    NAME = "deny-agent-pods.yorlix.test"

    def __init__(self, folder, message):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.message = message
        self.lock = threading.Lock()
        self.reviewed = []
        self._httpd = None
        self._thread = None

    def _openssl(self, *args):
        result = subprocess.run(["openssl", "req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt",
                                 "ec_paramgen_curve:prime256v1", "-days", "2", *map(str, args)],
                                capture_output=True, text=True, timeout=60, env={"PATH": "/usr/bin:/bin"})
        assert result.returncode == 0, result.stderr

    def start(self):
        ca, ca_key = self.folder / "webhook-ca.crt", self.folder / "webhook-ca.key"
        cert, key = self.folder / "webhook.crt", self.folder / "webhook.key"
        self._openssl("-subj", "/CN=yorlix-webhook-ca", "-keyout", ca_key, "-out", ca,
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        self._openssl("-subj", "/CN=127.0.0.1", "-CA", ca, "-CAkey", ca_key, "-keyout", key, "-out", cert,
                      "-addext", "subjectAltName=IP:127.0.0.1", "-addext", "basicConstraints=CA:FALSE",
                      "-addext", "extendedKeyUsage=serverAuth")
        self.ca_bundle = base64.b64encode(ca.read_bytes()).decode()
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(cert), str(key))
        handler = type("BoundHandler", (_Handler,), {"webhook": self})
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._httpd.daemon_threads = True
        self._httpd.socket = context.wrap_socket(self._httpd.socket, server_side=True)
        self._thread = threading.Thread(target=self._httpd.serve_forever, name="denying-webhook", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        if self._httpd is not None:
            self._httpd.shutdown()
            self._httpd.server_close()
            self._thread.join()
            self._httpd = None

    def register(self, api):
        """Makes the API server ask this webhook about every agent pod it is
        to create."""
        port = self._httpd.server_address[1]
        api.post("/apis/admissionregistration.k8s.io/v1/validatingwebhookconfigurations", {
            "apiVersion": "admissionregistration.k8s.io/v1", "kind": "ValidatingWebhookConfiguration",
            "metadata": {"name": "deny-agent-pods"},
            "webhooks": [{
                "name": self.NAME,
                "clientConfig": {"url": f"https://127.0.0.1:{port}/validate", "caBundle": self.ca_bundle},
                "rules": [{"apiGroups": [""], "apiVersions": ["v1"], "operations": ["CREATE"],
                           "resources": ["pods"]}],
                "objectSelector": {"matchLabels": {"app": "yox-apm-agent"}},
                "failurePolicy": "Fail",
                "sideEffects": "None",
                "admissionReviewVersions": ["v1"],
                "timeoutSeconds": 5,
            }]})

"""The agent manifest template src/deploy/apm-agent.yaml.

The template is read from the source tree; the binary embeds it byte for byte.
"""

import base64
import functools
import hashlib
import pathlib
import re
import textwrap

import pytest
import yaml

TEMPLATE = pathlib.Path(__file__).resolve().parents[2] / "src" / "deploy" / "apm-agent.yaml"

NS = "yorlix-collector-agent"
APP = {"app": "yox-apm-agent"}

# The collector configuration: the value of the ConfigMap key config.yaml.
CONFIG_TEXT = """\
extensions:
  health_check:
    endpoint: 0.0.0.0:13133
  bearertokenauth:
    token: "${env:GATEWAY_TOKEN}"

receivers:
  otlp:
    protocols:
      grpc:
        endpoint: 0.0.0.0:4317
      http:
        endpoint: 0.0.0.0:4318

connectors:
  spanmetrics:
    histogram:
      explicit:
        buckets: [2ms, 5ms, 10ms, 25ms, 50ms, 100ms, 250ms, 500ms, 1s, 2.5s, 5s, 10s]
    dimensions:
      - name: http.method
      - name: http.status_code
      - name: http.route
      - name: rpc.method
      - name: rpc.service
      - name: deployment.environment
    exemplars:
      enabled: true
    metrics_flush_interval: 15s

processors:
  batch:
    send_batch_size: 1000
    timeout: 10s

  memory_limiter:
    check_interval: 5s
    limit_mib: 512
    spike_limit_mib: 128

  resource:
    attributes:
      - key: k8s.cluster.name
        value: ${env:K8S_CLUSTER_NAME}
        action: upsert
      - key: ou
        value: ${env:OU}
        action: upsert

exporters:
  otlphttp:
    endpoint: ${env:GATEWAY_OTLP_ENDPOINT}
    auth:
      authenticator: bearertokenauth
    timeout: 30s
    retry_on_failure:
      enabled: true
      initial_interval: 5s
      max_interval: 30s
      max_elapsed_time: 5m
    sending_queue:
      enabled: true
      num_consumers: 4
      queue_size: 2000

service:
  telemetry:
    metrics:
      address: 0.0.0.0:8888

  extensions: [health_check, bearertokenauth]

  pipelines:
    traces:
      receivers: [otlp]
      processors: [memory_limiter, resource, batch]
      exporters: [spanmetrics, otlphttp]

    metrics:
      receivers: [otlp, spanmetrics]
      processors: [memory_limiter, resource, batch]
      exporters: [otlphttp]

    logs:
      receivers: [otlp]
      processors: [memory_limiter, resource, batch]
      exporters: [otlphttp]
"""


def _meta(name, labels=APP, namespace=NS):
    meta = {"name": name}
    if namespace:
        meta["namespace"] = namespace
    meta["labels"] = labels
    return meta


def _probe(delay):
    return {"httpGet": {"path": "/", "port": 13133}, "initialDelaySeconds": delay, "periodSeconds": delay}


# The five objects, keys in their expected order.
EXPECTED_DOCS = [
    {"apiVersion": "v1", "kind": "Namespace", "metadata": _meta(NS, {"name": NS}, None)},
    {
        "apiVersion": "v1", "kind": "Secret", "metadata": _meta("yox-apm-agent-token"),
        "type": "Opaque", "data": {"token": "GATEWAY_TOKEN_PLACEHOLDER"},
    },
    {
        "apiVersion": "v1", "kind": "ConfigMap", "metadata": _meta("yox-apm-agent-config"),
        "data": {"config.yaml": CONFIG_TEXT},
    },
    {
        "apiVersion": "apps/v1", "kind": "Deployment", "metadata": _meta("yox-apm-agent"),
        "spec": {
            "replicas": 1,
            "selector": {"matchLabels": APP},
            "template": {
                "metadata": {"labels": APP,
                             "annotations": {"checksum/gateway-token": "GATEWAY_TOKEN_DIGEST_PLACEHOLDER"}},
                "spec": {
                    "containers": [{
                        "name": "yox-apm-agent",
                        "image": "otel/opentelemetry-collector-contrib:0.113.0",
                        "imagePullPolicy": "IfNotPresent",
                        "args": ["--config=/conf/config.yaml"],
                        "env": [
                            {"name": "K8S_CLUSTER_NAME", "value": "CLUSTER_NAME_PLACEHOLDER"},
                            {"name": "GATEWAY_OTLP_ENDPOINT", "value": "https://GATEWAY_IP_PLACEHOLDER"},
                            {"name": "OU", "value": "OU_PLACEHOLDER"},
                            {"name": "GATEWAY_TOKEN", "valueFrom": {
                                "secretKeyRef": {"name": "yox-apm-agent-token", "key": "token"}}},
                        ],
                        "ports": [
                            {"name": name, "containerPort": port, "protocol": "TCP"}
                            for name, port in [("otlp-grpc", 4317), ("otlp-http", 4318),
                                               ("health-check", 13133), ("metrics", 8888)]
                        ],
                        "resources": {
                            "requests": {"cpu": "100m", "memory": "256Mi"},
                            "limits": {"cpu": "500m", "memory": "512Mi"},
                        },
                        "volumeMounts": [{"name": "config", "mountPath": "/conf", "readOnly": True}],
                        "livenessProbe": _probe(30),
                        "readinessProbe": _probe(10),
                    }],
                    "volumes": [{"name": "config", "configMap": {"name": "yox-apm-agent-config"}}],
                },
            },
        },
    },
    {
        "apiVersion": "v1", "kind": "Service", "metadata": _meta("yox-apm-agent"),
        "spec": {
            "type": "ClusterIP",
            "selector": APP,
            "ports": [
                {"name": "otlp-grpc", "port": 4317, "targetPort": 4317, "protocol": "TCP"},
                {"name": "otlp-http", "port": 4318, "targetPort": 4318, "protocol": "TCP"},
            ],
        },
    },
]

PLACEHOLDERS = {  # placeholder -> the whole double-quoted scalar it stands in
    "CLUSTER_NAME_PLACEHOLDER": "CLUSTER_NAME_PLACEHOLDER",
    "GATEWAY_IP_PLACEHOLDER": "https://GATEWAY_IP_PLACEHOLDER",
    "OU_PLACEHOLDER": "OU_PLACEHOLDER",
    "GATEWAY_TOKEN_PLACEHOLDER": "GATEWAY_TOKEN_PLACEHOLDER",
    "GATEWAY_TOKEN_DIGEST_PLACEHOLDER": "GATEWAY_TOKEN_DIGEST_PLACEHOLDER",
}


@functools.cache
def raw():
    return TEMPLATE.read_bytes()


def text():
    return raw().decode("ascii")


def docs():
    return list(yaml.safe_load_all(text()))


def doc(kind):
    return next(d for d in docs() if d["kind"] == kind)


def container():
    return doc("Deployment")["spec"]["template"]["spec"]["containers"][0]


def config():
    return yaml.safe_load(doc("ConfigMap")["data"]["config.yaml"])


def strict(value):
    """Nested value with mapping key order and scalar types made significant
    (plain == would accept reordered keys, "1" vs 1 not, but True == 1)."""
    if isinstance(value, dict):
        return ("map", [(k, strict(v)) for k, v in value.items()])
    if isinstance(value, list):
        return ("seq", [strict(v) for v in value])
    return (type(value).__name__, value)


def scalar_nodes(node):
    if isinstance(node, yaml.ScalarNode):
        yield node
    elif isinstance(node, yaml.SequenceNode):
        for item in node.value:
            yield from scalar_nodes(item)
    elif isinstance(node, yaml.MappingNode):
        for key, value in node.value:
            yield from scalar_nodes(key)
            yield from scalar_nodes(value)


def quoted_values(source):
    """The values of all double-quoted scalars in every document of source."""
    return [n.value for root in yaml.compose_all(source) for n in scalar_nodes(root) if n.style == '"']


# --- Text form ---

def test_text_form():
    data = raw()
    assert data.isascii()
    assert b"\r" not in data and b"\t" not in data
    assert data.endswith(b"\n") and not data.endswith(b"\n\n")
    lines = text().split("\n")[:-1]
    assert [n for n, line in enumerate(lines, 1) if line != line.rstrip()] == []
    assert not any(line.lstrip().startswith("#") or " #" in line for line in lines), "comment found"
    assert lines[0] == "---"
    assert "..." not in lines
    assert [line for line in lines if line.startswith("---")] == ["---"] * 5


def test_empty_lines_only_inside_config_block():
    lines = text().split("\n")[:-1]
    start = lines.index("  config.yaml: |") + 1
    end = lines.index("---", start)
    empty = [n for n, line in enumerate(lines) if line == ""]
    assert len(empty) == 11
    assert all(start <= n < end for n in empty)


def test_config_block_is_literal_with_four_spaces():
    block = textwrap.indent(CONFIG_TEXT, "    ")  # leaves empty lines empty
    assert "\ndata:\n  config.yaml: |\n" + block + "---\napiVersion: apps/v1\n" in text()


@pytest.mark.parametrize("snippet", [
    # containers/ports/volumeMounts/volumes: "- " in the column of the parent key
    "\n      containers:\n      - name: yox-apm-agent\n",
    "\n        ports:\n        - name: otlp-grpc\n          containerPort: 4317\n",
    "\n        volumeMounts:\n        - name: config\n",
    "\n      volumes:\n      - name: config\n",
    "\n  ports:\n  - name: otlp-grpc\n    port: 4317\n",
    # args/env: two spaces deeper than the key
    "\n        args:\n          - --config=/conf/config.yaml\n",
    "\n        env:\n          - name: K8S_CLUSTER_NAME\n            value: \"CLUSTER_NAME_PLACEHOLDER\"\n",
])
def test_sequence_indentation(snippet):
    assert snippet in text()


@pytest.mark.parametrize("placeholder", PLACEHOLDERS)
def test_placeholder_once_inside_double_quotes(placeholder):
    assert text().count(placeholder) == 1
    assert placeholder not in CONFIG_TEXT
    assert [v for v in quoted_values(text()) if placeholder in v] == [PLACEHOLDERS[placeholder]]


def test_scalar_styles():
    nodes = [n for root in yaml.compose_all(text()) for n in scalar_nodes(root)]
    styled = sorted((n.style, n.value) for n in nodes if n.style is not None)
    assert styled == sorted([('"', v) for v in PLACEHOLDERS.values()] + [("|", CONFIG_TEXT)])


# Mirrors the renderer's escaping, to show the template takes any value.
def _escape(value):
    out = []
    for ch in value:
        code = ord(ch)
        if ch in '\\"':
            out.append("\\" + ch)
        elif ch in "\n\r\t":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
        elif code < 0x20 or code == 0x7F:
            out.append("\\x%02X" % code)
        else:
            out.append(ch)
    return "".join(out)


@pytest.mark.parametrize("values", [
    {"cluster": "prod-1", "gateway": "10.0.0.5:4318", "ou": "a1b2-c3", "token": "tok.en-1"},
    {"cluster": 'we"ird\\name', "gateway": "gw\tx", "ou": "line\nbreak", "token": "\x01\x7f#: - [x]"},
    {"cluster": "c", "gateway": "g", "ou": "o", "token": ""},
])
def test_rendered_values_read_back(values):
    rendered = text()
    token = values["token"].encode()
    filled = {"cluster": _escape(values["cluster"]), "gateway": _escape(values["gateway"]),
              "ou": _escape(values["ou"]), "token": base64.b64encode(token).decode(),
              "digest": hashlib.sha256(token).hexdigest()}
    for placeholder, key in [("CLUSTER_NAME_PLACEHOLDER", "cluster"), ("GATEWAY_IP_PLACEHOLDER", "gateway"),
                             ("OU_PLACEHOLDER", "ou"), ("GATEWAY_TOKEN_DIGEST_PLACEHOLDER", "digest"),
                             ("GATEWAY_TOKEN_PLACEHOLDER", "token")]:
        rendered = rendered.replace(placeholder, filled[key])
    objects = list(yaml.safe_load_all(rendered))
    assert [o["kind"] for o in objects] == ["Namespace", "Secret", "ConfigMap", "Deployment", "Service"]
    env = {e["name"]: e.get("value") for e in objects[3]["spec"]["template"]["spec"]["containers"][0]["env"]}
    assert env == {"K8S_CLUSTER_NAME": values["cluster"], "GATEWAY_OTLP_ENDPOINT": "https://" + values["gateway"],
                   "OU": values["ou"], "GATEWAY_TOKEN": None}
    assert objects[1]["data"] == {"token": filled["token"]}
    assert objects[3]["spec"]["template"]["metadata"]["annotations"] == {"checksum/gateway-token": filled["digest"]}
    assert objects[2]["data"]["config.yaml"] == CONFIG_TEXT


# --- Objects ---

@pytest.mark.parametrize("index, kind, api_version, name, namespace, labels", [
    (0, "Namespace", "v1", NS, None, {"name": NS}),
    (1, "Secret", "v1", "yox-apm-agent-token", NS, APP),
    (2, "ConfigMap", "v1", "yox-apm-agent-config", NS, APP),
    (3, "Deployment", "apps/v1", "yox-apm-agent", NS, APP),
    (4, "Service", "v1", "yox-apm-agent", NS, APP),
])
def test_object_header(index, kind, api_version, name, namespace, labels):
    objects = docs()
    assert len(objects) == 5 and None not in objects
    obj = objects[index]
    assert list(obj)[:3] == ["apiVersion", "kind", "metadata"]
    assert (obj["apiVersion"], obj["kind"]) == (api_version, kind)
    meta = obj["metadata"]
    assert list(meta) == (["name", "namespace", "labels"] if namespace else ["name", "labels"])
    assert (meta["name"], meta.get("namespace"), meta["labels"]) == (name, namespace, labels)


@pytest.mark.parametrize("index", range(5), ids=[d["kind"] for d in EXPECTED_DOCS])
def test_object_content_key_order_and_types(index):
    assert strict(docs()[index]) == strict(EXPECTED_DOCS[index])


TYPED_ROOTS = {"deployment": lambda: doc("Deployment"), "container": container, "service": lambda: doc("Service")}


@pytest.mark.parametrize("root, path, expected", [
    ("deployment", "spec.replicas", 1),
    ("container", "ports.0.containerPort", 4317), ("container", "ports.1.containerPort", 4318),
    ("container", "ports.2.containerPort", 13133), ("container", "ports.3.containerPort", 8888),
    ("container", "livenessProbe.httpGet.port", 13133), ("container", "livenessProbe.initialDelaySeconds", 30),
    ("container", "livenessProbe.periodSeconds", 30), ("container", "readinessProbe.httpGet.port", 13133),
    ("container", "readinessProbe.initialDelaySeconds", 10), ("container", "readinessProbe.periodSeconds", 10),
    ("container", "volumeMounts.0.readOnly", True),
    ("service", "spec.ports.0.port", 4317), ("service", "spec.ports.0.targetPort", 4317),
    ("service", "spec.ports.1.port", 4318), ("service", "spec.ports.1.targetPort", 4318),
])
def test_number_and_boolean_types(root, path, expected):
    node = TYPED_ROOTS[root]()
    for part in path.split("."):
        node = node[int(part)] if isinstance(node, list) else node[part]
    assert type(node) is type(expected) and node == expected


def test_env_entries():
    env = container()["env"]
    assert [e["name"] for e in env] == ["K8S_CLUSTER_NAME", "GATEWAY_OTLP_ENDPOINT", "OU", "GATEWAY_TOKEN"]
    assert all(list(e) in (["name", "value"], ["name", "valueFrom"]) for e in env)
    token = env[3]
    assert "value" not in token
    ref = token["valueFrom"]["secretKeyRef"]
    secret = doc("Secret")
    assert ref == {"name": secret["metadata"]["name"], "key": "token"}
    assert list(secret["data"]) == [ref["key"]]
    assert env[1]["value"] == "https://GATEWAY_IP_PLACEHOLDER"


def test_cross_references():
    deployment, service, config_map = doc("Deployment"), doc("Service"), doc("ConfigMap")
    assert deployment["spec"]["selector"]["matchLabels"] == APP
    assert deployment["spec"]["template"]["metadata"]["labels"] == APP
    assert service["spec"]["selector"] == APP
    (volume,) = deployment["spec"]["template"]["spec"]["volumes"]
    (mount,) = container()["volumeMounts"]
    assert volume["configMap"] == {"name": config_map["metadata"]["name"]}
    assert mount["name"] == volume["name"]
    assert list(config_map["data"]) == ["config.yaml"]
    assert container()["args"] == ["--config=" + mount["mountPath"] + "/config.yaml"]
    assert "command" not in container()
    published = {(p["name"], p["port"]) for p in service["spec"]["ports"]}
    assert all(p["port"] == p["targetPort"] for p in service["spec"]["ports"])
    assert published == {("otlp-grpc", 4317), ("otlp-http", 4318)}
    assert published < {(p["name"], p["containerPort"]) for p in container()["ports"]}


# --- Collector configuration ---

def test_config_text_exact():
    value = doc("ConfigMap")["data"]["config.yaml"]
    assert value == CONFIG_TEXT
    assert value.startswith("extensions:\n")
    assert value.endswith("      exporters: [otlphttp]\n") and not value.endswith("\n\n")
    assert value.count("\n\n") == 11


def test_config_sections_and_components():
    cfg = config()
    assert list(cfg) == ["extensions", "receivers", "connectors", "processors", "exporters", "service"]
    assert list(cfg["extensions"]) == ["health_check", "bearertokenauth"]
    assert list(cfg["processors"]) == ["batch", "memory_limiter", "resource"]
    assert list(cfg["service"]) == ["telemetry", "extensions", "pipelines"]
    assert cfg["service"]["extensions"] == list(cfg["extensions"])
    assert cfg["exporters"]["otlphttp"]["auth"] == {"authenticator": "bearertokenauth"}
    spanmetrics = cfg["connectors"]["spanmetrics"]
    buckets = spanmetrics["histogram"]["explicit"]["buckets"]
    seconds = [float(b[:-2]) / 1000 if b.endswith("ms") else float(b[:-1]) for b in buckets]
    assert len(buckets) == 12 and seconds == sorted(set(seconds)) and (seconds[0], seconds[-1]) == (0.002, 10)
    assert len(spanmetrics["dimensions"]) == 6


@pytest.mark.parametrize("pipeline, receivers, exporters", [
    ("traces", ["otlp"], ["spanmetrics", "otlphttp"]),
    ("metrics", ["otlp", "spanmetrics"], ["otlphttp"]),
    ("logs", ["otlp"], ["otlphttp"]),
])
def test_pipeline_wiring(pipeline, receivers, exporters):
    pipelines = config()["service"]["pipelines"]
    assert list(pipelines) == ["traces", "metrics", "logs"]
    assert strict(pipelines[pipeline]) == strict(
        {"receivers": receivers, "processors": ["memory_limiter", "resource", "batch"], "exporters": exporters})


def test_spanmetrics_in_exactly_two_lists_and_all_components_used():
    cfg = config()
    lists = [(name, role, items) for name, p in cfg["service"]["pipelines"].items() for role, items in p.items()]
    assert [(name, role, items.index("spanmetrics")) for name, role, items in lists if "spanmetrics" in items] == [
        ("traces", "exporters", 0), ("metrics", "receivers", 1)]
    used = {item for _, _, items in lists for item in items}
    assert used == {*cfg["receivers"], *cfg["connectors"], *cfg["processors"], *cfg["exporters"]}


def test_env_references_and_quoting():
    refs = re.findall(r'"?\$\{env:[A-Z0-9_]+\}"?', CONFIG_TEXT)
    assert refs == ['"${env:GATEWAY_TOKEN}"', "${env:K8S_CLUSTER_NAME}", "${env:OU}", "${env:GATEWAY_OTLP_ENDPOINT}"]
    assert quoted_values(CONFIG_TEXT) == ["${env:GATEWAY_TOKEN}"]
    assert CONFIG_TEXT.count('"') == 2
    cfg = config()
    assert [a["value"] for a in cfg["processors"]["resource"]["attributes"]] == ["${env:K8S_CLUSTER_NAME}", "${env:OU}"]
    assert cfg["exporters"]["otlphttp"]["endpoint"] == "${env:GATEWAY_OTLP_ENDPOINT}"
    env_names = {e["name"] for e in container()["env"]}
    assert {r.strip('"')[6:-1] for r in refs} == env_names

"""The OpenAPI v2 document for kubectl 1.27 and 1.28.

Those clients decide whether the server validates fields from /openapi/v2,
which they only accept as protocol buffers (gnostic's openapi_v2.Document).
Like the v3 documents it names each kind's PATCH operation with its
`fieldValidation` query parameter and carries no schemas. The few fields
needed are encoded by hand; field numbers are those of OpenAPIv2.proto.
"""

import json

from . import openapi, resources

# Clients ask for the "@v1.0" spelling, which Go cannot parse back as a media
# type; real servers answer with this one.
PROTOBUF_TYPE = "application/com.github.proto-openapi.spec.v2.v1.0+protobuf"


def _varint(number):
    out = bytearray()
    while True:
        low = number & 0x7F
        number >>= 7
        if number:
            out.append(low | 0x80)
        else:
            out.append(low)
            return bytes(out)


def _field(number, payload):
    """A length-delimited field: strings and embedded messages."""
    if isinstance(payload, str):
        payload = payload.encode()
    return _varint(number << 3 | 2) + _varint(len(payload)) + payload


def _bool(number, value):
    return _varint(number << 3) + _varint(1 if value else 0)


def _named_any(name, yaml_text):
    any_value = _field(2, yaml_text)                     # Any.yaml
    return _field(1, name) + _field(2, any_value)        # NamedAny.name, .value


def _query_parameter(name):
    sub_schema = _field(2, "query") + _field(4, name) + _field(6, "string") + _bool(20, True)
    non_body = _field(3, sub_schema)                     # query_parameter_sub_schema
    parameter = _field(2, non_body)                      # non_body_parameter
    return _field(1, parameter)                          # ParametersItem.parameter


def _responses():
    response = _field(1, "OK")                           # Response.description
    value = _field(1, response)                          # ResponseValue.response
    return _field(1, _field(1, "200") + _field(2, value))  # Responses.response_code


def _operation(operation):
    gvk = operation["x-kubernetes-group-version-kind"]
    gvk_yaml = f"group: \"{gvk['group']}\"\nkind: {gvk['kind']}\nversion: {gvk['version']}\n"
    out = _field(5, operation["operationId"])
    for parameter in operation["parameters"]:
        out += _field(8, _query_parameter(parameter["name"]))
    out += _field(9, _responses())
    out += _field(13, _named_any("x-kubernetes-action", operation["x-kubernetes-action"] + "\n"))
    out += _field(13, _named_any("x-kubernetes-group-version-kind", gvk_yaml))
    return out


_PATH_ITEM_FIELDS = {"get": 2, "put": 3, "post": 4, "delete": 5, "patch": 8}


def _paths():
    paths = {}
    for gv in resources.GROUP_VERSIONS:
        paths.update(openapi.group_version_document(gv)["paths"])
    return paths


def protobuf_document():
    path_entries = b""
    for path, item in _paths().items():
        encoded_item = b"".join(_field(_PATH_ITEM_FIELDS[verb], _operation(op))
                                for verb, op in item.items())
        path_entries += _field(2, _field(1, path) + _field(2, encoded_item))
    info = _field(1, "Kubernetes") + _field(2, "v1.32.5")
    return _field(1, "2.0") + _field(2, info) + _field(8, path_entries)


def json_document():
    return {"swagger": "2.0", "info": {"title": "Kubernetes", "version": "v1.32.5"},
            "paths": _paths(), "definitions": {}}


def encoded(accept):
    """(content type, body bytes) for the Accept header of the request."""
    if "protobuf" in (accept or "") or "json" not in (accept or ""):
        return PROTOBUF_TYPE, protobuf_document()
    return "application/json", json.dumps(json_document()).encode()

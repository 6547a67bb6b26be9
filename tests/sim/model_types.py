"""Reads field types off the python3-kubernetes model classes.

The models describe each field with a type text such as "str",
"list[V1Container]" or "dict(str, str)"; this turns those texts into
something the validator and the patcher can walk.
"""

import re
from dataclasses import dataclass

from kubernetes import client as models

_LIST = re.compile(r"^list\[(.+)\]$")
_DICT = re.compile(r"^dict\(([^,]+), (.+)\)$")


@dataclass(frozen=True)
class FieldType:
    shape: str            # "scalar", "model", "list" or "map"
    name: str             # scalar name, or model class name
    item: "FieldType" = None

    @property
    def model(self):
        return getattr(models, self.name) if self.shape == "model" else None


def parse(type_text):
    m = _LIST.match(type_text)
    if m:
        return FieldType("list", type_text, parse(m.group(1)))
    m = _DICT.match(type_text)
    if m:
        return FieldType("map", type_text, parse(m.group(2)))
    if hasattr(models, type_text):
        return FieldType("model", type_text)
    return FieldType("scalar", type_text)


def json_fields(model_cls):
    """Maps each JSON field name of a model to its FieldType."""
    cached = getattr(model_cls, "_sim_json_fields", None)
    if cached is None:
        cached = {model_cls.attribute_map[attr]: parse(text)
                  for attr, text in model_cls.openapi_types.items()}
        model_cls._sim_json_fields = cached
    return cached


def field_type(model_cls, json_name):
    if model_cls is None:
        return None
    return json_fields(model_cls).get(json_name)


def go_struct_name(model_cls):
    """V1DeploymentSpec -> DeploymentSpec, as Go decoding errors name it."""
    return re.sub(r"^V\d+(?:(?:alpha|beta)\d+)?", "", model_cls.__name__)

"""Strict decoding of received objects against the Kubernetes models.

A real API server decodes JSON into Go structs: a value of the wrong JSON
type stops decoding with a Go error text, and under strict field
validation every field the struct does not know is reported. Both are
reproduced here with the model classes of python3-kubernetes.
"""

import re
from dataclasses import dataclass, field

from . import model_types

_QUANTITY = re.compile(r"^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$")
QUANTITY_PATTERN = _QUANTITY.pattern

# Resource maps hold quantities, which Go decodes from strings and numbers alike.
_QUANTITY_MAPS = {
    ("V1ResourceRequirements", "limits"),
    ("V1ResourceRequirements", "requests"),
    ("V1PodSpec", "overhead"),
}


@dataclass
class DecodeResult:
    unknown_fields: list = field(default_factory=list)
    type_error: str = None
    invalid_quantities: list = field(default_factory=list)


def decode(obj, model_cls):
    result = DecodeResult()
    _walk_model(obj, model_cls, "", [], result)
    return result


def drop_unknown_fields(obj, model_cls):
    """The object as a lenient decoder keeps it: unknown fields left out."""
    if not isinstance(obj, dict) or model_cls is None:
        return obj
    kept = {}
    for key, value in obj.items():
        ftype = model_types.field_type(model_cls, key)
        if ftype is None:
            continue
        kept[key] = _drop_in_value(value, ftype)
    return kept


def _drop_in_value(value, ftype):
    if ftype.shape == "model":
        return drop_unknown_fields(value, ftype.model)
    if ftype.shape == "list" and isinstance(value, list):
        return [_drop_in_value(v, ftype.item) for v in value]
    if ftype.shape == "map" and isinstance(value, dict):
        return {k: _drop_in_value(v, ftype.item) for k, v in value.items()}
    return value


def _json_type(value):
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "string"
    if isinstance(value, list):
        return "array"
    return "object"


def _go_type(ftype):
    if ftype.shape == "list":
        return "[]" + _go_type(ftype.item)
    if ftype.shape == "map":
        return "map[string]" + _go_type(ftype.item)
    if ftype.shape == "model":
        return "v1." + model_types.go_struct_name(ftype.model)
    return {"str": "string", "int": "int32", "bool": "bool", "float": "float64",
            "datetime": "v1.Time", "date": "v1.Time"}.get(ftype.name, "interface {}")


def _scalar_fits(value, name):
    if name == "object":
        return True
    if name == "bool":
        return isinstance(value, bool)
    if name == "int":
        return isinstance(value, int) and not isinstance(value, bool)
    if name == "float":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    return isinstance(value, str)  # str, datetime, date


def _type_error(value, ftype, struct_cls, go_path, result):
    if result.type_error is None:
        number = f" {value}" if _json_type(value) == "number" and ftype.name == "int" else ""
        result.type_error = (
            f"json: cannot unmarshal {_json_type(value)}{number} into Go struct field "
            f"{model_types.go_struct_name(struct_cls)}.{'.'.join(go_path)} "
            f"of type {_go_type(ftype)}")


def _walk_model(obj, model_cls, path, go_path, result):
    if not isinstance(obj, dict):
        return
    for key, value in obj.items():
        child_path = f"{path}.{key}" if path else key
        ftype = model_types.field_type(model_cls, key)
        if ftype is None:
            result.unknown_fields.append(child_path)
            continue
        _walk_value(value, ftype, model_cls, key, child_path, go_path + [key], result)


def _walk_value(value, ftype, owner_cls, key, path, go_path, result):
    if value is None:
        return  # Go leaves the field at its zero value
    if ftype.shape == "model":
        if not isinstance(value, dict):
            _type_error(value, ftype, owner_cls, go_path, result)
            return
        _walk_model(value, ftype.model, path, go_path, result)
    elif ftype.shape == "list":
        if not isinstance(value, list):
            _type_error(value, ftype, owner_cls, go_path, result)
            return
        for i, item in enumerate(value):
            _walk_value(item, ftype.item, owner_cls, key, f"{path}[{i}]", go_path, result)
    elif ftype.shape == "map":
        if not isinstance(value, dict):
            _type_error(value, ftype, owner_cls, go_path, result)
            return
        quantities = (owner_cls.__name__, key) in _QUANTITY_MAPS
        for k, item in value.items():
            if quantities:
                _check_quantity(item, ftype.item, owner_cls, f"{path}[{k}]", go_path, result)
            else:
                _walk_value(item, ftype.item, owner_cls, key, f"{path}[{k}]", go_path, result)
    elif not _scalar_fits(value, ftype.name):
        _type_error(value, ftype, owner_cls, go_path, result)


def _check_quantity(value, ftype, owner_cls, path, go_path, result):
    if isinstance(value, bool) or not isinstance(value, (str, int, float)):
        _type_error(value, ftype, owner_cls, go_path, result)
    elif isinstance(value, str) and not _QUANTITY.match(value):
        result.invalid_quantities.append(path)

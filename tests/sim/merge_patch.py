"""The three patch formats kubectl sends: strategic merge, JSON merge, JSON patch.

Strategic merge needs to know which lists merge item by item and by which
key; the Go types carry that in struct tags that python3-kubernetes does
not ship, so the lists that matter are named here.
"""

import copy

from . import model_types


class PatchError(Exception):
    pass


# (model class, JSON field) -> the key whose value identifies a list item.
MERGE_KEYS = {
    ("V1PodSpec", "containers"): "name",
    ("V1PodSpec", "initContainers"): "name",
    ("V1PodSpec", "ephemeralContainers"): "name",
    ("V1PodSpec", "volumes"): "name",
    ("V1PodSpec", "imagePullSecrets"): "name",
    ("V1PodSpec", "hostAliases"): "ip",
    ("V1Container", "env"): "name",
    ("V1Container", "ports"): "containerPort",
    ("V1Container", "volumeMounts"): "mountPath",
    ("V1Container", "volumeDevices"): "devicePath",
    ("V1EphemeralContainer", "env"): "name",
    ("V1EphemeralContainer", "ports"): "containerPort",
    ("V1EphemeralContainer", "volumeMounts"): "mountPath",
    ("V1EphemeralContainer", "volumeDevices"): "devicePath",
    ("V1ServiceSpec", "ports"): "port",
    ("V1ObjectMeta", "ownerReferences"): "uid",
    ("V1DeploymentStatus", "conditions"): "type",
    ("V1PodStatus", "conditions"): "type",
    ("V1NamespaceStatus", "conditions"): "type",
}

# Lists of plain values that merge as sets.
MERGE_PRIMITIVE_LISTS = {("V1ObjectMeta", "finalizers")}

_DIRECTIVE = "$patch"
_RETAIN_KEYS = "$retainKeys"
_SET_ORDER = "$setElementOrder/"
_DELETE_PRIMITIVE = "$deleteFromPrimitiveList/"


def strategic_merge(original, patch, model_cls):
    if not isinstance(patch, dict):
        raise PatchError("strategic merge patch must be a JSON object")
    return _merge_map(copy.deepcopy(original), patch, model_cls)


def _strip_directives(value):
    """A patch value taken whole: drop directive keys and null entries."""
    if isinstance(value, dict):
        return {k: _strip_directives(v) for k, v in value.items()
                if not k.startswith("$") and v is not None}
    if isinstance(value, list):
        return [_strip_directives(v) for v in value
                if not (isinstance(v, dict) and v.get(_DIRECTIVE) == "delete")]
    return value


def _merge_map(original, patch, model_cls):
    directive = patch.get(_DIRECTIVE)
    if directive == "replace":
        return _strip_directives(patch)
    if directive == "delete":
        return None
    if directive is not None:
        raise PatchError(f"Unknown patch type: {directive}")

    orders = {}
    for key, value in patch.items():
        if key.startswith(_SET_ORDER):
            orders[key[len(_SET_ORDER):]] = value
        elif key.startswith(_DELETE_PRIMITIVE):
            name = key[len(_DELETE_PRIMITIVE):]
            if isinstance(original.get(name), list):
                original[name] = [v for v in original[name] if v not in value]
        elif key == _RETAIN_KEYS or key.startswith("$"):
            continue
        elif value is None:
            original.pop(key, None)
        else:
            merged = _merge_value(original.get(key), value, model_cls, key)
            if merged is None:
                original.pop(key, None)
            else:
                original[key] = merged

    for name, order in orders.items():
        if isinstance(original.get(name), list):
            key = MERGE_KEYS.get((_name(model_cls), name))
            original[name] = _apply_order(original[name], order, key)

    retain = patch.get(_RETAIN_KEYS)
    if isinstance(retain, list):
        original = {k: v for k, v in original.items() if k in retain}
    return original


def _name(model_cls):
    return model_cls.__name__ if model_cls is not None else None


def _merge_value(current, value, model_cls, key):
    ftype = model_types.field_type(model_cls, key)
    if isinstance(value, dict):
        if not isinstance(current, dict):
            if value.get(_DIRECTIVE) == "delete":
                return None
            return _strip_directives(value)
        if ftype is not None and ftype.shape == "map" and _DIRECTIVE not in value:
            return _merge_plain_map(current, value, _model_of(ftype.item))
        return _merge_map(current, value, _model_of(ftype))
    if isinstance(value, list):
        merge_key = MERGE_KEYS.get((_name(model_cls), key))
        if merge_key and isinstance(current, list):
            return _merge_keyed_list(current, value, merge_key, _model_of(ftype and ftype.item))
        if (_name(model_cls), key) in MERGE_PRIMITIVE_LISTS and isinstance(current, list):
            return current + [v for v in value if v not in current]
        return _strip_directives([v for v in value
                                  if not (isinstance(v, dict) and _DIRECTIVE in v)])
    return value


def _merge_plain_map(current, value, item_cls):
    for k, v in value.items():
        if v is None:
            current.pop(k, None)
        elif isinstance(v, dict) and isinstance(current.get(k), dict):
            current[k] = _merge_map(current[k], v, item_cls)
        else:
            current[k] = _strip_directives(v)
    return current


def _model_of(ftype):
    if ftype is None:
        return None
    if ftype.shape in ("list", "map"):
        return _model_of(ftype.item)
    return ftype.model


def _merge_keyed_list(current, patch_items, merge_key, item_cls):
    if any(isinstance(p, dict) and p.get(_DIRECTIVE) == "replace" for p in patch_items):
        return _strip_directives([p for p in patch_items
                                  if not (isinstance(p, dict) and _DIRECTIVE in p)])
    result = copy.deepcopy(current)
    for item in patch_items:
        if not isinstance(item, dict):
            raise PatchError(f"list items merged by {merge_key} must be objects")
        if merge_key not in item:
            raise PatchError(f"map: {item} does not contain declared merge key: {merge_key}")
        index = next((i for i, c in enumerate(result)
                      if isinstance(c, dict) and c.get(merge_key) == item[merge_key]), None)
        if item.get(_DIRECTIVE) == "delete":
            if index is not None:
                del result[index]
        elif index is None:
            result.append(_strip_directives(item))
        else:
            result[index] = _merge_map(result[index], item, item_cls)
    return result


def _apply_order(items, order, merge_key):
    """Puts the items named by a $setElementOrder list first, in its order."""
    def ident(item):
        return item.get(merge_key) if merge_key and isinstance(item, dict) else item
    wanted = [o.get(merge_key) if merge_key and isinstance(o, dict) else o for o in order]
    rank = {w: i for i, w in enumerate(wanted)}
    return sorted(items, key=lambda it: rank.get(ident(it), len(rank)))


def json_merge(original, patch):
    """RFC 7386: objects merge, null deletes, everything else replaces."""
    if not isinstance(patch, dict):
        return patch
    result = copy.deepcopy(original) if isinstance(original, dict) else {}
    for key, value in patch.items():
        if value is None:
            result.pop(key, None)
        else:
            result[key] = json_merge(result.get(key), value)
    return result


def json_patch(original, operations):
    """RFC 6902 operations: add, remove, replace, move, copy, test."""
    if not isinstance(operations, list):
        raise PatchError("json patch must be a list of operations")
    doc = copy.deepcopy(original)
    for op in operations:
        kind = op.get("op")
        path = _pointer(op.get("path", ""))
        if kind == "add":
            doc = _put(doc, path, copy.deepcopy(op.get("value")), insert=True)
        elif kind == "remove":
            doc = _remove(doc, path)
        elif kind == "replace":
            _get(doc, path)
            doc = _put(doc, path, copy.deepcopy(op.get("value")), insert=False)
        elif kind in ("move", "copy"):
            source = _pointer(op.get("from", ""))
            value = copy.deepcopy(_get(doc, source))
            if kind == "move":
                doc = _remove(doc, source)
            doc = _put(doc, path, value, insert=True)
        elif kind == "test":
            if _get(doc, path) != op.get("value"):
                raise PatchError(f"testing value {op.get('path')} failed")
        else:
            raise PatchError(f"Unexpected kind: {kind}")
    return doc


def _pointer(text):
    if text == "":
        return []
    if not text.startswith("/"):
        raise PatchError(f"JSON pointer must start with '/': {text}")
    return [p.replace("~1", "/").replace("~0", "~") for p in text[1:].split("/")]


def _get(doc, path):
    for part in path:
        if isinstance(doc, list):
            try:
                doc = doc[int(part)]
            except (ValueError, IndexError):
                raise PatchError(f"index out of range: {part}")
        elif isinstance(doc, dict) and part in doc:
            doc = doc[part]
        else:
            raise PatchError(f"missing value at {'/'.join(path)}")
    return doc


def _put(doc, path, value, insert):
    if not path:
        return value
    parent = _get(doc, path[:-1])
    last = path[-1]
    if isinstance(parent, list):
        index = len(parent) if last == "-" else int(last)
        if insert:
            parent.insert(index, value)
        else:
            parent[index] = value
    elif isinstance(parent, dict):
        parent[last] = value
    else:
        raise PatchError(f"cannot add at {'/'.join(path)}")
    return doc


def _remove(doc, path):
    parent = _get(doc, path[:-1])
    last = path[-1]
    _get(doc, path)
    if isinstance(parent, list):
        del parent[int(last)]
    else:
        del parent[last]
    return doc

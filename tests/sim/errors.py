"""Failures answered as metav1.Status objects, which kubectl prints itself."""


# A fault that is no answer: the connection ends halfway through one.
CLOSE = "close"


class ApiError(Exception):
    def __init__(self, code, reason, message, details=None):
        super().__init__(message)
        self.code = code
        self.reason = reason
        self.message = message
        self.details = details

    def status(self):
        body = {
            "kind": "Status",
            "apiVersion": "v1",
            "metadata": {},
            "status": "Failure",
            "message": self.message,
            "reason": self.reason,
            "code": self.code,
        }
        if self.details:
            body["details"] = self.details
        return body


def not_found(kind, name):
    return ApiError(404, "NotFound", f'{kind.qualified_plural} "{name}" not found',
                    {"name": name, "group": kind.group, "kind": kind.plural})


def namespace_not_found(namespace):
    return ApiError(404, "NotFound", f'namespaces "{namespace}" not found',
                    {"name": namespace, "kind": "namespaces"})


def already_exists(kind, name):
    return ApiError(409, "AlreadyExists", f'{kind.qualified_plural} "{name}" already exists',
                    {"name": name, "group": kind.group, "kind": kind.plural})


def conflict(kind, name):
    return ApiError(
        409, "Conflict",
        f'Operation cannot be fulfilled on {kind.qualified_plural} "{name}": the object has '
        "been modified; please apply your changes to the latest version and try again",
        {"name": name, "group": kind.group, "kind": kind.plural})


def bad_request(message):
    return ApiError(400, "BadRequest", message)


def cannot_decode(kind, cause):
    return bad_request(
        f'{kind.kind} in version "{kind.version}" cannot be handled as a {kind.kind}: {cause}')


def invalid(kind, name, causes):
    """causes: (field path, message) pairs, as field.ErrorList prints them."""
    text = ", ".join(f"{path}: {msg}" for path, msg in causes)
    return ApiError(
        422, "Invalid", f'{kind.kind} "{name}" is invalid: {text}',
        {"name": name, "group": kind.group, "kind": kind.kind,
         "causes": [{"reason": "FieldValueInvalid", "message": msg, "field": path}
                    for path, msg in causes]})


def unknown_path():
    return ApiError(404, "NotFound", "the server could not find the requested resource")


def method_not_allowed(method):
    return ApiError(405, "MethodNotAllowed",
                    f"the server does not allow this method on the requested resource ({method})")


def unsupported_media_type(content_type):
    return ApiError(415, "UnsupportedMediaType",
                    f"the body of the request was in an unknown format - accepted media types "
                    f"include: application/json-patch+json, application/merge-patch+json, "
                    f"application/strategic-merge-patch+json (got {content_type})")

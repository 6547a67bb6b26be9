"""Every form in which a gateway token can stand in what kubectl, the API
server or the program writes, for the suites that look for it on the console:
the black-box suites here, those against the simulated cluster and those
against a real control plane (tests/cluster)."""
import base64
import json

_GO_SHORT_ESCAPES = {'"': '\\"', "\\": "\\\\", "\a": "\\a", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r",
                     "\t": "\\t", "\v": "\\v"}


def json_string(text):
    """`text` inside a JSON string as Go's encoding/json writes it, and with
    it kubectl: \\" \\\\ \\b \\f \\n \\r \\t, other control characters as
    \\u00XX, and the HTML-significant <, > and & and U+2028, U+2029 escaped."""
    out = []
    for c in text:
        if c in '"\\':
            out.append("\\" + c)
        elif c in "\b\f\n\r\t":
            out.append(json.dumps(c)[1:-1])
        elif ord(c) < 0x20 or c in "<>&\u2028\u2029":
            out.append(f"\\u{ord(c):04x}")
        else:
            out.append(c)
    return "".join(out)


def plain_json_string(text):
    """`text` inside a JSON string without the HTML escapes, as other JSON
    writers put it."""
    return json.dumps(text, ensure_ascii=False)[1:-1]


def go_quoted(text):
    """`text` between the quotes of Go's strconv.Quote (%q), as the API
    server's validation messages and kubectl's errors quote values: \\" and
    \\\\, the short escapes, \\xNN for other ASCII controls, \\uNNNN or
    \\UNNNNNNNN for other characters that do not print; <, > and & as they
    are."""
    out = []
    for c in text:
        if c in _GO_SHORT_ESCAPES:
            out.append(_GO_SHORT_ESCAPES[c])
        elif c == " " or c.isprintable():
            out.append(c)
        elif ord(c) < 0x80:
            out.append(f"\\x{ord(c):02x}")
        elif ord(c) < 0x10000:
            out.append(f"\\u{ord(c):04x}")
        else:
            out.append(f"\\U{ord(c):08x}")
    return "".join(out)


def base64_form(token):
    """The token as the Secret's data holds it."""
    return base64.b64encode(token.encode()).decode()


def token_forms(token):
    """Every form of `token`, each once, the token itself first: as it is;
    inside a JSON string, and that inside another (the last-applied
    annotation in a patch); in Go's quotes, and those quoted again or put
    inside a JSON string; base64."""
    escaped, plain, quoted = json_string(token), plain_json_string(token), go_quoted(token)
    forms = [token, escaped, json_string(escaped), plain, json_string(plain), quoted, go_quoted(quoted),
             json_string(quoted), base64_form(token)]
    return list(dict.fromkeys(forms))

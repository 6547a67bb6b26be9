"""The command line: version, usage, help, malformed and left-over arguments."""
import pytest

from conftest import run_calls

USAGE = """Yorlix APM Agent v1.0.0

Deploys an OTLP receiver that collects traces, metrics, and logs from
instrumented applications and forwards them to the central gateway collector.

Usage: yorlix-apm-agent --gateway <ip> --ou <uuid> [options]

Required:
  --gateway string       Gateway collector IP address
  --ou string            Organizational unit (UUID)

Optional:
  --cluster-name string  Kubernetes cluster name (auto-detected if omitted)
  --kubeconfig string    Path to kubeconfig file (auto-detected if omitted)
  --token string         Gateway JWT token
  --api-key-id string    API key client ID (auto-fetches token)
  --api-key-secret string API key client secret
  --version              Show version

After deployment, configure your apps to send OTLP to:
  gRPC: yox-apm-agent.yorlix-collector-agent.svc.cluster.local:4317
  HTTP: http://yox-apm-agent.yorlix-collector-agent.svc.cluster.local:4318
"""

LISTING_BODY = """\
  -api-key-id string
    \tAPI key client ID (exchanges for gateway token automatically)
  -api-key-secret string
    \tAPI key client secret
  -cluster-name string
    \tKubernetes cluster name (optional, auto-detected)
  -gateway string
    \tGateway IP address
  -kubeconfig string
    \tPath to kubeconfig file (optional, auto-detected)
  -ou string
    \tOrganizational Unit (UUID)
  -token string
    \tGateway JWT token for OIDC authentication (from Keycloak)
  -version
    \tShow version
"""


@pytest.mark.parametrize("args", [
    ["--version"],
    ["-version", "--gateway", "g"],
    ["--version", "false", "--gateway", "g", "--ou", "o"],
    ["--gateway", "g", "--ou", "o", "--token", "t", "--version=true"],
    ["--version", "extra"],
    ["--gateway", "g", "--version", "--", "extra", "more"],
])
def test_version_line_wins(run, kubectl, args):
    r = run(*args)
    assert (r.returncode, r.out, r.err) == (0, "Yorlix APM Agent v1.0.0\n", "")
    assert kubectl.calls() == []


def test_no_arguments_print_the_usage(run, kubectl):
    r = run()
    assert (r.returncode, r.out, r.err) == (0, USAGE, "")
    assert kubectl.calls() == []


MISSING_GATEWAY = "required flag missing or empty: -gateway\n"
MISSING_OU = "required flag missing or empty: -ou\n"


# A deployment asked for without its values (an unset variable in a script,
# `--ou "$OU"`) is refused, so that the script does not go on as if the
# agent were deployed.
@pytest.mark.parametrize("args, missing", [
    (["--gateway", "g"], MISSING_OU),
    (["-ou=o"], MISSING_GATEWAY),
    (["--gateway=", "--ou", "o"], MISSING_GATEWAY),
    (["--gateway", "g", "--ou", ""], MISSING_OU),
    (["--gateway", "--ou"], MISSING_OU),
    (["--gateway", "g", "--"], MISSING_OU),
    (["--token", "tok-only-1", "--cluster-name", "c"], MISSING_GATEWAY + MISSING_OU),
    (["--ou=", "--gateway="], MISSING_GATEWAY + MISSING_OU),
    (["--"], MISSING_GATEWAY + MISSING_OU),
    (["--version=false"], MISSING_GATEWAY + MISSING_OU),
    # The gateway's form is judged only once both values are there.
    (["--gateway", "https://10.0.0.1:4318"], MISSING_OU),
], ids=["no ou", "no gateway", "empty gateway", "empty ou", "gateway took --ou", "trailing --", "neither",
        "both empty", "a lone --", "version off", "bad gateway and no ou"])
def test_missing_required_value_is_refused(run, kubectl, args, missing):
    r = run(*args, argv0="yorlix-apm-agent")
    assert (r.returncode, r.out) == (2, "")
    assert r.err == missing + "Usage of yorlix-apm-agent:\n" + LISTING_BODY
    assert kubectl.calls() == []


# Each case: the --gateway value, and how the refusal quotes it.
BAD_GATEWAYS = {
    "a scheme": ("https://10.0.0.1:4318", '"https://10.0.0.1:4318"'),
    "another scheme": ("grpc://gw:4317", '"grpc://gw:4317"'),
    "a trailing space": ("10.0.0.1:4318 ", '"10.0.0.1:4318 "'),
    "a leading tab": ("\t10.0.0.1", '"\\t10.0.0.1"'),
    "a space inside": ("gate way.example", '"gate way.example"'),
    "a line feed": ("10.0.0.1\n", '"10.0.0.1\\n"'),
    "a no-break space": ("10.0.0.1\u00a0", '"10.0.0.1\\u00a0"'),
    "an ideographic space": ("gw\u3000", '"gw\\u3000"'),
    "a line separator": ("h\u2028x", '"h\\u2028x"'),
    "a control character": ("gw\x01", '"gw\\x01"'),
    "DEL": ("gw\x7f", '"gw\\x7f"'),
    "a C1 control": ("gw\u0085", '"gw\\u0085"'),
    "no host before the port": (":8443", '":8443"'),
    "IPv6 without brackets": ("::1", '"::1"'),
    "IPv6 with a port, without brackets": ("2001:db8::1", '"2001:db8::1"'),
    "a port that is no number": ("gw.example:abc", '"gw.example:abc"'),
    "a port beyond 65535": ("gw.example:99999", '"gw.example:99999"'),
    "port 0": ("gw.example:0", '"gw.example:0"'),
    "an empty port before a path": ("gw.example:/otlp", '"gw.example:/otlp"'),
    "an unclosed bracket": ("[::1", '"[::1"'),
    "empty brackets": ("[]:4318", '"[]:4318"'),
    "brackets not at the start": ("gw[::1]:4318", '"gw[::1]:4318"'),
    "no host at all": ("/", '"/"'),
    "no host before the path": ("/otlp", '"/otlp"'),
    "a query": ("gw.example?x=1", '"gw.example?x=1"'),
    "a fragment": ("gw.example#f", '"gw.example#f"'),
    "user information": ("@", '"@"'),
    "a port past 2^32 that wraps to 1": ("gw:4294967297", '"gw:4294967297"'),
}


@pytest.mark.parametrize("gateway, quoted", BAD_GATEWAYS.values(), ids=BAD_GATEWAYS.keys())
def test_gateway_that_is_no_host_or_host_port_is_refused(run, kubectl, gateway, quoted):
    r = run("--gateway", gateway, "--ou", "o", "--token", "tok-gw-1", argv0="yorlix-apm-agent")
    assert (r.returncode, r.out) == (2, "")
    assert r.err == (f"invalid value {quoted} for flag -gateway: want host or host:port without a scheme "
                     "or white space\nUsage of yorlix-apm-agent:\n" + LISTING_BODY)
    assert kubectl.calls() == []


# Nothing else about the value is judged: what the agent makes of it is the
# operator's choice.
@pytest.mark.parametrize("gateway", ["10.0.0.1", "gw.example.com:8443", "[::1]:4318", "[2001:db8::1]",
                                     "gw.example.com/otlp", "gw.example:4318/otlp", "10.0.0.1:65535",
                                     "caf\u00e9.example", "\u200bzero-width.example", "gw.example/v1/%3F%40"])
def test_gateway_of_any_other_form_deploys(run, kubectl, gateway):
    r = run("--gateway", gateway, "--ou", "o", "--token", "tok-gw-2", "--cluster-name", "c")
    assert r.returncode == 0, r.err
    assert f"  Gateway IP: {gateway}\n" in r.out
    assert kubectl.flow() == run_calls()


TOKEN_RULE = "a gateway token has no white space or control characters\n"


# A token that can never authenticate is refused before anything runs, and
# is not shown; the option's refusal comes with the listing, the variable's
# without.
@pytest.mark.parametrize("token", ["tok-1\r", "a\nb-1", " ", "tok 1", "tok\t1", "\u00a0tok-1", "tok\u2028-1",
                                   "tok\x7f-1", "tok\u0085-1", "tok\x1b-1"])
def test_token_that_can_never_authenticate_is_refused(run, kubectl, token):
    given = ("--gateway", "gw.example:4318", "--ou", "o")
    by_option = run(*given, "--token", token, argv0="yorlix-apm-agent", secrets=[token.strip()])
    assert (by_option.returncode, by_option.out) == (2, "")
    assert by_option.err == ("invalid value for flag -token: " + TOKEN_RULE + "Usage of yorlix-apm-agent:\n"
                             + LISTING_BODY)
    # Used whenever --token is not given, even beside a key pair.
    by_variable = run(*given, "--api-key-id", "id-1", "--api-key-secret", "s3cret-1",
                      env={"YORLIX_GATEWAY_TOKEN": token}, secrets=[token.strip()])
    assert (by_variable.returncode, by_variable.out) == (2, "")
    assert by_variable.err == "invalid YORLIX_GATEWAY_TOKEN: " + TOKEN_RULE
    assert kubectl.calls() == []


def test_token_is_judged_after_the_required_values_and_the_gateway(run, kubectl):
    r = run("--gateway", "gw:0", "--ou", "o", "--token", " ", argv0="yorlix-apm-agent")
    assert r.err.startswith('invalid value "gw:0" for flag -gateway: ')
    r = run("--gateway", "gw", "--token", " ", env={"YORLIX_GATEWAY_TOKEN": " "}, argv0="yorlix-apm-agent")
    assert r.err.startswith("required flag missing or empty: -ou\n")
    # An unused variable is not judged.
    r = run("--gateway", "gw", "--ou", "o", "--token", "tok-ok-1", "--cluster-name", "c",
            env={"YORLIX_GATEWAY_TOKEN": "a b"})
    assert r.returncode == 0, r.err
    assert kubectl.flow() == run_calls()


@pytest.mark.parametrize("args", [["-h"], ["--help"], ["-help=yes"], ["--h=1", "--gateway", "g"],
                                  ["--gateway", "g", "-h", "--bogus"], ["-h", "extra"],
                                  ["--gateway", "g", "--help", "--", "extra"]])
def test_help_request_lists_options_on_stderr(run, args):
    r = run(*args, argv0="./some/yorlix")
    assert (r.returncode, r.out) == (0, "")
    assert r.err == "Usage of ./some/yorlix:\n" + LISTING_BODY


@pytest.mark.parametrize("args, message", [
    (["--gateway"], "flag needs an argument: -gateway"),
    (["--Gateway", "g"], "flag provided but not defined: -Gateway"),
    (["--nope=1"], "flag provided but not defined: -nope"),
    (["---gateway", "g"], "bad flag syntax: ---gateway"),
    (["-=x"], "bad flag syntax: -=x"),
    (["--version=maybe"], 'invalid boolean value "maybe" for -version: parse error'),
])
def test_malformed_command_line(run, kubectl, args, message):
    r = run(*args, argv0="yorlix-apm-agent")
    assert (r.returncode, r.out) == (2, "")
    assert r.err == message + "\nUsage of yorlix-apm-agent:\n" + LISTING_BODY
    assert kubectl.calls() == []


GIVEN = ["--gateway", "g", "--ou", "o", "--token", "tok-cli-1"]


# Each case: the arguments and the first left-over word as the message
# quotes it.
LEFT_OVER = {
    "an unquoted space in a value": (
        GIVEN + ["--cluster-name", "eu", "prod", "--kubeconfig", "staging.yaml"], '"prod"'),
    # `--token $EMPTY --kubeconfig staging.yaml`: the token swallows the
    # option name and the path is left over.
    "an empty variable before an option": (
        ["--gateway", "g", "--ou", "o", "--token", "--kubeconfig", "staging.yaml"], '"staging.yaml"'),
    "a word after --": (GIVEN + ["--", "extra"], '"extra"'),
    "an option after --": (GIVEN + ["--", "--kubeconfig", "staging.yaml"], '"--kubeconfig"'),
    "a word after the required options": (["--gateway", "g", "--ou", "o", "extra"], '"extra"'),
    "a lone word": (["lonely"], '"lonely"'),
    "a word before the required options": (["word", "--gateway", "g", "--ou", "o"], '"word"'),
    "a value taken by the option before": (["--gateway", "--ou", "o"], '"o"'),
    "a lone dash": (GIVEN + ["-"], '"-"'),
    "an empty word": (GIVEN + [""], '""'),
    "options after the word are not read": (GIVEN + ["extra", "--Gateway", "--version"], '"extra"'),
    "after the version switch turned off": (GIVEN + ["--version=false", "extra"], '"extra"'),
    "a quote and a backslash": (GIVEN + ['it"s\\here'], '"it\\"s\\\\here"'),
    "control characters": (GIVEN + ["tab\there\x01\x7f"], '"tab\\there\\x01\\x7f"'),
    "a line break": (GIVEN + ["two\nlines"], '"two\\nlines"'),
    "a byte that is not UTF-8": (GIVEN + [b"bad\xffbyte"], '"bad\\xffbyte"'),
    "a word that is not ASCII": (GIVEN + ["caf\u00e9"], '"caf\u00e9"'),
}


@pytest.mark.parametrize("args, quoted", LEFT_OVER.values(), ids=LEFT_OVER.keys())
def test_left_over_arguments_are_refused(run, kubectl, args, quoted):
    r = run(*args, argv0="yorlix-apm-agent")
    assert (r.returncode, r.out) == (2, "")
    assert r.err == f"unexpected argument {quoted}\nUsage of yorlix-apm-agent:\n" + LISTING_BODY
    assert kubectl.calls() == []


def test_trailing_lone_double_dash_leaves_nothing_over(run, kubectl):
    r = run(*GIVEN, "--cluster-name", "c", "--")
    assert r.returncode == 0, r.err
    assert r.out.endswith("[INFO] APM agent deployed successfully!\n")
    assert kubectl.flow() == run_calls()

"""Exchanging an API key pair for the gateway token, seen from outside: the
request the token server receives, how each answer is judged, redirects,
proxies, TLS trust and time limits. Every server is on 127.0.0.1."""
import gzip
import json
import pathlib
import re
import time

import pytest

from conftest import run_calls
from token_server import (TOKEN_PATH, Answer, ConnectProxy, PlainHttpServer, SilentServer, TokenServer,
                          make_pki, redirect, token_answer, wait_until)

KEY_ID = "key-id-1"
SECRET = "s3cret-Value-77"
TOKEN = "tok-Very-Secret-42"

EXCHANGING = "Exchanging API key for gateway token...\n"
OBTAINED = "Gateway token obtained successfully\n"
FAILED = "[ERROR] Deployment failed: failed to exchange API key for token: "
# What every library that cannot serve the exchange is followed by: the
# packages only recommend libcurl, so the failure says what to install.
LIBCURL_INSTALL_HINT = ("a key exchange needs libcurl 7.74 or newer (libcurl.so.4): install libcurl4 (Debian, Ubuntu, "
                        "SUSE) or libcurl (Fedora, RHEL), or give the gateway token with --token")


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return make_pki(tmp_path_factory.mktemp("pki"))


@pytest.fixture(scope="module")
def other_pki(tmp_path_factory):
    """A CA the program is never told to trust."""
    return make_pki(tmp_path_factory.mktemp("other-pki"))


@pytest.fixture
def servers():
    started = []

    def start(server):
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def server(servers, pki):
    return servers(TokenServer(pki))


@pytest.fixture
def exchange(run, pki):
    """Runs a deployment that must exchange KEY_ID/SECRET at `gateway`,
    trusting the throwaway CA, and checks that neither the secret nor any
    token reaches the console."""

    def go(gateway, key_id=KEY_ID, secret=SECRET, env=None, secrets=(), extra=(), timeout=120):
        full_env = {"SSL_CERT_FILE": str(pki.ca)}
        full_env.update(env or {})
        args = ["--gateway", gateway, "--ou", "ou-1", "--cluster-name", "c"]
        if key_id is not None:
            args += ["--api-key-id", key_id]
        if secret is not None:
            args += ["--api-key-secret", secret]
        return run(*args, *extra, env=full_env, secrets=[SECRET, TOKEN, *secrets], timeout=timeout)

    return go


def assert_failed(result, kubectl, message):
    assert result.returncode == 1, result.err
    assert result.err == FAILED + message + "\n"
    assert result.out.endswith(EXCHANGING)
    assert OBTAINED not in result.out
    assert not any(a[:1] == ["apply"] for a in kubectl.args()), "applied despite a failed exchange"


# --- the request and a successful answer ------------------------------------

def test_success_sends_one_post_and_uses_the_token(exchange, server, kubectl):
    server.answers[TOKEN_PATH] = token_answer(TOKEN, expires_in=3600, kind="bearer")
    r = exchange(server.gateway)
    assert r.returncode == 0, r.err
    assert EXCHANGING + OBTAINED in r.out
    assert r.out.index("Exchanging") < r.out.index("Deploying APM agent...")
    assert r.err == ""
    (request,) = server.requests
    assert (request.method, request.path, request.protocol) == ("POST", TOKEN_PATH, "HTTP/1.1")
    assert request.body == b'{"client_id":"key-id-1","client_secret":"s3cret-Value-77"}'
    assert request.header("content-type") == "application/json"
    assert request.header("content-length") == str(len(request.body))
    assert request.header("accept-encoding") == "gzip"
    assert request.header("user-agent")
    assert request.header("referer") is None
    assert request.header("expect") is None
    assert kubectl.applied_token() == TOKEN


@pytest.mark.parametrize("key_id, secret, body", [
    ('id"q', "back\\slash", rb'{"client_id":"id\"q","client_secret":"back\\slash"}'),
    ("line\nfeed", "<b>&amp;", rb'{"client_id":"line\nfeed","client_secret":"\u003cb\u003e\u0026amp;"}'),
    ("tab\tcr\r", "bad\udcffbyte", rb'{"client_id":"tab\tcr\r","client_secret":"bad\ufffdbyte"}'),
    ("\u00e9\u2028", "\x01\x7f", b'{"client_id":"\xc3\xa9\\u2028","client_secret":"\\u0001\x7f"}'),
    (KEY_ID, "", b'{"client_id":"key-id-1","client_secret":""}'),
])
def test_request_body_escapes(exchange, server, key_id, secret, body):
    server.answers[TOKEN_PATH] = token_answer(TOKEN)
    r = exchange(server.gateway, key_id=key_id, secret=secret)
    assert r.returncode == 0, r.err
    (request,) = server.requests
    assert request.body == body


def test_missing_secret_still_exchanges(exchange, server):
    server.answers[TOKEN_PATH] = token_answer(TOKEN)
    r = exchange(server.gateway, secret=None)
    assert r.returncode == 0, r.err
    assert server.requests[0].body == b'{"client_id":"key-id-1","client_secret":""}'


@pytest.mark.parametrize("key_id", [KEY_ID, ""])  # a given token wins over a key pair
def test_no_exchange_when_a_token_is_given(exchange, server, kubectl, key_id):
    server.answers[TOKEN_PATH] = token_answer(TOKEN)
    r = exchange(server.gateway, key_id=key_id, extra=("--token", "given-token"), secrets=["given-token"])
    assert r.returncode == 0, r.err
    assert "Exchanging" not in r.out and "Gateway token" not in r.out
    assert server.requests == []
    assert kubectl.applied_token() == "given-token"


@pytest.mark.parametrize("extra, exchanges", [((), True), (("--token", "given-token"), False)],
                         ids=["key pair", "given token"])
def test_libcurl_is_loaded_only_for_an_exchange(exchange, server, kubectl, binary, tmp_path_factory,
                                               extra, exchanges):
    # The dynamic loader's own trace of this run: every library it maps,
    # whether linked or opened while the program runs.
    server.answers[TOKEN_PATH] = token_answer(TOKEN)
    trace = tmp_path_factory.mktemp("loader-trace")
    r = exchange(server.gateway, env={"LD_DEBUG": "files", "LD_DEBUG_OUTPUT": str(trace / "ld")},
                 extra=extra, secrets=["given-token"])
    assert r.returncode == 0, r.err
    assert kubectl.applied_token() == (TOKEN if exchanges else "given-token")
    assert len(server.requests) == (1 if exchanges else 0)
    # One file per process: the program's, and those of the kubectl calls.
    (log,) = [text for path in trace.iterdir()
              if f"initialize program: {binary}\n" in (text := path.read_text())]
    # The opener is not compared: in the sanitizer build it is the sanitizer
    # runtime, which wraps dlopen.
    mapped = re.findall(r"file=(libcurl\S*) \[0\];  (needed|dynamically loaded) by ", log)
    if exchanges:
        assert mapped == [("libcurl.so.4", "dynamically loaded")], log
    else:
        assert "libcurl" not in log, log


@pytest.mark.parametrize("stand_in, reason", [
    ("libz.so.1", "libcurl.so.4 has no function curl_global_init"),
    (None, "{folder}/libcurl.so.4: file too short"),
], ids=["another library", "not a library"])
def test_exchange_fails_when_libcurl_cannot_be_loaded(exchange, server, kubectl, binary, tmp_path_factory,
                                                     stand_in, reason):
    # The loader looks in LD_LIBRARY_PATH first, so a stand-in there hides
    # the system's libcurl from this run alone.
    folder = tmp_path_factory.mktemp("libcurl-stand-in")
    if stand_in:
        # A real shared library, one that libcurl itself needs, built for the
        # program's machine: the loader passes over another architecture's
        # copy (multiarch puts arm64's beside amd64's) and would find the
        # real libcurl after all.
        def machine(path):
            with open(path, "rb") as f:
                return f.read(20)[18:20]
        (library,) = [p for p in pathlib.Path("/usr/lib").glob(f"*/{stand_in}") if machine(p) == machine(binary)]
        (folder / "libcurl.so.4").symlink_to(library)
    else:
        (folder / "libcurl.so.4").write_bytes(b"")
    r = exchange(server.gateway, env={"LD_LIBRARY_PATH": str(folder)})
    assert_failed(r, kubectl, "token exchange request failed: cannot load libcurl: " + reason.format(folder=folder)
                  + "; " + LIBCURL_INSTALL_HINT)
    assert server.requests == []


def test_secret_without_id_is_ignored(exchange, server):
    r = exchange(server.gateway, key_id=None, extra=("--token", "given-token"), secrets=["given-token"])
    assert r.returncode == 0, r.err
    assert "Exchanging" not in r.out
    assert server.requests == []


@pytest.mark.parametrize("body, token", [
    (b'{"Token":"tok-Very-Secret-42"}', TOKEN),
    (b'{"TOKEN":"tok-Very-Secret-42","other":[1,{"token":2}]}', TOKEN),
    (b'{"token":"first-tok","Token":"tok-Very-Secret-42"}', TOKEN),
    (b'{"token":"tok-Very-Secret-42","token":null}', TOKEN),
    (b'\n  {"token" : "tok-Very-Secret-42"}  \n', TOKEN),
])
def test_success_forms(exchange, server, kubectl, body, token):
    server.answers[TOKEN_PATH] = Answer(200, body, [("Content-Type", "text/plain")])
    r = exchange(server.gateway, secrets=["first-tok"])
    assert r.returncode == 0, r.err
    assert kubectl.applied_token() == token


def test_gzip_answer_is_decompressed(exchange, server, kubectl):
    server.answers[TOKEN_PATH] = Answer(200, json.dumps({"token": TOKEN}).encode(), gzip=True)
    r = exchange(server.gateway)
    assert r.returncode == 0, r.err
    assert kubectl.applied_token() == TOKEN


def test_http2_is_used_when_the_server_offers_it(exchange, servers, pki, kubectl):
    server = servers(TokenServer(pki, http2=True))
    server.answers[TOKEN_PATH] = Answer(200, json.dumps({"token": TOKEN}).encode(), gzip=True)
    r = exchange(server.gateway)
    assert r.returncode == 0, r.err
    (request,) = server.requests
    assert request.protocol == "HTTP/2"
    assert request.method == "POST"
    assert request.body == b'{"client_id":"key-id-1","client_secret":"s3cret-Value-77"}'
    assert request.header("content-type") == "application/json"
    assert request.header("accept-encoding") == "gzip"
    assert kubectl.applied_token() == TOKEN


# A bearer token with white space or a control character can never
# authenticate the agent: the run stops before anything is applied, and the
# token is not shown.
@pytest.mark.parametrize("token", ["tok en-1", "tok-1\r", "tok-1\n", "\u00a0tok-1", "tok\u2028-1", "tok\u0085-1",
                                   "tok\x7f-1", "tok\x1b-1"])
def test_exchanged_token_that_can_never_authenticate_is_refused(exchange, server, kubectl, token):
    server.answers[TOKEN_PATH] = token_answer(token)
    r = exchange(server.gateway, secrets=[token.strip()])
    assert r.returncode == 1
    assert r.err == "[ERROR] Deployment failed: the gateway returned a token with white space or control characters\n"
    assert kubectl.flow() == []


# --- the key pair from the environment --------------------------------------

@pytest.mark.parametrize("options, env, sent", [
    ([], {"YORLIX_API_KEY_ID": KEY_ID, "YORLIX_API_KEY_SECRET": SECRET}, (KEY_ID, SECRET)),
    (["--api-key-id=", "--api-key-secret="], {"YORLIX_API_KEY_ID": KEY_ID, "YORLIX_API_KEY_SECRET": SECRET},
     (KEY_ID, SECRET)),
    (["--api-key-id", "id-from-option"], {"YORLIX_API_KEY_ID": KEY_ID, "YORLIX_API_KEY_SECRET": SECRET},
     ("id-from-option", SECRET)),
    (["--api-key-secret", "secret-from-option"],
     {"YORLIX_API_KEY_ID": KEY_ID, "YORLIX_API_KEY_SECRET": SECRET}, (KEY_ID, "secret-from-option")),
    (["--api-key-id", KEY_ID], {"YORLIX_API_KEY_SECRET": SECRET}, (KEY_ID, SECRET)),
    # An empty variable counts as unset, so an empty secret is sent.
    ([], {"YORLIX_API_KEY_ID": KEY_ID, "YORLIX_API_KEY_SECRET": ""}, (KEY_ID, "")),
], ids=["both variables", "empty options", "id option wins", "secret option wins", "id option, secret variable",
        "empty secret variable"])
def test_key_pair_from_the_environment(exchange, server, kubectl, options, env, sent):
    server.answers[TOKEN_PATH] = token_answer(TOKEN)
    r = exchange(server.gateway, key_id=None, secret=None, extra=options, env=env,
                 secrets=["secret-from-option"])
    assert r.returncode == 0, r.err
    assert EXCHANGING + OBTAINED in r.out
    (request,) = server.requests
    assert request.json() == {"client_id": sent[0], "client_secret": sent[1]}
    assert kubectl.applied_token() == TOKEN
    # The runner checks that no kubectl child got any of the variables.


@pytest.mark.parametrize("options, env", [
    (["--token", "tok-given-Option-5"], {"YORLIX_API_KEY_ID": KEY_ID, "YORLIX_API_KEY_SECRET": SECRET}),
    ([], {"YORLIX_GATEWAY_TOKEN": "tok-given-Option-5", "YORLIX_API_KEY_ID": KEY_ID,
          "YORLIX_API_KEY_SECRET": SECRET}),
    (["--api-key-id", KEY_ID], {"YORLIX_GATEWAY_TOKEN": "tok-given-Option-5"}),
], ids=["token option over key variables", "token variable over key variables", "token variable over key option"])
def test_given_token_wins_over_a_key_pair_from_anywhere(exchange, server, kubectl, options, env):
    server.answers[TOKEN_PATH] = token_answer(TOKEN)
    r = exchange(server.gateway, key_id=None, secret=None, extra=options, env=env, secrets=["tok-given-Option-5"])
    assert r.returncode == 0, r.err
    assert "Exchanging" not in r.out
    assert server.requests == []
    assert kubectl.applied_token() == "tok-given-Option-5"


# --- answers that fail ------------------------------------------------------

@pytest.mark.parametrize("answer, message", [
    (Answer(401), "token exchange returned 401: "),
    (Answer(500, b"line one\n  line two\r\n\n"), "token exchange returned 500: line one\n  line two\r\n\n"),
    (Answer(302, b"no location"), "token exchange returned 302: no location"),
    (Answer(300, b"choices", [("Location", "/elsewhere")]), "token exchange returned 300: choices"),
    (Answer(200, b'{"token":null}'), "token exchange returned empty token"),
    (Answer(200, b'{"access_token":"x"}'), "token exchange returned empty token"),
    (Answer(200, b'{"token":""}'), "token exchange returned empty token"),
    (Answer(200, b"null"), "token exchange returned empty token"),
])
def test_answers_judged_without_cause(exchange, server, kubectl, answer, message):
    server.answers[TOKEN_PATH] = answer
    r = exchange(server.gateway)
    assert_failed(r, kubectl, message)


def test_success_body_on_another_2xx_status_is_only_reported(run, pki, server, kubectl):
    # The body is shown verbatim, so this test's token is not a secret.
    server.answers[TOKEN_PATH] = Answer(201, b'{"token":"shown-verbatim"}')
    r = run("--gateway", server.gateway, "--ou", "o", "--cluster-name", "c", "--api-key-id", KEY_ID,
            "--api-key-secret", SECRET, env={"SSL_CERT_FILE": str(pki.ca)}, secrets=[SECRET])
    assert_failed(r, kubectl, 'token exchange returned 201: {"token":"shown-verbatim"}')


@pytest.mark.parametrize("body", [
    b'{"token":12345}',
    b'{"token":true}',
    b'{"token":{"v":"x"}}',
    b'["tok"]',
    b'"tok"',
    b"",
    b'{"token":"tok-Very-Secret-42"} trailing',
    b'{"token":"tok-Very-Secret-42"',
    b"<html>busy</html>",
])
def test_undecodable_answers(exchange, server, kubectl, body):
    server.answers[TOKEN_PATH] = Answer(200, body)
    r = exchange(server.gateway)
    assert r.returncode == 1
    assert r.err.startswith(FAILED + "failed to parse token response: ")
    assert len(r.err) > len(FAILED + "failed to parse token response: \n")
    assert_failed(r, kubectl, r.err[len(FAILED):-1])


@pytest.mark.parametrize("answer, reason", [
    (Answer(200, b'{"token":"abc"}', declared_length=500), None),   # connection closes mid-body
    (Answer(200, b"this is not gzip data", [("Content-Encoding", "gzip")]), None),
    (Answer(200, b'{"token":"' + b"x" * (1 << 20) + b'"}'), "larger than 1048576 bytes"),
])
def test_body_read_failures(exchange, server, kubectl, answer, reason):
    server.answers[TOKEN_PATH] = answer
    r = exchange(server.gateway)
    assert r.err.startswith(FAILED + "failed to read token response: "), r.err
    if reason:
        assert reason in r.err
    assert_failed(r, kubectl, r.err[len(FAILED):-1])


def test_answer_of_exactly_one_mebibyte_is_accepted(exchange, server, kubectl):
    filler = b" " * ((1 << 20) - len(json.dumps({"token": TOKEN})))
    body = json.dumps({"token": TOKEN}).encode() + filler
    assert len(body) == 1 << 20
    server.answers[TOKEN_PATH] = Answer(200, body)
    r = exchange(server.gateway)
    assert r.returncode == 0, r.err


# --- redirects --------------------------------------------------------------

@pytest.mark.parametrize("status", [307, 308])
def test_307_and_308_repeat_the_post(exchange, server, kubectl, status):
    server.answers[TOKEN_PATH] = redirect(status, "/v2/token")
    server.answers["/v2/token"] = token_answer(TOKEN)
    r = exchange(server.gateway)
    assert r.returncode == 0, r.err
    first, second = server.requests
    assert (second.method, second.path) == ("POST", "/v2/token")
    assert second.body == first.body
    assert second.header("content-type") == "application/json"
    assert second.header("content-length") == str(len(first.body))
    assert second.header("referer") == server.url()


@pytest.mark.parametrize("status", [301, 302, 303])
def test_301_302_303_continue_with_get_without_body(exchange, server, kubectl, status):
    server.answers[TOKEN_PATH] = redirect(status, server.url("/issued?x=1"))
    server.answers["/issued?x=1"] = token_answer(TOKEN)
    r = exchange(server.gateway)
    assert r.returncode == 0, r.err
    _, follow_up = server.requests
    assert (follow_up.method, follow_up.path, follow_up.body) == ("GET", "/issued?x=1", b"")
    assert follow_up.header("content-length") in (None, "0")
    assert follow_up.header("content-type") == "application/json"
    assert follow_up.header("referer") == server.url()
    assert kubectl.applied_token() == TOKEN


def test_redirected_answer_is_judged_like_the_first(exchange, server, kubectl):
    server.answers[TOKEN_PATH] = redirect(303, "/denied")
    server.answers["/denied"] = Answer(403, b"forbidden")
    r = exchange(server.gateway)
    assert_failed(r, kubectl, "token exchange returned 403: forbidden")


def test_redirect_to_another_server(exchange, servers, pki, server, kubectl):
    other = servers(TokenServer(pki))
    other.answers["/t"] = token_answer(TOKEN)
    server.answers[TOKEN_PATH] = redirect(307, other.url("/t", host="localhost"))
    r = exchange(server.gateway)
    assert r.returncode == 0, r.err
    (moved,) = other.requests
    assert moved.method == "POST" and moved.header("referer") == server.url()
    assert moved.json() == {"client_id": KEY_ID, "client_secret": SECRET}


def test_ten_requests_at_most(exchange, server, kubectl):
    # Nine redirects and then an answer: ten requests, accepted.
    server.answers[TOKEN_PATH] = redirect(307, "/hop1")
    for i in range(1, 9):
        server.answers[f"/hop{i}"] = redirect(302 if i % 2 else 307, f"/hop{i + 1}")
    server.answers["/hop9"] = token_answer(TOKEN)
    r = exchange(server.gateway)
    assert r.returncode == 0, r.err
    assert len(server.requests) == 10


def test_tenth_redirect_stops_the_exchange(exchange, server, kubectl):
    server.answers[TOKEN_PATH] = redirect(307, "/hop1")
    for i in range(1, 10):
        server.answers[f"/hop{i}"] = redirect(307, server.url(f"/hop{i + 1}"))
    r = exchange(server.gateway)
    assert_failed(r, kubectl, f'token exchange request failed: Post "{server.url("/hop10")}": '
                              "stopped after 10 redirects")
    assert len(server.requests) == 10
    assert all(req.method == "POST" and req.body == server.requests[0].body for req in server.requests)


def test_redirect_loop_is_cut_at_ten_requests(exchange, server, kubectl):
    server.answers[TOKEN_PATH] = redirect(302, TOKEN_PATH)
    r = exchange(server.gateway)
    assert_failed(r, kubectl, f'token exchange request failed: Post "{TOKEN_PATH}": stopped after 10 redirects')
    assert len(server.requests) == 10


def test_redirect_from_https_to_plain_http_is_refused(exchange, servers, server, kubectl):
    plain = servers(PlainHttpServer())
    target = f"http://127.0.0.1:{plain.port}/token"
    server.answers[TOKEN_PATH] = redirect(307, target)
    r = exchange(server.gateway)
    assert_failed(r, kubectl, f'token exchange request failed: Post "{target}": '
                              "refusing to follow a redirect from HTTPS to plain HTTP")
    assert plain.accepted == 0


def test_unparsable_location(exchange, server, kubectl):
    server.answers[TOKEN_PATH] = redirect(307, "https://bad host/x")
    r = exchange(server.gateway)
    assert_failed(r, kubectl, f'token exchange request failed: Post "{server.url()}": failed to parse '
                              'Location header "https://bad host/x": invalid character " " in host name')


# --- connections, TLS and URLs ----------------------------------------------

def test_untrusted_certificate(exchange, servers, other_pki, kubectl):
    stranger = servers(TokenServer(other_pki))
    stranger.answers[TOKEN_PATH] = token_answer(TOKEN)
    r = exchange(stranger.gateway)
    prefix = f'token exchange request failed: Post "{stranger.url()}": '
    assert r.err.startswith(FAILED + prefix), r.err
    assert "certificate" in r.err.lower()
    assert_failed(r, kubectl, r.err[len(FAILED):-1])
    assert stranger.requests == []


def test_certificate_must_name_the_address(exchange, servers, tmp_path, kubectl):
    named_only = make_pki(tmp_path / "named-only", names=["gateway.test"], ips=())
    server = servers(TokenServer(named_only))
    server.answers[TOKEN_PATH] = token_answer(TOKEN)
    r = exchange(server.gateway, env={"SSL_CERT_FILE": str(named_only.ca)})
    assert r.err.startswith(FAILED + f'token exchange request failed: Post "{server.url()}": '), r.err
    assert server.requests == []
    assert_failed(r, kubectl, r.err[len(FAILED):-1])


def test_trust_from_a_certificate_directory(exchange, server, pki, tmp_path, kubectl):
    # A plain file name, not an OpenSSL hash link, is enough.
    certs = tmp_path / "certs"
    certs.mkdir()
    (certs / "gateway-ca.pem").write_bytes(pki.ca.read_bytes())
    server.answers[TOKEN_PATH] = token_answer(TOKEN)
    r = exchange(server.gateway, env={"SSL_CERT_FILE": None, "SSL_CERT_DIR": f"/nonexistent:{certs}"})
    assert r.returncode == 0, r.err


def test_refused_connection(exchange, servers, kubectl):
    closed = servers(SilentServer())
    port = closed.port
    closed.stop()
    r = exchange(f"127.0.0.1:{port}")
    prefix = f'token exchange request failed: Post "https://127.0.0.1:{port}{TOKEN_PATH}": '
    assert r.err.startswith(FAILED + prefix), r.err
    assert_failed(r, kubectl, r.err[len(FAILED):-1])


# A gateway with a space or a control character in it, without a host
# before its port, with a port that is no number or an unclosed bracket is
# refused on the command line before any of this (test_cli.py); these pass
# that check and fail only here.
@pytest.mark.parametrize("gateway, reason", [
    ("gateway.local%zzhost", 'invalid URL escape "%zz"'),
])
def test_unparsable_url_makes_no_connection(exchange, servers, kubectl, gateway, reason):
    # Any attempt would go through this proxy, which records it.
    proxy = servers(ConnectProxy())
    r = exchange(gateway, env={"HTTPS_PROXY": f"http://{proxy.address}"})
    url = f"https://{gateway}{TOKEN_PATH}"
    quoted = json.dumps(url).replace("\\u0001", "\\x01")
    assert_failed(r, kubectl, f"token exchange request failed: parse {quoted}: {reason}")
    assert proxy.accepted == 0


# --- proxies ----------------------------------------------------------------

@pytest.mark.parametrize("variable, value", [
    ("HTTPS_PROXY", "http://{proxy}"),
    ("https_proxy", "http://{proxy}"),
    ("HTTPS_PROXY", "{proxy}"),  # no scheme: an HTTP proxy
])
def test_proxy_tunnels_a_named_gateway(exchange, servers, server, kubectl, variable, value):
    proxy = servers(ConnectProxy())
    server.answers[TOKEN_PATH] = token_answer(TOKEN)
    env = {variable: value.format(proxy=proxy.address), "NO_PROXY": "other.test,10.0.0.0/8"}
    r = exchange(f"gateway.test:{server.port}", env=env)
    assert r.returncode == 0, r.err
    assert proxy.targets == [("CONNECT", f"gateway.test:{server.port}")]
    (request,) = server.requests
    assert request.header("host") == f"gateway.test:{server.port}"


def test_proxy_failure_is_a_request_failure(exchange, servers, kubectl):
    dead = servers(SilentServer())
    port = dead.port
    dead.stop()
    r = exchange("gateway.test:443", env={"HTTPS_PROXY": f"http://127.0.0.1:{port}"})
    prefix = f'token exchange request failed: Post "https://gateway.test:443{TOKEN_PATH}": proxy: '
    assert r.err.startswith(FAILED + prefix), r.err
    assert_failed(r, kubectl, r.err[len(FAILED):-1])


@pytest.mark.parametrize("no_proxy", ["gateway.localhost", "*", ".localhost", "x.test, GATEWAY.localhost"])
def test_no_proxy_bypasses_the_proxy(exchange, servers, server, kubectl, no_proxy):
    # *.localhost names resolve to loopback inside libcurl, so the direct
    # connection never needs a name server.
    proxy = servers(ConnectProxy())
    server.answers[TOKEN_PATH] = token_answer(TOKEN)
    r = exchange(f"gateway.localhost:{server.port}",
                 env={"HTTPS_PROXY": f"http://{proxy.address}", "NO_PROXY": no_proxy})
    assert r.returncode == 0, r.err
    assert proxy.accepted == 0
    assert len(server.requests) == 1


def test_lower_case_no_proxy(exchange, servers, server, kubectl):
    proxy = servers(ConnectProxy())
    server.answers[TOKEN_PATH] = token_answer(TOKEN)
    r = exchange(f"gateway.localhost:{server.port}",
                 env={"https_proxy": f"http://{proxy.address}", "no_proxy": "gateway.localhost"})
    assert r.returncode == 0, r.err
    assert proxy.accepted == 0


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_loopback_never_uses_the_proxy(exchange, servers, server, kubectl, host):
    proxy = servers(ConnectProxy())
    server.answers[TOKEN_PATH] = token_answer(TOKEN)
    r = exchange(f"{host}:{server.port}", env={"HTTPS_PROXY": f"http://{proxy.address}"})
    assert r.returncode == 0, r.err
    assert proxy.accepted == 0


def test_http_proxy_does_not_apply(exchange, servers, server, kubectl):
    proxy = servers(ConnectProxy())
    server.answers[TOKEN_PATH] = token_answer(TOKEN)
    r = exchange(f"gateway.localhost:{server.port}",
                 env={"HTTP_PROXY": f"http://{proxy.address}", "http_proxy": f"http://{proxy.address}",
                      "ALL_PROXY": f"http://{proxy.address}"})
    assert r.returncode == 0, r.err
    assert proxy.accepted == 0


# --- time limits (these wait for the real bounds) ---------------------------

def test_tls_handshake_is_bounded_at_ten_seconds(exchange, servers, kubectl):
    silent = servers(SilentServer())
    started = time.monotonic()
    r = exchange(f"127.0.0.1:{silent.port}")
    elapsed = time.monotonic() - started
    assert_failed(r, kubectl, f'token exchange request failed: Post "https://127.0.0.1:{silent.port}{TOKEN_PATH}": '
                              "TLS handshake timed out after 10 seconds")
    assert 10 <= elapsed < 20
    assert silent.accepted == 1


@pytest.mark.slow
def test_exchange_without_answer_is_bounded_at_sixty_seconds(exchange, server, kubectl):
    server.answers[TOKEN_PATH] = Answer(hang=True)
    started = time.monotonic()
    r = exchange(server.gateway, timeout=150)
    elapsed = time.monotonic() - started
    assert_failed(r, kubectl, f'token exchange request failed: Post "{server.url()}": no answer within 60 seconds')
    assert 60 <= elapsed < 75
    assert wait_until(lambda: len(server.requests) == 1)

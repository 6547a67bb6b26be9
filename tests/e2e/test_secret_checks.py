"""The shared runner's secret checks catch what they are meant to catch. The
program never prints a secret on purpose, so each case makes a secret equal
to a value it does print (the cluster name) or leaves one in a file."""
import pytest

from token_server import TOKEN_PATH, TokenServer, make_pki, token_answer

LEAKY = "leaky-value-5"
BASE = ("--gateway", "g", "--ou", "o", "--cluster-name", LEAKY)


@pytest.mark.parametrize("given", [
    ("--token", LEAKY),
    ("-token", LEAKY),
    ("--token=" + LEAKY,),
    ("-token=" + LEAKY,),
    ("--token", "tok-other-1", "--api-key-secret", LEAKY),
    ("--token", "tok-other-1", "-api-key-secret=" + LEAKY),
])
def test_secret_options_are_checked_in_every_form(run, kubectl, given):
    with pytest.raises(AssertionError, match="leaked to the console"):
        run(*BASE, *given)


def test_values_of_three_bytes_or_fewer_are_not_checked(run, kubectl):
    # "t" or "abc" turn up in ordinary output by chance.
    r = run("--gateway", "g", "--ou", "o", "--cluster-name", "abc", "--token", "abc")
    assert r.returncode == 0, r.err
    assert "Cluster Name: abc" in r.out


def test_tokens_issued_by_a_token_server_are_checked(run, kubectl, tmp_path):
    pki = make_pki(tmp_path / "pki")
    server = TokenServer(pki)
    try:
        server.answers[TOKEN_PATH] = token_answer(LEAKY)
        with pytest.raises(AssertionError, match="leaked to the console"):
            run("--gateway", server.gateway, "--ou", "o", "--cluster-name", LEAKY, "--api-key-id", "key-id-1",
                env={"SSL_CERT_FILE": str(pki.ca)})
    finally:
        server.stop()


def test_secret_left_in_a_file_is_caught(run, kubectl):
    (run.home / "left-behind").write_text("token: tok-in-a-file-3\n")
    with pytest.raises(AssertionError, match="left in .*left-behind"):
        run("--gateway", "g", "--ou", "o", "--cluster-name", "c", "--token", "tok-in-a-file-3")

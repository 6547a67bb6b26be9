"""Credentials from the environment instead of the command line, where every
local user can read them: YORLIX_GATEWAY_TOKEN, YORLIX_API_KEY_ID and
YORLIX_API_KEY_SECRET stand in for options that are absent or empty, and no
kubectl child ever sees them. (The key pair's exchange is in
test_token_exchange.py.) The runner checks every kubectl call's environment
for the three names after every run."""
import pytest

from conftest import CREDENTIAL_VARIABLES
from console_texts import BANNER

ARGS = ("--gateway", "g", "--ou", "o", "--cluster-name", "c")
NO_TOKEN = "[ERROR] Deployment failed: no gateway token: pass --token, or --api-key-id and --api-key-secret\n"
FROM_ENV = "tok-From-Environment-1"
FROM_OPTION = "tok-From-Option-2"


@pytest.mark.parametrize("options, env, applied", [
    ([], {"YORLIX_GATEWAY_TOKEN": FROM_ENV}, FROM_ENV),
    (["--token="], {"YORLIX_GATEWAY_TOKEN": FROM_ENV}, FROM_ENV),
    (["--token", FROM_OPTION], {"YORLIX_GATEWAY_TOKEN": FROM_ENV}, FROM_OPTION),
    (["--token", FROM_OPTION], {"YORLIX_GATEWAY_TOKEN": ""}, FROM_OPTION),
    # Without an API key ID, a secret alone changes nothing.
    ([], {"YORLIX_GATEWAY_TOKEN": FROM_ENV, "YORLIX_API_KEY_SECRET": "s3cret-unused-4"}, FROM_ENV),
], ids=["variable", "empty option", "option wins", "empty variable, option", "secret variable alone"])
def test_gateway_token_from_the_environment(run, kubectl, options, env, applied):
    r = run(*ARGS, *options, env=env)
    assert r.returncode == 0, r.err
    assert kubectl.applied_token() == applied
    assert "Exchanging" not in r.out


@pytest.mark.parametrize("env", [
    {"YORLIX_GATEWAY_TOKEN": ""},
    {"YORLIX_GATEWAY_TOKEN": "", "YORLIX_API_KEY_ID": "", "YORLIX_API_KEY_SECRET": "s3cret-unused-4"},
], ids=["empty token variable", "empty key ID variable"])
def test_empty_variables_count_as_unset(run, kubectl, env):
    r = run(*ARGS, env=env)
    assert (r.returncode, r.out, r.err) == (1, BANNER, NO_TOKEN)
    assert kubectl.calls() == []


@pytest.mark.parametrize("options", [[], ["--token", FROM_OPTION]], ids=["used", "overridden by the option"])
def test_no_kubectl_child_gets_the_variables(run, kubectl, options):
    # Every kind of kubectl call: detection, the namespace query, the two
    # applies, readiness and the two listings.
    env = {"YORLIX_GATEWAY_TOKEN": FROM_ENV, "YORLIX_API_KEY_ID": "key-id-unused",
           "YORLIX_API_KEY_SECRET": "s3cret-unused-4", "KEEP_ME": "1"}
    r = run("--gateway", "g", "--ou", "o", *options, env=env)
    assert r.returncode == 0, r.err
    calls = kubectl.calls()
    assert len(calls) == 7
    for call in calls:
        names = [entry.split("=", 1)[0] for entry in call["env"]]
        assert not set(names).intersection(CREDENTIAL_VARIABLES), call["args"]
        # Only these three go; the rest of the environment stays.
        assert "KEEP_ME=1" in call["env"]


def test_variables_given_twice_reach_no_child(run, kubectl):
    entries = ([f"{k}={v}" for k, v in run.env.items()]
               + [f"{name}=first-{i}-value" for i, name in enumerate(CREDENTIAL_VARIABLES)]
               + [f"{name}=second-{i}-value" for i, name in enumerate(CREDENTIAL_VARIABLES)])
    r = run.with_raw_environment([*ARGS, "--token", FROM_OPTION], entries,
                                 secrets=[e.split("=", 1)[1] for e in entries if e.startswith("YORLIX_")])
    assert r.returncode == 0, r.err
    assert kubectl.calls()
    for call in kubectl.calls():
        assert not [e for e in call["env"] if e.startswith("YORLIX_")], call["args"]

/*
 * Runs Deploy from start to finish against scripted kubectl answers and compares the console text,
 * the error, the token and cluster name in the manifest, and the number of pauses. The transcripts
 * fix the order of the steps: kubeconfig, cluster name, token, namespace, announcement, temporary
 * directory and manifest, two applies, the wait for readiness, and the report. A step that fails
 * ends the run, so the expected output stops at that point. Once both applies are through, the
 * report is printed even if the agent never gets ready. A row without an error expects the run to
 * succeed.
 */
#include "deploy/apm_installer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/encoders.h"
#include "deploy/config.h"
#include "deploy_flow_fixture.h"

namespace yorlix::deploy {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

namespace fs = std::filesystem;

// Each test runs Deploy against scripted kubectl answers, a table row at a
// time; the harness (ScriptedIO, the transcript's pieces, DeployFlow::Check)
// is in deploy_flow_fixture.h.

TEST_F(DeployFlow, SettlingTheClusterNameAndTheToken) {
  // A cluster name that was not given is kubectl's current context, trimmed: "\t prod-eu \n" gives
  // prod-eu. If the question fails, runs out of time or brings only white space, default-cluster
  // is used and the run goes on; the "prod-" printed before a time-out is thrown away. The token
  // has no such default, and without one the run ends. An exchanged token with a control character
  // is refused before the success line is printed, an empty one only after it.
  const std::vector<Row> rows = {
      {.label = "cluster name given: no detection",
       .out = Deployed("prod"),
       .manifestToken = "tok-1",
       .manifestCluster = "prod"},
      {.label = "cluster name given with spaces: kept as it is",
       .configure = [](Config& c) { c.clusterName = " eu 1 "; },
       .out = Deployed(" eu 1 "),
       .manifestToken = "tok-1",
       .manifestCluster = " eu 1 "},
      {.label = "detected name, trimmed",
       .configure = NoClusterName(),
       .answers = {{"config current-context", {Says("\t prod-eu \n")}}},
       .out = kDetect + "Detected cluster name: prod-eu\n" + Deployed("prod-eu"),
       .manifestToken = "tok-1",
       .manifestCluster = "prod-eu"},
      {.label = "detection fails: default name, its error unseen",
       .configure = NoClusterName(),
       .answers = {{"config current-context", {Exits(1, "error: current-context is not set\n")}}},
       .out = kDetect + "Could not detect cluster name, using: default-cluster\n" + Deployed("default-cluster"),
       .manifestToken = "tok-1",
       .manifestCluster = "default-cluster"},
      {.label = "detection runs into its time limit: default name",
       .configure = NoClusterName(),
       .answers = {{"config current-context", {Answer{"prod-", "", Fail("killed after 30s time limit")}}}},
       .out = kDetect + "Could not detect cluster name, using: default-cluster\n" + Deployed("default-cluster"),
       .manifestToken = "tok-1",
       .manifestCluster = "default-cluster"},
      {.label = "detection reports an empty name: default name",
       .configure = NoClusterName(),
       .answers = {{"config current-context", {Says(" \n")}}},
       .out = kDetect + "Could not detect cluster name, using: default-cluster\n" + Deployed("default-cluster"),
       .manifestToken = "tok-1",
       .manifestCluster = "default-cluster"},
      {.label = "key pair exchanged after the cluster name, before the announcement",
       .configure =
           [](Config& c) {
             // KeyPair returns a function that edits a Config; it is called here at once so that a
             // second change can follow in the same row.
             KeyPair()(c);
             // An empty name is what makes the run ask kubectl. With the key pair set as well, the
             // transcript shows detection and exchange in their order.
             c.clusterName.clear();
           },
       .answers = {{"config current-context", {Says("ctx\n")}}},
       .out = kDetect + "Detected cluster name: ctx\n"
                        "Exchanging API key for gateway token...\n"
                        "$ exchange 10.0.0.1 key-1 secret-1\n"
                        "Gateway token obtained successfully\n" +
              Deployed("ctx"),
       .manifestToken = "exchanged-token-1",
       .manifestCluster = "ctx"},
      {.label = "given token wins over the key pair",
       .configure = KeyPair("given-1"),
       .out = Deployed("prod"),
       .manifestToken = "given-1",
       .manifestCluster = "prod"},
      {.label = "exchange fails: nothing created or run",
       .configure = KeyPair(),
       .exchanged = Fail("token request failed: status 401"),
       .out = "Exchanging API key for gateway token...\n$ exchange 10.0.0.1 key-1 secret-1\n",
       .error = "failed to exchange API key for token: token request failed: status 401"},
      {.label = "no token at all: nothing created or run",
       .configure = [](Config& c) { c.gatewayToken.clear(); },
       .error = "no gateway token: pass --token, or --api-key-id and --api-key-secret"},
      {.label = "an exchanged token that cannot authenticate: refused, nothing applied",
       .configure = KeyPair(),
       .exchanged = std::string("tok\r"),
       .out = "Exchanging API key for gateway token...\n$ exchange 10.0.0.1 key-1 secret-1\n",
       .error = "the gateway returned a token with white space or control characters"},
      {.label = "an exchanged empty token counts as none",
       .configure = KeyPair(),
       .exchanged = std::string(),
       .out = "Exchanging API key for gateway token...\n$ exchange 10.0.0.1 key-1 secret-1\n"
              "Gateway token obtained successfully\n",
       .error = "no gateway token: pass --token, or --api-key-id and --api-key-secret"},
  };
  for (const Row& row : rows) Check(row);
}

// An explicit kubeconfig that is not there stops the run before anything
// is detected, exchanged, written or run; one that exists is left to
// discovery, whatever kind of file it is.
TEST_F(DeployFlow, ExplicitKubeconfigMustExist) {
  const std::string dir = scratch_ + "/kube";
  fs::create_directories(dir);
  // The stream is a temporary and closes at the end of this statement, so the file is complete
  // before a row looks for it.
  std::ofstream(dir + "/config") << "apiVersion: v1\n";
  // The link exists but its target is never made. A check that follows links finds nothing, and
  // the row expects this path to be refused like a missing file.
  fs::create_symlink(dir + "/gone", dir + "/dangling");
  fs::create_symlink(dir + "/config", dir + "/link");
  // Builds the configuring step for a path. Name and token are cleared and a key pair is set, so
  // that a run that gets past the kubeconfig check has to detect and to exchange, and both leave
  // lines in the transcript.
  auto given = [](std::string path) {
    // Captures the path by copy, because the function is called later, when the row is run, and
    // this call's parameter is gone by then.
    return [path](Config& c) {
      c.kubeconfig = path;
      c.clusterName.clear();
      c.gatewayToken.clear();
      c.apiKeyID = "key-1";
      c.apiKeySecret = "secret-1";
    };
  };
  // The name is default-cluster because the accepted rows let detection exit with 1; the check of
  // the file is thus tested without a usable context.
  const std::string exchangedAndDetected = kDetect + "Could not detect cluster name, using: default-cluster\n" +
                                           "Exchanging API key for gateway token...\n"
                                           "$ exchange 10.0.0.1 key-1 secret-1\n"
                                           "Gateway token obtained successfully\n" +
                                           Deployed("default-cluster");
  auto refused = [&](const char* label, const std::string& path) {
    // No output is expected: neither detection nor exchange may have left a line. The message
    // repeats the path as it was given, so a tilde stays a tilde.
    return Row{.label = label, .configure = given(path), .error = "kubeconfig file not found: " + path};
  };
  auto accepted = [&](const char* label, const std::string& path) {
    // The path does not show in the output, so one expected text serves every accepted row.
    return Row{.label = label,
               .configure = given(path),
               .answers = {{"config current-context", {Exits(1)}}},
               .out = exchangedAndDetected,
               .manifestToken = "exchanged-token-1",
               .manifestCluster = "default-cluster"};
  };
  // Only existence counts, which is why a directory passes. A path below a regular file cannot
  // exist and is refused like a missing one, and an empty path means that none was given.
  const std::vector<Row> rows = {
      refused("missing file", dir + "/missing"),
      refused("dangling symbolic link", dir + "/dangling"),
      refused("below a file", dir + "/config/config"),
      refused("a tilde no shell expanded", "~/.kube/config"),
      refused("relative, missing", "nowhere/kube.conf"),
      accepted("existing file", dir + "/config"),
      accepted("link to an existing file", dir + "/link"),
      accepted("a directory", dir),
      accepted("not given", ""),
  };
  for (const Row& row : rows) Check(row);
}

// KUBECONFIG naming one file that is not there stops the run just as early;
// a list, an existing file or an explicit --kubeconfig leave it to discovery
// and kubectl.
TEST_F(DeployFlow, KubeconfigVariableNamingOneFileMustExist) {
  const std::string dir = scratch_ + "/kube";
  fs::create_directories(dir);
  std::ofstream(dir + "/config") << "apiVersion: v1\n";
  // Again a link without a target, this time to be named by the variable.
  fs::create_symlink(dir + "/gone", dir + "/dangling");
  // Only the path and the cluster name are changed; the token stays as configured, so these rows
  // run without an exchange.
  auto run = [](std::string explicitPath) {
    return [explicitPath](Config& c) {
      // Empty in the rows that test the variable alone. When it is set it takes precedence, and
      // the variable is not checked at all.
      c.kubeconfig = explicitPath;
      c.clusterName.clear();
    };
  };
  // The output when the run goes on, with the name ctx taken from the scripted context.
  const std::string deployed = kDetect + "Detected cluster name: ctx\n" + Deployed("ctx");
  // The message adds where the path came from, which tells it apart from the refusal of an
  // explicit --kubeconfig.
  auto refused = [&](const char* label, const std::string& variable) {
    return Row{.label = label,
               .configure = run(""),
               .kubeconfigEnv = variable,
               .error = "kubeconfig file not found: " + variable + " (from KUBECONFIG)"};
  };
  // nullopt leaves the variable unset and "" sets it to nothing; the run must treat both as no
  // kubeconfig named.
  auto accepted = [&](const char* label, std::optional<std::string> variable, std::string explicitPath = "") {
    return Row{.label = label,
               .configure = run(std::move(explicitPath)),
               .answers = {{"config current-context", {Says("ctx\n")}}},
               .kubeconfigEnv = std::move(variable),
               .out = deployed,
               .manifestToken = "tok-1",
               .manifestCluster = "ctx"};
  };
  // A colon makes the value a list, and a list is not checked: `missing:` is accepted although its
  // only file is not there, while the same path without the colon is refused. When the option and
  // the variable both name missing files, the error speaks of the option only.
  const std::vector<Row> rows = {
      refused("missing file", dir + "/missing"),
      refused("dangling symbolic link", dir + "/dangling"),
      refused("relative, missing", "kube.conf"),
      accepted("existing file", dir + "/config"),
      accepted("a directory", dir),
      accepted("a list of missing files: kubectl's to merge", dir + "/a:" + dir + "/b"),
      accepted("a list that ends in a colon", dir + "/missing:"),
      accepted("empty", ""),
      accepted("unset", std::nullopt),
      accepted("an existing --kubeconfig wins", dir + "/missing", dir + "/config"),
      {.label = "none anywhere: a note, then kubectl's defaults",
       .configure = run(""),
       .answers = {{"config current-context", {Says("ctx\n")}}},
       .noKubeconfigAnywhere = true,
       .out = deployed,
       .err = "No kubeconfig found (looked for --kubeconfig, KUBECONFIG, " + scratch_ +
              "/nowhere/.kube/config, /etc/kubernetes/admin.conf, /root/.kube/config): kubectl will use its own "
              "defaults\n",
       .manifestToken = "tok-1",
       .manifestCluster = "ctx"},
      {.label = "a missing --kubeconfig is named first",
       .configure = run(dir + "/gone.conf"),
       .kubeconfigEnv = dir + "/missing",
       .error = "kubeconfig file not found: " + dir + "/gone.conf"},
  };
  for (const Row& row : rows) {
    // The expected note requires that none of the places looked at has a file. The home directory
    // in it lies below scratch_, but the other two paths are absolute and belong to the machine,
    // so where one of them exists the row cannot hold and is left out.
    if (row.noKubeconfigAnywhere &&
        (fs::exists("/etc/kubernetes/admin.conf") || fs::exists("/root/.kube/config"))) {
      continue;  // this machine has a kubeconfig of its own
    }
    Check(row);
  }
}

TEST_F(DeployFlow, TemporaryDirectoryManifestAndApply) {
  // The rows follow the run step by step. The first two end before a manifest exists and so expect
  // no token or cluster in one; from the first apply on it has been written, even if kubectl then
  // fails or cannot be started. Mind the order of the arguments: Says takes standard output and
  // then standard error, Answer adds the status behind those two, but Exits takes the code, then
  // standard error, then standard output.
  const std::vector<Row> rows = {
      {.label = "temporary directory cannot be created",
       .tempBase = TempBase::kMissing,
       .out = Announcement("prod"),
       .error = "failed to create temp dir: mkdir $TMPDIR/apm-deploy-N: no such file or directory"},
      {.label = "manifest cannot be written",
       .tempBase = TempBase::kTooLong,
       .out = Announcement("prod"),
       .error = "failed to write manifest: open $TMPDIR/apm-deploy-N/apm-agent-config.yaml: file name too long"},
      {.label = "first apply fails: kubectl's message on the console, no second apply, no wait, no report",
       .answers = {{"apply -f FIRST", {Exits(1, "error: unable to recognize\n", "partial\n")}}},
       .out = Announcement("prod") + kApplying + "partial\n",
       .err = "error: unable to recognize\n",
       .error = "failed to apply manifests: exit status 1",
       .manifestToken = "tok-1",
       .manifestCluster = "prod"},
      {.label = "first apply cannot start",
       .answers = {{"apply -f FIRST",
                    {Answer{"", "", Fail("exec: \"kubectl\": executable file not found in $PATH")}}}},
       .out = Announcement("prod") + kApplying,
       .error = "failed to apply manifests: exec: \"kubectl\": executable file not found in $PATH",
       .manifestToken = "tok-1",
       .manifestCluster = "prod"},
      {.label = "second apply fails: both ran, kubectl's lines in order, no wait, no report",
       .answers = {{"apply -f FIRST", {Says("secret/yox-apm-agent-token configured\n", "Warning: one\n")}},
                   {"apply -f SECOND", {Exits(1, "Error from server (InternalError): boom\n",
                                              "deployment.apps/yox-apm-agent configured\n")}}},
       .out = Announcement("prod") + kApplying + "secret/yox-apm-agent-token configured\n" + kApplySecond +
              "deployment.apps/yox-apm-agent configured\n",
       .err = "Warning: one\nError from server (InternalError): boom\n",
       .error = "failed to apply manifests: exit status 1",
       .manifestToken = "tok-1",
       .manifestCluster = "prod"},
      {.label = "second apply killed: the same failure",
       .answers = {{"apply -f SECOND", {Answer{"", "", Fail("signal: killed")}}}},
       .out = Announcement("prod") + kApplying + "applied first\n" + kApplySecond,
       .error = "failed to apply manifests: signal: killed",
       .manifestToken = "tok-1",
       .manifestCluster = "prod"},
  };
  for (const Row& row : rows) Check(row);
}

// What kubectl writes to its standard error during the apply reaches the
// console line by line with every form of the token masked; its standard
// output is left alone.
TEST_F(DeployFlow, ApplyErrorsAreShownWithTheTokenMasked) {
  // Contains the characters that change when a token is written into JSON: a quote, a backslash,
  // and <, > and &. Each form below therefore differs from the plain one, and masking the plain
  // text alone would not catch them.
  const std::string token = "t<\"o\\k>&1";
  const std::string escaped = "t\\u003c\\\"o\\\\k\\u003e\\u00261";
  const std::string twice = "t\\\\u003c\\\\\\\"o\\\\\\\\k\\\\u003e\\\\u00261";
  // One line with three forms of the token: Base64 under data, twice escaped in the annotation and
  // once escaped under stringData.
  const std::string patch = "{\"data\":{\"token\":\"" + base::Base64(token) +
                            "\"},\"metadata\":{\"annotations\":{\"last-applied\":\"{\\\"token\\\":\\\"" + twice +
                            "\\\"}\"}},\"stringData\":{\"token\":\"" + escaped + "\"}}";
  // Each form is replaced as a whole by one mark. The quotes around it belong to the JSON and
  // stay.
  const std::string maskedPatch =
      "{\"data\":{\"token\":\"[REDACTED]\"},\"metadata\":{\"annotations\":{\"last-applied\":\"{\\\"token\\\":\\\"[REDACTED]"
      "\\\"}\"}},\"stringData\":{\"token\":\"[REDACTED]\"}}";
  const std::string secretConfigured = "secret/yox-apm-agent-token configured\n";
  // `apply` answers the apply of `file`; the other one succeeds.
  auto row = [&](const char* label, const std::string& file, Answer apply, std::string out, std::string err,
                 std::string error) {
    // The token is expected unchanged in the manifest: masking applies to what is shown, not to
    // what is applied.
    return Row{.label = label,
               .configure = [token](Config& c) { c.gatewayToken = token; },
               .answers = {{"apply -f " + file, {std::move(apply)}}},
               .out = Announcement("prod") + kApplying + std::move(out),
               .err = std::move(err),
               .error = std::move(error),
               .manifestToken = token,
               .manifestCluster = "prod"};
  };
  // The first row's error output ends without a newline, and one is added. In the second row two
  // tokens stand directly behind each other and must give two marks, so the search has to go on
  // right after a match. A warning from an apply that succeeds is shown and masked too, without
  // failing the run.
  const std::vector<Row> rows = {
      row("the patch kubectl failed to apply, a partial last line", "FIRST",
          Exits(1, "error when applying patch:\n" + patch + "\nfor: \"FIRST\": value " + token + " is invalid",
                secretConfigured),
          secretConfigured,
          // ended, so that the failure line that follows starts a line
          "error when applying patch:\n" + maskedPatch + "\nfor: \"FIRST\": value [REDACTED] is invalid\n",
          "failed to apply manifests: exit status 1"),
      row("a warning beside a successful first apply", "FIRST",
          Answer{secretConfigured, "Warning: " + token + token + "\n", Ok()},
          secretConfigured + kApplySecond + "applied second\n" + kApplied + kReadyAtOnce + Report(),
          "Warning: [REDACTED][REDACTED]\n", ""),
      row("the second apply's errors are masked alike", "SECOND",
          Exits(1, "Error from server: value " + base::Base64(token) + " refused\n"),
          "applied first\n" + kApplySecond, "Error from server: value [REDACTED] refused\n",
          "failed to apply manifests: exit status 1"),
  };
  for (const Row& r : rows) Check(r);
}

// Ready means the rollout is complete: every answer that is not is a dot
// and a pause, then a complete one ends the wait. The query is asked for
// its standard output alone (the transcript's "stdout only"); that a warning
// on standard error then spoils nothing, the black-box suite shows with the
// real child.
TEST_F(DeployFlow, ReadinessFollowsTheRollout) {
  // The part of the output shared by all rows, up to the point where the first readiness query is
  // made.
  const std::string head = Announcement("prod") + kAppliedBoth + kApplied + kWaiting;
  // One answer that does not count costs one dot and one more query.
  const std::string afterOneMiss = head + kReadyQuery + "." + kReadyQuery + "\nAPM agent ready\n" + Report();
  // For answers that must end the wait at once: one query, no dot, no pause.
  auto ready = [&](const char* label, Answer answer) {
    return Row{.label = label,
               .answers = {{kReadyArgs, {std::move(answer)}}},
               .out = head + kReadyQuery + "\nAPM agent ready\n" + Report(),
               .manifestToken = "tok-1",
               .manifestCluster = "prod"};
  };
  // The answer under test is followed by a complete one. If it were wrongly taken as ready, the
  // second query, the dot and the pause would all be missing.
  auto notYet = [&](const char* label, Answer answer) {
    return Row{.label = label,
               .answers = {{kReadyArgs, {std::move(answer), Says(kRolledOut)}}},
               .out = afterOneMiss,
               .manifestToken = "tok-1",
               .manifestCluster = "prod",
               .pauses = 1};
  };
  // Six numbers are expected: generation, observed generation, replicas wanted, then replicas
  // existing, updated and ready. In 3,2,1,1,1,1 the observed generation lags behind, so the rest
  // still describes the former rollout; in 3,3,1,2,1,1 two pods exist where one is wanted. White
  // space is dropped around the answer but not inside it. An empty field, a sign, a wrong number
  // of fields or a number of twenty digits counts as not ready, and so does a complete answer from
  // a kubectl that failed.
  const std::vector<Row> rows = {
      ready("complete", Says("2,2,1,1,1,1")),
      ready("observed beyond the generation", Says("2,3,1,1,1,1")),
      ready("white space around a complete answer", Says(" \t2,2,1,1,1,1\n\u00a0")),
      notYet("stale observedGeneration: the old pod still answers", Says("3,2,1,1,1,1")),
      notYet("new pod not ready beside the ready old one", Says("3,3,1,2,1,1")),
      notYet("old pod pending termination", Says("3,3,1,2,1,2")),
      notYet("new pod ready, old one not yet counted", Says("3,3,1,1,0,1")),
      notYet("no status yet", Says("1,,1,,,")),
      notYet("status without ready replicas", Says("1,1,1,1,1,")),
      notYet("no replica wanted", Says("1,1,0,,,")),
      notYet("non-numeric", Says("2,2,1,1,1,one")),
      notYet("a sign", Says("2,2,1,1,1,+1")),
      notYet("white space inside", Says("2,2,1, 1,1,1")),
      notYet("five fields", Says("2,2,1,1,1")),
      notYet("seven fields", Says("2,2,1,1,1,1,")),
      notYet("the old single field", Says("1")),
      notYet("no generation", Says(",2,1,1,1,1")),
      notYet("a number too large", Says("99999999999999999999,99999999999999999999,1,1,1,1")),
      notYet("failed run printing a complete answer", Exits(1, "error: x\n", "2,2,1,1,1,1")),
      notYet("killed after a complete answer", Answer{"2,2,1,1,1,1", "", Fail("signal: killed")}),
  };
  for (const Row& row : rows) Check(row);
}

TEST_F(DeployFlow, ReadinessAndReport) {
  // The whole wait when no answer is ever complete.
  std::string neverReady = kWaiting;
  // The wait gives up after 24 queries. The last one is followed by a dot and a pause as well,
  // hence 24 pauses and not 23.
  for (int i = 0; i < 24; ++i) neverReady += kReadyQuery + ".";
  // A single scripted answer serves all 24 queries, while several are used up in turn. A readiness
  // query that fails is one more miss and does not end the wait. The listings in the report cannot
  // fail the run: what they printed is kept, even the "NAME" that came before a time-out, and a
  // listing that ran out of time adds a line on standard error.
  const std::vector<Row> rows = {
      {.label = "ready at the third query",
       .answers = {{kReadyArgs, {Says("2,1,1,1,1,1"), Exits(1, "error: not found\n"), Says("2,2,1,1,1,1\n")}}},
       .out = Announcement("prod") + kAppliedBoth + kApplied + kWaiting + kReadyQuery + "." +
              kReadyQuery + "." + kReadyQuery + "\nAPM agent ready\n" + Report(),
       .manifestToken = "tok-1",
       .manifestCluster = "prod",
       .pauses = 2},
      {.label = "never ready: a warning, the report, and success",
       .answers = {{kReadyArgs, {Says("2,2,1,2,1,1")}}},
       .out = Announcement("prod") + kAppliedBoth + kApplied + neverReady + "\n" + kNotReadyWarning +
              kPodQuery +
              "Warning: could not ask the cluster why the APM agent is not ready: kubectl's answer could not be read\n" +
              Report(),
       .manifestToken = "tok-1",
       .manifestCluster = "prod",
       .pauses = 24},
      {.label = "failing listings: the report goes on",
       .answers = {{"get deployment yox-apm-agent -n yorlix-collector-agent", {Exits(1, "error: d\n")}},
                   {"get pods -n yorlix-collector-agent -l app=yox-apm-agent", {Exits(1, "error: p\n")}}},
       .out = Announcement("prod") + kAppliedBoth + kApplied + kReadyAtOnce + Report("", ""),
       .err = "error: d\nerror: p\n",
       .manifestToken = "tok-1",
       .manifestCluster = "prod"},
      {.label = "listings that never answer: each says so in its place",
       .answers = {{"get deployment yox-apm-agent -n yorlix-collector-agent",
                    {Answer{"NAME\n", "", Fail("killed after 30s time limit")}}},
                   {"get pods -n yorlix-collector-agent -l app=yox-apm-agent",
                    {Answer{"", "", Fail("killed after 30s time limit")}}}},
       .out = Announcement("prod") + kAppliedBoth + kApplied + kReadyAtOnce + Report("NAME\n", ""),
       .err = "kubectl get deployment did not answer within 30s\nkubectl get pods did not answer within 30s\n",
       .manifestToken = "tok-1",
       .manifestCluster = "prod"},
  };
  for (const Row& row : rows) Check(row);
}

// Once the wait has run out, the pods are asked why: one the cluster
// reports as unable to start fails the run, after the report; anything less
// certain ends as a time-out always has.
TEST_F(DeployFlow, AgentThatCannotStartFailsTheRun) {
  // Everything printed before the pods are judged; the rows differ only in what follows.
  std::string waited = Announcement("prod") + kAppliedBoth + kApplied + kWaiting;
  for (int i = 0; i < 24; ++i) waited += kReadyQuery + ".";
  // The question about the pods comes only after the wait has run out and its warning is printed.
  waited += "\n" + kNotReadyWarning + kPodQuery;
  // The status is put in as JSON, not as a quoted string, so it must be a complete object.
  auto pod = [](const std::string& name, const std::string& status) {
    return R"({"kind": "Pod", "metadata": {"name": ")" + name + R"("}, "status": )" + status + "}";
  };
  // A container that has not started, with the reason the cluster gives. Both texts go into the
  // JSON as they are and must already be escaped for it.
  auto waiting = [](const std::string& reason, const std::string& message) {
    return R"({"phase": "Pending", "containerStatuses": [{"name": "otel-collector", "ready": false,)"
           R"( "state": {"waiting": {"reason": ")" + reason + R"(", "message": ")" + message + R"("}}}]})";
  };
  // A healthy pod from before the change; beside it a failing new pod must still be reported.
  const std::string running =
      R"({"phase": "Running", "containerStatuses": [{"name": "otel-collector", "ready": true,)"
      R"( "state": {"running": {}}}]})";
  // A pod that was never placed on a node has no container statuses, so its reason has to be found
  // in the conditions.
  const std::string unschedulable =
      R"({"phase": "Pending", "conditions": [{"type": "PodScheduled", "status": "False",)"
      R"( "reason": "Unschedulable", "message": "0/1 nodes are available"}]})";
  // The Deployment is always put in first, because a list without it means that it is gone, which
  // is a failure of its own. list({}) is therefore a Deployment without pods.
  auto list = [](const std::vector<std::string>& pods) {
    std::string items = R"({"kind": "Deployment", "metadata": {"name": "yox-apm-agent"}})";
    for (const auto& p : pods) items += ", " + p;
    return R"({"apiVersion": "v1", "kind": "List", "items": [)" + items + "]}\n";
  };
  // `lines` is expected between the pod query and the report. The error is what the run returns
  // after the report, so the report is printed in failing rows too.
  auto row = [&](const char* label, Answer pods, const std::string& lines, const std::string& error) {
    // The readiness answer has one replica, neither updated nor ready, and is repeated until the
    // wait is over.
    return Row{.label = label,
               .answers = {{kReadyArgs, {Says("2,2,1,1,0,0")}}, {kPodQueryArgs, {std::move(pods)}}},
               .out = waited + lines + Report(),
               .error = error,
               .manifestToken = "tok-1",
               .manifestCluster = "prod",
               .pauses = 24};
  };
  // Also used in rows where the query fails, runs out of time or is cut short: there the same
  // accusing list must not be believed.
  const std::string pulling = list({pod("yox-b", waiting("ImagePullBackOff", "Back-off pulling image"))});
  // A reason such as ContainerCreating can still resolve itself, so it leaves the run a success.
  // Every pod that cannot start gets a line, and the error names the first of them. If the
  // question cannot be answered, a warning says why and the run still succeeds, because not
  // knowing is not taken as a failure.
  const std::vector<Row> rows = {
      row("image cannot be pulled", Says(pulling),
          "Pod yox-b cannot start: ImagePullBackOff: Back-off pulling image\n",
          "the APM agent cannot start: ImagePullBackOff (pod yox-b)"),
      row("old pod ready, new ones failing: each named, the first in the error",
          Says(list({pod("yox-a", running), pod("yox-b", waiting("CrashLoopBackOff", "back-off 40s")),
                     pod("yox-c", unschedulable)})),
          "Pod yox-b cannot start: CrashLoopBackOff: back-off 40s\n"
          "Pod yox-c cannot start: Unschedulable: 0/1 nodes are available\n",
          "the APM agent cannot start: CrashLoopBackOff (pod yox-b)"),
      row("a warning beside the list is not read", Says(pulling, "Warning: deprecated\n"),
          "Pod yox-b cannot start: ImagePullBackOff: Back-off pulling image\n",
          "the APM agent cannot start: ImagePullBackOff (pod yox-b)"),
      row("still creating: the time-out alone", Says(list({pod("yox-b", waiting("ContainerCreating", ""))})), "",
          ""),
      row("no pods", Says(list({})), "", ""),
      row("query fails", Exits(1, "error: forbidden\n", pulling),
          "Warning: could not ask the cluster why the APM agent is not ready: error: forbidden\n", ""),
      row("query runs out of time", Answer{pulling, "", Fail("killed after 30s time limit")},
          "Warning: could not ask the cluster why the APM agent is not ready: "
          "kubectl get deployments,replicasets,pods did not answer within 30s\n",
          ""),
      row("not JSON", Says("No resources found in yorlix-collector-agent namespace.\n"),
          "Warning: could not ask the cluster why the APM agent is not ready: kubectl's answer could not be read\n",
          ""),
      row("cut short", Says(pulling.substr(0, pulling.size() / 2)),
          "Warning: could not ask the cluster why the APM agent is not ready: kubectl's answer could not be read\n",
          ""),
  };
  for (const Row& r : rows) Check(r);
}

// The end-of-wait query lists the Deployment and its replica sets beside the
// pods: a replica set the cluster refuses pods (quota, admission) leaves no
// pod to judge, and a Deployment that is gone leaves nothing at all.
TEST_F(DeployFlow, RefusedPodsAndAGoneDeploymentFailTheRun) {
  // The same beginning as in the test before: 24 misses, the warning, then the query.
  std::string waited = Announcement("prod") + kAppliedBoth + kApplied + kWaiting;
  for (int i = 0; i < 24; ++i) waited += kReadyQuery + ".";
  waited += "\n" + kNotReadyWarning + kPodQuery;
  // Here the rows add the Deployment to their lists themselves, so that one of them can leave it
  // out.
  const std::string deployment = R"({"kind": "Deployment", "metadata": {"name": "yox-apm-agent"}})";
  // An empty `failure` gives a replica set without conditions, one that is not being refused
  // anything. Other text becomes the message of a ReplicaFailure condition and must already be
  // escaped for JSON.
  auto replicaSet = [](const std::string& name, const std::string& failure) {
    std::string conditions;
    if (!failure.empty()) {
      conditions = R"(, "conditions": [{"type": "ReplicaFailure", "status": "True", "reason": "FailedCreate",)"
                   R"( "message": ")" + failure + R"("}])";
    }
    return R"({"kind": "ReplicaSet", "metadata": {"name": ")" + name + R"("}, "status": {"replicas": 0)" +
           conditions + "}}";
  };
  // An old pod that still serves. It must not turn the refusal of its successors into a success.
  const std::string running =
      R"({"kind": "Pod", "metadata": {"name": "yox-old-1"}, "status": {"phase": "Running", "containerStatuses":)"
      R"( [{"name": "otel-collector", "ready": true, "state": {"running": {}}}]}})";
  // Its phase is Running although the container keeps crashing, so the container's waiting state
  // has to decide. It has no message, and the line expected for it ends after the reason, without
  // a second colon.
  const std::string crashing =
      R"({"kind": "Pod", "metadata": {"name": "yox-b-1"}, "status": {"phase": "Running", "containerStatuses":)"
      R"( [{"name": "otel-collector", "ready": false, "state": {"waiting": {"reason": "CrashLoopBackOff"}}}]}})";
  // kubectl's JSON printer indents, and writes the document in whole lines.
  auto list = [](const std::vector<std::string>& items) {
    std::string text = "{\n    \"apiVersion\": \"v1\",\n    \"items\": [";
    // The comma goes before each item but the first, so an empty list is still valid JSON.
    for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "\n        " : ",\n        ") + items[i];
    return text + "\n    ],\n    \"kind\": \"List\"\n}\n";
  };
  // In a raw string \" stays a backslash and a quote, which is how a quote has to stand inside the
  // JSON message.
  const std::string quota =
      R"(pods \"yox-apm-agent-65dff67b65-fkvp8\" is forbidden: exceeded quota: nopods, requested: pods=1,)"
      " used: pods=0, limited: pods=0";
  // The same message once the JSON is decoded, with plain quotes, as the console must show it.
  const std::string quotaShown =
      R"(pods "yox-apm-agent-65dff67b65-fkvp8" is forbidden: exceeded quota: nopods, requested: pods=1,)"
      " used: pods=0, limited: pods=0";
  // Built like the row helper of the test before, but the readiness answer has no pod at all: one
  // replica wanted, none existing.
  auto row = [&](const char* label, Answer answer, const std::string& lines, const std::string& error) {
    return Row{.label = label,
               .answers = {{kReadyArgs, {Says("2,2,1,0,0,0")}}, {kPodQueryArgs, {std::move(answer)}}},
               .out = waited + lines + Report(),
               .error = error,
               .manifestToken = "tok-1",
               .manifestCluster = "prod",
               .pauses = 24};
  };
  // The beginning shared by the warnings about a query that failed; what follows it is kubectl's
  // own error or, if it said nothing, how it ended.
  const std::string couldNotAsk = "Warning: could not ask the cluster why the APM agent is not ready: ";
  // Replica sets are reported before pods and supply the error, whatever their order in the list:
  // in the third row the crashing pod comes first in the JSON but second on the console. An empty
  // list means the Deployment is gone and fails the run without a line for any object. The
  // forbidden query also prints a list with a refused replica set, and that list must not be used
  // because the query did not succeed.
  const std::vector<Row> rows = {
      row("a first install whose pods the quota refuses",
          Says(list({deployment, replicaSet("yox-apm-agent-65dff67b65", quota)})),
          "ReplicaSet yox-apm-agent-65dff67b65 cannot create pods: FailedCreate: " + quotaShown + "\n",
          "the APM agent cannot start: FailedCreate (replica set yox-apm-agent-65dff67b65)"),
      row("a rotation: the old pod still serving does not make a success",
          Says(list({deployment, replicaSet("yox-old", ""), replicaSet("yox-new", "exceeded quota: onepod"),
                     running})),
          "ReplicaSet yox-new cannot create pods: FailedCreate: exceeded quota: onepod\n",
          "the APM agent cannot start: FailedCreate (replica set yox-new)"),
      row("replica set lines before pod lines; the replica set decides",
          Says(list({deployment, crashing, replicaSet("yox-c", "admission webhook \\\"deny\\\" denied the request")})),
          "ReplicaSet yox-c cannot create pods: FailedCreate: admission webhook \"deny\" denied the request\n"
          "Pod yox-b-1 cannot start: CrashLoopBackOff\n",
          "the APM agent cannot start: FailedCreate (replica set yox-c)"),
      row("a warning written before the list is not read",
          Says(list({deployment, replicaSet("yox-a", "quota")}), "Warning: v1 ComponentStatus is deprecated\n"),
          "ReplicaSet yox-a cannot create pods: FailedCreate: quota\n",
          "the APM agent cannot start: FailedCreate (replica set yox-a)"),
      row("the Deployment is gone (its namespace was deleted)", Says(list({})), "",
          "the APM agent cannot start: its Deployment yox-apm-agent no longer exists"),
      row("nothing refused: the time-out alone", Says(list({deployment, replicaSet("yox-a", "")})), "", ""),
      row("pods may not be listed: the refusal is named, the time-out's ending kept",
          Exits(1,
                "Error from server (Forbidden): pods is forbidden: User \"operator\" cannot list resource "
                "\"pods\" in API group \"\" in the namespace \"yorlix-collector-agent\"\n",
                list({deployment, replicaSet("yox-a", "quota")})),
          couldNotAsk +
              "Error from server (Forbidden): pods is forbidden: User \"operator\" cannot list resource \"pods\" "
              "in API group \"\" in the namespace \"yorlix-collector-agent\"\n",
          ""),
      row("a failed query that says nothing: how it ended", Exits(1), couldNotAsk + "exit status 1\n", ""),
      row("a failed start", Answer{"", "", Fail("exec: \"kubectl\": executable file not found in $PATH")},
          couldNotAsk + "exec: \"kubectl\": executable file not found in $PATH\n", ""),
  };
  for (const Row& r : rows) Check(r);
}

// Applying into a namespace being deleted would only feed the namespace
// controller: the run stops before anything is written, and goes on when
// the namespace is not being deleted or the question has no answer.
TEST_F(DeployFlow, NamespaceBeingDeletedStopsTheRunBeforeTheApply) {
  const std::string deleting = "namespace yorlix-collector-agent is being deleted; run again once it is gone";
  // The namespace query is the whole output: no announcement and no apply may follow it, and no
  // manifest is expected.
  auto stopped = [&](const char* label, Answer answer) {
    return Row{.label = label, .answers = {{kNamespaceQueryArgs, {std::move(answer)}}}, .out = kNamespaceQuery,
               .error = deleting};
  };
  // The run has to come out exactly like an ordinary one, whatever the query printed, and the
  // query's own error does not reach the console.
  auto goesOn = [&](const char* label, Answer answer) {
    return Row{.label = label,
               .answers = {{kNamespaceQueryArgs, {std::move(answer)}}},
               .out = Deployed("prod"),
               .manifestToken = "tok-1",
               .manifestCluster = "prod"};
  };
  // A deletion time counts only when the query succeeded. The same 2026-12-17T20:00:00Z stops the
  // run after a normal exit, but not after exit status 1 or a time-out. Blank output means that no
  // deletion is under way, and a namespace that does not exist yet is the normal state before a
  // first install.
  const std::vector<Row> rows = {
      stopped("deletion under way", Says("2026-12-17T20:00:00Z")),
      stopped("deletion under way, a warning beside it unseen", Says("2026-12-17T20:00:00Z\n", "Warning: x\n")),
      goesOn("not being deleted", Says("")),
      goesOn("white space alone", Says(" \n")),
      goesOn("no namespace yet", Exits(1, "Error from server (NotFound): namespaces \"yorlix-collector-agent\" not found\n")),
      goesOn("a failed query that printed a time: the applies will tell", Exits(1, "", "2026-12-17T20:00:00Z")),
      goesOn("no answer in time", Answer{"2026-12-17T20:00:00Z", "", Fail("killed after 30s time limit")}),
  };
  for (const Row& r : rows) Check(r);
}

}  // namespace
}  // namespace yorlix::deploy

#include "deploy/apm_installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "deploy/manifest.h"
#include "sys/console.h"

namespace yorlix::deploy {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

namespace {

// "apm-deploy-<digits>" becomes "apm-deploy-N": the directory's number is random.
std::string MaskDirectoryNumbers(std::string text) {
  const std::string prefix = "apm-deploy-";
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    const size_t digits = at + prefix.size();
    size_t end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > digits) text.replace(digits, end - digits, "N");
  }
  return text;
}

namespace fs = std::filesystem;
using std::chrono::seconds;

// Points fds 1 and 2 at files while `body` runs; the console writes there
// directly. Nothing may assert inside `body`: the message would be captured.
struct Console {
  std::string out;
  std::string err{};

  static Console Capture(const std::function<void()>& body) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::FILE* outFile = std::tmpfile();
    std::FILE* errFile = std::tmpfile();
    const int savedOut = ::dup(STDOUT_FILENO);
    const int savedErr = ::dup(STDERR_FILENO);
    ::dup2(::fileno(outFile), STDOUT_FILENO);
    ::dup2(::fileno(errFile), STDERR_FILENO);
    body();
    ::dup2(savedOut, STDOUT_FILENO);
    ::dup2(savedErr, STDERR_FILENO);
    ::close(savedOut);
    ::close(savedErr);
    Console console{Read(outFile), Read(errFile)};
    std::fclose(outFile);
    std::fclose(errFile);
    return console;
  }

  static std::string Read(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    return text;
  }
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Join(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

// What a scripted kubectl run does: the text it writes to each stream, and
// how it ends.
struct Answer {
  std::string out;
  std::string err{};
  Status status = Ok();
};

Answer Says(std::string out, std::string err = "") { return {std::move(out), std::move(err), Ok()}; }
Answer Exits(int code, std::string err = "", std::string out = "") {
  return {std::move(out), std::move(err), Fail("exit status " + std::to_string(code))};
}

constexpr char kManifestFile[] = "apm-agent.yaml";

// Plays scripted answers and writes a line for every call into our stdout,
// so the captured console is a transcript of prints and calls in the order
// they happened: "$ kubectl <args>  # <how it ran>".
class ScriptedIO final : public InstallerIO {
 public:
  // Answers per argument list (joined by spaces); the last one repeats.
  // Unscripted runs succeed silently.
  std::map<std::string, std::vector<Answer>> answers{};
  Result<std::string> exchanged = std::string("exchanged-token-1");

  std::vector<std::string> kubectlCalls;  // joined arguments, manifest path as MANIFEST
  std::vector<bool> tmpdirEmptyAtCall;    // one per kubectl call, in order
  std::vector<seconds> pauses;
  std::optional<std::string> manifestAtApply;
  std::string manifestPath;
  std::map<std::string, std::optional<std::string>> manifestSeen;  // at the last call of each kind

  sys::CapturedRun RunKubectlCaptured(const std::vector<std::string>& args,
                                      const std::optional<sys::TimeLimit>& limit) override {
    Answer a = Next(args, "captured", limit);
    return {a.out + a.err, a.status};
  }

  sys::CapturedRun RunKubectlStdoutOnly(const std::vector<std::string>& args,
                                        const std::optional<sys::TimeLimit>& limit) override {
    Answer a = Next(args, "stdout only", limit);
    return {a.out, a.status};
  }

  Status RunKubectlStreamed(const std::vector<std::string>& args,
                            const std::optional<sys::TimeLimit>& limit) override {
    Answer a = Next(args, "streamed", limit);
    sys::console::Out(a.out);
    sys::console::Err(a.err);
    return a.status;
  }

  Result<std::string> ExchangeToken(const std::string& gatewayIP, const std::string& apiKeyID,
                                    const std::string& apiKeySecret) override {
    sys::console::Out("$ exchange " + gatewayIP + " " + apiKeyID + " " + apiKeySecret + "\n");
    return exchanged;
  }

  void Pause(seconds duration) override { pauses.push_back(duration); }

 private:
  static bool TmpdirEmpty() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::error_code ec;
    return fs::is_empty(tmpdir ? tmpdir : "", ec) || ec;
  }

  static std::optional<std::string> ManifestInTmpdir() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(tmpdir ? tmpdir : "", ec)) {
      if (entry.path().filename() == kManifestFile) return ReadFile(entry.path());
    }
    return std::nullopt;
  }

  Answer Next(std::vector<std::string> args, const std::string& how, const std::optional<sys::TimeLimit>& limit) {
    for (std::string& arg : args) {
      if (fs::path(arg).filename() == kManifestFile) {
        manifestPath = arg;
        manifestAtApply = ReadFile(arg);
        arg = "MANIFEST";
      }
    }
    const std::string joined = Join(args);
    manifestSeen[joined] = ManifestInTmpdir();
    tmpdirEmptyAtCall.push_back(TmpdirEmpty());
    kubectlCalls.push_back(joined);
    std::string note = how;
    if (limit) note += " " + std::to_string(std::chrono::duration_cast<seconds>(limit->limit).count()) + "s";
    sys::console::Out("$ kubectl " + joined + "  # " + note + "\n");
    auto found = answers.find(joined);
    if (found == answers.end() || found->second.empty()) return {};
    std::vector<Answer>& queue = found->second;
    Answer next = queue.front();
    if (queue.size() > 1) queue.erase(queue.begin());
    return next;
  }
};

// --- the expected transcript, piece by piece ---------------------------------

const std::string kDetect = "$ kubectl config current-context  # captured 30s\n";
const std::string kTokenQuery =
    "$ kubectl get secret yox-apm-agent-token -n yorlix-collector-agent --ignore-not-found"
    " -o jsonpath={.data.token}  # stdout only 30s\n";
const std::string kApplying =
    kTokenQuery + "Applying APM agent manifests...\n$ kubectl apply -f MANIFEST  # streamed\n";
const std::string kApplied = "APM agent manifests applied successfully\n";
const std::string kReadyQuery =
    "$ kubectl get deployment yox-apm-agent -n yorlix-collector-agent -o jsonpath={.metadata.generation},"
    "{.status.observedGeneration},{.spec.replicas},{.status.replicas},{.status.updatedReplicas},"
    "{.status.readyReplicas}  # stdout only 30s\n";
const std::string kWaiting = "Waiting for APM agent to be ready...\n";
const std::string kPodQueryArgs = "get pods -n yorlix-collector-agent -l app=yox-apm-agent -o json";
const std::string kPodQuery = "$ kubectl " + kPodQueryArgs + "  # stdout only 30s\n";
const std::string kNotReadyWarning = "Warning: APM agent not fully ready: APM agent not ready after 120s\n";
const std::string kReadyAtOnce = kWaiting + kReadyQuery + "\nAPM agent ready\n";

std::string Announcement(const std::string& cluster) {
  return "Deploying APM agent...\n"
         "  Gateway IP: 10.0.0.1\n"
         "  Organizational Unit: ou-1\n"
         "  Cluster Name: " + cluster + "\n"
         "\n"
         "Apps can send OTLP to:\n"
         "  gRPC: yox-apm-agent.yorlix-collector-agent.svc.cluster.local:4317\n"
         "  HTTP: http://yox-apm-agent.yorlix-collector-agent.svc.cluster.local:4318\n"
         "\n";
}

std::string Report(const std::string& deployments = "DEPLOYMENTS\n", const std::string& pods = "PODS\n") {
  const std::string rule(50, '=');
  return "\n" + rule + "\nAPM Agent Deployment Status\n" + rule + "\n\nDeployment status:\n" +
         "$ kubectl get deployment yox-apm-agent -n yorlix-collector-agent  # streamed 30s\n" + deployments +
         "\nPod status:\n"
         "$ kubectl get pods -n yorlix-collector-agent -l app=yox-apm-agent  # streamed 30s\n" + pods +
         "\n" + rule + "\nUseful Commands\n" + rule + "\n\n"
         "  View logs:\n"
         "    kubectl logs -n yorlix-collector-agent -l app=yox-apm-agent --tail=100 -f\n"
         "\n"
         "  OTLP endpoints (from within the cluster):\n"
         "    gRPC: yox-apm-agent.yorlix-collector-agent.svc.cluster.local:4317\n"
         "    HTTP: http://yox-apm-agent.yorlix-collector-agent.svc.cluster.local:4318\n"
         "\n"
         "  Delete deployment:\n"
         "    kubectl delete deployment yox-apm-agent -n yorlix-collector-agent\n"
         "    kubectl delete configmap yox-apm-agent-config -n yorlix-collector-agent\n"
         "    kubectl delete service yox-apm-agent -n yorlix-collector-agent\n"
         "\n";
}

// A whole successful run after the cluster name is settled.
std::string Deployed(const std::string& cluster) {
  return Announcement(cluster) + kApplying + "applied\n" + kApplied + kReadyAtOnce + Report();
}

// --- the fixture ------------------------------------------------------------

enum class TempBase {
  kFresh,     // an empty directory of the test's own
  kMissing,   // a directory that does not exist
  kTooLong,   // deep enough that the directory fits a path but its file does not
};

struct Row {
  const char* label = "";
  std::function<void(Config&)> configure = [](Config&) {};
  std::map<std::string, std::vector<Answer>> answers{};
  std::optional<Result<std::string>> exchanged{};
  TempBase tempBase = TempBase::kFresh;
  std::optional<std::string> kubeconfigEnv{};  // KUBECONFIG during the run; unset when absent
  bool noKubeconfigAnywhere = false;           // HOME without one (the system paths must lack one too)

  std::string out{};  // the transcript
  std::string err{};
  std::string error{};  // empty: Deploy succeeds
  std::string manifestToken{};  // the token the applied manifest carries, when it was applied
  std::string manifestCluster{};
  size_t pauses = 0;
};

const std::string kReadyArgs =
    "get deployment yox-apm-agent -n yorlix-collector-agent -o jsonpath={.metadata.generation},"
    "{.status.observedGeneration},{.spec.replicas},{.status.replicas},{.status.updatedReplicas},"
    "{.status.readyReplicas}";
// generation, observedGeneration, spec.replicas, replicas, updatedReplicas,
// readyReplicas of a finished rollout.
const std::string kRolledOut = "2,2,1,1,1,1";

const std::string kTokenQueryArgs =
    "get secret yox-apm-agent-token -n yorlix-collector-agent --ignore-not-found -o jsonpath={.data.token}";
const std::string kRestartArgs = "rollout restart deployment/yox-apm-agent -n yorlix-collector-agent";

class DeployFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/deploy-flow-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch_ = pattern;
    for (const char* name : kChangedVariables) {
      if (const char* value = std::getenv(name)) saved_[name] = value;
    }
    // Discovery finds a kubeconfig in HOME unless a row hides it.
    fs::create_directories(scratch_ + "/home/.kube");
    std::ofstream(scratch_ + "/home/.kube/config") << "apiVersion: v1\n";
  }

  void TearDown() override {
    for (const char* name : kChangedVariables) {
      if (auto found = saved_.find(name); found != saved_.end()) {
        ::setenv(name, found->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    fs::remove_all(scratch_);
  }

  static constexpr const char* kChangedVariables[] = {"TMPDIR", "KUBECONFIG", "HOME", "SUDO_USER",
                                                      "KUBERNETES_SERVICE_HOST"};

  std::string TempBaseFor(TempBase kind) {
    const std::string base = scratch_ + "/tmp";
    fs::remove_all(base);
    switch (kind) {
      case TempBase::kFresh:
        fs::create_directories(base);
        return base;
      case TempBase::kMissing:
        return base + "/missing";
      case TempBase::kTooLong: {
        // The directory name gets "/apm-deploy-" and up to 10 digits, the
        // file another "/apm-agent.yaml": a base of 4070 characters leaves the
        // directory within PATH_MAX (4096 with its terminator) and the file
        // beyond it, whatever the random number.
        std::string path = base;
        while (path.size() + 200 < 4070) path += "/" + std::string(199, 'd');
        path += "/" + std::string(4070 - path.size() - 1, 'e');
        fs::create_directories(path);
        return path;
      }
    }
    return base;
  }

  // Runs Deploy for one row and checks everything the row says.
  void Check(const Row& row) {
    SCOPED_TRACE(row.label);
    Config config;
    config.GatewayIP = "10.0.0.1";
    config.OU = "ou-1";
    config.ClusterName = "prod";
    config.GatewayToken = "tok-1";
    row.configure(config);
    ScriptedIO io;
    io.answers = {
        {kReadyArgs, {Says(kRolledOut)}},
        {"apply -f MANIFEST", {Says("applied\n")}},
        {"get deployment yox-apm-agent -n yorlix-collector-agent", {Says("DEPLOYMENTS\n")}},
        {"get pods -n yorlix-collector-agent -l app=yox-apm-agent", {Says("PODS\n")}},
    };
    for (const auto& [args, answers] : row.answers) io.answers[args] = answers;
    if (row.exchanged) io.exchanged = *row.exchanged;
    const std::string tmpdir = TempBaseFor(row.tempBase);
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    if (row.kubeconfigEnv) {
      ::setenv("KUBECONFIG", row.kubeconfigEnv->c_str(), 1);
    } else {
      ::unsetenv("KUBECONFIG");
    }
    ::setenv("HOME", (scratch_ + (row.noKubeconfigAnywhere ? "/nowhere" : "/home")).c_str(), 1);
    ::unsetenv("SUDO_USER");
    ::unsetenv("KUBERNETES_SERVICE_HOST");

    APMInstaller installer(&config, &io);
    Status status = Ok();
    const Console console = Console::Capture([&] { status = installer.Deploy(); });

    EXPECT_EQ(console.out, row.out);
    EXPECT_EQ(console.err, row.err);
    if (row.error.empty()) {
      EXPECT_TRUE(status) << status.error().message();
    } else {
      ASSERT_FALSE(status);
      // The directory's name is random and the base may be long.
      std::string message = MaskDirectoryNumbers(status.error().message());
      if (size_t at = message.find(tmpdir); at != std::string::npos) message.replace(at, tmpdir.size(), "$TMPDIR");
      EXPECT_EQ(message, row.error);
    }
    EXPECT_EQ(io.pauses, std::vector<seconds>(row.pauses, seconds(5)));

    // The live token is read once the manifest is in place; the directory
    // goes as soon as the apply has ended, before any later call, and
    // nothing is left behind on any return.
    if (auto seen = io.manifestSeen.find(kTokenQueryArgs); seen != io.manifestSeen.end()) {
      EXPECT_EQ(seen->second, io.manifestAtApply);
    }
    if (auto apply = std::find(io.kubectlCalls.begin(), io.kubectlCalls.end(), "apply -f MANIFEST");
        apply != io.kubectlCalls.end()) {
      const auto at = static_cast<size_t>(apply - io.kubectlCalls.begin());
      EXPECT_FALSE(io.tmpdirEmptyAtCall[at]) << "the manifest was gone at the apply";
      for (size_t later = at + 1; later < io.kubectlCalls.size(); ++later) {
        EXPECT_TRUE(io.tmpdirEmptyAtCall[later]) << "the directory outlived the apply: " << io.kubectlCalls[later];
      }
    }
    if (io.manifestAtApply) {
      // In its escaped form; the escaping has tests of its own.
      EXPECT_NE(io.manifestAtApply->find("\"" + EscapeYamlDoubleQuoted(row.manifestToken) + "\""),
                std::string::npos);
      EXPECT_NE(io.manifestAtApply->find("\"" + EscapeYamlDoubleQuoted(row.manifestCluster) + "\""),
                std::string::npos);
      EXPECT_EQ(fs::path(io.manifestPath).parent_path().parent_path(), fs::path(tmpdir));
    } else {
      EXPECT_TRUE(row.manifestToken.empty()) << "the manifest was never applied";
    }
    if (fs::exists(tmpdir)) {
      EXPECT_TRUE(fs::is_empty(tmpdir)) << "left in " << tmpdir;
    }
  }

  std::string scratch_;
  std::map<std::string, std::string> saved_;
};

auto KeyPair(std::string token = "") {
  return [token](Config& c) {
    c.GatewayToken = token;
    c.ApiKeyID = "key-1";
    c.ApiKeySecret = "secret-1";
  };
}

auto NoClusterName() {
  return [](Config& c) { c.ClusterName.clear(); };
}

TEST_F(DeployFlow, SettlingTheClusterNameAndTheToken) {
  const std::vector<Row> rows = {
      {.label = "cluster name given: no detection",
       .out = Deployed("prod"),
       .manifestToken = "tok-1",
       .manifestCluster = "prod"},
      {.label = "cluster name given with spaces: kept as it is",
       .configure = [](Config& c) { c.ClusterName = " eu 1 "; },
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
             KeyPair()(c);
             c.ClusterName.clear();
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
       .configure = [](Config& c) { c.GatewayToken.clear(); },
       .error = "no gateway token: pass --token, or --api-key-id and --api-key-secret"},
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
  std::ofstream(dir + "/config") << "apiVersion: v1\n";
  fs::create_symlink(dir + "/gone", dir + "/dangling");
  fs::create_symlink(dir + "/config", dir + "/link");
  auto given = [](std::string path) {
    return [path](Config& c) {
      c.Kubeconfig = path;
      c.ClusterName.clear();
      c.GatewayToken.clear();
      c.ApiKeyID = "key-1";
      c.ApiKeySecret = "secret-1";
    };
  };
  const std::string exchangedAndDetected = kDetect + "Could not detect cluster name, using: default-cluster\n" +
                                           "Exchanging API key for gateway token...\n"
                                           "$ exchange 10.0.0.1 key-1 secret-1\n"
                                           "Gateway token obtained successfully\n" +
                                           Deployed("default-cluster");
  auto refused = [&](const char* label, const std::string& path) {
    return Row{.label = label, .configure = given(path), .error = "kubeconfig file not found: " + path};
  };
  auto accepted = [&](const char* label, const std::string& path) {
    return Row{.label = label,
               .configure = given(path),
               .answers = {{"config current-context", {Exits(1)}}},
               .out = exchangedAndDetected,
               .manifestToken = "exchanged-token-1",
               .manifestCluster = "default-cluster"};
  };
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
  fs::create_symlink(dir + "/gone", dir + "/dangling");
  auto run = [](std::string explicitPath) {
    return [explicitPath](Config& c) {
      c.Kubeconfig = explicitPath;
      c.ClusterName.clear();
    };
  };
  const std::string deployed = kDetect + "Detected cluster name: ctx\n" + Deployed("ctx");
  auto refused = [&](const char* label, const std::string& variable) {
    return Row{.label = label,
               .configure = run(""),
               .kubeconfigEnv = variable,
               .error = "kubeconfig file not found: " + variable + " (from KUBECONFIG)"};
  };
  auto accepted = [&](const char* label, std::optional<std::string> variable, std::string explicitPath = "") {
    return Row{.label = label,
               .configure = run(std::move(explicitPath)),
               .answers = {{"config current-context", {Says("ctx\n")}}},
               .kubeconfigEnv = std::move(variable),
               .out = deployed,
               .manifestToken = "tok-1",
               .manifestCluster = "ctx"};
  };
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
    if (row.noKubeconfigAnywhere &&
        (fs::exists("/etc/kubernetes/admin.conf") || fs::exists("/root/.kube/config"))) {
      continue;  // this machine has a kubeconfig of its own
    }
    Check(row);
  }
}

TEST_F(DeployFlow, TemporaryDirectoryManifestAndApply) {
  const std::vector<Row> rows = {
      {.label = "temporary directory cannot be created",
       .tempBase = TempBase::kMissing,
       .out = Announcement("prod"),
       .error = "failed to create temp dir: mkdir $TMPDIR/apm-deploy-N: no such file or directory"},
      {.label = "manifest cannot be written",
       .tempBase = TempBase::kTooLong,
       .out = Announcement("prod"),
       .error = "failed to write manifest: open $TMPDIR/apm-deploy-N/apm-agent.yaml: file name too long"},
      {.label = "apply fails: kubectl's message on the console, no wait, no report",
       .answers = {{"apply -f MANIFEST", {Exits(1, "error: unable to recognize\n", "partial\n")}}},
       .out = Announcement("prod") + kApplying + "partial\n",
       .err = "error: unable to recognize\n",
       .error = "failed to apply manifests: exit status 1",
       .manifestToken = "tok-1",
       .manifestCluster = "prod"},
      {.label = "apply cannot start",
       .answers = {{"apply -f MANIFEST",
                    {Answer{"", "", Fail("exec: \"kubectl\": executable file not found in $PATH")}}}},
       .out = Announcement("prod") + kApplying,
       .error = "failed to apply manifests: exec: \"kubectl\": executable file not found in $PATH",
       .manifestToken = "tok-1",
       .manifestCluster = "prod"},
  };
  for (const Row& row : rows) Check(row);
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t at = 0; at < bytes.size(); at += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - at);
    unsigned group = 0;
    for (size_t i = 0; i < 3; ++i) group = group << 8 | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0u);
    for (size_t i = 0; i < 4; ++i) text += i <= n ? kAlphabet[group >> (18 - 6 * i) & 0x3F] : '=';
  }
  return text;
}

// The cluster's Secret is read before the apply, ignoring a missing one.
// Nothing stored and our own token leave the agent alone; another token,
// and anything that is no certain answer, restart it right after the apply
// and before the wait. Nothing of the query ever shows.
TEST_F(DeployFlow, LiveTokenAndRestart) {
  const std::string old = "old-tok";  // its base64 ends in padding
  const std::string oldB64 = Base64(old);
  ASSERT_TRUE(oldB64.ends_with("=="));
  const std::string untouched = Deployed("prod");
  const std::string restartLine =
      "$ kubectl rollout restart deployment/yox-apm-agent -n yorlix-collector-agent  # streamed\n";
  const std::string applied = Announcement("prod") + kApplying + "applied\n" + kApplied;
  const std::string changedHead =
      applied + "Gateway token changed: restarting the agent so it uses the new token\n" + restartLine;
  const std::string unreadableHead =
      applied + "Could not read the gateway token in the cluster: restarting the agent so it uses the new token\n" +
      restartLine;
  const std::string changed = changedHead + "restarted\n" + kReadyAtOnce + Report();
  const std::string unreadable = unreadableHead + "restarted\n" + kReadyAtOnce + Report();
  auto withToken = [](std::string token) { return [token](Config& c) { c.GatewayToken = token; }; };
  auto query = [](Answer answer) {
    return std::map<std::string, std::vector<Answer>>{{kTokenQueryArgs, {std::move(answer)}},
                                                      {kRestartArgs, {Says("restarted\n")}}};
  };
  auto row = [&](const char* label, Answer answer, const std::string& out, std::string token = "tok-1") {
    return Row{.label = label,
               .configure = withToken(token),
               .answers = query(std::move(answer)),
               .out = out,
               .manifestToken = token,
               .manifestCluster = "prod"};
  };
  std::vector<Row> rows = {
      // Nothing stored yet: the agent is left alone.
      row("first deployment: no Secret, nothing printed", Says(""), untouched),
      row("white space only", Says(" \n\t\u00a0\n"), untouched),
      row("a warning on standard error only", Says("", "Warning: deprecated\n"), untouched),
      // Known and the same: nothing extra.
      row("same token", Says(Base64("tok-1")), untouched),
      row("same token, white space around", Says(" \t" + Base64("tok-1") + "\n\u3000"), untouched),
      row("same token, a warning on standard error", Says(Base64("tok-1"), "Warning: deprecated\n"), untouched),
      row("same token with a quote and a backslash", Says(Base64("t\"o\\k")), Deployed("prod"), "t\"o\\k"),
      row("same token, not ASCII", Says(Base64("t\u00f6k-\u65e5")), Deployed("prod"), "t\u00f6k-\u65e5"),
      // Known and different: restart.
      row("another token", Says(oldB64), changed),
      row("another token, a warning on standard error", Says(oldB64 + "\n", "Warning: deprecated\n"), changed),
      row("ours and one more character", Says(Base64("tok-1x")), changed),
      row("ours less its last character", Says(Base64("tok-")), changed),
      // Not known for certain: restart all the same.
      row("query failed", Exits(1, "Error from server (Forbidden): secrets is forbidden\n"), unreadable),
      row("failed query that printed our token", Exits(1, "", Base64("tok-1")), unreadable),
      row("query stopped at its time limit after our token",
          Answer{Base64("tok-1"), "", Fail("killed after 30s time limit")}, unreadable),
      row("query killed by a signal", Answer{"", "", Fail("signal: killed")}, unreadable),
      row("kubectl cannot start", Answer{"", "", Fail("exec: \"kubectl\": executable file not found in $PATH")},
          unreadable),
      row("not base64", Says("not base64!\n"), unreadable),
      row("a template's placeholder", Says("<no value>"), unreadable),
      row("padding missing", Says(oldB64.substr(0, oldB64.size() - 2)), unreadable),
      row("padding inside", Says(oldB64 + oldB64), unreadable),
      row("URL-safe alphabet", Says("-__-"), unreadable),
      row("two lines", Says(Base64("tok-1") + "\n" + Base64("tok-1")), unreadable),
  };
  // The restart fails: so does the run, after kubectl's own words, with no
  // wait and no report, whichever reason it had.
  for (const auto& [reason, head, answer] :
       {std::tuple{"changed", changedHead, Says(oldB64)}, std::tuple{"unreadable", unreadableHead, Exits(1)}}) {
    Row failed = row(reason, answer, head);
    failed.answers[kRestartArgs] = {Exits(1, "error: deployments.apps \"yox-apm-agent\" is forbidden\n")};
    failed.err = "error: deployments.apps \"yox-apm-agent\" is forbidden\n";
    failed.error = "failed to restart the agent for the new token: exit status 1";
    rows.push_back(failed);
    Row notStarted = row(reason, answer, head);
    notStarted.answers[kRestartArgs] = {Answer{"", "", Fail("fork/exec /usr/bin/kubectl: permission denied")}};
    notStarted.error =
        "failed to restart the agent for the new token: fork/exec /usr/bin/kubectl: permission denied";
    rows.push_back(notStarted);
  }

  for (const Row& r : rows) Check(r);
}

// Ready means the rollout is complete: every answer that is not is a dot
// and a pause, then a complete one ends the wait. Only standard output is
// read.
TEST_F(DeployFlow, ReadinessFollowsTheRollout) {
  const std::string head = Announcement("prod") + kApplying + "applied\n" + kApplied + kWaiting;
  const std::string afterOneMiss = head + kReadyQuery + "." + kReadyQuery + "\nAPM agent ready\n" + Report();
  auto ready = [&](const char* label, Answer answer) {
    return Row{.label = label,
               .answers = {{kReadyArgs, {std::move(answer)}}},
               .out = head + kReadyQuery + "\nAPM agent ready\n" + Report(),
               .manifestToken = "tok-1",
               .manifestCluster = "prod"};
  };
  auto notYet = [&](const char* label, Answer answer) {
    return Row{.label = label,
               .answers = {{kReadyArgs, {std::move(answer), Says(kRolledOut)}}},
               .out = afterOneMiss,
               .manifestToken = "tok-1",
               .manifestCluster = "prod",
               .pauses = 1};
  };
  const std::vector<Row> rows = {
      ready("complete", Says("2,2,1,1,1,1")),
      ready("observed beyond the generation", Says("2,3,1,1,1,1")),
      ready("white space around a complete answer", Says(" \t2,2,1,1,1,1\n\u00a0")),
      ready("a warning on standard error beside a complete answer",
            Says("2,2,1,1,1,1", "Warning: apps/v1beta1 Deployment is deprecated\n")),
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
      notYet("no spec.replicas", Says("2,2,,1,1,1")),
      notYet("a number too large", Says("99999999999999999999,99999999999999999999,1,1,1,1")),
      notYet("failed run printing a complete answer", Exits(1, "error: x\n", "2,2,1,1,1,1")),
      notYet("killed after a complete answer", Answer{"2,2,1,1,1,1", "", Fail("signal: killed")}),
  };
  for (const Row& row : rows) Check(row);
}

TEST_F(DeployFlow, ReadinessAndReport) {
  std::string neverReady = kWaiting;
  for (int i = 0; i < 24; ++i) neverReady += kReadyQuery + ".";
  const std::vector<Row> rows = {
      {.label = "ready at the third query",
       .answers = {{kReadyArgs, {Says("2,1,1,1,1,1"), Exits(1, "error: not found\n"), Says("2,2,1,1,1,1\n")}}},
       .out = Announcement("prod") + kApplying + "applied\n" + kApplied + kWaiting + kReadyQuery + "." +
              kReadyQuery + "." + kReadyQuery + "\nAPM agent ready\n" + Report(),
       .manifestToken = "tok-1",
       .manifestCluster = "prod",
       .pauses = 2},
      {.label = "never ready: a warning, the report, and success",
       .answers = {{kReadyArgs, {Says("2,2,1,2,1,1")}}},
       .out = Announcement("prod") + kApplying + "applied\n" + kApplied + neverReady + "\n" + kNotReadyWarning +
              kPodQuery + Report(),
       .manifestToken = "tok-1",
       .manifestCluster = "prod",
       .pauses = 24},
      {.label = "failing listings: the report goes on",
       .answers = {{"get deployment yox-apm-agent -n yorlix-collector-agent", {Exits(1, "error: d\n")}},
                   {"get pods -n yorlix-collector-agent -l app=yox-apm-agent", {Exits(1, "error: p\n")}}},
       .out = Announcement("prod") + kApplying + "applied\n" + kApplied + kReadyAtOnce + Report("", ""),
       .err = "error: d\nerror: p\n",
       .manifestToken = "tok-1",
       .manifestCluster = "prod"},
      {.label = "listings that never answer: each says so in its place",
       .answers = {{"get deployment yox-apm-agent -n yorlix-collector-agent",
                    {Answer{"NAME\n", "", Fail("killed after 30s time limit")}}},
                   {"get pods -n yorlix-collector-agent -l app=yox-apm-agent",
                    {Answer{"", "", Fail("killed after 30s time limit")}}}},
       .out = Announcement("prod") + kApplying + "applied\n" + kApplied + kReadyAtOnce + Report("NAME\n", ""),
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
  std::string waited = Announcement("prod") + kApplying + "applied\n" + kApplied + kWaiting;
  for (int i = 0; i < 24; ++i) waited += kReadyQuery + ".";
  waited += "\n" + kNotReadyWarning + kPodQuery;
  auto pod = [](const std::string& name, const std::string& status) {
    return R"({"metadata": {"name": ")" + name + R"("}, "status": )" + status + "}";
  };
  auto waiting = [](const std::string& reason, const std::string& message) {
    return R"({"phase": "Pending", "containerStatuses": [{"name": "otel-collector", "ready": false,)"
           R"( "state": {"waiting": {"reason": ")" + reason + R"(", "message": ")" + message + R"("}}}]})";
  };
  const std::string running =
      R"({"phase": "Running", "containerStatuses": [{"name": "otel-collector", "ready": true,)"
      R"( "state": {"running": {}}}]})";
  const std::string unschedulable =
      R"({"phase": "Pending", "conditions": [{"type": "PodScheduled", "status": "False",)"
      R"( "reason": "Unschedulable", "message": "0/1 nodes are available"}]})";
  auto list = [](const std::vector<std::string>& pods) {
    std::string items;
    for (const auto& p : pods) items += (items.empty() ? "" : ", ") + p;
    return R"({"apiVersion": "v1", "kind": "List", "items": [)" + items + "]}\n";
  };
  auto row = [&](const char* label, Answer pods, const std::string& lines, const std::string& error) {
    return Row{.label = label,
               .answers = {{kReadyArgs, {Says("2,2,1,1,0,0")}}, {kPodQueryArgs, {std::move(pods)}}},
               .out = waited + lines + Report(),
               .error = error,
               .manifestToken = "tok-1",
               .manifestCluster = "prod",
               .pauses = 24};
  };
  const std::string pulling = list({pod("yox-b", waiting("ImagePullBackOff", "Back-off pulling image"))});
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
      row("query fails", Exits(1, "error: forbidden\n", pulling), "", ""),
      row("query runs out of time", Answer{pulling, "", Fail("killed after 30s time limit")}, "", ""),
      row("not JSON", Says("No resources found in yorlix-collector-agent namespace.\n"), "", ""),
      row("cut short", Says(pulling.substr(0, pulling.size() / 2)), "", ""),
  };
  for (const Row& r : rows) Check(r);
}

}  // namespace
}  // namespace yorlix::deploy

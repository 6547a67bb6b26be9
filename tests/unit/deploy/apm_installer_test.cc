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

#include "base/encoders.h"
#include "deploy/apm_agent_yaml.h"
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

// The manifest's two files, in the order they are applied, and what the
// transcript calls them.
const std::vector<std::pair<std::string, std::string>> kManifestFiles = {
    {"apm-agent-config.yaml", "FIRST"}, {"apm-agent-workload.yaml", "SECOND"}};

// Plays scripted answers and writes a line for every call into our stdout,
// so the captured console is a transcript of prints and calls in the order
// they happened: "$ kubectl <args>  # <how it ran>".
class ScriptedIO final : public InstallerIO {
 public:
  // Answers per argument list (joined by spaces); the last one repeats.
  // Unscripted runs succeed silently.
  std::map<std::string, std::vector<Answer>> answers{};
  Result<std::string> exchanged = std::string("exchanged-token-1");

  std::vector<std::string> kubectlCalls;  // joined arguments, manifest paths as FIRST and SECOND
  std::vector<bool> tmpdirEmptyAtCall;    // one per kubectl call, in order
  std::vector<seconds> pauses;
  // Per manifest file applied (FIRST, SECOND): its text, its path and its
  // permission bits and its directory's, when kubectl was run on it.
  struct Applied {
    std::string text;
    std::string path;
    unsigned fileMode = 0;
    unsigned dirMode = 0;
  };
  std::map<std::string, Applied> applied;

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

  Status RunKubectlErrorsFiltered(const std::vector<std::string>& args,
                                  const std::function<std::string(std::string_view)>& filter) override {
    Answer a = Next(args, "errors filtered", std::nullopt);
    sys::console::Out(a.out);
    for (size_t start = 0; start < a.err.size();) {
      const size_t end = std::min(a.err.find('\n', start), a.err.size() - 1) + 1;
      sys::console::Err(filter(std::string_view(a.err).substr(start, end - start)));
      start = end;
    }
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

  Answer Next(std::vector<std::string> args, const std::string& how, const std::optional<sys::TimeLimit>& limit) {
    for (std::string& arg : args) {
      for (const auto& [file, shown] : kManifestFiles) {
        if (fs::path(arg).filename() != file) continue;
        struct stat fileStat {}, dirStat {};
        ::stat(arg.c_str(), &fileStat);
        ::stat(fs::path(arg).parent_path().c_str(), &dirStat);
        applied[shown] = {ReadFile(arg), arg, fileStat.st_mode & 07777u, dirStat.st_mode & 07777u};
        arg = shown;
      }
    }
    const std::string joined = Join(args);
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
const std::string kApplyFirst = "$ kubectl apply -f FIRST  # errors filtered\n";
const std::string kApplySecond = "$ kubectl apply -f SECOND  # errors filtered\n";
const std::string kApplying = "Applying APM agent manifests...\n" + kApplyFirst;
// Both applies, each with kubectl's standard output.
const std::string kAppliedBoth = kApplying + "applied first\n" + kApplySecond + "applied second\n";
const std::string kApplied = "APM agent manifests applied successfully\n";
const std::string kReadyQuery =
    "$ kubectl get deployment yox-apm-agent -n yorlix-collector-agent -o jsonpath={.metadata.generation},"
    "{.status.observedGeneration},{.spec.replicas},{.status.replicas},{.status.updatedReplicas},"
    "{.status.readyReplicas}  # stdout only 30s\n";
const std::string kWaiting = "Waiting for APM agent to be ready...\n";
const std::string kPodQueryArgs =
    "get deployments,replicasets,pods -n yorlix-collector-agent -l app=yox-apm-agent -o json";
const std::string kPodQuery = "$ kubectl " + kPodQueryArgs + "  # captured 30s\n";
const std::string kNamespaceQueryArgs =
    "get namespace yorlix-collector-agent -o jsonpath={.metadata.deletionTimestamp}";
const std::string kNamespaceQuery = "$ kubectl " + kNamespaceQueryArgs + "  # stdout only 30s\n";
const std::string kNotReadyWarning = "Warning: APM agent not fully ready: APM agent not ready after 120s\n";
const std::string kReadyAtOnce = kWaiting + kReadyQuery + "\nAPM agent ready\n";

std::string Announcement(const std::string& cluster) {
  return kNamespaceQuery +
         "Deploying APM agent...\n"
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
  return Announcement(cluster) + kAppliedBoth + kApplied + kReadyAtOnce + Report();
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
        // first file another "/apm-agent-config.yaml": a base of 4070 characters leaves the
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
        {"apply -f FIRST", {Says("applied first\n")}},
        {"apply -f SECOND", {Says("applied second\n")}},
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

    // The directory is there, the files owner-writable and the directory
    // owner-only, at each apply; it goes as soon as the applies have ended,
    // before any later call, and nothing is left behind on any return.
    size_t lastApply = io.kubectlCalls.size();
    for (size_t at = 0; at < io.kubectlCalls.size(); ++at) {
      if (io.kubectlCalls[at].starts_with("apply ")) {
        EXPECT_FALSE(io.tmpdirEmptyAtCall[at]) << "the manifest was gone at " << io.kubectlCalls[at];
        lastApply = at;
      }
    }
    for (size_t later = lastApply + 1; later < io.kubectlCalls.size(); ++later) {
      EXPECT_TRUE(io.tmpdirEmptyAtCall[later]) << "the directory outlived the apply: " << io.kubectlCalls[later];
    }
    for (const auto& [shown, file] : io.applied) {
      EXPECT_EQ(file.fileMode, 0644u) << shown;
      EXPECT_EQ(file.dirMode, 0700u) << shown;
      EXPECT_EQ(fs::path(file.path).parent_path().parent_path(), fs::path(tmpdir)) << shown;
    }
    if (io.applied.count("FIRST") != 0) {
      // Both files in the one directory; the first holds everything up to
      // the Deployment, the second the rest, and together they are the
      // whole manifest.
      const std::string first = io.applied["FIRST"].text;
      EXPECT_EQ(first.find("\nkind: Deployment\n"), std::string::npos);
      EXPECT_NE(first.find("\nkind: Secret\n"), std::string::npos);
      std::string whole = first;
      if (io.applied.count("SECOND") != 0) {
        const ScriptedIO::Applied& second = io.applied["SECOND"];
        EXPECT_EQ(fs::path(second.path).parent_path(), fs::path(io.applied["FIRST"].path).parent_path());
        EXPECT_TRUE(second.text.starts_with("---\napiVersion: apps/v1\nkind: Deployment\n"));
        whole += second.text;
        EXPECT_EQ(whole, RenderManifest(APMAgentYAML, {config.GatewayIP, config.OU, row.manifestCluster,
                                                       row.manifestToken}));
      }
      // The token as the Secret's data and as the pod template's digest,
      // never as it is; the encodings have tests of their own.
      EXPECT_NE(first.find("\n  token: \"" + base::Base64(row.manifestToken) + "\"\n"), std::string::npos);
      if (io.applied.count("SECOND") != 0) {
        EXPECT_NE(whole.find("checksum/gateway-token: \"" + base::Sha256Hex(row.manifestToken) + "\"\n"),
                  std::string::npos);
        EXPECT_NE(whole.find("\"" + base::EscapeYamlDoubleQuoted(row.manifestCluster) + "\""), std::string::npos);
      }
      EXPECT_EQ(whole.find(row.manifestToken), std::string::npos);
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
  const std::string token = "t<\"o\\k>&1";
  const std::string escaped = "t\\u003c\\\"o\\\\k\\u003e\\u00261";
  const std::string twice = "t\\\\u003c\\\\\\\"o\\\\\\\\k\\\\u003e\\\\u00261";
  const std::string patch = "{\"data\":{\"token\":\"" + base::Base64(token) +
                            "\"},\"metadata\":{\"annotations\":{\"last-applied\":\"{\\\"token\\\":\\\"" + twice +
                            "\\\"}\"}},\"stringData\":{\"token\":\"" + escaped + "\"}}";
  const std::string maskedPatch =
      "{\"data\":{\"token\":\"[REDACTED]\"},\"metadata\":{\"annotations\":{\"last-applied\":\"{\\\"token\\\":\\\"[REDACTED]"
      "\\\"}\"}},\"stringData\":{\"token\":\"[REDACTED]\"}}";
  const std::string secretConfigured = "secret/yox-apm-agent-token configured\n";
  // `apply` answers the apply of `file`; the other one succeeds.
  auto row = [&](const char* label, const std::string& file, Answer apply, std::string out, std::string err,
                 std::string error) {
    return Row{.label = label,
               .configure = [token](Config& c) { c.GatewayToken = token; },
               .answers = {{"apply -f " + file, {std::move(apply)}}},
               .out = Announcement("prod") + kApplying + std::move(out),
               .err = std::move(err),
               .error = std::move(error),
               .manifestToken = token,
               .manifestCluster = "prod"};
  };
  const std::vector<Row> rows = {
      row("the patch kubectl failed to apply, a partial last line", "FIRST",
          Exits(1, "error when applying patch:\n" + patch + "\nfor: \"FIRST\": value " + token + " is invalid",
                secretConfigured),
          secretConfigured,
          "error when applying patch:\n" + maskedPatch + "\nfor: \"FIRST\": value [REDACTED] is invalid",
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
  const std::string head = Announcement("prod") + kAppliedBoth + kApplied + kWaiting;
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
  std::string neverReady = kWaiting;
  for (int i = 0; i < 24; ++i) neverReady += kReadyQuery + ".";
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
  std::string waited = Announcement("prod") + kAppliedBoth + kApplied + kWaiting;
  for (int i = 0; i < 24; ++i) waited += kReadyQuery + ".";
  waited += "\n" + kNotReadyWarning + kPodQuery;
  auto pod = [](const std::string& name, const std::string& status) {
    return R"({"kind": "Pod", "metadata": {"name": ")" + name + R"("}, "status": )" + status + "}";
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
    std::string items = R"({"kind": "Deployment", "metadata": {"name": "yox-apm-agent"}})";
    for (const auto& p : pods) items += ", " + p;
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
  std::string waited = Announcement("prod") + kAppliedBoth + kApplied + kWaiting;
  for (int i = 0; i < 24; ++i) waited += kReadyQuery + ".";
  waited += "\n" + kNotReadyWarning + kPodQuery;
  const std::string deployment = R"({"kind": "Deployment", "metadata": {"name": "yox-apm-agent"}})";
  auto replicaSet = [](const std::string& name, const std::string& failure) {
    std::string conditions;
    if (!failure.empty()) {
      conditions = R"(, "conditions": [{"type": "ReplicaFailure", "status": "True", "reason": "FailedCreate",)"
                   R"( "message": ")" + failure + R"("}])";
    }
    return R"({"kind": "ReplicaSet", "metadata": {"name": ")" + name + R"("}, "status": {"replicas": 0)" +
           conditions + "}}";
  };
  const std::string running =
      R"({"kind": "Pod", "metadata": {"name": "yox-old-1"}, "status": {"phase": "Running", "containerStatuses":)"
      R"( [{"name": "otel-collector", "ready": true, "state": {"running": {}}}]}})";
  const std::string crashing =
      R"({"kind": "Pod", "metadata": {"name": "yox-b-1"}, "status": {"phase": "Running", "containerStatuses":)"
      R"( [{"name": "otel-collector", "ready": false, "state": {"waiting": {"reason": "CrashLoopBackOff"}}}]}})";
  // kubectl's JSON printer indents, and writes the document in whole lines.
  auto list = [](const std::vector<std::string>& items) {
    std::string text = "{\n    \"apiVersion\": \"v1\",\n    \"items\": [";
    for (size_t i = 0; i < items.size(); ++i) text += (i == 0 ? "\n        " : ",\n        ") + items[i];
    return text + "\n    ],\n    \"kind\": \"List\"\n}\n";
  };
  const std::string quota =
      R"(pods \"yox-apm-agent-65dff67b65-fkvp8\" is forbidden: exceeded quota: nopods, requested: pods=1,)"
      " used: pods=0, limited: pods=0";
  const std::string quotaShown =
      R"(pods "yox-apm-agent-65dff67b65-fkvp8" is forbidden: exceeded quota: nopods, requested: pods=1,)"
      " used: pods=0, limited: pods=0";
  auto row = [&](const char* label, Answer answer, const std::string& lines, const std::string& error) {
    return Row{.label = label,
               .answers = {{kReadyArgs, {Says("2,2,1,0,0,0")}}, {kPodQueryArgs, {std::move(answer)}}},
               .out = waited + lines + Report(),
               .error = error,
               .manifestToken = "tok-1",
               .manifestCluster = "prod",
               .pauses = 24};
  };
  const std::string couldNotAsk = "Warning: could not ask the cluster why the APM agent is not ready: ";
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
  auto stopped = [&](const char* label, Answer answer) {
    return Row{.label = label, .answers = {{kNamespaceQueryArgs, {std::move(answer)}}}, .out = kNamespaceQuery,
               .error = deleting};
  };
  auto goesOn = [&](const char* label, Answer answer) {
    return Row{.label = label,
               .answers = {{kNamespaceQueryArgs, {std::move(answer)}}},
               .out = Deployed("prod"),
               .manifestToken = "tok-1",
               .manifestCluster = "prod"};
  };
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

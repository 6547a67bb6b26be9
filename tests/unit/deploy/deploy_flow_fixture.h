// The deploy flow's test harness, beside the tests that use it: scripted
// kubectl and gateway I/O that writes a transcript of what the flow did,
// the transcript's expected pieces, and the fixture that runs Deploy for
// one row of a table and checks everything the row says. Included by
// apm_installer_test.cc alone.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include <utility>
#include <vector>

#include "base/encoders.h"
#include "base/error.h"
#include "deploy/apm_agent_yaml.h"
#include "deploy/apm_installer.h"
#include "deploy/config.h"
#include "deploy/installer_io.h"
#include "deploy/manifest.h"
#include "sys/console.h"
#include "sys/run_program.h"
#include "sys/subprocess.h"

namespace yorlix::deploy {
namespace {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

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

  sys::CapturedRun RunKubectl(const std::vector<std::string>& args, const sys::Output& output,
                              const std::optional<sys::TimeLimit>& limit) override {
    switch (output.kind()) {
      case sys::Output::Kind::kCaptured: {
        Answer a = Next(args, "captured", limit);
        return {a.out + a.err, a.status};
      }
      case sys::Output::Kind::kStdoutOnly: {
        Answer a = Next(args, "stdout only", limit);
        return {a.out, a.status};
      }
      case sys::Output::Kind::kConsole: {
        Answer a = Next(args, "streamed", limit);
        sys::console::Out(a.out);
        sys::console::Err(a.err);
        return {"", a.status};
      }
      case sys::Output::Kind::kErrorLines: {
        Answer a = Next(args, "errors filtered", limit);
        sys::console::Out(a.out);
        for (size_t start = 0; start < a.err.size();) {
          const size_t end = std::min(a.err.find('\n', start), a.err.size() - 1) + 1;
          sys::console::Err(output.filter()(std::string_view(a.err).substr(start, end - start)));
          start = end;
        }
        return {"", a.status};
      }
    }
    return {"", Fail("unknown output handling")};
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
    config.gatewayIP = "10.0.0.1";
    config.ou = "ou-1";
    config.clusterName = "prod";
    config.gatewayToken = "tok-1";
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
        EXPECT_EQ(whole, RenderManifest(kAPMAgentYAML, {config.gatewayIP, config.ou, row.manifestCluster,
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
    c.gatewayToken = token;
    c.apiKeyID = "key-1";
    c.apiKeySecret = "secret-1";
  };
}

auto NoClusterName() {
  return [](Config& c) { c.clusterName.clear(); };
}

}  // namespace
}  // namespace yorlix::deploy

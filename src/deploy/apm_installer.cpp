#include "deploy/apm_installer.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "deploy/agent_names.h"
#include "deploy/apm_agent_yaml.h"
#include "deploy/manifest.h"
#include "deploy/pod_startup.h"
#include "deploy/readiness.h"
#include "deploy/redaction.h"
#include "kube/kubeconfig.h"
#include "sys/console.h"
#include "sys/files.h"
#include "sys/private_dir.h"
#include "sys/subprocess.h"

namespace yorlix::deploy {

using base::Fail;
using base::Ok;
using base::Result;
using base::Status;
using base::TrimSpace;

namespace {

constexpr char kDefaultClusterName[] = "default-cluster";
// The manifest's two parts (SplitManifest), applied in this order.
constexpr char kFirstManifestName[] = "apm-agent-config.yaml";
constexpr char kSecondManifestName[] = "apm-agent-workload.yaml";
// A query or listing against an API server that accepts the connection but
// never answers would otherwise hold the run forever; 30s is far beyond what
// a healthy cluster needs for one small read. Reading the current context
// needs no server, but an exec credential plugin or a kubeconfig on a hung
// network mount can hold it just the same. The apply stays unbounded: it
// changes the cluster, and cutting it short would leave it half done.
constexpr sys::TimeLimit kQueryLimit{std::chrono::seconds(30)};

// "kubectl get <what> did not answer within 30s", for a query `args` that
// ran out of kQueryLimit.
std::string NoAnswer(const std::vector<std::string>& args) {
  const auto bound = std::chrono::duration_cast<std::chrono::seconds>(kQueryLimit.limit).count();
  return "kubectl get " + args.at(1) + " did not answer within " + std::to_string(bound) + "s";
}

void PrintAnnouncement(const Config& config, const std::string& clusterName) {
  const std::string address = kAgentAddress;
  sys::console::Out("Deploying APM agent...\n"
                    "  Gateway IP: " + config.gatewayIP + "\n"
                    "  Organizational Unit: " + config.ou + "\n"
                    "  Cluster Name: " + clusterName + "\n"
                    "\n"
                    "Apps can send OTLP to:\n"
                    "  gRPC: " + address + ":4317\n"
                    "  HTTP: http://" + address + ":4318\n"
                    "\n");
}

}  // namespace

APMInstaller NewAPMInstaller(Config* cfg) { return APMInstaller(cfg, SystemInstallerIO(cfg->kubeconfig)); }

Status APMInstaller::Deploy() {
  // Discovery would pass over a mistyped path and let the next candidate
  // decide, and the agent, token and all, would land in whatever cluster
  // that one names. An explicit choice that cannot be honoured stops the run.
  if (!config_->kubeconfig.empty() && !sys::FileExists(config_->kubeconfig)) {
    return Fail("kubeconfig file not found: " + config_->kubeconfig);
  }
  // KUBECONFIG naming one file is as explicit a choice: the operator's own
  // kubectl fails on a missing one instead of reaching another cluster. A
  // list stays kubectl's to merge.
  if (config_->kubeconfig.empty()) {
    if (const std::string missing = kube::MissingFileInKubeconfigVariable(); !missing.empty()) {
      return Fail("kubeconfig file not found: " + missing + " (from KUBECONFIG)");
    }
  }

  const kube::KubeconfigSources sources = kube::KubeconfigSources::FromProcess(config_->kubeconfig);
  if (const std::string note = kube::NoKubeconfigNote(sources); !note.empty()) {
    sys::console::ErrLine(note);
  }

  std::string clusterName = config_->clusterName;
  if (clusterName.empty()) {
    Result<std::string> detected = GetClusterName();
    if (detected) {
      clusterName = *detected;
      sys::console::OutLine("Detected cluster name: " + clusterName);
    } else {
      clusterName = kDefaultClusterName;
      sys::console::OutLine(std::string("Could not detect cluster name, using: ") + kDefaultClusterName);
    }
  }

  YORLIX_TRY(config_->ResolveGatewayToken(
      [this](const std::string& gatewayIP, const std::string& apiKeyID, const std::string& apiKeySecret) {
        return io_->ExchangeToken(gatewayIP, apiKeyID, apiKeySecret);
      }));
  // The collector refuses to start without a bearer token, so an agent
  // deployed without one would only crash-loop.
  if (config_->gatewayToken.empty()) {
    return Fail("no gateway token: pass --token, or --api-key-id and --api-key-secret");
  }

  // kubectl applies into a namespace being deleted with no more than a
  // warning, and the namespace controller then deletes all of it: the run
  // would end without an agent, or, with the objects unchanged, report one
  // ready that is about to go.
  if (NamespaceBeingDeleted()) {
    return Fail(std::string("namespace ") + kNamespace + " is being deleted; run again once it is gone");
  }

  PrintAnnouncement(*config_, clusterName);

  const std::string manifest = RenderManifest(
      kAPMAgentYAML,
      {config_->gatewayIP, config_->ou, clusterName, config_->gatewayToken});
  Result<ManifestParts> parts = SplitManifest(manifest);
  if (!parts) return Fail("failed to render manifests", parts.error());

  Result<sys::PrivateDir> dir = sys::PrivateDir::Create("apm-deploy-", {kFirstManifestName, kSecondManifestName});
  if (!dir) return Fail("failed to create temp dir", dir.error());
  const std::string firstPath = dir->FilePath(kFirstManifestName);
  const std::string secondPath = dir->FilePath(kSecondManifestName);
  for (const auto& [path, text] : {std::pair{&firstPath, &parts->first}, std::pair{&secondPath, &parts->second}}) {
    if (Status written = sys::WriteFile(*path, *text, 0644); !written) {
      return Fail("failed to write manifest", written.error());
    }
  }

  sys::console::OutLine("Applying APM agent manifests...");
  // kubectl writes the objects it failed to patch, token and all, to its
  // standard error, and a server's message may quote a value; what it
  // writes there is shown only with the token masked.
  const TokenRedactor redactor(config_->gatewayToken);
  const auto apply = [this, &redactor](const std::string& path) {
    const sys::Output masked =
        sys::Output::ErrorLinesThrough([&redactor](std::string_view line) { return redactor.RedactLine(line); });
    return io_->RunKubectl({"apply", "-f", path}, masked, std::nullopt).status;
  };
  // kubectl goes on after an object it could not write, so one apply of
  // everything could roll the agent onto a token's digest while the Secret
  // still held the old token: the new pod would read the old one, and a
  // second run would find the Deployment unchanged. The Secret is written,
  // and the first apply has succeeded, before anything that reads it.
  Status applied = apply(firstPath);
  if (applied) applied = apply(secondPath);
  // kubectl has read the manifests; the token in them need not stay on disk
  // through the readiness wait.
  dir->Remove();
  if (!applied) return Fail("failed to apply manifests", applied.error());
  sys::console::OutLine("APM agent manifests applied successfully");

  std::string cannotStart;  // why the agent cannot start; empty while it may yet
  if (Status ready = WaitForDeployment(); !ready) {
    sys::console::OutLine("Warning: APM agent not fully ready: " + ready.error().message());
    cannotStart = WhyAgentCannotStart();
  }
  ShowStatus();
  if (!cannotStart.empty()) return Fail("the APM agent cannot start: " + cannotStart);
  return Ok();
}

bool APMInstaller::NamespaceBeingDeleted() {
  // A namespace that does not exist yet is what a first install finds, and
  // a query that fails leaves it to the applies to tell.
  const sys::CapturedRun run = io_->RunKubectl(
      {"get", "namespace", kNamespace, "-o", "jsonpath={.metadata.deletionTimestamp}"}, sys::Output::StdoutOnly(),
      kQueryLimit);
  return run.status && !TrimSpace(run.output).empty();
}

Result<std::string> APMInstaller::GetClusterName() {
  sys::CapturedRun run = io_->RunKubectl({"config", "current-context"}, sys::Output::Captured(), kQueryLimit);
  if (!run.status) return std::unexpected(run.status.error());
  std::string name(TrimSpace(run.output));
  // An empty name would leave the collector's cluster attribute without a
  // value, which it rejects at start-up.
  if (name.empty()) return Fail("kubectl reported an empty current context");
  return name;
}

Status APMInstaller::WaitForDeployment() {
  return WaitUntilReady(
      [this] {
        // Standard output alone: a warning kubectl writes beside a finished
        // rollout must not turn it into two minutes of waiting.
        return io_->RunKubectl(
            {"get", "deployment", kDeploymentName, "-n", kNamespace, "-o", std::string("jsonpath=") + kRolloutFields},
            sys::Output::StdoutOnly(), kQueryLimit);
      },
      [this](std::chrono::seconds pause) { io_->Pause(pause); });
}

std::string APMInstaller::WhyAgentCannotStart() {
  // A slow image pull on a first install may well outlast the wait, so a
  // time-out alone fails nothing; a pod the cluster already reports as
  // unable to start never will, nor will a replica set whose pods the
  // cluster refuses to create (then no pod exists to be judged), nor an
  // agent whose Deployment is gone. On a rotation the old pod may still
  // serve, on the old token: the new replica set's refusal decides.
  const std::vector<std::string> args = {"get", "deployments,replicasets,pods", "-n", kNamespace,
                                         "-l", kPodSelector, "-o", "json"};
  // Both streams, in the order kubectl wrote them: the list, and the
  // message that explains a failed query.
  const sys::CapturedRun run = io_->RunKubectl(args, sys::Output::Captured(), kQueryLimit);
  const PartedOutput parted = PartJsonFromMessages(run.output);
  // Any doubt about the answer keeps the time-out's benign ending, but not
  // silently: an operator who may apply but not list pods would otherwise
  // see a success while the old pod still runs.
  std::string doubt;
  std::optional<AgentObstacles> obstacles;
  if (!run.status && sys::RanOutOfTime(run.status.error())) {
    doubt = NoAnswer(args);
  } else if (!run.status) {
    doubt = !parted.firstOtherLine.empty() ? parted.firstOtherLine : run.status.error().message();
  } else if (obstacles = ObstaclesToStart(parted.document); !obstacles) {
    doubt = "kubectl's answer could not be read";
  }
  if (!doubt.empty()) {
    sys::console::OutLine("Warning: could not ask the cluster why the APM agent is not ready: " + doubt);
    return {};
  }
  for (const ReplicaSetFailure& failure : obstacles->replicaSets) {
    sys::console::OutLine(DescribeReplicaSetFailure(failure));
  }
  for (const PodStartFailure& failure : obstacles->pods) sys::console::OutLine(DescribeStartFailure(failure));
  if (obstacles->deploymentMissing) return std::string("its Deployment ") + kDeploymentName + " no longer exists";
  if (!obstacles->replicaSets.empty()) {
    const ReplicaSetFailure& first = obstacles->replicaSets.front();
    return first.reason + " (replica set " + first.replicaSet + ")";
  }
  if (!obstacles->pods.empty()) {
    const PodStartFailure& first = obstacles->pods.front();
    return first.reason + " (pod " + first.pod + ")";
  }
  return {};
}

void APMInstaller::ShowStatus() {
  PrintStatusReport([this](const std::vector<std::string>& args) {
    // The listings only inform; their failures show on the console already,
    // except one that never answered, which would leave its section blank.
    const Status listed = io_->RunKubectl(args, sys::Output::Console(), kQueryLimit).status;
    if (!listed && sys::RanOutOfTime(listed.error())) sys::console::ErrLine(NoAnswer(args));
  });
}

}  // namespace yorlix::deploy

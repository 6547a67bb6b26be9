/*
 * Turns the process arguments into an immediate answer, a refusal or one deployment, and returns
 * the matching exit status. ReadCommandLine makes the whole decision; Run maps it to a stream and
 * a status. For a deployment, Run gathers the options and credentials into a Config, hands it to
 * the installer and reports how Deploy ended.
 */
#include "cli/front_end.h"

#include <string>
#include <utility>
#include <vector>

#include "cli/command_line.h"
#include "cli/flag_set.h"
#include "deploy/agent_names.h"
#include "deploy/apm_installer.h"
#include "deploy/config.h"
#include "sys/console.h"
#include "sys/interrupts.h"

namespace yorlix::cli {

using base::Status;

namespace {

constexpr char kVersion[] = YORLIX_VERSION;

// This text is written by hand, apart from the options declared in AgentOptions and from
// FlagSet::Listing, so a change to an option has to be repeated here.
void PrintUsage() {
  sys::console::Out(std::string("Yorlix APM Agent v") + kVersion + "\n\n" +
                    "Deploys an OTLP receiver that collects traces, metrics, and logs from\n"
                    "instrumented applications and forwards them to the central gateway collector.\n"
                    "\n"
                    "Usage: yorlix-apm-agent --gateway <ip> --ou <uuid> [options]\n"
                    "\n"
                    "Required:\n"
                    "  --gateway string       Gateway collector IP address\n"
                    "  --ou string            Organizational unit (UUID)\n"
                    "\n"
                    "Optional:\n"
                    "  --cluster-name string  Kubernetes cluster name (auto-detected if omitted)\n"
                    "  --kubeconfig string    Path to kubeconfig file (auto-detected if omitted)\n"
                    "  --token string         Gateway JWT token\n"
                    "  --api-key-id string    API key client ID (auto-fetches token)\n"
                    "  --api-key-secret string API key client secret\n"
                    "  --version              Show version\n"
                    "\n"
                    "After deployment, configure your apps to send OTLP to:\n"
                    "  gRPC: " + deploy::kAgentAddress + ":4317\n"
                    "  HTTP: http://" + deploy::kAgentAddress + ":4318\n");
}

}  // namespace

int Run(int argc, char** argv) {
  sys::interrupts::ResetAtStart();
  const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "yorlix-apm-agent";
  // With argc 0 the range runs from argv to argv and is empty, instead of starting past its end.
  // An empty list leads to the usage text.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  const CommandLine line = ReadCommandLine(args);
  const FlagSet& flags = line.flags;
  // There is no default label: a Request value added without a case here would fall out of the
  // switch and start a deployment.
  switch (line.request) {
    case Request::kMalformed:
    case Request::kUnexpected:
    case Request::kMissing:
    case Request::kGatewayNotHostForm:
    case Request::kTokenNotUsable:
      sys::console::Err(line.message + "\n" + flags.Listing(program));
      return 2;
    case Request::kTokenVariableNotUsable:
      sys::console::ErrLine(line.message);
      return 2;
    case Request::kHelp:
      sys::console::Err(flags.Listing(program));
      return 0;
    case Request::kVersion:
      sys::console::Out(std::string("Yorlix APM Agent v") + kVersion + "\n");
      return 0;
    case Request::kUsage:
      PrintUsage();
      return 0;
    case Request::kDeploy:
      break;
  }
  deploy::Config config;
  // Despite the field's name this may be a host name, with a port and a path, as
  // GatewayHasHostForm accepts. Both it and ou are non-empty by now.
  config.gatewayIP = flags.GetString("gateway");
  config.ou = flags.GetString("ou");
  // An empty cluster name is passed on as it is: Deploy then asks kubectl for the current context
  // and falls back to a default name.
  config.clusterName = flags.GetString("cluster-name");
  config.kubeconfig = flags.GetString("kubeconfig");
  Credentials credentials = ReadCredentials(flags);
  config.gatewayToken = std::move(credentials.gatewayToken);
  config.apiKeyID = std::move(credentials.apiKeyID);
  config.apiKeySecret = std::move(credentials.apiKeySecret);

  sys::console::Out(std::string("[INFO] Yorlix APM Agent v") + kVersion + "\n" + std::string(50, '=') +
                    "\n\n");
  // The installer works through this pointer, so config must outlive it. The kubeconfig path is
  // read during this call, so the fields have to be filled in before it.
  deploy::APMInstaller installer = deploy::NewAPMInstaller(&config);
  // Deploy also succeeds when the readiness wait runs out but no obstacle to starting is found, so
  // the success line below can follow a "not fully ready" warning.
  if (Status deployed = installer.Deploy(); !deployed) {
    sys::console::ErrLine("[ERROR] Deployment failed: " + deployed.error().message());
    return 1;
  }
  sys::console::OutLine("[INFO] APM agent deployed successfully!");
  return 0;
}

}  // namespace yorlix::cli

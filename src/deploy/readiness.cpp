#include "deploy/readiness.h"

#include <string_view>

#include "base/strings.h"
#include "sys/console.h"

namespace yorlix::deploy {

using base::Fail;
using base::Ok;
using base::Status;
using base::TrimSpace;

Status WaitUntilReady(const ReadinessQuery& query, const Pause& pause) {
  // The budget counts pauses only; time spent inside kubectl comes on top.
  constexpr std::chrono::seconds maxWait{120};
  constexpr std::chrono::seconds step{5};

  sys::console::OutLine("Waiting for APM agent to be ready...");
  for (std::chrono::seconds elapsed{0}; elapsed < maxWait; elapsed += step) {
    sys::CapturedRun run = query();
    if (run.status && TrimSpace(run.output) == "1") {
      sys::console::Out("\nAPM agent ready\n");
      return Ok();
    }
    sys::console::Out(".");
    pause(step);
  }
  sys::console::Out("\n");
  return Fail("APM agent not ready after " + std::to_string(maxWait.count()) + "s");
}

void PrintStatusReport(const StreamedListing& listing) {
  const std::string rule(50, '=');
  const std::string address = kAgentAddress;
  const std::string inNamespace = std::string(" -n ") + kNamespace;
  auto lines = [](std::initializer_list<std::string_view> texts) {
    std::string block;
    for (std::string_view t : texts) (block += t) += '\n';
    sys::console::Out(block);
  };
  lines({"", rule, "APM Agent Deployment Status", rule, "", "Deployment status:"});
  listing({"get", "deployment", kDeploymentName, "-n", kNamespace});
  lines({"", "Pod status:"});
  listing({"get", "pods", "-n", kNamespace, "-l", kPodSelector});
  lines({"",
         rule,
         "Useful Commands",
         rule,
         "",
         "  View logs:",
         "    kubectl logs" + inNamespace + " -l " + kPodSelector + " --tail=100 -f",
         "",
         "  OTLP endpoints (from within the cluster):",
         "    gRPC: " + address + ":4317",
         "    HTTP: http://" + address + ":4318",
         "",
         "  Delete deployment:",
         "    kubectl delete deployment " + std::string(kDeploymentName) + inNamespace,
         "    kubectl delete configmap " + std::string(kConfigMapName) + inNamespace,
         "    kubectl delete service " + std::string(kServiceName) + inNamespace,
         ""});
}

}  // namespace yorlix::deploy

#include "deploy/readiness.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/strings.h"
#include "sys/console.h"
#include "sys/interrupts.h"

namespace yorlix::deploy {

using base::Fail;
using base::Ok;
using base::Status;
using base::TrimSpace;

namespace {

// A field of the readiness answer: nothing counts as 0, digits as their
// value; anything else (a sign, a space, a number too large) as no number.
std::optional<std::uint64_t> FieldValue(std::string_view field) {
  std::uint64_t value = 0;
  if (field.empty()) return value;
  if (field.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

}  // namespace

bool RolloutComplete(std::string_view answer) {
  const std::vector<std::string_view> fields = base::Split(TrimSpace(answer), ',');
  if (fields.size() != 6) return false;
  std::array<std::uint64_t, 6> values{};
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::optional<std::uint64_t> value = FieldValue(fields[i]);
    if (!value) return false;
    values[i] = *value;
  }
  // Without a generation the answer is not about a Deployment as the API
  // server stores it. (No spec.replicas reads as 0, which wants no pod.)
  if (fields[0].empty()) return false;
  const auto [generation, observedGeneration, wanted, replicas, updated, ready] = values;
  // The controller has seen the current pod template, every pod runs it, no
  // old pod is left and all of them are ready.
  return observedGeneration >= generation && wanted >= 1 && replicas == wanted && updated == wanted &&
         ready == wanted;
}

Status WaitUntilReady(const ReadinessQuery& query, const Pause& pause) {
  // The budget counts pauses only; time spent inside kubectl comes on top.
  constexpr std::chrono::seconds maxWait{120};
  constexpr std::chrono::seconds step{5};

  sys::console::OutLine("Waiting for APM agent to be ready...");
  for (std::chrono::seconds elapsed{0}; elapsed < maxWait; elapsed += step) {
    sys::CapturedRun run = query();
    if (run.status && RolloutComplete(run.output)) {
      sys::interrupts::SetLineOpen(false);
      sys::console::Out("\nAPM agent ready\n");
      return Ok();
    }
    // Open before the dot is out: a signal that comes right after it must
    // find the line marked.
    sys::interrupts::SetLineOpen(true);
    sys::console::Out(".");
    pause(step);
  }
  sys::interrupts::SetLineOpen(false);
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

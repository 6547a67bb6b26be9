#include "deploy/pod_startup.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace yorlix::deploy {

namespace {

using nlohmann::json;

// Waiting reasons the kubelet gives only once it has tried and failed; it
// retries with a growing back-off, but without a change to the image, the
// registry or the configuration the pod stays where it is. ContainerCreating
// and PodInitializing are steps on the way and are not among them.
constexpr std::array<std::string_view, 8> kCannotStartReasons = {
    "CrashLoopBackOff",  "ImagePullBackOff",           "ErrImagePull",         "InvalidImageName",
    "ErrImageNeverPull", "CreateContainerConfigError", "CreateContainerError", "RunContainerError",
};

constexpr std::size_t kMessageCharacters = 200;

// The member `name` of an object when it holds a string, else empty.
std::string StringMember(const json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

const json* Member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// A message can be long (a registry's whole answer) and span lines; one
// line of the console is enough to say what went wrong.
std::string FirstLine(std::string_view message) {
  message = message.substr(0, message.find_first_of("\r\n"));
  std::size_t at = 0;
  for (std::size_t characters = 0; at < message.size() && characters < kMessageCharacters; ++characters) {
    at += std::max<std::size_t>(1, base::utf8::SequenceLength(message, at));
  }
  return std::string(message.substr(0, at));
}

std::optional<PodStartFailure> ContainerFailure(const json& statuses) {
  if (!statuses.is_array()) return std::nullopt;
  for (const json& status : statuses) {
    const json* state = Member(status, "state");
    const json* waiting = state != nullptr ? Member(*state, "waiting") : nullptr;
    if (waiting == nullptr) continue;
    const std::string reason = StringMember(*waiting, "reason");
    if (std::find(kCannotStartReasons.begin(), kCannotStartReasons.end(), reason) == kCannotStartReasons.end()) {
      continue;
    }
    return PodStartFailure{.pod = {}, .reason = reason, .message = FirstLine(StringMember(*waiting, "message"))};
  }
  return std::nullopt;
}

std::optional<PodStartFailure> SchedulingFailure(const json& conditions) {
  if (!conditions.is_array()) return std::nullopt;
  for (const json& condition : conditions) {
    if (StringMember(condition, "type") == "PodScheduled" && StringMember(condition, "status") == "False" &&
        StringMember(condition, "reason") == "Unschedulable") {
      return PodStartFailure{
          .pod = {}, .reason = "Unschedulable", .message = FirstLine(StringMember(condition, "message"))};
    }
  }
  return std::nullopt;
}

std::optional<PodStartFailure> StartFailure(const json& pod) {
  const json* status = Member(pod, "status");
  if (status == nullptr) return std::nullopt;
  // Init containers run first: while one of them fails, the others have not
  // been tried.
  for (const char* list : {"initContainerStatuses", "containerStatuses"}) {
    if (const json* statuses = Member(*status, list)) {
      if (auto failure = ContainerFailure(*statuses)) return failure;
    }
  }
  if (const json* conditions = Member(*status, "conditions")) return SchedulingFailure(*conditions);
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<PodStartFailure>> PodsThatCannotStart(std::string_view podList) {
  const json list = json::parse(podList, nullptr, /*allow_exceptions=*/false);
  const json* items = Member(list, "items");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  std::vector<PodStartFailure> failures;
  for (const json& pod : *items) {
    if (!pod.is_object()) return std::nullopt;
    const json* metadata = Member(pod, "metadata");
    // A pod being deleted (an old one after a rollout, or one the cluster
    // evicts) is not the agent that will run, whatever state it is left in.
    if (metadata != nullptr && Member(*metadata, "deletionTimestamp") != nullptr) continue;
    if (std::optional<PodStartFailure> failure = StartFailure(pod)) {
      failure->pod = metadata != nullptr ? StringMember(*metadata, "name") : std::string();
      failures.push_back(std::move(*failure));
    }
  }
  return failures;
}

std::string DescribeStartFailure(const PodStartFailure& failure) {
  std::string line = "Pod " + failure.pod + " cannot start: " + failure.reason;
  if (!failure.message.empty()) line += ": " + failure.message;
  return line;
}

}  // namespace yorlix::deploy

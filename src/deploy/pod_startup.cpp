#include "deploy/pod_startup.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "deploy/agent_names.h"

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

bool BeingDeleted(const json* metadata) {
  return metadata != nullptr && Member(*metadata, "deletionTimestamp") != nullptr;
}

std::optional<ReplicaSetFailure> CreationFailure(const json& replicaSet) {
  const json* status = Member(replicaSet, "status");
  const json* conditions = status != nullptr ? Member(*status, "conditions") : nullptr;
  if (conditions == nullptr || !conditions->is_array()) return std::nullopt;
  for (const json& condition : *conditions) {
    if (StringMember(condition, "type") == "ReplicaFailure" && StringMember(condition, "status") == "True") {
      return ReplicaSetFailure{.replicaSet = {},
                               .reason = StringMember(condition, "reason"),
                               .message = FirstLine(StringMember(condition, "message"))};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string DescribeStartFailure(const PodStartFailure& failure) {
  std::string line = "Pod " + failure.pod + " cannot start: " + failure.reason;
  if (!failure.message.empty()) line += ": " + failure.message;
  return line;
}

std::optional<AgentObstacles> ObstaclesToStart(std::string_view agentList) {
  const json list = json::parse(agentList, nullptr, /*allow_exceptions=*/false);
  const json* items = Member(list, "items");
  if (items == nullptr || !items->is_array()) return std::nullopt;
  AgentObstacles found;
  bool deployment = false;
  for (const json& item : *items) {
    if (!item.is_object()) return std::nullopt;
    const std::string kind = StringMember(item, "kind");
    const json* metadata = Member(item, "metadata");
    const std::string name = metadata != nullptr ? StringMember(*metadata, "name") : std::string();
    if (kind == "Deployment") {
      // One being deleted still exists: its replica sets and pods say more
      // than its absence would.
      deployment = deployment || name == kDeploymentName;
      continue;
    }
    // A replica set or pod being deleted (an old one after a rollout, or
    // one the cluster evicts) is not the agent that will run, whatever
    // state it is left in.
    if (BeingDeleted(metadata)) continue;
    if (kind == "ReplicaSet") {
      if (std::optional<ReplicaSetFailure> failure = CreationFailure(item)) {
        failure->replicaSet = name;
        found.replicaSets.push_back(std::move(*failure));
      }
    } else if (kind == "Pod") {
      if (std::optional<PodStartFailure> failure = StartFailure(item)) {
        failure->pod = name;
        found.pods.push_back(std::move(*failure));
      }
    }
  }
  found.deploymentMissing = !deployment;
  return found;
}

std::string DescribeReplicaSetFailure(const ReplicaSetFailure& failure) {
  std::string line = "ReplicaSet " + failure.replicaSet + " cannot create pods: " + failure.reason;
  if (!failure.message.empty()) line += ": " + failure.message;
  return line;
}

PartedOutput PartJsonFromMessages(std::string_view captured) {
  PartedOutput parted;
  enum class Where { kBefore, kInside, kAfter } where = Where::kBefore;
  while (!captured.empty()) {
    const std::size_t end = captured.find('\n');
    const std::string_view line = captured.substr(0, end == std::string_view::npos ? captured.size() : end + 1);
    captured.remove_prefix(line.size());
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r' || bare.back() == ' ')) {
      bare.remove_suffix(1);
    }
    if (where == Where::kBefore && bare.starts_with('{')) {
      parted.document += line;
      where = bare.ends_with('}') ? Where::kAfter : Where::kInside;
      continue;
    }
    if (where == Where::kInside) {
      parted.document += line;
      if (bare.starts_with('}')) where = Where::kAfter;
      continue;
    }
    if (parted.firstOtherLine.empty() && !bare.empty()) parted.firstOtherLine = FirstLine(bare);
  }
  return parted;
}

}  // namespace yorlix::deploy

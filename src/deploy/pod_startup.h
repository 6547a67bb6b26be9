// Why the agent's pods cannot start, read from the pod list the cluster
// gives once the readiness wait has run out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yorlix::deploy {

// A pod the cluster has already given up on for now: a container that cannot
// be pulled, created or kept running, or a pod no node can take.
struct PodStartFailure {
  std::string pod;
  std::string reason;   // the waiting reason, or "Unschedulable"
  std::string message;  // the first line of the cluster's message, at most 200 characters; may be empty
};

// The pods of `podList` (kubectl's JSON of a pod list) that cannot start, in
// the list's order. A pod that is pending, creating its containers or
// pulling its image can still start and is not listed, nor is a pod being
// deleted (`metadata.deletionTimestamp` set). nullopt when the text
// is not a pod list at all.
std::optional<std::vector<PodStartFailure>> PodsThatCannotStart(std::string_view podList);

// "Pod <name> cannot start: <reason>", with ": <message>" when there is one.
std::string DescribeStartFailure(const PodStartFailure& failure);

}  // namespace yorlix::deploy

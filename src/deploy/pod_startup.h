// Why the agent cannot start, read from what the cluster lists of it (its
// Deployment, replica sets and pods) once the readiness wait has run out.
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

// "Pod <name> cannot start: <reason>", with ": <message>" when there is one.
std::string DescribeStartFailure(const PodStartFailure& failure);

// A replica set of the agent whose pods the cluster refuses to create (a
// quota, a limit range, an admission webhook, pod security): no pod exists
// to be judged, and the replica-set controller only retries.
struct ReplicaSetFailure {
  std::string replicaSet;
  std::string reason;   // the ReplicaFailure condition's reason, e.g. FailedCreate
  std::string message;  // its first line, cut as a pod's; may be empty
};

// What the cluster's list of the agent's objects says against its start.
struct AgentObstacles {
  bool deploymentMissing = false;  // no Deployment named as the agent's in the list
  std::vector<ReplicaSetFailure> replicaSets;  // in the list's order
  std::vector<PodStartFailure> pods;           // in the list's order
};

// Reads kubectl's JSON of a `List` of the agent's Deployments, ReplicaSets
// and Pods (told apart by `kind`; other kinds are passed over). A replica
// set counts when it carries the condition ReplicaFailure at status True;
// a pod when it cannot start (PodStartFailure), not while it is pending,
// creating its containers or pulling its image. Replica sets and pods being
// deleted are left out. nullopt when the text is not such a list.
std::optional<AgentObstacles> ObstaclesToStart(std::string_view agentList);

// "ReplicaSet <name> cannot create pods: <reason>", with ": <message>" when
// there is one.
std::string DescribeReplicaSetFailure(const ReplicaSetFailure& failure);

// What a kubectl run with both streams captured together wrote, parted: the
// one JSON document its printer wrote as whole lines (from a line starting
// with "{" to the first line from there on that starts or, for the first,
// ends with "}"), and the first other line that is not blank (a warning or
// the error that ended it), as the pod lines cut it.
struct PartedOutput {
  std::string document;
  std::string firstOtherLine;
};
PartedOutput PartJsonFromMessages(std::string_view captured);

}  // namespace yorlix::deploy

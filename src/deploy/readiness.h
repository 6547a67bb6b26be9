#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "deploy/agent_names.h"
#include "kube/kubectl_runner.h"

namespace yorlix::deploy {

// The jsonpath of the readiness query: six fields joined by commas, each
// printed as nothing when the Deployment lacks it.
inline constexpr char kRolloutFields[] =
    "{.metadata.generation},{.status.observedGeneration},{.spec.replicas},"
    "{.status.replicas},{.status.updatedReplicas},{.status.readyReplicas}";

// Whether an answer to the readiness query (white space around it aside)
// shows a finished rollout: exactly six fields of decimal digits or nothing,
// generation and spec.replicas given, an empty status field counting as 0;
// observedGeneration at least generation, at least one replica wanted, and
// replicas, updatedReplicas and readyReplicas all equal to it. Anything else
// is a rollout still under way, or no answer at all.
bool RolloutComplete(std::string_view answer);

using ReadinessQuery = std::function<sys::CapturedRun()>;
using Pause = std::function<void(std::chrono::seconds)>;

// Polls until a query succeeds with a finished rollout (RolloutComplete),
// printing a dot and pausing 5s after each miss, at most 24 times.
// Fails with "APM agent not ready after 120s".
base::Status WaitUntilReady(const ReadinessQuery& query, const Pause& pause);

// Runs a kubectl listing on our own console; its outcome does not matter.
using StreamedListing = std::function<void(const std::vector<std::string>& args)>;

// The status report with the two listings in their places.
void PrintStatusReport(const StreamedListing& listing);

}  // namespace yorlix::deploy

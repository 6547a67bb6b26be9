#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "deploy/agent_names.h"
#include "kube/kubectl_runner.h"

namespace yorlix::deploy {

using ReadinessQuery = std::function<sys::CapturedRun()>;
using Pause = std::function<void(std::chrono::seconds)>;

// Polls until a query succeeds with the text "1" (white space around it
// aside), printing a dot and pausing 5s after each miss, at most 24 times.
// Fails with "APM agent not ready after 120s".
base::Status WaitUntilReady(const ReadinessQuery& query, const Pause& pause);

// Runs a kubectl listing on our own console; its outcome does not matter.
using StreamedListing = std::function<void(const std::vector<std::string>& args)>;

// The status report with the two listings in their places.
void PrintStatusReport(const StreamedListing& listing);

}  // namespace yorlix::deploy

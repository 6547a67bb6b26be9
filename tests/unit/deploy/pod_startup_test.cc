#include "deploy/pod_startup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace yorlix::deploy {

namespace {

using nlohmann::json;

json Waiting(const std::string& reason, const std::string& message = "") {
  json waiting = {{"reason", reason}};
  if (!message.empty()) waiting["message"] = message;
  return {{"name", "c"}, {"ready", false}, {"state", {{"waiting", waiting}}}};
}

json Running() { return {{"name", "c"}, {"ready", true}, {"state", {{"running", {{"startedAt", "now"}}}}}}; }

json Scheduled(const std::string& status, const std::string& reason = "", const std::string& message = "") {
  json condition = {{"type", "PodScheduled"}, {"status", status}};
  if (!reason.empty()) condition["reason"] = reason;
  if (!message.empty()) condition["message"] = message;
  return condition;
}

struct PodShape {
  std::string name;
  std::vector<json> containers{};
  std::vector<json> initContainers{};
  std::vector<json> conditions{};
  bool deleting = false;
};

json Pod(const PodShape& shape) {
  json status = {{"phase", "Pending"}};
  if (!shape.containers.empty()) status["containerStatuses"] = shape.containers;
  if (!shape.initContainers.empty()) status["initContainerStatuses"] = shape.initContainers;
  if (!shape.conditions.empty()) status["conditions"] = shape.conditions;
  json metadata = {{"name", shape.name}};
  if (shape.deleting) metadata["deletionTimestamp"] = "2026-01-01T00:00:00Z";
  return {{"metadata", metadata}, {"status", status}};
}

std::string List(const std::vector<json>& pods) {
  return json{{"apiVersion", "v1"}, {"kind", "List"}, {"items", pods}, {"metadata", {{"resourceVersion", ""}}}}
      .dump(4);
}

struct Expected {
  std::string pod;
  std::string reason;
  std::string message;
};

std::vector<Expected> Plain(const std::vector<PodStartFailure>& failures) {
  std::vector<Expected> plain;
  for (const auto& f : failures) plain.push_back({f.pod, f.reason, f.message});
  return plain;
}

bool operator==(const Expected& a, const Expected& b) {
  return a.pod == b.pod && a.reason == b.reason && a.message == b.message;
}

void PrintTo(const Expected& e, std::ostream* out) { *out << e.pod << "/" << e.reason << "/" << e.message; }

TEST(PodsThatCannotStart, ReasonsTheClusterHasGivenUpOn) {
  struct Case {
    std::string label;
    std::vector<json> pods;
    std::vector<Expected> failures;
  };
  std::vector<Case> cases;
  for (const char* reason : {"CrashLoopBackOff", "ImagePullBackOff", "ErrImagePull", "InvalidImageName",
                             "ErrImageNeverPull", "CreateContainerConfigError", "CreateContainerError",
                             "RunContainerError"}) {
    cases.push_back({reason, {Pod({.name = "p", .containers = {Waiting(reason, "why")}})}, {{"p", reason, "why"}}});
  }
  const std::string long200(200, 'x');
  const std::string umlauts200 = [] {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "\u00e4";
    return text;
  }();
  std::vector<Case> more = {
      {"still pending, creating, initialising or pulling: not judged",
       {Pod({.name = "a", .containers = {Waiting("ContainerCreating")}}),
        Pod({.name = "b", .containers = {Waiting("PodInitializing")}}),
        Pod({.name = "c", .containers = {json{{"name", "c"}, {"state", {{"waiting", json::object()}}}}}}),
        Pod({.name = "d", .conditions = {Scheduled("True")}}),
        Pod({.name = "e", .containers = {Waiting("SomethingNew", "x")}}),
        Pod({.name = "f"})},
       {}},
      {"no message: the reason alone", {Pod({.name = "p", .containers = {Waiting("ErrImagePull")}})},
       {{"p", "ErrImagePull", ""}}},
      {"a message of several lines: the first",
       {Pod({.name = "p", .containers = {Waiting("ErrImagePull", "rpc error: denied\nsecond line")}})},
       {{"p", "ErrImagePull", "rpc error: denied"}}},
      {"a message cut to 200 characters",
       {Pod({.name = "p", .containers = {Waiting("ErrImagePull", long200 + "yz")}})},
       {{"p", "ErrImagePull", long200}}},
      {"characters, not bytes",
       {Pod({.name = "p", .containers = {Waiting("ErrImagePull", umlauts200 + "\u00f6")}})},
       {{"p", "ErrImagePull", umlauts200}}},
      {"init containers first, each list in its order",
       {Pod({.name = "p",
             .containers = {Waiting("CrashLoopBackOff", "app")},
             .initContainers = {Running(), Waiting("ContainerCreating"), Waiting("ImagePullBackOff", "init 2"),
                                Waiting("ErrImagePull", "init 3")}})},
       {{"p", "ImagePullBackOff", "init 2"}}},
      {"a failing container after a running one",
       {Pod({.name = "p", .containers = {Running(), Waiting("CrashLoopBackOff", "back-off 5m0s")}})},
       {{"p", "CrashLoopBackOff", "back-off 5m0s"}}},
      {"unschedulable, with the condition's message",
       {Pod({.name = "p",
             .conditions = {json{{"type", "Initialized"}, {"status", "True"}},
                            Scheduled("False", "Unschedulable", "0/3 nodes are available: 3 Insufficient cpu.")}})},
       {{"p", "Unschedulable", "0/3 nodes are available: 3 Insufficient cpu."}}},
      {"not yet scheduled for another reason: not judged",
       {Pod({.name = "p", .conditions = {Scheduled("False", "SchedulingGated", "gated")}})}, {}},
      {"a container's reason comes before the scheduling condition",
       {Pod({.name = "p",
             .containers = {Waiting("ErrImagePull", "pull")},
             .conditions = {Scheduled("False", "Unschedulable", "none")}})},
       {{"p", "ErrImagePull", "pull"}}},
      {"old pod ready, new one failing",
       {Pod({.name = "old", .containers = {Running()}, .conditions = {Scheduled("True")}}),
        Pod({.name = "new", .containers = {Waiting("ImagePullBackOff", "Back-off pulling image")}})},
       {{"new", "ImagePullBackOff", "Back-off pulling image"}}},
      {"several failing: in the list's order",
       {Pod({.name = "b", .conditions = {Scheduled("False", "Unschedulable", "full")}}),
        Pod({.name = "a", .containers = {Waiting("CrashLoopBackOff")}})},
       {{"b", "Unschedulable", "full"}, {"a", "CrashLoopBackOff", ""}}},
      {"no pods", {}, {}},
      {"pods being deleted: not judged, whatever their state",
       {Pod({.name = "old", .containers = {Waiting("CrashLoopBackOff", "old")}, .deleting = true}),
        Pod({.name = "evicted", .conditions = {Scheduled("False", "Unschedulable", "full")}, .deleting = true}),
        Pod({.name = "new", .containers = {Waiting("ErrImagePull", "new")}})},
       {{"new", "ErrImagePull", "new"}}},
  };
  for (auto& c : more) cases.push_back(std::move(c));

  for (const Case& c : cases) {
    const std::optional<std::vector<PodStartFailure>> failures = PodsThatCannotStart(List(c.pods));
    ASSERT_TRUE(failures.has_value()) << c.label;
    EXPECT_EQ(Plain(*failures), c.failures) << c.label;
  }
}

TEST(PodsThatCannotStart, AnythingButAPodListIsNoAnswer) {
  const std::string failing = Pod({.name = "p", .containers = {Waiting("ErrImagePull")}}).dump();
  for (const std::string& text : {std::string(""), std::string("null"), std::string("[]"), std::string("{}"),
                                 std::string("{\"items\": {}}"), std::string("{\"items\": [1]}"),
                                 "{\"items\": [" + failing + "]",  // cut short
                                 "{\"items\": [" + failing + "]} {}", std::string("No resources found\n")}) {
    EXPECT_EQ(PodsThatCannotStart(text), std::nullopt) << text;
  }
}

TEST(DescribeStartFailure, ReasonThenMessageWhenThereIsOne) {
  EXPECT_EQ(DescribeStartFailure({"yox-1", "ImagePullBackOff", "Back-off pulling image"}),
            "Pod yox-1 cannot start: ImagePullBackOff: Back-off pulling image");
  EXPECT_EQ(DescribeStartFailure({"yox-1", "CrashLoopBackOff", ""}), "Pod yox-1 cannot start: CrashLoopBackOff");
}

}  // namespace
}  // namespace yorlix::deploy

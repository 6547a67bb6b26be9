/*
 * Builds Kubernetes objects as JSON, wraps them in a list, prints it as text and checks what
 * ObstaclesToStart reads back from it: failing pods, refused replica sets and a missing
 * Deployment. The results are flattened into Expected, so that one equality and one printer serve
 * pods and replica sets alike. The wording of the failure lines and the parting of JSON from
 * messages are tested apart, on literal values.
 */
#include "deploy/pod_startup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace yorlix::deploy {

namespace {

using nlohmann::json;

// An empty message leaves the key out altogether, so the rows without a message test an absent
// field, not an empty one.
json Waiting(const std::string& reason, const std::string& message = "") {
  // nlohmann::json makes an object of a brace list when each element is a pair starting with a
  // string, and an array otherwise. The doubled braces are therefore needed even for a single key.
  json waiting = {{"reason", reason}};
  if (!message.empty()) waiting["message"] = message;
  return {{"name", "c"}, {"ready", false}, {"state", {{"waiting", waiting}}}};
}

// The state has no "waiting" entry, so such a container gives no reason to report and the search
// must go on to the next one.
json Running() { return {{"name", "c"}, {"ready", true}, {"state", {{"running", {{"startedAt", "now"}}}}}}; }

// Kubernetes writes a condition's status as the text True, False or Unknown, hence a string here
// and not a bool. Reason and message are left out when empty.
json Scheduled(const std::string& status, const std::string& reason = "", const std::string& message = "") {
  json condition = {{"type", "PodScheduled"}, {"status", status}};
  if (!reason.empty()) condition["reason"] = reason;
  if (!message.empty()) condition["message"] = message;
  return condition;
}

// The tests fill this with designated initialisers, which C++20 accepts only in declaration order:
// moving a member breaks callers that name several. The members left out fall back to their
// defaults.
struct PodShape {
  std::string name;
  std::vector<json> containers{};
  std::vector<json> initContainers{};
  std::vector<json> conditions{};
  bool deleting = false;
};

// The phase stays Pending even for a pod whose container runs, so no expected result can rest on
// it. Empty lists are left out, so Pod({.name = "f"}) has a status with nothing but the phase.
json Pod(const PodShape& shape) {
  json status = {{"phase", "Pending"}};
  if (!shape.containers.empty()) status["containerStatuses"] = shape.containers;
  if (!shape.initContainers.empty()) status["initContainerStatuses"] = shape.initContainers;
  if (!shape.conditions.empty()) status["conditions"] = shape.conditions;
  json metadata = {{"name", shape.name}};
  // Kubernetes marks an object under deletion by the presence of this field while the object is
  // still listed. The tests use a fixed time, as only its presence matters to them.
  if (shape.deleting) metadata["deletionTimestamp"] = "2026-01-01T00:00:00Z";
  return {{"kind", "Pod"}, {"metadata", metadata}, {"status", status}};
}

// A vector becomes a JSON array even when empty, so a list without pods has "items": [] and not
// null. The order of the items is kept, and the expected order of failures depends on it.
std::string List(const std::vector<json>& pods) {
  return json{{"apiVersion", "v1"}, {"kind", "List"}, {"items", pods}, {"metadata", {{"resourceVersion", ""}}}}
      .dump(4);
}

// Three plain strings shared by pod and replica set failures, so both can be compared and printed
// in the same way.
struct Expected {
  std::string pod;
  std::string reason;
  std::string message;
};

// Keeps the order and drops nothing, so comparing the vectors also checks the number and the
// sequence of failures.
std::vector<Expected> Plain(const std::vector<PodStartFailure>& failures) {
  std::vector<Expected> plain;
  for (const auto& f : failures) plain.push_back({f.pod, f.reason, f.message});
  return plain;
}

// The vector comparison finds this through argument-dependent lookup, so it must stay in the
// namespace of Expected.
bool operator==(const Expected& a, const Expected& b) {
  return a.pod == b.pod && a.reason == b.reason && a.message == b.message;
}

// GoogleTest calls this by the same lookup when a comparison fails. It shows an entry as
// p/ErrImagePull/why; without it the struct would be printed as raw bytes.
void PrintTo(const Expected& e, std::ostream* out) { *out << e.pod << "/" << e.reason << "/" << e.message; }

TEST(ObstaclesToStart, PodsTheClusterHasGivenUpOn) {
  struct Case {
    std::string label;
    std::vector<json> pods;
    std::vector<Expected> failures;
  };
  std::vector<Case> cases;
  // Each of these waiting reasons must be enough by itself to report the pod. The reason also
  // serves as the row's label.
  for (const char* reason : {"CrashLoopBackOff", "ImagePullBackOff", "ErrImagePull", "InvalidImageName",
                             "ErrImageNeverPull", "CreateContainerConfigError", "CreateContainerError",
                             "RunContainerError"}) {
    cases.push_back({reason, {Pod({.name = "p", .containers = {Waiting(reason, "why")}})}, {{"p", reason, "why"}}});
  }
  const std::string long200(200, 'x');
  // In UTF-8 this letter takes two bytes, so the text is 200 characters but 400 bytes. A cut at
  // 200 bytes would keep only 100 of them, which the row below would catch.
  const std::string umlauts200 = [] {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "\u00e4";
    return text;
  }();
  // A pod yields at most one failure. In the init container row, the running and the creating
  // container are passed over, "init 2" is reported, and "init 3" and the app container's crash
  // loop are left out. Reasons outside the known set, such as SomethingNew, are not failures.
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
  // The rows are moved out of the second table, which is why it is not const; it must not be read
  // after this loop.
  for (auto& c : more) cases.push_back(std::move(c));

  for (const Case& c : cases) {
    const std::optional<AgentObstacles> found = ObstaclesToStart(List(c.pods));
    // Must be the fatal ASSERT_TRUE, since the next line dereferences the optional. An empty list
    // still has to give a value: no failures is an answer, unlike text that cannot be read.
    ASSERT_TRUE(found.has_value()) << c.label;
    EXPECT_EQ(Plain(found->pods), c.failures) << c.label;
  }
}

// An empty message takes its colon with it, so the line ends at the reason.
TEST(DescribeStartFailure, ReasonThenMessageWhenThereIsOne) {
  EXPECT_EQ(DescribeStartFailure({"yox-1", "ImagePullBackOff", "Back-off pulling image"}),
            "Pod yox-1 cannot start: ImagePullBackOff: Back-off pulling image");
  EXPECT_EQ(DescribeStartFailure({"yox-1", "CrashLoopBackOff", ""}), "Pod yox-1 cannot start: CrashLoopBackOff");
}

// --- the list of the agent's Deployment, replica sets and pods ---------------

json Deployment(const std::string& name = "yox-apm-agent") {
  // The default name is the one that counts as the agent's Deployment; a list holding only "other"
  // is expected to report it missing.
  return {{"kind", "Deployment"}, {"metadata", {{"name", name}}}, {"status", {{"replicas", 1}}}};
}

// The replica count is 0 even for the set described as serving, so the expected results rest on
// the conditions and the deletion mark.
json ReplicaSet(const std::string& name, const std::vector<json>& conditions = {}, bool deleting = false) {
  json metadata = {{"name", name}};
  if (deleting) metadata["deletionTimestamp"] = "2026-01-01T00:00:00Z";
  json status = {{"replicas", 0}};
  if (!conditions.empty()) status["conditions"] = conditions;
  return {{"kind", "ReplicaSet"}, {"metadata", metadata}, {"status", status}};
}

// The status is a parameter so that rows can hold the same condition at False or Unknown, which
// must not count as a refusal. Reason and message are always written, unlike in Scheduled.
json Failure(const std::string& status, const std::string& reason, const std::string& message) {
  return {{"type", "ReplicaFailure"}, {"status", status}, {"reason", reason}, {"message", message}};
}

// The double quotes inside must survive being escaped in the JSON text and read back. The text is
// shorter than the 200-character cut, so it is expected whole.
const std::string kQuota =
    R"(pods "yox-apm-agent-65dff67b65-fkvp8" is forbidden: exceeded quota: nopods, requested: pods=1, )"
    "used: pods=0, limited: pods=0";

// The three findings are independent: a list without the Deployment must still report its refused
// replica set, and pods and replica sets can fail side by side.
TEST(ObstaclesToStart, ReplicaSetsRefusedPodsFailingDeploymentGone) {
  struct Case {
    std::string label;
    std::vector<json> items;
    std::vector<Expected> replicaSets;  // pod: the replica set's name
    std::vector<Expected> pods;
    // Rows that leave this out thereby assert that the Deployment was found, since the field is
    // compared for every row.
    bool deploymentMissing = false;
  };
  const std::string long200(200, 'q');
  // The condition's type and status decide, not its reason: FailedDelete under ReplicaFailure
  // counts, while FailedCreate under Progressing does not. In yox-b the condition stands second,
  // so looking at the first alone would miss it. The long message has a first line of 204
  // characters, of which 200 remain.
  const std::vector<Case> cases = {
      {"refused replica set alone",
       {Deployment(), ReplicaSet("yox-apm-agent-65dff67b65", {Failure("True", "FailedCreate", kQuota)})},
       {{"yox-apm-agent-65dff67b65", "FailedCreate", kQuota}},
       {}},
      {"a rotation: the old replica set serving, the new one refused",
       {Deployment(), ReplicaSet("yox-old"), ReplicaSet("yox-new", {Failure("True", "FailedCreate", "quota")}),
        Pod({.name = "yox-old-1", .containers = {Running()}})},
       {{"yox-new", "FailedCreate", "quota"}},
       {}},
      {"a refused replica set beside failing pods: both, each in the list's order",
       {Deployment(), ReplicaSet("yox-a", {Failure("True", "FailedCreate", "denied")}),
        Pod({.name = "yox-a-1", .containers = {Waiting("ErrImagePull", "pull")}}),
        ReplicaSet("yox-b", {json{{"type", "Other"}, {"status", "True"}}, Failure("True", "FailedDelete", "no")})},
       {{"yox-a", "FailedCreate", "denied"}, {"yox-b", "FailedDelete", "no"}},
       {{"yox-a-1", "ErrImagePull", "pull"}}},
      {"a message's first line, cut as a pod's",
       {Deployment(), ReplicaSet("yox-a", {Failure("True", "FailedCreate", long200 + "rest\nsecond")})},
       {{"yox-a", "FailedCreate", long200}},
       {}},
      {"being deleted: left out, replica sets as pods",
       {Deployment(), ReplicaSet("yox-gone", {Failure("True", "FailedCreate", "quota")}, /*deleting=*/true),
        Pod({.name = "yox-gone-1", .containers = {Waiting("CrashLoopBackOff")}, .deleting = true})},
       {},
       {}},
      {"the condition at False or Unknown, or another condition: not refused",
       {Deployment(), ReplicaSet("yox-a", {Failure("False", "FailedCreate", "old")}),
        ReplicaSet("yox-b", {Failure("Unknown", "FailedCreate", "?")}),
        ReplicaSet("yox-c", {json{{"type", "Progressing"}, {"status", "True"}, {"reason", "FailedCreate"}}})},
       {},
       {}},
      {"no Deployment: missing, whatever else is left",
       {ReplicaSet("yox-a", {Failure("True", "FailedCreate", "quota")})},
       {{"yox-a", "FailedCreate", "quota"}},
       {},
       true},
      {"nothing at all: the Deployment is missing", {}, {}, {}, true},
      {"another Deployment with the label is not the agent's", {Deployment("other")}, {}, {}, true},
      {"the Deployment being deleted still exists",
       {[] {
         // The deletion mark is added by hand as the builder has no parameter for it. Unlike a
         // marked pod or replica set, a marked Deployment is not left out but counts as present.
         json d = Deployment();
         d["metadata"]["deletionTimestamp"] = "2026-01-01T00:00:00Z";
         return d;
       }()},
       {},
       {}},
      {"items of other kinds are passed over",
       {Deployment(), json{{"kind", "Event"}, {"metadata", {{"name", "e"}}},
                           {"status", {{"conditions", {Failure("True", "FailedCreate", "x")}}}}}},
       {},
       {}},
  };
  for (const Case& c : cases) {
    const std::optional<AgentObstacles> found = ObstaclesToStart(List(c.items));
    ASSERT_TRUE(found.has_value()) << c.label;
    std::vector<Expected> replicaSets;
    // The replica set's name goes into the pod field of Expected. Plain cannot do this, as it
    // takes only pod failures.
    for (const auto& r : found->replicaSets) replicaSets.push_back({r.replicaSet, r.reason, r.message});
    EXPECT_EQ(replicaSets, c.replicaSets) << c.label;
    EXPECT_EQ(Plain(found->pods), c.pods) << c.label;
    EXPECT_EQ(found->deploymentMissing, c.deploymentMissing) << c.label;
  }
}

// No value means the text could not be judged, which must stay distinct from a list without
// obstacles. That covers valid JSON of the wrong shape, items that are not objects, and text that
// is not one complete document.
TEST(ObstaclesToStart, AnythingButAListIsNoAnswer) {
  // A genuine refusal inside damaged text: a reader that accepted the part before the damage would
  // report it, where no answer at all is expected.
  const std::string refused = ReplicaSet("r", {Failure("True", "FailedCreate", "quota")}).dump();
  // A braced list in a range-for needs one element type. Two entries are std::string sums, so the
  // plain literals are wrapped to match.
  for (const std::string& text : {std::string(""), std::string("null"), std::string("[]"), std::string("{}"),
                                 std::string("{\"items\": {}}"), std::string("{\"items\": [\"Pod\"]}"),
                                 "{\"items\": [" + refused + "]",  // cut short
                                 "{\"items\": [" + refused + "]} {}",
                                 std::string("No resources found in yorlix-collector-agent namespace.\n")}) {
    EXPECT_EQ(ObstaclesToStart(text).has_value(), false) << text;
  }
}

// As with pods, an empty message must leave no trailing colon after the reason.
TEST(DescribeReplicaSetFailure, ReasonThenMessageWhenThereIsOne) {
  EXPECT_EQ(DescribeReplicaSetFailure({"yox-1", "FailedCreate", "exceeded quota"}),
            "ReplicaSet yox-1 cannot create pods: FailedCreate: exceeded quota");
  EXPECT_EQ(DescribeReplicaSetFailure({"yox-1", "FailedCreate", ""}), "ReplicaSet yox-1 cannot create pods: FailedCreate");
}

// kubectl's standard output and standard error arrive as one text: the JSON
// printer's document in whole lines, its warnings before and its error
// after.
TEST(PartJsonFromMessages, TheDocumentAndTheFirstOtherLine) {
  // The inner braces are indented, so the last line is the only one that starts with a closing
  // brace. Ending the document at the first closing brace of any depth would cut it too early.
  const std::string pretty = "{\n    \"items\": [\n        {\n        }\n    ],\n    \"kind\": \"List\"\n}\n";
  struct Case {
    std::string label;
    std::string captured;
    // Keeps its line endings, a carriage return included, so that the JSON passes through
    // unchanged; firstOtherLine loses them.
    std::string document;
    std::string firstOtherLine;
  };
  // Parting does not judge the JSON: a document cut short is handed on whole with no message, and
  // refusing such text is what ObstaclesToStart is tested for above. Once the document has ended,
  // even {odd} is a message. Of several messages only the first is kept, so "second" is dropped.
  const std::vector<Case> cases = {
      {"the document alone", pretty, pretty, ""},
      {"a warning before it", "Warning: apps/v1beta1 is deprecated\n" + pretty, pretty,
       "Warning: apps/v1beta1 is deprecated"},
      {"an error after a partial list",
       pretty + "Error from server (Forbidden): pods is forbidden: User \"op\" cannot list resource \"pods\"\n",
       pretty, "Error from server (Forbidden): pods is forbidden: User \"op\" cannot list resource \"pods\""},
      {"a document on one line, then a message", "{\"items\": []}\nerror: x\n", "{\"items\": []}\n", "error: x"},
      {"no document: every line a message, blank ones passed over",
       "\n  \nThe connection to the server 127.0.0.1:1 was refused\nsecond\n", "",
       "The connection to the server 127.0.0.1:1 was refused"},
      {"a line that starts with a brace after the document is a message", pretty + "{odd}\n", pretty, "{odd}"},
      {"a document cut short runs to the end", "{\n    \"items\": [\n", "{\n    \"items\": [\n", ""},
      {"a carriage return before the line feed", "{\"items\": []}\r\nerror: y\r\n", "{\"items\": []}\r\n", "error: y"},
      {"a long message cut as the pod lines are", std::string(250, 'e') + "\n", "", std::string(200, 'e')},
      {"nothing", "", "", ""},
  };
  for (const Case& c : cases) {
    // Both halves are checked for each row, so text that lands in the wrong half shows up on both
    // sides.
    const PartedOutput parted = PartJsonFromMessages(c.captured);
    EXPECT_EQ(parted.document, c.document) << c.label;
    EXPECT_EQ(parted.firstOtherLine, c.firstOtherLine) << c.label;
  }
}

}  // namespace
}  // namespace yorlix::deploy

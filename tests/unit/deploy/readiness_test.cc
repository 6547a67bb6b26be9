#include "deploy/readiness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sys/console.h"

namespace yorlix::deploy {

using base::Fail;
using base::Ok;
using base::Status;

namespace {

using std::chrono::seconds;

// The console writes straight to fd 1, so capturing means pointing fd 1 at a
// file for the duration of `body`. Nothing may assert inside `body`: a
// failure message printed then would land in the capture and be lost.
class StdoutCapture {
 public:
  std::string Run(const std::function<void()>& body) {
    std::fflush(stdout);
    file_ = std::tmpfile();
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
    body();
    std::string text = SoFar();
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::fclose(file_);
    file_ = nullptr;
    return text;
  }

  // What has reached fd 1 so far; callable from inside `body`.
  std::string SoFar() const {
    struct stat st {};
    ::fstat(::fileno(file_), &st);
    std::string text(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = ::pread(::fileno(file_), text.data(), text.size(), 0);
    text.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return text;
  }

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

sys::CapturedRun Succeeded(std::string text) { return {std::move(text), Ok()}; }
sys::CapturedRun Failed(std::string text) { return {std::move(text), Fail("exit status 1")}; }

// Plays its answers in order, the last one repeating, and records each call
// together with what the console showed at that moment.
struct Script {
  explicit Script(std::vector<sys::CapturedRun> scripted) : answers(std::move(scripted)) {}

  std::vector<sys::CapturedRun> answers;
  std::vector<std::string> trace;
  std::vector<seconds> pauses;
  int queries = 0;

  Status Wait(StdoutCapture& capture, std::string& out) {
    Status status = Ok();
    out = capture.Run([&] {
      status = WaitUntilReady(
          [&] {
            trace.push_back("query after: " + capture.SoFar());
            const sys::CapturedRun& run = answers[std::min<size_t>(queries, answers.size() - 1)];
            ++queries;
            return run;
          },
          [&](seconds s) {
            trace.push_back("pause " + std::to_string(s.count()) + "s after: " + capture.SoFar());
            pauses.push_back(s);
          });
    });
    return status;
  }
};

const std::string kWaiting = "Waiting for APM agent to be ready...\n";

struct AnswerCase {
  const char* label;
  std::vector<sys::CapturedRun> answers;
  int readyAt;  // the query that sees the agent ready; 0 for never
};

// The fields: generation, observedGeneration, spec.replicas, replicas,
// updatedReplicas, readyReplicas.
TEST(RolloutComplete, AllPodsOfTheCurrentTemplateAndReady) {
  struct Case {
    const char* answer;
    bool complete;
  };
  const Case cases[] = {
      {"1,1,1,1,1,1", true},
      {"7,7,1,1,1,1", true},
      {"2,3,1,1,1,1", true},  // observed beyond: the controller is never behind
      {"1,1,3,3,3,3", true},
      {"01,1,1,1,1,01", true},  // digits, read as numbers
      {" 1,1,1,1,1,1\n", true},
      {"\t\u00a01,1,1,1,1,1\u3000\r\n", true},
      // A rollout under way, or one the controller has not seen yet.
      {"2,1,1,1,1,1", false},  // stale: the old pod still answers
      {"2,2,1,2,1,1", false},  // new pod not ready beside the ready old one
      {"2,2,1,2,1,2", false},  // both ready, the old one pending termination
      {"2,2,1,1,0,1", false},  // the old pod alone
      {"2,2,1,1,1,0", false},
      {"2,2,1,1,1,", false},   // ready replicas absent: none
      {"1,,1,,,", false},      // no status yet
      {"1,1,0,,,", false},     // scaled to zero: nothing to be ready
      {"1,1,0,0,0,0", false},
      {"1,1,2,2,2,1", false},
      {"1,1,1,2,2,2", false},
      // Not an answer of this query.
      {"", false},
      {" \n", false},
      {"1", false},
      {"1,1,1,1,1", false},
      {"1,1,1,1,1,1,", false},
      {"1,1,1,1,1,1,1", false},
      {",1,1,1,1,1", false},   // no generation
      {"1,1,1,1,1,one", false},
      {"1,1,1,1,1,+1", false},
      {"1,1,1,1,1,-1", false},
      {"1,1,1,1,1,1.0", false},
      {"1,1,1, 1,1,1", false},
      {"1;1;1;1;1;1", false},
      {"1,1,1,1,1,1\nWarning: deprecated", false},
      {"1,1,1,1,1,\xd9\xa1", false},  // a digit of another script
      {"18446744073709551616,18446744073709551616,1,1,1,1", false},  // beyond 64 bits
      {"18446744073709551615,18446744073709551615,1,1,1,1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(RolloutComplete(c.answer), c.complete) << c.answer;
}

TEST(ReadinessWait, WhichAnswersCountAsReady) {
  const std::vector<AnswerCase> cases = {
      {"ready at once", {Succeeded("1,1,1,1,1,1")}, 1},
      {"ready at the third query", {Succeeded("2,1,1,1,1,1"), Failed("error: not found"), Succeeded("2,2,1,1,1,1")},
       3},
      {"trailing line feed", {Succeeded("1,1,1,1,1,1\n")}, 1},
      {"rollout under way", {Succeeded("2,2,1,2,1,1")}, 0},
      {"no status", {Succeeded("1,,1,,,")}, 0},
      {"empty text", {Succeeded("")}, 0},
      {"failed run with a complete answer", {Failed("1,1,1,1,1,1")}, 0},
      {"kubectl never started",
       {sys::CapturedRun{"", Fail("exec: \"kubectl\": executable file not found in $PATH")}},
       0},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.label);
    Script script(c.answers);
    StdoutCapture capture;
    std::string out;
    Status status = script.Wait(capture, out);

    if (c.readyAt > 0) {
      EXPECT_TRUE(status.has_value());
      EXPECT_EQ(script.queries, c.readyAt);
      EXPECT_EQ(script.pauses, std::vector<seconds>(c.readyAt - 1, seconds(5)));
      EXPECT_EQ(out, kWaiting + std::string(c.readyAt - 1, '.') + "\nAPM agent ready\n");
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().message(), "APM agent not ready after 120s");
      EXPECT_EQ(script.queries, 24);
      EXPECT_EQ(script.pauses, std::vector<seconds>(24, seconds(5)));
      // Nothing of a query's own text reaches the console.
      EXPECT_EQ(out, kWaiting + std::string(24, '.') + "\n");
    }
  }
}

// Each dot must be on the console before the pause it announces, and the
// first query must not wait; the trace shows what was visible at each call.
TEST(ReadinessWait, DotsAppearOneByOneBeforeEachPause) {
  Script script({Failed("1,1,1,1,1,1"), Succeeded("1,1,1,2,1,1"), Succeeded("1,1,1,1,1,1")});
  StdoutCapture capture;
  std::string out;
  ASSERT_TRUE(script.Wait(capture, out).has_value());
  EXPECT_EQ(script.trace, (std::vector<std::string>{
                              "query after: " + kWaiting,
                              "pause 5s after: " + kWaiting + ".",
                              "query after: " + kWaiting + ".",
                              "pause 5s after: " + kWaiting + "..",
                              "query after: " + kWaiting + "..",
                          }));
  EXPECT_EQ(out, kWaiting + "..\nAPM agent ready\n");
}

TEST(ReadinessWait, TimesOutAfterTwentyFourQueriesAndTwoMinutesOfPauses) {
  Script script({Succeeded("2,1,1,1,1,1")});
  StdoutCapture capture;
  std::string out;
  Status status = script.Wait(capture, out);

  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "APM agent not ready after 120s");
  EXPECT_EQ(script.queries, 24);
  seconds total{0};
  for (seconds s : script.pauses) total += s;
  EXPECT_EQ(script.pauses.size(), 24u);
  EXPECT_EQ(total, seconds(120));
  // The 24th query is followed by its dot and pause too; only then does the
  // line feed close the row of dots.
  EXPECT_EQ(script.trace.back(), "pause 5s after: " + kWaiting + std::string(24, '.'));
  EXPECT_EQ(out, kWaiting + std::string(24, '.') + "\n");
}

TEST(ReadinessStatusReport, PrintsEveryRowWithTheListingsInPlace) {
  std::vector<std::vector<std::string>> listings;
  StdoutCapture capture;
  const std::string out = capture.Run([&] {
    PrintStatusReport([&](const std::vector<std::string>& args) {
      listings.push_back(args);
      // Stands in for the streamed kubectl child writing to our console.
      sys::console::Out("<listing " + std::to_string(listings.size()) + ">\n");
    });
  });

  EXPECT_EQ(listings, (std::vector<std::vector<std::string>>{
                          {"get", "deployment", "yox-apm-agent", "-n", "yorlix-collector-agent"},
                          {"get", "pods", "-n", "yorlix-collector-agent", "-l", "app=yox-apm-agent"},
                      }));
  const std::string rule(50, '=');
  const std::string expected =
      "\n" +
      rule + "\n"
      "APM Agent Deployment Status\n" +
      rule + "\n"
      "\n"
      "Deployment status:\n"
      "<listing 1>\n"
      "\n"
      "Pod status:\n"
      "<listing 2>\n"
      "\n" +
      rule + "\n"
      "Useful Commands\n" +
      rule + "\n"
      "\n"
      "  View logs:\n"
      "    kubectl logs -n yorlix-collector-agent -l app=yox-apm-agent --tail=100 -f\n"
      "\n"
      "  OTLP endpoints (from within the cluster):\n"
      "    gRPC: yox-apm-agent.yorlix-collector-agent.svc.cluster.local:4317\n"
      "    HTTP: http://yox-apm-agent.yorlix-collector-agent.svc.cluster.local:4318\n"
      "\n"
      "  Delete deployment:\n"
      "    kubectl delete deployment yox-apm-agent -n yorlix-collector-agent\n"
      "    kubectl delete configmap yox-apm-agent-config -n yorlix-collector-agent\n"
      "    kubectl delete service yox-apm-agent -n yorlix-collector-agent\n"
      "\n";
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace yorlix::deploy

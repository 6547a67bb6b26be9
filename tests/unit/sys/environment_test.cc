#include "sys/environment.h"

#include <gtest/gtest.h>

namespace yorlix::sys {
namespace {

using Env = std::vector<std::string>;

TEST(ReduceEnvironment, KeepsTheLastEntryOfEachNameInItsPlace) {
  struct Case {
    Env in, out;
  };
  const Case cases[] = {
      {{"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {{"KUBECONFIG=a:b", "PATH=/bin", "KUBECONFIG=/x"}, {"PATH=/bin", "KUBECONFIG=/x"}},
      {{"a=1", "A=2"}, {"a=1", "A=2"}},
      {{"A=", "A==x", "B=1"}, {"A==x", "B=1"}},
      {{"NOEQ", "NOEQ", "X=1"}, {"NOEQ", "X=1"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReduceEnvironment(c.in), c.out);
}

}  // namespace
}  // namespace yorlix::sys

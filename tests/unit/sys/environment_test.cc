/*
 * Runs two filters over lists of NAME=value strings and compares the whole returned list, so the
 * order of the surviving entries counts as much as which ones were dropped.
 */
#include "sys/environment.h"

#include <gtest/gtest.h>

namespace yorlix::sys {
namespace {

using Env = std::vector<std::string>;

TEST(ReduceEnvironment, KeepsTheLastEntryOfEachNameInItsPlace) {
  struct Case {
    Env in, out;
  };
  // A name ends at the first "=": "A==x" is A with the value "=x" and so replaces "A=". An entry
  // without "=" still counts as a name, so two "NOEQ" become one.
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

TEST(WithoutVariables, RemovesEveryEntryOfTheNamesOnly) {
  const std::string_view names[] = {"SECRET", "KEY"};
  struct Case {
    Env in, out;
  };
  const Case cases[] = {
      {{"A=1", "SECRET=s", "B=2"}, {"A=1", "B=2"}},
      {{"SECRET=1", "A=1", "SECRET=2", "KEY=k", "SECRET="}, {"A=1"}},
      // Names match whole and with case: neighbours and look-alikes stay.
      {{"SECRETS=1", "secret=2", "SECRE=3", "XSECRET=4", "A=SECRET=5"},
       {"SECRETS=1", "secret=2", "SECRE=3", "XSECRET=4", "A=SECRET=5"}},
      {{"SECRET", "KEY=", "A"}, {"A"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutVariables(c.in, names), c.out);
}

}  // namespace
}  // namespace yorlix::sys

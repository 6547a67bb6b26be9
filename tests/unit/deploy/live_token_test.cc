#include "deploy/live_token.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace yorlix::deploy {

using base::Fail;
using base::Ok;

namespace {

TEST(DecodeBase64, StandardAlphabetWithItsPadding) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"dG9rLTE=", "tok-1"},
      {"dG9r", "tok"},
      {"dG8=", "to"},
      {"dA==", "t"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"AAAA", std::string("\0\0\0", 3)},
      {"", ""},
      // Not what Kubernetes writes, so not a token we know.
      {"dG9rLTE", std::nullopt},     // padding missing
      {"dA=", std::nullopt},         // cut short
      {"dA===", std::nullopt},
      {"d===", std::nullopt},        // three padding places
      {"====", std::nullopt},
      {"dA==dA==", std::nullopt},    // padding before the end
      {"d=A=", std::nullopt},
      {"-_-_", std::nullopt},        // URL-safe alphabet
      {"dG9r LTE=", std::nullopt},   // white space inside
      {"dG9r\nLTE=", std::nullopt},
      {"dG9r\xc3\xa4", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeBase64(c.text), c.bytes) << c.text;
  }
}

TEST(LiveTokenFrom, KnownOnlyFromASuccessfulNonEmptyBase64Answer) {
  struct Case {
    const char* label;
    sys::CapturedRun query;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {"plain", {"dG9rLTE=", Ok()}, "tok-1"},
      {"line feed", {"dG9rLTE=\n", Ok()}, "tok-1"},
      {"ASCII and Unicode white space around", {"\t \u00a0dG9rLTE=\r\n\u3000\u0085", Ok()}, "tok-1"},
      {"failed", {"dG9rLTE=", Fail("exit status 1")}, std::nullopt},
      {"stopped", {"dG9rLTE=", Fail("killed after 30s time limit")}, std::nullopt},
      {"empty", {"", Ok()}, std::nullopt},
      {"white space only", {" \n", Ok()}, std::nullopt},
      {"garbage", {"<no value>", Ok()}, std::nullopt},
      {"two lines", {"dG9rLTE=\nWarning: x", Ok()}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LiveTokenFrom(c.query), c.token) << c.label;
  }
}

}  // namespace
}  // namespace yorlix::deploy

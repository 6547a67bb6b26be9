/*
 * Checks how captured query output becomes a token: DecodeBase64 alone on strict input, then
 * LiveTokenFrom on output paired with a run status. Each test walks a table with the non-fatal
 * EXPECT_EQ, so a failing row does not hide the rows after it.
 */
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
    // std::nullopt is a refusal and differs from an empty result: the empty text decodes to an
    // empty string.
    std::optional<std::string> bytes;
  };
  // Bytes holding zeros need the explicit length 3, since a std::string built from the bare
  // literal would stop at the first zero and be empty.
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

// White space is dropped only around the text; a line break between two pieces of output makes the
// whole unreadable.
TEST(LiveTokenFrom, NothingStoredOnlyFromAnEmptySuccessAndATokenOnlyFromValidBase64) {
  using Kind = LiveToken::Kind;
  struct Case {
    const char* label;
    sys::CapturedRun query;
    Kind kind;
    // Empty for each kind but kRead, even when the failed run printed a valid token.
    std::string token;
  };
  const Case cases[] = {
      {"plain", {"dG9rLTE=", Ok()}, Kind::kRead, "tok-1"},
      {"line feed", {"dG9rLTE=\n", Ok()}, Kind::kRead, "tok-1"},
      {"ASCII and Unicode white space around", {"\t \u00a0dG9rLTE=\r\n\u3000\u0085", Ok()}, Kind::kRead, "tok-1"},
      {"empty", {"", Ok()}, Kind::kNoSecret, ""},
      {"white space only", {" \n", Ok()}, Kind::kNoSecret, ""},
      {"failed", {"dG9rLTE=", Fail("exit status 1")}, Kind::kUnreadable, ""},
      {"failed without output", {"", Fail("exit status 1")}, Kind::kUnreadable, ""},
      {"stopped", {"dG9rLTE=", Fail("killed after 30s time limit")}, Kind::kUnreadable, ""},
      {"garbage", {"<no value>", Ok()}, Kind::kUnreadable, ""},
      {"two lines", {"dG9rLTE=\nWarning: x", Ok()}, Kind::kUnreadable, ""},
  };
  for (const Case& c : cases) {
    const LiveToken got = LiveTokenFrom(c.query);
    EXPECT_EQ(got.kind, c.kind) << c.label;
    EXPECT_EQ(got.token, c.token) << c.label;
  }
}

}  // namespace
}  // namespace yorlix::deploy

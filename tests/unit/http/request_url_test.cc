/*
 * Tests the parsing, display and resolution of request URLs against exact texts. Parse and Resolve
 * both yield either a URL or an error whose message names the fault, so each test asserts which
 * one it got before looking inside. A parsed URL may still have an empty host or a scheme other
 * than https; callers have to check for that themselves.
 */
#include "http/request_url.h"

#include <gtest/gtest.h>

namespace yorlix::http {
namespace {

TEST(RequestUrl, ParseNamesTheFault) {
  const struct {
    std::string url;
    std::string reason;
  } cases[] = {
      {"https://gate way/t", R"(invalid character " " in host name)"},
      {"https://gw{1}/t", R"(invalid character "{" in host name)"},
      {"https://gw:abc/t", R"(invalid port ":abc" after host)"},
      {"https://[::1/t", "missing ']' in host"},
      {"https://[::1]x/t", R"(invalid port "x" after host)"},
      {"https://gw%zz/t", R"(invalid URL escape "%zz")"},
      {"https://gw/t\n", "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    const auto url = RequestUrl::Parse(c.url);
    ASSERT_FALSE(url.has_value()) << c.url;
    EXPECT_EQ(url.error().message(), c.reason) << c.url;
  }
}

TEST(RequestUrl, PartsOfAddresses) {
  const struct {
    std::string url;
    std::string host;
    std::string port;
  } cases[] = {
      {"https://gw.example/t", "gw.example", "443"},
      {"https://10.0.0.1:8443/t", "10.0.0.1", "8443"},
      {"https://[::1]:9/t", "::1", "9"},
      {"https://user:pw@gw:1/t", "gw", "1"},
      {"https:///t", "", ""},
      {"https://:8443/t", "", ""},
  };
  for (const auto& c : cases) {
    const auto url = RequestUrl::Parse(c.url);
    ASSERT_TRUE(url.has_value()) << c.url << ": " << url.error().message();
    EXPECT_EQ(url->Host(), c.host) << c.url;
    EXPECT_EQ(url->Port(), c.port) << c.url;
    // Text gives back the input unchanged, password included, so it is not the form to show to
    // people.
    EXPECT_EQ(url->Text(), c.url);
  }
}

TEST(RequestUrl, DisplayHidesThePasswordAndRefererDropsUserinfo) {
  const auto url = RequestUrl::Parse("https://user:pw@gw:1/t?q");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->Display(), "https://user:***@gw:1/t?q");
  EXPECT_EQ(url->WithoutUserinfo(), "https://gw:1/t?q");
  const auto plain = RequestUrl::Parse("https://gw:1/t");
  EXPECT_EQ(plain->Display(), "https://gw:1/t");
  EXPECT_EQ(plain->WithoutUserinfo(), "https://gw:1/t");
}

// Relative references replace the last segment of /api/v1/token and drop its query: "next?y=2"
// gives /api/v1/next?y=2, and "../up" climbs one level further to /api/up. "//elsewhere/t" keeps
// only the scheme, so port 8443 is not carried over.
TEST(RequestUrl, ResolvesLocations) {
  const auto base = RequestUrl::Parse("https://gw:8443/api/v1/token?x=1");
  ASSERT_TRUE(base.has_value());
  const struct {
    std::string reference;
    std::string resolved;
  } cases[] = {
      {"/other", "https://gw:8443/other"},
      {"next?y=2", "https://gw:8443/api/v1/next?y=2"},
      {"../up", "https://gw:8443/api/up"},
      {"//elsewhere/t", "https://elsewhere/t"},
      {"https://[::1]:9/t", "https://[::1]:9/t"},
      {"http://plain/t", "http://plain/t"},
  };
  for (const auto& c : cases) {
    const auto next = base->Resolve(c.reference);
    ASSERT_TRUE(next.has_value()) << c.reference << ": " << next.error().message();
    EXPECT_EQ(next->Text(), c.resolved) << c.reference;
  }
  // Resolving succeeds for a foreign scheme or an empty host; only malformed text is an error,
  // worded as Parse words it.
  EXPECT_EQ(base->Resolve("ftp://files/t")->Scheme(), "ftp");
  EXPECT_EQ(base->Resolve("https:///t")->Host(), "");
  EXPECT_EQ(base->Resolve("https://bad host/").error().message(), R"(invalid character " " in host name)");
}

}  // namespace
}  // namespace yorlix::http

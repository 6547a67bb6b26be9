/*
 * Tests the choice of a proxy for an https request in two halves: the decision itself, and the
 * reading of the environment that feeds it. The decision gets its settings as arguments, so its
 * table needs no variables; an empty result means a direct connection. The environment half
 * changes this process's real variables, which is why its fixture clears them around each test.
 */
#include "http/proxy_selection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "replaced_environment.h"
#include "sys/environment.h"

namespace yorlix::http {
namespace {

constexpr const char* kProxy = "http://proxy.example:3128";

struct ProxyCase {
  std::string host;
  std::string port;
  // Written as in the variable itself: entries separated by commas, spaces around them allowed,
  // each with an optional port.
  std::string noProxy;
  bool proxied;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of ProxyCase.
// Without it a failing case would be shown as a dump of bytes.
void PrintTo(const ProxyCase& c, std::ostream* os) {
  *os << c.host << ":" << c.port << " with NO_PROXY=\"" << c.noProxy << "\"";
}

// Instantiation registers these cases as Table/ProxyChoice, which keeps them apart from the plain
// tests below that use the name ProxyChoice without this fixture.
class ProxyChoice : public testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyChoice, FollowsNoProxyAndLoopbackRules) {
  const auto& c = GetParam();
  const std::string proxy = ProxyForHttpsRequest(c.host, c.port, {kProxy, c.noProxy});
  EXPECT_EQ(proxy, c.proxied ? kProxy : "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProxyChoice,
    testing::Values(
        ProxyCase{"gateway.example", "443", "", true},
        // Loopback never goes through a proxy.
        ProxyCase{"localhost", "443", "", false},
        ProxyCase{"LOCALHOST", "443", "", false},
        ProxyCase{"127.0.0.1", "8443", "", false},
        ProxyCase{"127.1.2.3", "443", "", false},
        ProxyCase{"::1", "443", "", false},
        ProxyCase{"::ffff:127.0.0.1", "443", "", false},
        ProxyCase{"gateway.localhost", "443", "", true},
        // Names match themselves and their subdomains, not look-alikes.
        ProxyCase{"gateway.example", "443", "gateway.example", false},
        ProxyCase{"api.gateway.example", "443", "gateway.example", false},
        ProxyCase{"evilgateway.example", "443", "gateway.example", true},
        ProxyCase{"Gateway.Example", "443", " other.test , GATEWAY.example ", false},
        // A leading dot or "*." matches subdomains only.
        ProxyCase{"gateway.example", "443", ".gateway.example", true},
        ProxyCase{"a.gateway.example", "443", ".gateway.example", false},
        ProxyCase{"gateway.example", "443", "*.gateway.example", true},
        ProxyCase{"a.gateway.example", "443", "*.gateway.example", false},
        ProxyCase{"gateway.example", "443", "*", false},
        ProxyCase{"gateway.example", "443", "a.test,*", false},
        // Ports narrow an entry.
        ProxyCase{"gateway.example", "443", "gateway.example:443", false},
        ProxyCase{"gateway.example", "8443", "gateway.example:443", true},
        // Addresses and ranges.
        ProxyCase{"10.1.2.3", "443", "10.1.2.3", false},
        ProxyCase{"10.1.2.3", "443", "10.0.0.0/8", false},
        ProxyCase{"11.1.2.3", "443", "10.0.0.0/8", true},
        ProxyCase{"10.1.2.3", "443", "10.1.2.3:8443", true},
        ProxyCase{"10.1.2.3", "8443", "10.1.2.3:8443", false},
        ProxyCase{"fd00::5", "443", "fd00::/8", false},
        ProxyCase{"fe80::5", "443", "fd00::/8", true},
        ProxyCase{"2001:db8::1", "443", "[2001:db8::1]:443", false},
        ProxyCase{"gateway.example", "443", "10.0.0.0/8", true},
        // Empty and malformed entries are ignored.
        ProxyCase{"gateway.example", "443", ",,:443,", true}));

TEST(ProxyChoice, NoProxyConfiguredMeansDirect) {
  EXPECT_EQ(ProxyForHttpsRequest("gateway.example", "443", {"", ""}), "");
}

// The "h" in socks5h makes libcurl hand the host name to the proxy instead of resolving it here.
// The proxy's own loopback address does not matter: the loopback rule looks at the requested host.
TEST(ProxyChoice, SocksProxyResolvesNamesRemotely) {
  EXPECT_EQ(ProxyForHttpsRequest("gateway.example", "443", {"socks5://127.0.0.1:1080", ""}),
            "socks5h://127.0.0.1:1080");
}

class ProxyEnvironmentTest : public testing::Test {
 protected:
  // The machine running the tests may have a proxy configured, which would otherwise leak into the
  // expectations.
  void SetUp() override {
    for (const char* name : kNames) unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kNames) unsetenv(name);
  }
  static constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY",
                                           "http_proxy", "NO_PROXY", "no_proxy"};
};

TEST_F(ProxyEnvironmentTest, UpperCaseWinsAndEmptyFallsBackToLowerCase) {
  setenv("HTTPS_PROXY", "http://upper:1", 1);
  setenv("https_proxy", "http://lower:1", 1);
  setenv("NO_PROXY", "upper.test", 1);
  setenv("no_proxy", "lower.test", 1);
  auto environment = ProxyEnvironment::From(sys::GetEnv);
  EXPECT_EQ(environment.httpsProxy, "http://upper:1");
  EXPECT_EQ(environment.noProxy, "upper.test");

  // Set but empty must count as not given. The lower-case values from above are still in place and
  // now show through.
  setenv("HTTPS_PROXY", "", 1);
  setenv("NO_PROXY", "", 1);
  environment = ProxyEnvironment::From(sys::GetEnv);
  EXPECT_EQ(environment.httpsProxy, "http://lower:1");
  EXPECT_EQ(environment.noProxy, "lower.test");
}

// A name given twice reads as its last entry, the one a child would see.
TEST_F(ProxyEnvironmentTest, DuplicatedVariablesResolveToTheLastEntry) {
  // setenv would replace the first value, so duplicates can only be had by supplying the entries
  // as a whole.
  const testing_support::ReplacedEnvironment environment({
      "HTTPS_PROXY=http://first:1", "NO_PROXY=first.test", "HTTPS_PROXY=http://last:1",
      "NO_PROXY=last.test"});
  const ProxyEnvironment proxy = ProxyEnvironment::From(sys::GetEnv);
  EXPECT_EQ(proxy.httpsProxy, "http://last:1");
  EXPECT_EQ(proxy.noProxy, "last.test");
}

// Both spellings are set while SetUp has removed the HTTPS ones, so a fallback to either would
// show as a non-empty result.
TEST_F(ProxyEnvironmentTest, HttpProxyDoesNotApplyToHttps) {
  setenv("HTTP_PROXY", "http://plain:1", 1);
  setenv("http_proxy", "http://plain:1", 1);
  EXPECT_EQ(ProxyEnvironment::From(sys::GetEnv).httpsProxy, "");
}

}  // namespace
}  // namespace yorlix::http

/*
 * Decides from the environment's settings whether an HTTPS request goes through a proxy or
 * straight to the host. ProxyEnvironment::From reads the settings, and ProxyForHttpsRequest
 * applies them to one host and port. The exclusion test settles loopback hosts first, then tries
 * the comma-separated entries until one matches. IPv4 and IPv6 addresses share one 16-byte form,
 * so equality and range tests need no separate code per family.
 */
#include "http/proxy_selection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/strings.h"

namespace yorlix::http {

namespace {

using Address = std::array<unsigned char, 16>;  // IPv4 kept in mapped form

// The upper-case name wins. A variable that is set but empty counts as unset, so the lower-case
// one is still tried.
std::string EnvironmentValue(const EnvironmentLookup& lookup, const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (std::string value = lookup(name); !value.empty()) return value;
  }
  return "";
}

std::optional<Address> ParseAddress(std::string_view text) {
  const std::string s(text);
  Address address{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    address[10] = address[11] = 0xFF;
    std::copy(v4, v4 + 4, address.begin() + 12);
    return address;
  }
  if (inet_pton(AF_INET6, s.c_str(), address.data()) == 1) return address;
  return std::nullopt;
}

bool IsIPv4(const Address& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return b == 0; }) &&
         a[10] == 0xFF && a[11] == 0xFF;
}

bool IsLoopback(const Address& a) {
  if (IsIPv4(a)) return a[12] == 127;
  Address one{};
  one[15] = 1;
  return a == one;
}

// Compares from the highest bit down. prefixBits must not exceed 128, or the index leaves the
// array; 0 matches every address.
bool InRange(const Address& a, const Address& network, int prefixBits) {
  for (int bit = 0; bit < prefixBits; ++bit) {
    const int byte = bit / 8;
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
    if ((a[byte] & mask) != (network[byte] & mask)) return false;
  }
  return true;
}

// "10.0.0.0/8" or "fd00::/8".
std::optional<std::pair<Address, int>> ParseRange(std::string_view entry) {
  const auto slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto network = ParseAddress(entry.substr(0, slash));
  const std::string_view bits = entry.substr(slash + 1);
  // At most three digits get through, so std::stoi below can neither throw nor overflow.
  if (!network || bits.empty() || bits.size() > 3 ||
      !std::ranges::all_of(bits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int prefix = std::stoi(std::string(bits));
  const bool v4 = IsIPv4(*network) && entry.substr(0, slash).find(':') == std::string_view::npos;
  if (prefix > (v4 ? 32 : 128)) return std::nullopt;
  if (v4) prefix += 96;
  return std::pair{*network, prefix};
}

// Splits "host:port" or "[v6]:port"; an entry without a well-formed port is
// all host.
std::pair<std::string_view, std::string_view> SplitHostPort(std::string_view entry) {
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close != std::string_view::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
      return {entry.substr(1, close - 1), entry.substr(close + 2)};
    }
    return {entry, ""};
  }
  const auto colon = entry.rfind(':');
  // More than one colon means a bare IPv6 address such as fd00::1, whose last group must not be
  // taken for a port.
  if (colon == std::string_view::npos || entry.find(':') != colon) return {entry, ""};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

bool EntryMatches(std::string_view entry, std::string_view host,
                  const std::optional<Address>& hostAddress, std::string_view port) {
  if (const auto range = ParseRange(entry)) {
    // A host given by name is not resolved here, so it never matches a range.
    return hostAddress && InRange(*hostAddress, range->first, range->second);
  }
  auto [entryHost, entryPort] = SplitHostPort(entry);
  if (entryHost.empty()) return false;
  if (!entryPort.empty() && entryPort != port) return false;
  if (const auto entryAddress = ParseAddress(entryHost)) {
    return hostAddress && *hostAddress == *entryAddress;
  }
  // "*.example.com" becomes ".example.com", which a.example.com ends with and example.com does
  // not.
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  if (entryHost.starts_with('.')) return host.ends_with(entryHost);
  // The character before the suffix must be a dot: "example.com" covers a.example.com but not
  // badexample.com.
  return host == entryHost ||
         (host.size() > entryHost.size() && host.ends_with(entryHost) &&
          host[host.size() - entryHost.size() - 1] == '.');
}

bool BypassesProxy(std::string_view host, std::string_view port, std::string_view noProxy) {
  const std::string lowerHost = base::ToLowerAscii(base::Trim(host, base::kAsciiSpace));
  const auto hostAddress = ParseAddress(lowerHost);
  // Tested before the list, so it holds even when no exclusions are set.
  if (lowerHost == "localhost" || (hostAddress && IsLoopback(*hostAddress))) return true;
  for (const std::string_view part : base::Split(noProxy, ',')) {
    const std::string entry = base::ToLowerAscii(base::Trim(part, base::kAsciiSpace));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (EntryMatches(entry, lowerHost, hostAddress, port)) return true;
  }
  return false;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::From(const EnvironmentLookup& lookup) {
  return {EnvironmentValue(lookup, "HTTPS_PROXY", "https_proxy"),
          EnvironmentValue(lookup, "NO_PROXY", "no_proxy")};
}

std::string ProxyForHttpsRequest(std::string_view host, std::string_view port,
                                 const ProxyEnvironment& environment) {
  if (environment.httpsProxy.empty() || BypassesProxy(host, port, environment.noProxy)) return "";
  std::string proxy = environment.httpsProxy;
  // A SOCKS5 proxy resolves the gateway's name itself, so that the name never
  // needs to resolve on this machine.
  if (base::ToLowerAscii(proxy).starts_with("socks5://")) proxy.replace(0, 6, "socks5h");
  return proxy;
}

}  // namespace yorlix::http

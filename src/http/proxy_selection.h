#pragma once

#include <string>
#include <string_view>

#include "http/environment_lookup.h"

namespace yorlix::http {

// The proxy settings of the environment that apply to HTTPS requests.
struct ProxyEnvironment {
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  static ProxyEnvironment From(const EnvironmentLookup& lookup);
};

// The proxy an HTTPS request to host:port goes through, as a URL for libcurl,
// or the empty text for a direct connection. `host` is the URL's host without
// IPv6 brackets; `port` is its port, "443" when the URL names none. localhost
// and loopback addresses never use a proxy. NO_PROXY entries are host names
// (matching the name and its subdomains; a leading "." or "*." matches only
// subdomains), IP addresses, CIDR ranges, any of them with ":port", or "*".
std::string ProxyForHttpsRequest(std::string_view host, std::string_view port,
                                 const ProxyEnvironment& environment);

}  // namespace yorlix::http

// One HTTPS request and its answer over libcurl, bounded in time and size;
// whether to follow a redirect is decided by the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/libcurl.h"

namespace yorlix::http {

// Bounds of one HTTPS exchange. The connect and handshake bounds apply to
// each new connection; the deadline covers the whole exchange.
struct ExchangeLimits {
  std::chrono::seconds connect{30};    // name lookup and TCP (and a proxy's CONNECT)
  std::chrono::seconds handshake{10};  // TLS handshake
  std::chrono::seconds total{60};      // named in messages; `deadline` enforces it
  std::chrono::steady_clock::time_point deadline;
  std::size_t maxBodyBytes = 1 << 20;
};

// One HTTPS request: no redirects are followed here.
struct ExchangeRequest {
  std::string url;
  std::string method;                     // "POST" or "GET"
  std::optional<std::string_view> body;   // sent with Content-Length when present
  std::string_view contentType;
  std::string referer;                    // empty: no Referer header
  std::string proxy;                      // empty: direct connection
  const std::string* trustedCertificates = nullptr;  // PEM; null: system store
};

struct ExchangeResult {
  enum class Outcome {
    kAnswered,        // status, location and body are complete
    kNoAnswer,        // the request failed before the answer's headers arrived
    kBodyReadFailed,  // headers arrived, the body could not be read to its end
  };
  Outcome outcome = Outcome::kNoAnswer;
  long status = 0;
  // The first Location header, trimmed, when the answer is a redirect that
  // carries one; the body of such an answer is not read.
  std::optional<std::string> location;
  std::string body;
  std::string reason;  // why it failed; empty when answered
};

// Sends one request through `curl` and reads its answer, decompressing a gzip
// body. The secret-bearing body is never logged. An option or call that this
// libcurl refuses ends the exchange without an answer, its reason naming it.
ExchangeResult PerformExchange(const Libcurl& curl, const ExchangeRequest& request,
                               const ExchangeLimits& limits);

// Whether an answer with this status and Location is followed as a redirect.
bool IsFollowedRedirect(long status, bool hasLocation);

}  // namespace yorlix::http

// The redirect policy around single exchanges: which answers are followed,
// with which method and body, how many times, and what each failure is called.
#pragma once

#include <expected>
#include <string>

#include "base/error.h"
#include "http/environment_lookup.h"

namespace yorlix::http {

struct HttpsAnswer {
  long status = 0;
  std::string body;
};

// Why a POST produced no answer to judge.
struct HttpsFailure {
  enum class Stage {
    // error reads `parse "<url>": <reason>` or `Post "<url>": <reason>`, or
    // says why libcurl cannot be loaded
    kRequest,
    kBodyRead,  // headers arrived but the body could not be read; error is the reason
  };
  Stage stage;
  base::Error error;
};

// Sends one POST of a JSON body over HTTPS and reads the whole answer.
//
// TLS 1.2 or 1.3 with verification against the system store, or against
// SSL_CERT_FILE / SSL_CERT_DIR when set; HTTP/2 offered; gzip answers
// decompressed; the proxy from HTTPS_PROXY / https_proxy honouring NO_PROXY /
// no_proxy. Redirects are followed (301/302/303 as a GET without body, 307/308
// repeating the request with its body) up to ten requests in all, never from
// HTTPS to plain HTTP since the body may carry a secret. Connecting is bounded
// at 30 s, each TLS handshake at 10 s, the whole exchange at 60 s and the
// answer at 1 MiB.
// The proxy and trust settings are read through `environment`.
std::expected<HttpsAnswer, HttpsFailure> PostJSON(const std::string& url, const std::string& body,
                                                  const EnvironmentLookup& environment);

}  // namespace yorlix::http

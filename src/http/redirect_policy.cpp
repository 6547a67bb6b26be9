/*
 * Posts a JSON body over HTTPS and follows redirects itself, one PerformExchange call per hop,
 * until an answer carries no Location to follow. The current URL, method, body flag and referer
 * pass from one hop to the next, while the deadline, proxy settings and certificates are fixed
 * before the loop. Failures return as HttpsFailure, whose stage tells a failed request from a body
 * that could not be read.
 */
#include "http/redirect_policy.h"

#include <optional>

#include "base/quote.h"
#include "http/exchange.h"
#include "http/libcurl.h"
#include "http/proxy_selection.h"
#include "http/request_url.h"
#include "http/trust_store.h"

namespace yorlix::http {

using base::Error;
using base::Quote;

namespace {

// Counts the first request too: a redirect in the tenth answer is not followed.
constexpr int kMaxRequests = 10;
constexpr std::string_view kContentType = "application/json";

std::unexpected<HttpsFailure> RequestFailure(std::string_view operation, std::string_view url,
                                             std::string reason) {
  return std::unexpected(HttpsFailure{
      HttpsFailure::Stage::kRequest,
      Error::Wrap(std::string(operation) + " " + Quote(url), Error(std::move(reason)))});
}

// Every failure after the URL parsed is named after the first request's
// method, whichever hop it happened on.
std::unexpected<HttpsFailure> PostFailure(std::string_view url, std::string reason) {
  return RequestFailure("Post", url, std::move(reason));
}

// The next method and whether the original body goes with it.
struct FollowUp {
  std::string method;
  bool withBody;
};

FollowUp FollowUpFor(long status, const std::string& method) {
  // 307 and 308 repeat the method and send the body. After another redirect, such as 302, a POST
  // goes on as a GET without one.
  if (status == 307 || status == 308) return {method, true};
  return {method == "GET" || method == "HEAD" ? method : "GET", false};
}

}  // namespace

std::expected<HttpsAnswer, HttpsFailure> PostJSON(const std::string& url, const std::string& body,
                                                  const EnvironmentLookup& environment) {
  // libcurl is loaded here, on the first exchange, rather than at start-up.
  const auto curl = LoadLibcurl();
  if (!curl) return std::unexpected(HttpsFailure{HttpsFailure::Stage::kRequest, curl.error()});
  auto parsed = RequestUrl::Parse(url);
  // Nothing has parsed yet, so the message quotes the URL as the caller gave it.
  if (!parsed) return RequestFailure("parse", url, parsed.error().message());
  RequestUrl current = std::move(*parsed);

  ExchangeLimits limits;
  // Set once, before the loop, so that a chain of redirects shares the 60 seconds instead of
  // getting them anew on each hop.
  limits.deadline = std::chrono::steady_clock::now() + limits.total;
  const ProxyEnvironment proxyEnvironment = ProxyEnvironment::From(environment);
  const std::optional<std::string> trusted = TrustedCertificatesFromEnvironment(environment);

  std::string method = "POST";
  bool withBody = true;
  std::string referer;
  for (int requests = 1;; ++requests) {
    // Checked on each pass, so it also stops a redirect to a scheme such as ftp.
    if (current.Scheme() != "https") {
      return PostFailure(current.Display(), "unsupported protocol scheme " + Quote(current.Scheme()));
    }
    if (current.Host().empty()) return PostFailure(current.Display(), "no Host in request URL");

    ExchangeRequest request;
    request.url = current.Text();
    request.method = method;
    // Only a view of the caller's string, which outlives the loop.
    if (withBody) request.body = body;
    request.contentType = kContentType;
    request.referer = referer;
    // Chosen again for each hop, since a redirect may lead to a host that the exclusions cover.
    request.proxy = ProxyForHttpsRequest(current.Host(), current.Port(), proxyEnvironment);
    // Points into `trusted`, which must therefore outlive the exchange.
    request.trustedCertificates = trusted ? &*trusted : nullptr;

    ExchangeResult result = PerformExchange(**curl, request, limits);
    switch (result.outcome) {
      case ExchangeResult::Outcome::kNoAnswer:
        return PostFailure(current.Display(), std::move(result.reason));
      case ExchangeResult::Outcome::kBodyReadFailed:
        return std::unexpected(HttpsFailure{HttpsFailure::Stage::kBodyRead, Error(std::move(result.reason))});
      case ExchangeResult::Outcome::kAnswered:
        break;
    }
    // The status is not judged here: a 404 or 500 is returned as an answer too.
    if (!result.location) return HttpsAnswer{result.status, std::move(result.body)};

    const std::string& location = *result.location;
    // Resolved against the URL just requested, not the first one.
    auto next = current.Resolve(location);
    if (!next) {
      return PostFailure(current.Display(),
                         "failed to parse Location header " + Quote(location) + ": " + next.error().message());
    }
    if (requests >= kMaxRequests) return PostFailure(location, "stopped after 10 redirects");
    // Refused here rather than by the scheme check above, so that the message names the redirect
    // as the cause.
    if (next->Scheme() == "http") {
      return PostFailure(next->Display(), "refusing to follow a redirect from HTTPS to plain HTTP");
    }
    const FollowUp followUp = FollowUpFor(result.status, method);
    method = followUp.method;
    withBody = followUp.withBody;
    // Must be taken before `current` is overwritten. Leaving out the userinfo keeps a URL's
    // credentials from the next host.
    referer = current.WithoutUserinfo();
    current = std::move(*next);
  }
}

}  // namespace yorlix::http

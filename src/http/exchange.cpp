#include "http/exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace yorlix::http {

namespace {

using Clock = std::chrono::steady_clock;

void InitialiseLibcurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view TrimLine(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// What the callbacks learn while one exchange runs.
struct ExchangeState {
  std::size_t maxBodyBytes = 0;
  long status = 0;
  std::optional<std::string> location;
  bool headersDone = false;
  bool redirect = false;
  bool tooLarge = false;
  std::string body;
  std::optional<Clock::time_point> handshakeStarted;
};

// Headers of interim (1xx) answers are replaced by the next status line;
// lines after the final answer's headers are trailers and are ignored.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<ExchangeState*>(user);
  const size_t length = size * count;
  if (state.headersDone) return length;
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    state.status = 0;
    for (std::size_t i = space + 1; space != std::string_view::npos && i < line.size() && i < space + 4; ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      state.status = state.status * 10 + (line[i] - '0');
    }
    state.location.reset();
    return length;
  }
  const std::string_view content = TrimLine(line);
  if (content.empty()) {
    if (state.status >= 200 || state.status < 100) {
      state.headersDone = true;
      state.redirect = IsFollowedRedirect(state.status, state.location && !state.location->empty());
    }
    return length;
  }
  const auto colon = content.find(':');
  if (colon != std::string_view::npos && !state.location &&
      EqualsIgnoringAsciiCase(TrimLine(content.substr(0, colon)), "location")) {
    state.location = std::string(TrimLine(content.substr(colon + 1)));
  }
  return length;
}

size_t OnBodyData(char* data, size_t size, size_t count, void* user) {
  auto& state = *static_cast<ExchangeState*>(user);
  const size_t length = size * count;
  if (state.redirect) return length;
  if (state.body.size() + length > state.maxBodyBytes) {
    state.tooLarge = true;
    return 0;
  }
  state.body.append(data, length);
  return length;
}

// libcurl calls this just before each new TLS handshake begins, which is the
// only moment it reveals, so the handshake gets its own time bound.
CURLcode OnTlsContext(CURL*, void*, void* user) {
  static_cast<ExchangeState*>(user)->handshakeStarted = Clock::now();
  return CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string UserAgent() {
  return std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
}

std::string Seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " seconds"; }

void Configure(CURL* easy, const ExchangeRequest& request, ExchangeState& state,
               curl_slist* headers, char* errorBuffer) {
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);

  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  if (!request.referer.empty()) curl_easy_setopt(easy, CURLOPT_REFERER, request.referer.c_str());
  const std::string agent = UserAgent();
  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());  // libcurl copies strings
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

  curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.trustedCertificates != nullptr) {
    curl_blob blob{const_cast<char*>(request.trustedCertificates->data()),
                   request.trustedCertificates->size(), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
  }
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, OnTlsContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &state);

  // An empty proxy text also stops libcurl from reading proxy variables
  // itself: the choice was made by our caller, HTTP_PROXY included.
  curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBodyData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
}

}  // namespace

bool IsFollowedRedirect(long status, bool hasLocation) {
  return hasLocation && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

ExchangeResult PerformExchange(const ExchangeRequest& request, const ExchangeLimits& limits) {
  InitialiseLibcurlOnce();
  ExchangeResult result;
  ExchangeState state;
  state.maxBodyBytes = limits.maxBodyBytes;

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  curl_slist* list = nullptr;
  if (!request.contentType.empty()) {
    list = curl_slist_append(list, ("Content-Type: " + std::string(request.contentType)).c_str());
  }
  // libcurl would otherwise add "Accept: */*" and, for larger bodies,
  // "Expect: 100-continue".
  list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> headers(list);
  if (!easy || !multi || !headers) {
    result.reason = "cannot set up the HTTPS client";
    return result;
  }
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Configure(easy.get(), request, state, headers.get(), errorBuffer);
  curl_multi_add_handle(multi.get(), easy.get());

  // The multi interface lets us wake up exactly when a phase's bound runs
  // out; libcurl's own connect timeout would lump TCP and TLS together.
  const Clock::time_point started = Clock::now();
  std::string stopReason;
  bool stoppedAtRedirect = false;
  int running = 1;
  while (true) {
    curl_multi_perform(multi.get(), &running);
    if (running == 0) break;
    if (state.headersDone && state.redirect) {
      stoppedAtRedirect = true;
      break;
    }
    const Clock::time_point now = Clock::now();
    curl_off_t requestSentAt = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_PRETRANSFER_TIME_T, &requestSentAt);
    std::optional<Clock::time_point> phaseEnd;
    if (requestSentAt == 0) {
      phaseEnd = state.handshakeStarted ? *state.handshakeStarted + limits.handshake : started + limits.connect;
    }
    if (phaseEnd && now >= *phaseEnd) {
      stopReason = state.handshakeStarted ? "TLS handshake timed out after " + Seconds(limits.handshake)
                                          : "connecting timed out after " + Seconds(limits.connect);
      break;
    }
    if (now >= limits.deadline) {
      stopReason = state.headersDone ? "the answer was not read to its end within " + Seconds(limits.total)
                                     : "no answer within " + Seconds(limits.total);
      break;
    }
    const Clock::time_point wakeAt = phaseEnd ? std::min(*phaseEnd, limits.deadline) : limits.deadline;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count() + 1;
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::clamp<long long>(wait, 1, 1000)), nullptr);
  }

  CURLcode code = CURLE_OK;
  if (stopReason.empty() && !stoppedAtRedirect) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE) code = message->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), easy.get());

  result.status = state.status;
  if (state.status == 0) curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &result.status);
  if (state.redirect) result.location = state.location;

  if (stoppedAtRedirect || (stopReason.empty() && code == CURLE_OK) ||
      (state.redirect && stopReason.empty())) {
    result.outcome = ExchangeResult::Outcome::kAnswered;
    result.body = std::move(state.body);
    return result;
  }
  result.outcome = state.headersDone ? ExchangeResult::Outcome::kBodyReadFailed
                                     : ExchangeResult::Outcome::kNoAnswer;
  if (!stopReason.empty()) {
    result.reason = stopReason;
  } else if (state.tooLarge) {
    result.reason = "the answer is larger than " + std::to_string(limits.maxBodyBytes) + " bytes";
  } else {
    result.reason = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
    // With a proxy every connection goes to the proxy; say so, since
    // libcurl's text names only an address.
    const bool proxyFault = code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY ||
                            (code == CURLE_COULDNT_CONNECT && !request.proxy.empty());
    if (proxyFault) result.reason = "proxy: " + result.reason;
  }
  return result;
}

}  // namespace yorlix::http

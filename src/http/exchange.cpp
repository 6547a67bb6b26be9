#include "http/exchange.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <type_traits>

#include "base/strings.h"
#include "sys/interrupts.h"

namespace yorlix::http {

using base::Fail;
using base::Ok;
using base::Status;

namespace {

using Clock = std::chrono::steady_clock;

// A header line without the blanks around it and its line end.
std::string_view TrimLine(std::string_view text) { return base::TrimRight(base::TrimLeft(text, " \t"), " \t\r\n"); }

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
  // The trusted certificates as an anonymous file, for a libcurl that
  // takes them only by path; open until the exchange ends.
  int trustFile = -1;
  ExchangeState() = default;
  ExchangeState(const ExchangeState&) = delete;
  ExchangeState& operator=(const ExchangeState&) = delete;
  ~ExchangeState() {
    if (trustFile >= 0) ::close(trustFile);
  }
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
      base::EqualsIgnoringAsciiCase(TrimLine(content.substr(0, colon)), "location")) {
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

// The deleters' own results are not looked at: curl_easy_cleanup returns
// nothing, and curl_multi_cleanup fails only for a handle that is not a multi
// handle or when called from inside a callback, neither of which can happen.
struct EasyDeleter {
  const Libcurl* curl;
  void operator()(CURL* easy) const { curl->easy_cleanup(easy); }
};
struct MultiDeleter {
  const Libcurl* curl;
  void operator()(CURLM* multi) const { curl->multi_cleanup(multi); }
};
struct ListDeleter {
  const Libcurl* curl;
  void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Appends a header line, keeping the whole list owned even when it fails.
bool AppendHeader(const Libcurl& curl, HeaderList& list, const std::string& line) {
  curl_slist* grown = curl.slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

std::string UserAgent(const Libcurl& curl) {
  const curl_version_info_data* info = curl.version_info(CURLVERSION_NOW);
  return std::string("libcurl/") + (info != nullptr && info->version != nullptr ? info->version : "");
}

std::string Seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " seconds"; }

std::string MultiFailure(const Libcurl& curl, std::string_view call, CURLMcode code) {
  return "libcurl: " + std::string(call) + ": " + curl.multi_strerror(code);
}

// Sets one option. An option that this libcurl build does not know or
// refuses is an error: going on without it would send a different request,
// or one without its bounds or its trust settings.
template <class Value>
Status SetOption(const Libcurl& curl, CURL* easy, CURLoption option, std::string_view name, Value value) {
  // The option is read through va_arg as a long; an int would be the wrong width.
  static_assert(!std::is_same_v<Value, int>, "pass numbers as long");
  if (const CURLcode code = curl.easy_setopt(easy, option, value); code != CURLE_OK) {
    return Fail("libcurl rejected option " + std::string(name) + ": " + curl.easy_strerror(code));
  }
  return Ok();
}

// Sets an option newer than the oldest libcurl we support. False when this
// libcurl does not know it, so the caller can say the same the older way;
// any other refusal is an error as above.
template <class Value>
base::Result<bool> SetNewerOption(const Libcurl& curl, CURL* easy, CURLoption option, std::string_view name,
                                  Value value) {
  static_assert(!std::is_same_v<Value, int>, "pass numbers as long");
  const CURLcode code = curl.easy_setopt(easy, option, value);
  if (code == CURLE_UNKNOWN_OPTION) return false;
  if (code != CURLE_OK) {
    return Fail("libcurl rejected option " + std::string(name) + ": " + curl.easy_strerror(code));
  }
  return true;
}

// The PEM text as an anonymous file that libcurl (and OpenSSL under it)
// can open by name as long as the descriptor stays open.
base::Result<std::string> TrustFilePath(const std::string& pem, ExchangeState& state) {
  if (state.trustFile < 0) {
    const int fd = ::memfd_create("yorlix-trust", MFD_CLOEXEC);
    if (fd < 0) return Fail(std::string("cannot hold the trusted certificates: ") + std::strerror(errno));
    state.trustFile = fd;
    for (std::size_t written = 0; written < pem.size();) {
      const ssize_t n = ::write(fd, pem.data() + written, pem.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(std::string("cannot hold the trusted certificates: ") + std::strerror(errno));
      written += static_cast<std::size_t>(n);
    }
  }
  return "/proc/self/fd/" + std::to_string(state.trustFile);
}

template <class Value>
Status GetInfo(const Libcurl& curl, CURL* easy, CURLINFO info, std::string_view name, Value* value) {
  if (const CURLcode code = curl.easy_getinfo(easy, info, value); code != CURLE_OK) {
    return Fail("libcurl cannot tell " + std::string(name) + ": " + curl.easy_strerror(code));
  }
  return Ok();
}

#define YORLIX_SET(option, value) YORLIX_TRY(SetOption(curl, easy, option, #option, value))
// Declares `known`: true when this libcurl knows the option and took it.
// `known` names a variable, which parentheses would not allow.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define YORLIX_SET_NEWER(known, option, value)                        \
  auto known = SetNewerOption(curl, easy, option, #option, value);     \
  if (!known) return std::unexpected(std::move(known).error())
// NOLINTEND(bugprone-macro-parentheses)

// The bit-mask options that the text ones (7.85) replaced; the headers mark
// them deprecated, and only a libcurl without the text ones gets them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
constexpr CURLoption kProtocolsMask = CURLOPT_PROTOCOLS;
constexpr CURLoption kRedirectProtocolsMask = CURLOPT_REDIR_PROTOCOLS;
#pragma GCC diagnostic pop

Status Configure(const Libcurl& curl, CURL* easy, const ExchangeRequest& request, ExchangeState& state,
                 curl_slist* headers, char* errorBuffer) {
  YORLIX_SET(CURLOPT_URL, request.url.c_str());
  YORLIX_SET_NEWER(protocolsText, CURLOPT_PROTOCOLS_STR, "https");
  if (!*protocolsText) YORLIX_SET(kProtocolsMask, static_cast<long>(CURLPROTO_HTTPS));
  YORLIX_SET_NEWER(redirectProtocolsText, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (!*redirectProtocolsText) YORLIX_SET(kRedirectProtocolsMask, static_cast<long>(CURLPROTO_HTTPS));
  YORLIX_SET(CURLOPT_FOLLOWLOCATION, 0L);
  YORLIX_SET(CURLOPT_NOSIGNAL, 1L);
  YORLIX_SET(CURLOPT_ERRORBUFFER, errorBuffer);
  // Cleaning up does not wait for a name lookup thread that is still
  // blocked in the resolver, so the exchange ends within its bounds. Older
  // libcurl (before 7.87) waits for that thread: slower, never wrong.
  YORLIX_SET_NEWER(quickExit, CURLOPT_QUICK_EXIT, 1L);

  if (request.body) {
    YORLIX_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    YORLIX_SET(CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") YORLIX_SET(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    YORLIX_SET(CURLOPT_HTTPGET, 1L);
  } else {
    YORLIX_SET(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  YORLIX_SET(CURLOPT_HTTPHEADER, headers);
  if (!request.referer.empty()) YORLIX_SET(CURLOPT_REFERER, request.referer.c_str());
  const std::string agent = UserAgent(curl);
  YORLIX_SET(CURLOPT_USERAGENT, agent.c_str());  // libcurl copies strings
  YORLIX_SET(CURLOPT_ACCEPT_ENCODING, "gzip");
  YORLIX_SET(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));

  YORLIX_SET(CURLOPT_SSLVERSION,
             static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  YORLIX_SET(CURLOPT_SSL_VERIFYPEER, 1L);
  YORLIX_SET(CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.trustedCertificates != nullptr) {
    curl_blob blob{const_cast<char*>(request.trustedCertificates->data()),
                   request.trustedCertificates->size(), CURL_BLOB_COPY};
    // Before 7.77 libcurl reads certificates only from a file.
    YORLIX_SET_NEWER(blobs, CURLOPT_CAINFO_BLOB, &blob);
    if (*blobs) {
      YORLIX_SET(CURLOPT_PROXY_CAINFO_BLOB, &blob);
    } else {
      const auto path = TrustFilePath(*request.trustedCertificates, state);
      if (!path) return std::unexpected(path.error());
      YORLIX_SET(CURLOPT_CAINFO, path->c_str());
      YORLIX_SET(CURLOPT_PROXY_CAINFO, path->c_str());
    }
    YORLIX_SET(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    YORLIX_SET(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
  }
  YORLIX_SET(CURLOPT_SSL_CTX_FUNCTION, OnTlsContext);
  YORLIX_SET(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&state));

  // An empty proxy text also stops libcurl from reading proxy variables
  // itself: the choice was made by our caller, HTTP_PROXY included.
  YORLIX_SET(CURLOPT_PROXY, request.proxy.c_str());
  YORLIX_SET(CURLOPT_NOPROXY, "");
  YORLIX_SET(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  YORLIX_SET(CURLOPT_HEADERFUNCTION, OnHeaderLine);
  YORLIX_SET(CURLOPT_HEADERDATA, static_cast<void*>(&state));
  YORLIX_SET(CURLOPT_WRITEFUNCTION, OnBodyData);
  YORLIX_SET(CURLOPT_WRITEDATA, static_cast<void*>(&state));
  return Ok();
}

#undef YORLIX_SET_NEWER
#undef YORLIX_SET

}  // namespace

bool IsFollowedRedirect(long status, bool hasLocation) {
  return hasLocation && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

ExchangeResult PerformExchange(const Libcurl& curl, const ExchangeRequest& request,
                               const ExchangeLimits& limits) {
  ExchangeResult result;
  ExchangeState state;
  state.maxBodyBytes = limits.maxBodyBytes;
  const auto fail = [&result](std::string reason) {
    result.reason = std::move(reason);
    return result;
  };

  // libcurl may start threads (its resolver), which may outlive the
  // exchange. They inherit the signal mask of this thread, so every libcurl
  // call, cleanup included, runs with the cleanup signals held: those
  // threads never take one, and it always reaches this thread, which lets
  // them in only while it waits in curl_multi_poll.
  const sys::interrupts::HeldSignals held;
  std::unique_ptr<CURL, EasyDeleter> easy(curl.easy_init(), EasyDeleter{&curl});
  std::unique_ptr<CURLM, MultiDeleter> multi(curl.multi_init(), MultiDeleter{&curl});
  HeaderList headers(nullptr, ListDeleter{&curl});
  // libcurl would otherwise add "Accept: */*" and, for larger bodies,
  // "Expect: 100-continue".
  const bool listed =
      (request.contentType.empty() ||
       AppendHeader(curl, headers, "Content-Type: " + std::string(request.contentType))) &&
      AppendHeader(curl, headers, "Accept:") && AppendHeader(curl, headers, "Expect:");
  if (!easy || !multi || !listed) return fail("cannot set up the HTTPS client");
  char errorBuffer[CURL_ERROR_SIZE] = {};
  if (auto configured = Configure(curl, easy.get(), request, state, headers.get(), errorBuffer); !configured) {
    return fail(configured.error().message());
  }
  if (const CURLMcode code = curl.multi_add_handle(multi.get(), easy.get()); code != CURLM_OK) {
    return fail(MultiFailure(curl, "curl_multi_add_handle", code));
  }

  // The multi interface lets us wake up exactly when a phase's bound runs
  // out; libcurl's own connect timeout would lump TCP and TLS together.
  const Clock::time_point started = Clock::now();
  std::string stopReason;
  bool stoppedAtRedirect = false;
  int running = 1;
  while (true) {
    if (const CURLMcode code = curl.multi_perform(multi.get(), &running); code != CURLM_OK) {
      return fail(MultiFailure(curl, "curl_multi_perform", code));
    }
    if (running == 0) break;
    if (state.headersDone && state.redirect) {
      stoppedAtRedirect = true;
      break;
    }
    const Clock::time_point now = Clock::now();
    curl_off_t requestSentAt = 0;
    if (auto known = GetInfo(curl, easy.get(), CURLINFO_PRETRANSFER_TIME_T, "CURLINFO_PRETRANSFER_TIME_T",
                             &requestSentAt);
        !known) {
      return fail(known.error().message());
    }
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
    const int waitMs = static_cast<int>(std::clamp<long long>(wait, 1, 1000));
    if (const CURLMcode code =
            held.LetInDuring([&] { return curl.multi_poll(multi.get(), nullptr, 0, waitMs, nullptr); });
        code != CURLM_OK) {
      return fail(MultiFailure(curl, "curl_multi_poll", code));
    }
  }

  CURLcode code = CURLE_OK;
  if (stopReason.empty() && !stoppedAtRedirect) {
    int left = 0;
    while (CURLMsg* message = curl.multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE) code = message->data.result;
    }
  }
  if (const CURLMcode removed = curl.multi_remove_handle(multi.get(), easy.get()); removed != CURLM_OK) {
    return fail(MultiFailure(curl, "curl_multi_remove_handle", removed));
  }

  result.status = state.status;
  if (state.status == 0) {
    if (auto known = GetInfo(curl, easy.get(), CURLINFO_RESPONSE_CODE, "CURLINFO_RESPONSE_CODE", &result.status);
        !known) {
      return fail(known.error().message());
    }
  }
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
    result.reason = errorBuffer[0] != '\0' ? errorBuffer : curl.easy_strerror(code);
    // With a proxy every connection goes to the proxy; say so, since
    // libcurl's text names only an address.
    const bool proxyFault = code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY ||
                            (code == CURLE_COULDNT_CONNECT && !request.proxy.empty());
    if (proxyFault) result.reason = "proxy: " + result.reason;
  }
  return result;
}

}  // namespace yorlix::http

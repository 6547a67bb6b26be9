#include "http/exchange.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <thread>

namespace yorlix::http {
namespace {

// What the stand-in functions below answer; set by each case.
CURLoption rejectedOption;
CURLcode rejectedWith;

// Accepts every option but one without passing any on, as a libcurl built
// without some feature would.
CURLcode RejectOneOption(CURL*, CURLoption option, ...) {
  return option == rejectedOption ? rejectedWith : CURLE_OK;
}

CURLMcode AddFails(CURLM*, CURL*) { return CURLM_OUT_OF_MEMORY; }
CURLMcode PerformFails(CURLM*, int*) { return CURLM_INTERNAL_ERROR; }
// A transfer that never ends, so the loop goes on to its bookkeeping.
CURLMcode PerformRuns(CURLM*, int* running) {
  *running = 1;
  return CURLM_OK;
}
CURLcode GetInfoFails(CURL*, CURLINFO, ...) { return CURLE_BAD_FUNCTION_ARGUMENT; }
CURLMcode PollFails(CURLM*, curl_waitfd*, unsigned, int, int*) { return CURLM_BAD_HANDLE; }

// A call that this libcurl refuses ends the exchange before any byte is
// sent, with a reason naming the option or the call, never in a request
// made without it.
TEST(PerformExchange, RefusedOptionOrCallIsAnError) {
  const auto loaded = LoadLibcurl();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const Libcurl& real = **loaded;
  const std::string trust = "-----BEGIN CERTIFICATE-----\n";

  const struct {
    const char* name;
    std::function<void(Libcurl&)> fault;
    bool withTrust;
    std::string reason;
  } cases[] = {
      {"unknown option",
       [](Libcurl& curl) {
         rejectedOption = CURLOPT_SUPPRESS_CONNECT_HEADERS;
         rejectedWith = CURLE_UNKNOWN_OPTION;
         curl.easy_setopt = RejectOneOption;
       },
       false,
       "libcurl rejected option CURLOPT_SUPPRESS_CONNECT_HEADERS: " +
           std::string(real.easy_strerror(CURLE_UNKNOWN_OPTION))},
      {"feature left out of the build",
       [](Libcurl& curl) {
         rejectedOption = CURLOPT_CAINFO_BLOB;
         rejectedWith = CURLE_NOT_BUILT_IN;
         curl.easy_setopt = RejectOneOption;
       },
       true, "libcurl rejected option CURLOPT_CAINFO_BLOB: " + std::string(real.easy_strerror(CURLE_NOT_BUILT_IN))},
      {"HTTP/2 not built in",
       [](Libcurl& curl) {
         rejectedOption = CURLOPT_HTTP_VERSION;
         rejectedWith = CURLE_UNSUPPORTED_PROTOCOL;
         curl.easy_setopt = RejectOneOption;
       },
       false,
       "libcurl rejected option CURLOPT_HTTP_VERSION: " + std::string(real.easy_strerror(CURLE_UNSUPPORTED_PROTOCOL))},
      {"adding the handle",
       [](Libcurl& curl) {
         rejectedOption = CURLOPT_LASTENTRY;
         curl.easy_setopt = RejectOneOption;
         curl.multi_add_handle = AddFails;
       },
       false, "libcurl: curl_multi_add_handle: " + std::string(real.multi_strerror(CURLM_OUT_OF_MEMORY))},
      {"performing",
       [](Libcurl& curl) {
         rejectedOption = CURLOPT_LASTENTRY;
         curl.easy_setopt = RejectOneOption;
         curl.multi_perform = PerformFails;
       },
       false, "libcurl: curl_multi_perform: " + std::string(real.multi_strerror(CURLM_INTERNAL_ERROR))},
      {"reading the transfer's progress",
       [](Libcurl& curl) {
         rejectedOption = CURLOPT_LASTENTRY;
         curl.easy_setopt = RejectOneOption;
         curl.multi_perform = PerformRuns;
         curl.easy_getinfo = GetInfoFails;
       },
       false,
       "libcurl cannot tell CURLINFO_PRETRANSFER_TIME_T: " +
           std::string(real.easy_strerror(CURLE_BAD_FUNCTION_ARGUMENT))},
      {"waiting",
       [](Libcurl& curl) {
         rejectedOption = CURLOPT_LASTENTRY;
         curl.easy_setopt = RejectOneOption;
         curl.multi_perform = PerformRuns;
         curl.multi_poll = PollFails;
       },
       false, "libcurl: curl_multi_poll: " + std::string(real.multi_strerror(CURLM_BAD_HANDLE))},
  };
  for (const auto& c : cases) {
    Libcurl curl = real;
    c.fault(curl);
    ExchangeRequest request;
    request.url = "https://127.0.0.1:9/t";
    request.method = "POST";
    request.body = "{}";
    request.contentType = "application/json";
    if (c.withTrust) request.trustedCertificates = &trust;
    ExchangeLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + limits.total;

    const ExchangeResult result = PerformExchange(curl, request, limits);
    EXPECT_EQ(result.outcome, ExchangeResult::Outcome::kNoAnswer) << c.name;
    EXPECT_EQ(result.reason, c.reason) << c.name;
  }
}

// The bit-mask forms of the protocol limits, which the headers mark
// deprecated.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
constexpr CURLoption kProtocolsMask = CURLOPT_PROTOCOLS;
constexpr CURLoption kRedirectProtocolsMask = CURLOPT_REDIR_PROTOCOLS;
#pragma GCC diagnostic pop

// A libcurl that knows every option but `unknownOptions`, and records what
// the others were given that matters here: numbers, texts, and for the
// certificate files their contents (read now, while the file exists).
std::set<CURLoption> unknownOptions;
std::map<CURLoption, std::string> taken;

CURLcode RecordingSetopt(CURL*, CURLoption option, ...) {
  if (unknownOptions.contains(option)) return CURLE_UNKNOWN_OPTION;
  va_list args;
  va_start(args, option);
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    taken[option] = std::to_string(va_arg(args, long));
  } else if (option == CURLOPT_CAINFO || option == CURLOPT_PROXY_CAINFO) {
    std::ifstream file(va_arg(args, const char*));
    taken[option] = std::string(std::istreambuf_iterator<char>(file), {});
  } else if (option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_REDIR_PROTOCOLS_STR) {
    taken[option] = va_arg(args, const char*);
  } else if (option == CURLOPT_CAINFO_BLOB || option == CURLOPT_PROXY_CAINFO_BLOB) {
    const auto* blob = va_arg(args, const curl_blob*);
    taken[option] = std::string(static_cast<const char*>(blob->data), blob->len);
  } else {
    taken[option] = "";
  }
  va_end(args);
  return CURLE_OK;
}

// An older libcurl gets the same limits and trust through the options it
// has; the options that only speed up the end are left out.
TEST(PerformExchange, OlderLibcurlGetsTheSameLimitsAndTrust) {
  const auto loaded = LoadLibcurl();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const std::string trust = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string https = std::to_string(CURLPROTO_HTTPS);

  const struct {
    const char* name;
    std::set<CURLoption> unknown;
    std::map<CURLoption, std::string> expected;  // among the options below
  } cases[] = {
      {"7.88",
       {},
       {{CURLOPT_PROTOCOLS_STR, "https"},
        {CURLOPT_REDIR_PROTOCOLS_STR, "https"},
        {CURLOPT_QUICK_EXIT, "1"},
        {CURLOPT_CAINFO_BLOB, trust},
        {CURLOPT_PROXY_CAINFO_BLOB, trust}}},
      {"7.74",
       {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_QUICK_EXIT, CURLOPT_CAINFO_BLOB,
        CURLOPT_PROXY_CAINFO_BLOB},
       {{kProtocolsMask, https},
        {kRedirectProtocolsMask, https},
        {CURLOPT_CAINFO, trust},
        {CURLOPT_PROXY_CAINFO, trust}}},
  };
  const CURLoption watched[] = {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR, kProtocolsMask,
                                kRedirectProtocolsMask, CURLOPT_QUICK_EXIT, CURLOPT_CAINFO_BLOB,
                                CURLOPT_PROXY_CAINFO_BLOB, CURLOPT_CAINFO, CURLOPT_PROXY_CAINFO};
  for (const auto& c : cases) {
    unknownOptions = c.unknown;
    taken.clear();
    Libcurl curl = **loaded;
    curl.easy_setopt = RecordingSetopt;
    curl.multi_perform = PerformFails;  // stop once configured
    ExchangeRequest request;
    request.url = "https://127.0.0.1:9/t";
    request.method = "POST";
    request.body = "{}";
    request.contentType = "application/json";
    request.trustedCertificates = &trust;
    ExchangeLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + limits.total;

    const ExchangeResult result = PerformExchange(curl, request, limits);
    EXPECT_EQ(result.reason, "libcurl: curl_multi_perform: " + std::string(curl.multi_strerror(CURLM_INTERNAL_ERROR)))
        << c.name;
    std::map<CURLoption, std::string> seen;
    for (CURLoption option : watched) {
      if (taken.contains(option)) seen[option] = taken[option];
    }
    EXPECT_EQ(seen, c.expected) << c.name;
  }
}

// What the stand-ins below saw of the cleanup signals (every signal that
// would end the program and that someone can send, see sys/interrupts.h):
// the real functions run behind them.
struct SeenMasks {
  decltype(&curl_multi_perform) perform = nullptr;
  decltype(&curl_multi_poll) poll = nullptr;
  int performs = 0;
  int polls = 0;
  bool performHeldAll = true;
  bool threadHeldAll = true;
  bool pollLetAllIn = true;
} seen;

// 1 when every cleanup signal is blocked in the calling thread, 0 when none
// is, -1 for anything between.
int CleanupSignalsBlocked() {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  const int cleanup[] = {SIGINT,  SIGTERM, SIGHUP,    SIGPIPE, SIGQUIT, SIGALRM, SIGUSR1,   SIGUSR2,  SIGXCPU,
                         SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR,  SIGSTKFLT, SIGRTMIN, SIGRTMAX};
  int blocked = 0;
  for (int sig : cleanup) blocked += sigismember(&mask, sig);
  return blocked == static_cast<int>(std::size(cleanup)) ? 1 : blocked == 0 ? 0 : -1;
}

// Starts a thread the way libcurl starts its resolver, from inside the call.
CURLMcode PerformStartingAThread(CURLM* multi, int* running) {
  ++seen.performs;
  seen.performHeldAll = seen.performHeldAll && CleanupSignalsBlocked() == 1;
  std::thread([] { seen.threadHeldAll = seen.threadHeldAll && CleanupSignalsBlocked() == 1; }).join();
  return seen.perform(multi, running);
}

CURLMcode PollObserved(CURLM* multi, curl_waitfd* fds, unsigned count, int timeoutMs, int* ready) {
  ++seen.polls;
  seen.pollLetAllIn = seen.pollLetAllIn && CleanupSignalsBlocked() == 0;
  return seen.poll(multi, fds, count, timeoutMs, ready);
}

// The program's interrupt handling expects a signal in the thread that
// waits. So no thread that libcurl starts may take one: libcurl runs with
// them held, and they are let in while the exchange waits, and after it.
TEST(PerformExchange, LibcurlThreadsNeverTakeACleanupSignal) {
  const auto loaded = LoadLibcurl();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_EQ(CleanupSignalsBlocked(), 0);
  // A server that takes the connection into its backlog and never answers,
  // so the exchange waits until its deadline.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  Libcurl curl = **loaded;
  seen = SeenMasks{};
  seen.perform = curl.multi_perform;
  seen.poll = curl.multi_poll;
  curl.multi_perform = PerformStartingAThread;
  curl.multi_poll = PollObserved;
  ExchangeRequest request;
  request.url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/token";
  request.method = "POST";
  request.body = "{}";
  ExchangeLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  const ExchangeResult result = PerformExchange(curl, request, limits);
  ::close(listener);

  EXPECT_EQ(result.outcome, ExchangeResult::Outcome::kNoAnswer);
  EXPECT_EQ(result.reason, "no answer within 60 seconds");
  EXPECT_GT(seen.performs, 0);
  EXPECT_GT(seen.polls, 0);
  EXPECT_TRUE(seen.performHeldAll);
  EXPECT_TRUE(seen.threadHeldAll);
  EXPECT_TRUE(seen.pollLetAllIn);
  EXPECT_EQ(CleanupSignalsBlocked(), 0);
}

}  // namespace
}  // namespace yorlix::http

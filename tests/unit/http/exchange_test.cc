#include "http/exchange.h"

#include <gtest/gtest.h>

#include <functional>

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
         rejectedOption = CURLOPT_QUICK_EXIT;
         rejectedWith = CURLE_UNKNOWN_OPTION;
         curl.easy_setopt = RejectOneOption;
       },
       false, "libcurl rejected option CURLOPT_QUICK_EXIT: " + std::string(real.easy_strerror(CURLE_UNKNOWN_OPTION))},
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

}  // namespace
}  // namespace yorlix::http

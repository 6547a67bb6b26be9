#include "http/libcurl.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace yorlix::http {
namespace {

TEST(Libcurl, FailureNamesWhatIsWrongAndWhatToInstall) {
  const std::string install = std::string("; ") + kLibcurlInstallHint;
  const struct {
    std::string library;
    std::string reason;
  } cases[] = {
      // No such file: the dynamic loader's own reason names it.
      {"libyorlix-absent.so.9",
       "cannot load libcurl: libyorlix-absent.so.9: cannot open shared object file: No such file or directory"},
      // A real library that is not libcurl: the first function it lacks.
      {"libc.so.6", "cannot load libcurl: libc.so.6 has no function curl_global_init"},
      // Every function there, but an older release than the exchange is for.
      {YORLIX_OLD_LIBCURL_STAND_IN, "cannot use libcurl 7.68.0 (" YORLIX_OLD_LIBCURL_STAND_IN ")"},
  };
  for (const auto& c : cases) {
    const auto curl = Libcurl::Open(c.library);
    ASSERT_FALSE(curl.has_value()) << c.library;
    EXPECT_EQ(curl.error().message(), c.reason + install) << c.library;
  }
}

// The system's libcurl has every function we call (Open fails naming the
// first it lacks) and is at least the oldest release the exchange supports.
TEST(Libcurl, SystemLibraryServesTheExchange) {
  const auto curl = Libcurl::Open(kLibcurlSoname);
  ASSERT_TRUE(curl.has_value()) << curl.error().message();
  // Options newer than 7.74 are set only where known (exchange.cpp).
  const curl_version_info_data* info = curl->version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_GE(info->version_num, 0x074A00u) << info->version;
}

// A libcurl before 7.80 has no curl_url_strerror; the codes its URL parser
// gives for refused input still read as a newer libcurl words them.
TEST(Libcurl, UrlErrorTextsWithoutCurlUrlStrerror) {
  const auto loaded = LoadLibcurl();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  Libcurl older = **loaded;
  older.url_strerror = nullptr;
  for (const CURLUcode code : {CURLUE_MALFORMED_INPUT, CURLUE_BAD_PORT_NUMBER, CURLUE_UNSUPPORTED_SCHEME,
                               CURLUE_URLDECODE, CURLUE_OUT_OF_MEMORY, CURLUE_NO_SCHEME, CURLUE_NO_HOST}) {
    EXPECT_EQ(older.UrlErrorText(code), (*loaded)->url_strerror(code)) << code;
    EXPECT_EQ((*loaded)->UrlErrorText(code), (*loaded)->url_strerror(code)) << code;
  }
  EXPECT_EQ(older.UrlErrorText(CURLUE_BAD_HANDLE), "URL error 1");
}

// Threads that arrive together share one loaded and initialised library.
TEST(Libcurl, LoadsOncePerProcess) {
  constexpr int kThreads = 8;
  std::vector<const Libcurl*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] {
      const auto curl = LoadLibcurl();
      seen[i] = curl ? *curl : nullptr;
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  for (const Libcurl* curl : seen) EXPECT_EQ(curl, seen[0]);

  // Initialised: an easy handle can be made and given an option only
  // recent builds know.
  const Libcurl& curl = *seen[0];
  CURL* easy = curl.easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(curl.easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L), CURLE_OK);
  curl.easy_cleanup(easy);
}

}  // namespace
}  // namespace yorlix::http

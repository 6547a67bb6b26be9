// libcurl, opened at run time. Only a key exchange speaks HTTPS, so a run
// with a given token never pays for loading libcurl and the thirty-odd
// libraries behind it. The types and constants still come from
// <curl/curl.h>; the functions are looked up in the library.
#pragma once

#include <curl/curl.h>

#include <string>

#include "base/error.h"

namespace yorlix::http {

// The soname of libcurl built against OpenSSL, as Debian's libcurl4 ships it.
inline constexpr const char* kLibcurlSoname = "libcurl.so.4";

// The oldest libcurl the exchange is built and tried for (Debian 11's); the
// options of later releases are set only where the library knows them.
inline constexpr unsigned kOldestLibcurl = 0x074A00;  // 7.74.0

// Ends the message of every library that cannot serve the exchange: the
// packages only recommend libcurl (a deployment with a token never loads
// it), so this line is where an operator learns what to install.
inline constexpr const char* kLibcurlInstallHint =
    "a key exchange needs libcurl 7.74 or newer (libcurl.so.4): install libcurl4 (Debian, Ubuntu, SUSE) "
    "or libcurl (Fedora, RHEL), or give the gateway token with --token";

// Every libcurl function the http library calls; each entry `name` stands
// for curl_<name>. The list is written once so that the table, the lookup and
// the declared types cannot drift apart.
#define YORLIX_LIBCURL_FUNCTIONS(X) \
  X(global_init)                    \
  X(version_info)                   \
  X(free)                           \
  X(easy_init)                      \
  X(easy_cleanup)                   \
  X(easy_setopt)                    \
  X(easy_getinfo)                   \
  X(easy_strerror)                  \
  X(multi_init)                     \
  X(multi_cleanup)                  \
  X(multi_add_handle)               \
  X(multi_remove_handle)            \
  X(multi_perform)                  \
  X(multi_poll)                     \
  X(multi_info_read)                \
  X(multi_strerror)                 \
  X(slist_append)                   \
  X(slist_free_all)                 \
  X(url)                            \
  X(url_cleanup)                    \
  X(url_dup)                        \
  X(url_set)                        \
  X(url_get)

// Functions newer than the oldest libcurl we support (7.74); the entry stays
// null when the library lacks one, and its caller has a fallback.
// curl_url_strerror: 7.80.
#define YORLIX_LIBCURL_OPTIONAL_FUNCTIONS(X) X(url_strerror)

// libcurl's functions as found in one opened library: `curl.easy_init()`
// calls that library's curl_easy_init. Each pointer has the type that
// <curl/curl.h> declares for its function.
struct Libcurl {
// `name` is the member's name here, which parentheses would not allow.
#define YORLIX_LIBCURL_POINTER(name) decltype(&::curl_##name) name = nullptr;  // NOLINT(bugprone-macro-parentheses)
  YORLIX_LIBCURL_FUNCTIONS(YORLIX_LIBCURL_POINTER)
  YORLIX_LIBCURL_OPTIONAL_FUNCTIONS(YORLIX_LIBCURL_POINTER)
#undef YORLIX_LIBCURL_POINTER

  // Opens `library`, looks up every function above and checks that it is
  // kOldestLibcurl or newer, without initialising libcurl. The error names
  // libcurl and what is wrong, the library file (the dynamic loader's
  // reason), the first function it lacks or its release, followed by
  // kLibcurlInstallHint. A library that opened is never closed: libcurl and
  // its TLS stack keep state that does not survive unloading.
  static base::Result<Libcurl> Open(const std::string& library);

  // curl_url_strerror's text for `code`, or a text of our own where this
  // libcurl predates that function.
  std::string UrlErrorText(CURLUcode code) const;
};

// The process's libcurl: opened from kLibcurlSoname and globally initialised
// on the first call, once per process whichever threads call it, as libcurl
// requires. Every later call gives the same outcome, failure included.
base::Result<const Libcurl*> LoadLibcurl();

}  // namespace yorlix::http

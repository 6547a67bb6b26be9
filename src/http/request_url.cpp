/*
 * Checks URL text by hand, then lets libcurl parse or resolve it, and serves the parts from the
 * resulting handle. Parse builds a first URL, and Resolve builds the next one from a copy of its
 * handle, so the earlier URL stays usable. A URL that names no host is never given to libcurl: it
 * lives on only as text plus the hostless_ flag, which the accessors test before they touch the
 * handle.
 */
#include "http/request_url.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/quote.h"
#include "base/strings.h"

namespace yorlix::http {

using base::Fail;
using base::Ok;
using base::Quote;
using base::Result;
using base::Status;

namespace {

// Lets libcurl accept schemes it cannot transfer itself; without the flag url_set would refuse
// them, so judging the scheme is left to the caller.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

// The unsigned parameter matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative
// and count as below 0x20. NUL is caught too, so the later c_str() calls cannot cut the text
// short.
bool HasControlByte(std::string_view text) {
  return std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Bytes from 0x80 up pass, which admits UTF-8 host names. '%' is absent because CheckAuthority
// handles escapes before it asks here.
bool IsHostChar(unsigned char c) {
  if (c >= 0x80 || std::isalnum(c)) return true;
  return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) != std::string_view::npos;
}

// Takes the colon along with the digits. Both "" and a bare ":" pass, and the number's range is
// not checked here.
bool IsValidOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort.front() != ':') return false;
  return std::ranges::all_of(colonPort.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

// The authority of "scheme://authority/...", or nullopt for a URL without
// "//" after its scheme.
std::optional<std::string_view> AuthorityOf(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// Checks the host and port of an authority, naming the first fault the way
// a reader can act on (libcurl's own reasons are terse).
Status CheckAuthority(std::string_view authority) {
  // The last '@' ends the user info, so an '@' inside a password is not mistaken for the start of
  // the host.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // An IPv6 literal has colons of its own, so its port is looked for only after the ']'. Otherwise
  // the last colon starts the port: "h:80" splits into "h" and ":80".
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    if (!IsValidOptionalPort(host.substr(close + 1))) {
      return Fail("invalid port " + Quote(host.substr(close + 1)) + " after host");
    }
    host = host.substr(0, close + 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!IsValidOptionalPort(host.substr(colon))) {
      return Fail("invalid port " + Quote(host.substr(colon)) + " after host");
    }
    host = host.substr(0, colon);
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '%') {
      // An escape needs two hex digits after the '%', so "%4" at the end fails. After a good
      // escape the loop moves on by one, and the digits then pass as ordinary host characters.
      if (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2])) {
        return Fail("invalid URL escape " + Quote(host.substr(i, 3)));
      }
      continue;
    }
    if (!IsHostChar(static_cast<unsigned char>(c))) {
      return Fail("invalid character " + Quote(std::string_view(&c, 1)) + " in host name");
    }
  }
  return Ok();
}

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = base::ToLowerAscii(text[0]);
  return text;
}

Status CheckBeforeParsing(std::string_view text) {
  if (HasControlByte(text)) return Fail("invalid control character in URL");
  if (const auto authority = AuthorityOf(text)) YORLIX_TRY(CheckAuthority(*authority));
  return Ok();
}

// libcurl reads "https:///x" as host "x"; such a URL names no host at all.
bool NamesNoHost(std::string_view text) {
  const auto authority = AuthorityOf(text);
  if (!authority) return false;
  std::string_view host = *authority;
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return host.empty() || host.front() == ':';
}

}  // namespace

Result<RequestUrl> RequestUrl::Parse(std::string_view text) {
  // Runs before libcurl is loaded, so a malformed URL is reported as such even where the library
  // is unavailable.
  YORLIX_TRY(CheckBeforeParsing(text));
  const auto loaded = LoadLibcurl();
  if (!loaded) return std::unexpected(loaded.error());
  const Libcurl& curl = **loaded;
  // The deleter carries the library pointer, so the handle is released by the library that made
  // it, and curl() finds its functions through it.
  Handle handle(curl.url(), HandleDeleter{&curl});
  if (!handle) return Fail("out of memory");
  const bool hostless = NamesNoHost(text);
  if (!hostless) {
    // url_set needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    if (const CURLUcode rc = curl.url_set(handle.get(), CURLUPART_URL, copy.c_str(), kParseFlags)) {
      return Fail(LowerFirst(curl.UrlErrorText(rc)));
    }
  }
  return RequestUrl(std::move(handle), std::string(text), hostless);
}

Result<RequestUrl> RequestUrl::Resolve(std::string_view reference) const {
  YORLIX_TRY(CheckBeforeParsing(reference));
  // A hostless base cannot lend a host, so a reference without its own authority stays hostless as
  // well.
  const bool hostless = NamesNoHost(reference) || (hostless_ && !AuthorityOf(reference));
  Handle handle = NewHandle(curl().url_dup(handle_.get()));
  if (!handle) return Fail("out of memory");
  if (!hostless) {
    const std::string copy(reference);
    if (const CURLUcode rc = curl().url_set(handle.get(), CURLUPART_URL, copy.c_str(), kParseFlags)) {
      return Fail(LowerFirst(curl().UrlErrorText(rc)));
    }
  }
  RequestUrl resolved(std::move(handle), "", hostless);
  // In the hostless case the copied handle still describes the base, so the reference itself
  // becomes the text.
  resolved.text_ = hostless ? std::string(reference) : resolved.Part(CURLUPART_URL);
  return resolved;
}

std::string RequestUrl::Part(CURLUPart part, unsigned flags) const {
  return PartOf(handle_.get(), part, flags);
}

std::string RequestUrl::PartOf(CURLU* handle, CURLUPart part, unsigned flags) const {
  char* value = nullptr;
  // A part the URL lacks is reported as an error code by libcurl, so absence and failure both end
  // as "".
  if (curl().url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl().free(value);
  return out;
}

std::string RequestUrl::WithParts(std::initializer_list<std::pair<CURLUPart, const char*>> parts) const {
  Handle changed = NewHandle(curl().url_dup(handle_.get()));
  // Failure yields "" rather than the unchanged URL, which would still contain the parts the
  // caller wanted hidden.
  if (!changed) return "";
  for (const auto& [part, value] : parts) {
    if (curl().url_set(changed.get(), part, value, 0) != CURLUE_OK) return "";
  }
  return PartOf(changed.get(), CURLUPART_URL, 0);
}

std::string RequestUrl::Display() const {
  if (hostless_ || Part(CURLUPART_PASSWORD).empty()) return text_;
  return WithParts({{CURLUPART_PASSWORD, "***"}});
}

std::string RequestUrl::WithoutUserinfo() const {
  if (hostless_ || (Part(CURLUPART_USER).empty() && Part(CURLUPART_PASSWORD).empty())) return text_;
  return WithParts({{CURLUPART_USER, nullptr}, {CURLUPART_PASSWORD, nullptr}});
}

std::string RequestUrl::Scheme() const {
  if (hostless_) {
    const auto colon = text_.find(':');
    return colon == std::string::npos ? "" : text_.substr(0, colon);
  }
  return Part(CURLUPART_SCHEME);
}

std::string RequestUrl::Host() const {
  if (hostless_) return "";
  std::string host = Part(CURLUPART_HOST);
  // libcurl returns an IPv6 host as "[::1]"; this gives "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::string RequestUrl::Port() const {
  if (hostless_) return "";
  return Part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

}  // namespace yorlix::http

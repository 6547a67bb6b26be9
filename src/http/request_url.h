#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "http/libcurl.h"

namespace yorlix::http {

// A parsed absolute URL of a request, kept as libcurl's URL handle so that
// redirect targets can be resolved against it.
class RequestUrl {
 public:
  // Parses an absolute URL. The error is the reason alone, e.g.
  // `invalid character " " in host name`, or why libcurl cannot be loaded.
  static base::Result<RequestUrl> Parse(std::string_view text);

  // Resolves a Location header value, absolute or relative, against this URL.
  base::Result<RequestUrl> Resolve(std::string_view reference) const;

  const std::string& Text() const { return text_; }
  // The text for messages: the URL with any password shown as "***".
  std::string Display() const;
  // The text for a Referer header: the URL without user name and password.
  std::string WithoutUserinfo() const;
  std::string Scheme() const;
  // The host without IPv6 brackets; empty when the URL names none.
  std::string Host() const;
  // The port, or the scheme's default port when the URL names none.
  std::string Port() const;

 private:
  struct HandleDeleter {
    const Libcurl* curl;
    void operator()(CURLU* handle) const { curl->url_cleanup(handle); }
  };
  using Handle = std::unique_ptr<CURLU, HandleDeleter>;

  RequestUrl(Handle handle, std::string text, bool hostless)
      : handle_(std::move(handle)), text_(std::move(text)), hostless_(hostless) {}
  const Libcurl& curl() const { return *handle_.get_deleter().curl; }
  Handle NewHandle(CURLU* handle) const { return Handle(handle, handle_.get_deleter()); }
  std::string Part(CURLUPart part, unsigned flags = 0) const;
  // One part of `handle`, a URL of the same library; empty when it has none.
  std::string PartOf(CURLU* handle, CURLUPart part, unsigned flags) const;
  // The whole URL with the given parts replaced (null: removed); empty when
  // libcurl cannot make it.
  std::string WithParts(std::initializer_list<std::pair<CURLUPart, const char*>> parts) const;

  Handle handle_;
  std::string text_;
  bool hostless_ = false;
};

}  // namespace yorlix::http

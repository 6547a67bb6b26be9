#include "base/error.h"

#include <cctype>
#include <cstring>

namespace yorlix::base {

Error Error::Wrap(std::string_view context, Error cause) {
  Error wrapped(std::string(context) + ": " + cause.message());
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

std::string SystemReason(int err) {
  std::string reason = std::strerror(err);
  // Keep acronyms such as "I/O" intact.
  bool acronym = reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[1]));
  if (!reason.empty() && !acronym) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

}  // namespace yorlix::base

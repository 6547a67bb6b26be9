/*
 * Chains errors by copying the cause's message into the new text before moving the cause into
 * shared ownership, and words errno values.
 */
#include "base/error.h"

#include <cstring>

#include "base/strings.h"

namespace yorlix::base {

Error Error::Wrap(std::string_view context, Error cause) {
  Error wrapped(std::string(context) + ": " + cause.message());
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

std::string SystemReason(int err) {
  return LowerInitial(std::strerror(err));
}

}  // namespace yorlix::base

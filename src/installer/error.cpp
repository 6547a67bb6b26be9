#include "installer/error.h"

namespace yorlix {

Error Error::Wrap(std::string_view context, Error cause) {
  Error wrapped(std::string(context) + ": " + cause.message());
  wrapped.cause_ = std::make_shared<const Error>(std::move(cause));
  return wrapped;
}

}  // namespace yorlix

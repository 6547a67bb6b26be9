#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace yorlix::base {

// An error carries a printable message and keeps the error that caused it
// reachable, so callers can add context without losing the original fault.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "context: <cause's message>", with the cause kept for inspection.
  static Error Wrap(std::string_view context, Error cause);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// The outcome of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

// strerror(err) starting in lower case, as it reads inside our messages.
std::string SystemReason(int err);

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(std::string_view context, Error cause) {
  return std::unexpected(Error::Wrap(context, std::move(cause)));
}

}  // namespace yorlix::base

// Returns the error of a failed Result/Status from the enclosing function.
// GCC 12's std::expected lacks and_then, so this keeps call chains flat.
#define YORLIX_TRY(expr)                                  \
  do {                                                    \
    if (auto yorlix_try_result_ = (expr); !yorlix_try_result_) \
      return std::unexpected(std::move(yorlix_try_result_).error()); \
  } while (0)

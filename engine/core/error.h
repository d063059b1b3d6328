// Error values shared by every module: operations that can fail return an Error (or a Result<T>)
// instead of throwing across module boundaries. Neither may be dropped unread: a failure that is
// ignored on purpose says so with a (void) cast and a reason.
//
// Both say the same in a condition: true when they hold a failure, as in `if (Error e = f()) return
// e;`. ok() is true on success; for a Result, `if (!r.ok()) return r.err;` reads best.
#pragma once

#include <string>
#include <utility>

namespace qv {

// An error is either empty ("no error") or carries a message text.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  explicit operator bool() const { return failed_; }  // true when it holds a failure
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

inline Error Ok() { return Error(); }

// A value together with an error; the value is meaningful only when the error is empty.
template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor): success is the common case
  Result(Error e) : err(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return err.ok(); }
  explicit operator bool() const { return !err.ok(); }  // true when it holds a failure, like Error
};

}  // namespace qv

// Error values shared by every module: operations that can fail return an Error (or a Result<T>)
// instead of throwing across module boundaries.
#pragma once

#include <string>
#include <utility>

namespace qv {

// An error is either empty ("no error") or carries a message text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

inline Error Ok() { return Error(); }

// A value together with an error; the value is meaningful only when the error is empty.
template <class T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor): success is the common case
  Result(Error e) : err(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return err.ok(); }
  explicit operator bool() const { return err.ok(); }
};

}  // namespace qv

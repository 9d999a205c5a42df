#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace util {

/// An error is a message text in the system's own words; `code` is kept only for decisions
/// such as end of stream or cancellation.
struct Error {
  std::string message;
  std::error_code code{};
};

/// Either a value or an Error; the error path is an ordinary return, never an exception.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const Error& error() const { return std::get<1>(v_); }
  Error& error() { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

/// Success without a value, or an Error.
using Status = Result<std::monostate>;

/// The success value of a Status.
inline Status okStatus() { return std::monostate{}; }

}  // namespace util

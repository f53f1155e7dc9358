// Result<T>: the platform's internal error layer. A value, or an HRESULT with a message.
// TRY(expr) returns the error from the enclosing function when expr failed.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "platform/com/hresult.h"

struct Error {
  HRESULT code = E_FAIL;
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  // Both constructors are implicit, so a function can return either a plain value or
  // MakeError(...). T must not be Error itself, as the two would then collide.
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Check ok() first: value() on an error, or error() on a value, throws std::bad_variant_access.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<1>(v_); }
  HRESULT code() const { return ok() ? S_OK : error().code; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // On success this returns the default Error, whose code is E_FAIL; code() tests ok_ first and so
  // gives S_OK.
  const Error& error() const { return error_; }
  HRESULT code() const { return ok_ ? S_OK : error_.code; }

 private:
  Error error_;
  bool ok_ = true;
};

inline Error MakeError(HRESULT code, std::string message = {}) { return Error{code, std::move(message)}; }

#define VANTORO_CONCAT_INNER(a, b) a##b
// The extra level makes __LINE__ expand to its number before ## pastes it.
#define VANTORO_CONCAT(a, b) VANTORO_CONCAT_INNER(a, b)
// Evaluates expr once and drops a successful value. Returning the bare Error lets the enclosing
// function have a different Result type.
#define TRY(expr)                                                   \
  do {                                                              \
    auto&& VANTORO_CONCAT(try_result_, __LINE__) = (expr);          \
    if (!VANTORO_CONCAT(try_result_, __LINE__).ok())                \
      return VANTORO_CONCAT(try_result_, __LINE__).error();         \
  } while (0)

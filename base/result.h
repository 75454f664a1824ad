// Result<T> holds either a value of type T or an Error. It is shaped like
// std::expected<T, base::Error> (has_value, value, error, operator*, operator->, value_or,
// Unexpected for the error side) so that it can become an alias once every supported toolchain
// has std::expected. Unlike std::expected it also converts implicitly from an Error, which keeps
// `return err.Wrap("failed to x");` short.
//
// value() on an error, or error() on a value, is a programming error and aborts. A Result is a
// plain value type: share it between threads only as you would share a T.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/error.h"

namespace base {

// The error side of a Result, as std::unexpected is for std::expected.
class Unexpected {
 public:
  explicit Unexpected(Error e) : error_(std::move(e)) {}
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
};

namespace internal {
[[noreturn]] inline void BadResultAccess(const char* what, const Error* e) {
  std::fprintf(stderr, "Illegal Result access: %s%s%s\n", what, e ? ": " : "",
               e ? e->ToString().c_str() : "");
  std::abort();
}
}  // namespace internal

template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_reference_v<T>, "Result<T&> is not supported");
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>, "Result<Error> is ambiguous");

 public:
  using value_type = T;

  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Result> &&
                                        !std::is_same_v<std::decay_t<U>, Error> &&
                                        !std::is_same_v<std::decay_t<U>, Unexpected>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}               // NOLINT
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u).error()) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  bool ok() const { return has_value(); }

  T& value() & {
    Check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    Check();
    return std::get<0>(v_);
  }
  T&& value() && {
    Check();
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  const Error& error() const& {
    if (has_value()) internal::BadResultAccess("error() on a value", nullptr);
    return std::get<1>(v_);
  }
  Error&& error() && {
    if (has_value()) internal::BadResultAccess("error() on a value", nullptr);
    return std::get<1>(std::move(v_));
  }

 private:
  void Check() const {
    if (!has_value()) internal::BadResultAccess("value() on an error", &std::get<1>(v_));
  }
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // Success holds nothing, so making and passing an ok Status never allocates.
  Result() = default;
  Result(Error e) : error_(std::move(e)) {}               // NOLINT
  Result(Unexpected u) : error_(std::move(u).error()) {}  // NOLINT

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  bool ok() const { return has_value(); }
  void value() const {
    if (error_.has_value()) internal::BadResultAccess("value() on an error", &*error_);
  }
  const Error& error() const& {
    if (!error_.has_value()) internal::BadResultAccess("error() on a value", nullptr);
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace base

#define ZV_CONCAT_INNER_(a, b) a##b
#define ZV_CONCAT_(a, b) ZV_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a Result) from the enclosing function, which must return a
// Result or Status.
#define ZV_RETURN_IF_ERROR(expr)                                  \
  do {                                                            \
    auto&& zv_status_ = (expr);                                   \
    if (!zv_status_.has_value()) return std::move(zv_status_).error(); \
  } while (0)

// `ZV_ASSIGN_OR_RETURN(auto x, MakeX());` declares x from the value or returns the error.
#define ZV_ASSIGN_OR_RETURN(lhs, expr) ZV_ASSIGN_OR_RETURN_IMPL_(ZV_CONCAT_(zv_result_, __LINE__), lhs, expr)
#define ZV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)   \
  auto tmp = (expr);                                \
  if (!tmp.has_value()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()

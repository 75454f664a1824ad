// VectorError is the one error type of the native vector engine: thirteen kinds, each with a
// fixed display text, handed back unchanged through every layer as a value (VectorResult).
// Unrecoverable faults (broken invariants, out-of-range accesses, poisoned locks) are not
// errors: they are thrown as EngineFault and caught at the engine's boundary.
//
// All types here are plain values; share them between threads as you would share a string.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace kv::vector::engine {

// The largest dimension an index accepts.
inline constexpr uint64_t kMaxDimension = 32768;

enum class VectorErrorKind : uint8_t {
  kInvalidDimension,
  kDimensionMismatch,
  kNonFiniteValue,
  kZeroVector,
  kInvalidTopK,
  kInvalidConfig,
  kDuplicateId,
  kIdSpaceExhausted,
  kStoreIo,
  kCorrupt,
  kIndexMissing,
  kInvalidState,
  kWriteRejected,
};

class VectorError {
 public:
  static VectorError InvalidDimension(uint64_t dim) {
    return VectorError(VectorErrorKind::kInvalidDimension, dim);
  }
  static VectorError DimensionMismatch(uint64_t expected, uint64_t got) {
    return VectorError(VectorErrorKind::kDimensionMismatch, expected, got);
  }
  static VectorError NonFiniteValue() { return VectorError(VectorErrorKind::kNonFiniteValue); }
  static VectorError ZeroVector() { return VectorError(VectorErrorKind::kZeroVector); }
  static VectorError InvalidTopK() { return VectorError(VectorErrorKind::kInvalidTopK); }
  // `text` must be a string with static storage (one of the engine's fixed texts).
  static VectorError InvalidConfig(std::string_view text) {
    return VectorError(VectorErrorKind::kInvalidConfig, text);
  }
  static VectorError DuplicateId(uint64_t id) {
    return VectorError(VectorErrorKind::kDuplicateId, id);
  }
  static VectorError IdSpaceExhausted() { return VectorError(VectorErrorKind::kIdSpaceExhausted); }
  // The text is copied: it may be built at run time.
  static VectorError StoreIo(std::string text) {
    VectorError e(VectorErrorKind::kStoreIo);
    e.owned_ = std::move(text);
    return e;
  }
  static VectorError Corrupt(std::string_view text) {
    return VectorError(VectorErrorKind::kCorrupt, text);
  }
  static VectorError IndexMissing() { return VectorError(VectorErrorKind::kIndexMissing); }
  static VectorError InvalidState(std::string_view text) {
    return VectorError(VectorErrorKind::kInvalidState, text);
  }
  static VectorError WriteRejected() { return VectorError(VectorErrorKind::kWriteRejected); }
  // An operating-system I/O error, carried as StoreIo with the error's own text.
  static VectorError FromIo(const std::error_code& ec) { return StoreIo(ec.message()); }

  VectorErrorKind kind() const { return kind_; }
  // The carried text of InvalidConfig, Corrupt, InvalidState and StoreIo; empty otherwise.
  std::string_view detail() const {
    return kind_ == VectorErrorKind::kStoreIo ? std::string_view(owned_) : fixed_;
  }
  uint64_t first() const { return a_; }
  uint64_t second() const { return b_; }

  // The display text of the error's kind. Never fails.
  std::string ToString() const;

  bool operator==(const VectorError& o) const {
    return kind_ == o.kind_ && a_ == o.a_ && b_ == o.b_ && detail() == o.detail();
  }

 private:
  explicit VectorError(VectorErrorKind k, uint64_t a = 0, uint64_t b = 0)
      : kind_(k), a_(a), b_(b) {}
  VectorError(VectorErrorKind k, std::string_view fixed) : kind_(k), fixed_(fixed) {}

  VectorErrorKind kind_;
  uint64_t a_ = 0;
  uint64_t b_ = 0;
  std::string_view fixed_;
  std::string owned_;
};

// An unrecoverable fault inside the engine. Thrown, never returned; the boundary turns it into
// a fault text.
class EngineFault : public std::runtime_error {
 public:
  explicit EngineFault(const std::string& what) : std::runtime_error(what) {}
};

[[noreturn]] void Fault(const std::string& message);

// Checks an engine invariant or a caller's contract; a failure is an EngineFault.
#define ZV_VEC_CHECK(cond, message)                    \
  do {                                                 \
    if (!(cond)) ::kv::vector::engine::Fault(message); \
  } while (0)

namespace internal {
[[noreturn]] inline void BadAccess(const char* what) {
  std::fprintf(stderr, "Illegal VectorResult access: %s\n", what);
  std::abort();
}
}  // namespace internal

// Either a T or a VectorError, shaped like std::expected<T, VectorError>.
template <typename T>
class [[nodiscard]] VectorResult {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, VectorError>);

 public:
  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, VectorResult> &&
                                        !std::is_same_v<std::decay_t<U>, VectorError>>>
  VectorResult(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  VectorResult(VectorError e) : v_(std::in_place_index<1>, std::move(e)) {}        // NOLINT

  bool has_value() const { return v_.index() == 0; }
  bool ok() const { return has_value(); }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    if (!has_value()) internal::BadAccess("value() on an error");
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!has_value()) internal::BadAccess("value() on an error");
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!has_value()) internal::BadAccess("value() on an error");
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const VectorError& error() const& {
    if (has_value()) internal::BadAccess("error() on a value");
    return std::get<1>(v_);
  }
  VectorError&& error() && {
    if (has_value()) internal::BadAccess("error() on a value");
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, VectorError> v_;
};

template <>
class [[nodiscard]] VectorResult<void> {
 public:
  VectorResult() = default;
  VectorResult(VectorError e) : error_(std::move(e)) {}  // NOLINT

  bool has_value() const { return !error_.has_value(); }
  bool ok() const { return has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (error_) internal::BadAccess("value() on an error");
  }
  const VectorError& error() const& {
    if (!error_) internal::BadAccess("error() on a value");
    return *error_;
  }
  VectorError&& error() && {
    if (!error_) internal::BadAccess("error() on a value");
    return std::move(*error_);
  }

 private:
  std::optional<VectorError> error_;
};

using VectorStatus = VectorResult<void>;

// For test diagnostics.
inline std::ostream& operator<<(std::ostream& os, const VectorError& e) {
  return os << e.ToString();
}

}  // namespace kv::vector::engine

#define ZV_VEC_CONCAT_INNER_(a, b) a##b
#define ZV_VEC_CONCAT_(a, b) ZV_VEC_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a VectorResult) from the enclosing function.
#define ZV_VEC_TRY(expr)                                                       \
  do {                                                                         \
    auto&& zv_vec_status_ = (expr);                                            \
    if (!zv_vec_status_.has_value()) return std::move(zv_vec_status_).error(); \
  } while (0)

// `ZV_VEC_ASSIGN(auto x, MakeX());` declares x from the value or returns the error.
#define ZV_VEC_ASSIGN(lhs, expr) ZV_VEC_ASSIGN_IMPL_(ZV_VEC_CONCAT_(zv_vec_r_, __LINE__), lhs, expr)
#define ZV_VEC_ASSIGN_IMPL_(tmp, lhs, expr)            \
  auto tmp = (expr);                                   \
  if (!tmp.has_value()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()

// Error is the error value the whole project returns instead of throwing: a message and an
// optional cause, so that each layer adds its context ("failed to create pool") in front of
// what went wrong below it.
//
// Errors are immutable and cheap to copy (one shared pointer). A sentinel error is an Error
// made once and compared by identity: Is() walks the cause chain and is true when any link is
// the very same error value, however often it was copied or wrapped. Safe to use from several
// threads: an Error is never modified after construction.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace base {

class Error {
 public:
  // A new, distinct error with this message and no cause.
  explicit Error(std::string message);
  // A new error whose message is `message` and whose cause is `cause`.
  Error(std::string message, const Error& cause);

  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  // This link's own message, without its causes.
  const std::string& Message() const { return node_->message; }

  // The cause this error wraps, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

  // The innermost cause (this error when it wraps nothing).
  const Error& Root() const;

  // The whole chain, outermost first, joined with ": " ("failed to x: failed to y: eof").
  std::string ToString() const;

  // True when this error, or any error in its cause chain, is `target` itself (identity, not
  // equal text): the way to test for a sentinel error.
  bool Is(const Error& target) const;

  // A new error with `context` in front of this one.
  Error Wrap(std::string context) const { return Error(std::move(context), *this); }

  // Identity: two errors are the same when they are copies of one construction.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.ToString(); }

// Wraps `cause` with `context`: Wrap(err, "failed to create pool").
inline Error Wrap(const Error& cause, std::string context) { return cause.Wrap(std::move(context)); }

}  // namespace base

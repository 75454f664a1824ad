// ZolvexError: the errors that reach a caller of the public HTTP API. Each kind knows its HTTP
// status and its texts and writes its own answer, {"error": text} as JSON; the daily limit adds
// the RateLimit headers. Data layer, pipeline and handlers build these values and pass them up
// unchanged; the handler at the top writes the chosen one with HandleZolvexError.
//
// Every kind is an immutable plain record, and ZolvexError holds any one of them by value, so
// all of them may be shared between threads freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace zolvex::errors {

// Product texts shown in two of the answers.
inline constexpr char kSupportEmail[] = "support@zolvex.dev";
inline constexpr char kMultiRegionDocsLink[] = "https://zolvex.dev/docs/multi-region";

inline constexpr char kHeaderRateLimitLimit[] = "RateLimit-Limit";
inline constexpr char kHeaderRateLimitRemaining[] = "RateLimit-Remaining";
inline constexpr char kHeaderRateLimitReset[] = "RateLimit-Reset";

// The HTTP answer a family error writes to: the request context of the HTTP layer implements
// it. WriteJson sets the status, the content type application/json and the body, and returns
// the framework's write failure, if any.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual base::Status WriteJson(int status, std::string_view body) = 0;
};

// The common behaviour of every kind; `Body()` is the "error" member, `Text()` the plain
// error's text.
template <typename Kind>
struct ZolvexErrorKind {
  base::Error AsError() const { return base::Error(static_cast<const Kind*>(this)->Text()); }
  base::Status WriteTo(ResponseWriter& w) const;
};

// The body {"error": text} as the family writes it.
std::string ErrorBody(std::string_view text);

struct BadRequestError : ZolvexErrorKind<BadRequestError> {
  std::string Reason;
  explicit BadRequestError(std::string reason) : Reason(std::move(reason)) {}
  static constexpr int kStatus = 400;
  std::string Body() const { return Reason; }
  std::string Text() const { return Reason; }
};

struct AuthenticationError : ZolvexErrorKind<AuthenticationError> {
  std::string Reason;
  explicit AuthenticationError(std::string reason) : Reason(std::move(reason)) {}
  static constexpr int kStatus = 401;
  std::string Body() const { return "unable to authenticate: " + Reason; }
  std::string Text() const { return Body(); }
};

struct AccountSuspendedError : ZolvexErrorKind<AccountSuspendedError> {
  static constexpr int kStatus = 403;
  std::string Body() const;
  std::string Text() const;
};

struct ReadOnlyError : ZolvexErrorKind<ReadOnlyError> {
  std::string Method;
  explicit ReadOnlyError(std::string method) : Method(std::move(method)) {}
  static constexpr int kStatus = 403;
  std::string Body() const;
  std::string Text() const { return Body(); }
};

struct NotFoundError : ZolvexErrorKind<NotFoundError> {
  std::string ResourceType;
  std::string ResourceId;
  NotFoundError(std::string type, std::string id)
      : ResourceType(std::move(type)), ResourceId(std::move(id)) {}
  static constexpr int kStatus = 404;
  std::string Body() const { return ResourceType + " " + ResourceId + " not found"; }
  std::string Text() const { return Body(); }
};

struct UserNotFoundError : ZolvexErrorKind<UserNotFoundError> {
  std::string UserId;
  std::string Region;
  UserNotFoundError(std::string user_id, std::string region)
      : UserId(std::move(user_id)), Region(std::move(region)) {}
  static constexpr int kStatus = 404;
  std::string Body() const;
  std::string Text() const { return Body(); }
};

struct QuotaExceededError : ZolvexErrorKind<QuotaExceededError> {
  std::string Quota;
  int64_t Limit = 0;
  int64_t Value = 0;
  std::string Unit;
  QuotaExceededError(std::string quota, int64_t limit, int64_t value = 0, std::string unit = "")
      : Quota(std::move(quota)), Limit(limit), Value(value), Unit(std::move(unit)) {}
  static constexpr int kStatus = 412;
  std::string Body() const;
  std::string Text() const { return Body(); }
};

struct DailyRateLimitExceededError : ZolvexErrorKind<DailyRateLimitExceededError> {
  int32_t MaxMessagesPerDay = 0;
  explicit DailyRateLimitExceededError(int32_t max) : MaxMessagesPerDay(max) {}
  static constexpr int kStatus = 429;
  std::string Body() const {
    return "daily ratelimit " + std::to_string(MaxMessagesPerDay) + " exceeded";
  }
  std::string Text() const { return Body(); }
  // Sets the RateLimit headers (reset at the next UTC midnight after `now`), then the answer.
  base::Status WriteTo(ResponseWriter& w, std::chrono::system_clock::time_point now =
                                              std::chrono::system_clock::now()) const;
};

struct ToManyRequestError : ZolvexErrorKind<ToManyRequestError> {
  std::string Message;
  explicit ToManyRequestError(std::string message = "") : Message(std::move(message)) {}
  static constexpr int kStatus = 429;
  std::string Body() const;
  std::string Text() const { return Body(); }
};

struct InternalServerError : ZolvexErrorKind<InternalServerError> {
  std::string Message;
  explicit InternalServerError(std::string message) : Message(std::move(message)) {}
  static constexpr int kStatus = 500;
  std::string Body() const { return Message; }
  std::string Text() const { return Message; }
};

struct EventServiceUnavailableError : ZolvexErrorKind<EventServiceUnavailableError> {
  std::string Message;
  explicit EventServiceUnavailableError(std::string message = "") : Message(std::move(message)) {}
  static constexpr int kStatus = 503;
  std::string Body() const { return "Event service is unavailable."; }
  std::string Text() const { return "event service is unavailable." + Message; }
};

// The next midnight in UTC after `now`, in Unix seconds: the daily counters use UTC days.
int64_t NextUtcMidnight(std::chrono::system_clock::time_point now);

// Any one kind of the family, held by value.
class ZolvexError {
 public:
  using Variant = std::variant<BadRequestError, AuthenticationError, AccountSuspendedError,
                               ReadOnlyError, NotFoundError, UserNotFoundError, QuotaExceededError,
                               DailyRateLimitExceededError, ToManyRequestError, InternalServerError,
                               EventServiceUnavailableError>;

  template <typename Kind,
            typename = std::enable_if_t<std::is_constructible_v<Variant, std::decay_t<Kind>> &&
                                        !std::is_same_v<std::decay_t<Kind>, ZolvexError>>>
  ZolvexError(Kind&& kind) : v_(std::forward<Kind>(kind)) {}  // NOLINT

  base::Error AsError() const;
  base::Status WriteTo(ResponseWriter& w) const;
  int Status() const;
  std::string Body() const;
  std::string Text() const;

  template <typename Kind>
  bool Is() const {
    return std::holds_alternative<Kind>(v_);
  }
  template <typename Kind>
  const Kind* As() const {
    return std::get_if<Kind>(&v_);
  }
  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

// Writes `e` as the answer of the request; returns the framework's write failure.
base::Status HandleZolvexError(ResponseWriter& w, const ZolvexError& e);

template <typename Kind>
base::Status ZolvexErrorKind<Kind>::WriteTo(ResponseWriter& w) const {
  const Kind& k = *static_cast<const Kind*>(this);
  return w.WriteJson(Kind::kStatus, ErrorBody(k.Body()));
}

}  // namespace zolvex::errors

/*
 * Builds the texts of the API's error kinds and writes them as JSON answers. ZolvexError holds one
 * kind in a variant and passes each call on to it with std::visit. A kind supplies its status and
 * its Body(), which ErrorBody wraps before the ResponseWriter gets it. The daily limit has a
 * WriteTo of its own, because it also sends headers.
 */
#include "service/errors/zolvex_error.h"

#include "service/util/jsonutil/json_writer.h"

namespace zolvex::errors {

std::string ErrorBody(std::string_view text) {
  util::jsonutil::JsonWriter w;
  w.BeginObject().Key("error").String(text).EndObject();
  return w.Take();
}

std::string AccountSuspendedError::Body() const {
  return std::string("Your account has been suspended. Please contact ") + kSupportEmail + ".";
}

std::string AccountSuspendedError::Text() const {
  return std::string("your account has been suspended. please contact ") + kSupportEmail;
}

std::string ReadOnlyError::Body() const {
  return "access with method '" + Method + "' is not allowed using read-only token";
}

std::string UserNotFoundError::Body() const {
  return "user (" + UserId + ") not found in this region (" + Region +
         "). Check that you are using the correct endpoint. Learn more: " + kMultiRegionDocsLink;
}

std::string QuotaExceededError::Body() const {
  // Both amounts are named when the value is above the limit: 150 against 100 shows the two with
  // their unit, while 100 against 100, or the default value 0, shows the limit alone.
  if (Limit < Value) {
    return "quota " + Quota + " exceeded, current limit: " + std::to_string(Limit) + " " + Unit +
           " given value: " + std::to_string(Value) + " " + Unit;
  }
  return "quota " + Quota + " exceeded, current limit: " + std::to_string(Limit);
}

std::string ToManyRequestError::Body() const {
  if (Message.empty()) {
    return "your previous requests are still being processed. try again in a few seconds";
  }
  return Message;
}

int64_t NextUtcMidnight(std::chrono::system_clock::time_point now) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Integer division rounds toward zero, so seconds before 1970 are rounded down by hand: -1 gives
  // day -1, and the next midnight is 0.
  int64_t day = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  return (day + 1) * 86400;
}

base::Status DailyRateLimitExceededError::WriteTo(ResponseWriter& w,
                                                  std::chrono::system_clock::time_point now) const {
  w.SetHeader(kHeaderRateLimitLimit, std::to_string(MaxMessagesPerDay));
  w.SetHeader(kHeaderRateLimitRemaining, "0");
  w.SetHeader(kHeaderRateLimitReset, std::to_string(NextUtcMidnight(now)));
  return w.WriteJson(kStatus, ErrorBody(Body()));
}

base::Error ZolvexError::AsError() const {
  return std::visit([](const auto& k) { return k.AsError(); }, v_);
}

base::Status ZolvexError::WriteTo(ResponseWriter& w) const {
  // `k` has its concrete type here, so the daily limit's WriteTo hides the inherited one, with the
  // current time as its default `now`.
  return std::visit([&w](const auto& k) { return k.WriteTo(w); }, v_);
}

int ZolvexError::Status() const {
  return std::visit([](const auto& k) { return std::decay_t<decltype(k)>::kStatus; }, v_);
}

std::string ZolvexError::Body() const {
  return std::visit([](const auto& k) { return k.Body(); }, v_);
}

std::string ZolvexError::Text() const {
  return std::visit([](const auto& k) { return k.Text(); }, v_);
}

base::Status HandleZolvexError(ResponseWriter& w, const ZolvexError& e) { return e.WriteTo(w); }

}  // namespace zolvex::errors

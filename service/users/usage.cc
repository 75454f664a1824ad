// Daily usage counters: four hashes per user, one field per UTC day ("YYYY-MM-DD", which sorts
// in date order), incremented before each delivery attempt; and the daily message limit, which
// refuses at 1.2 times the quota's maxMessagesPerDay.
#include <charconv>
#include <cmath>

#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/users/store.h"

namespace zolvex::users {
namespace {

constexpr double kDailyLimitFactor = 1.2;

// Deletes the fields that sort before date; the field of that date itself is kept.
base::Status CleanupBefore(const Context& ctx, redis::Client& client, const std::string& key,
                           std::string_view date) {
  auto fields = client.Do(ctx, {"HKEYS", key}).Texts();
  if (!fields.ok()) return fields.error();
  std::vector<std::string> args{"HDEL", key};
  for (auto& f : *fields) {
    if (f < date) args.push_back(std::move(f));
  }
  // Only the command and the key are there, so nothing is old enough. HDEL without a field would
  // be an error.
  if (args.size() == 2) return base::Ok();
  redis::Cmd del = client.Do(ctx, std::move(args));
  if (del.Err().has_value()) return *del.Err();
  return base::Ok();
}

}  // namespace

// A day without a counter is 0, not an error; other failures are passed on.
base::Result<int64_t> Store::GetUsage(const Context& ctx, std::string_view user_id) {
  redis::Cmd c = redis_->Do(ctx, {"HGET", ns::UsageKey(user_id), Today()});
  auto t = c.Text();
  if (!t.ok()) {
    if (t.error().Is(redis::Nil())) return int64_t{0};
    return t.error().Wrap("unable to load usage");
  }
  int64_t n = 0;
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), n);
  // The whole text must be a number: "12x" parses as 12 but stops at the x, so it is refused.
  if (ec != std::errc() || p != t->data() + t->size()) {
    return base::Error("invalid count " + *t).Wrap("unable to load usage");
  }
  return n;
}

base::Status Store::IncrementUsage(const Context& ctx, std::string_view user_id,
                                   const proto::Message& msg) {
  // Read once, so all counters of this call land on the same day even if midnight passes in
  // between.
  std::string today = Today();
  redis::Pipeliner p = redis_->Pipeline();
  p.Do({"HINCRBY", ns::UsageKey(user_id), today, "1"});
  p.Do({"HINCRBY", ns::BandwidthKey(user_id), today, std::to_string(msg.body().size())});
  if (!msg.workflowrunid().empty()) {
    p.Do({"HINCRBY", ns::WorkflowUsageKey(user_id), today, "1"});
    // Runs are counted only on the call that starts one, while each message with a run id adds to
    // the workflow usage.
    if (msg.workflowinitcall()) p.Do({"HINCRBY", ns::WorkflowRunUsageKey(user_id), today, "1"});
  }
  return p.Exec(ctx);
}

// Applies the summed counts of many users in one pipeline.
base::Status Store::AddUsage(const Context& ctx, const std::map<std::string, UsageDelta>& by_user) {
  std::string today = Today();
  redis::Pipeliner p = redis_->Pipeline();
  for (const auto& [user_id, d] : by_user) {
    if (d.messages != 0)
      p.Do({"HINCRBY", ns::UsageKey(user_id), today, std::to_string(d.messages)});
    // Messages without bytes still write a bandwidth of 0, so the day's field exists just as it
    // does after IncrementUsage with an empty body.
    if (d.messages != 0 || d.bytes != 0) {
      p.Do({"HINCRBY", ns::BandwidthKey(user_id), today, std::to_string(d.bytes)});
    }
    if (d.workflow_messages != 0) {
      p.Do({"HINCRBY", ns::WorkflowUsageKey(user_id), today, std::to_string(d.workflow_messages)});
    }
    if (d.workflow_runs != 0) {
      p.Do({"HINCRBY", ns::WorkflowRunUsageKey(user_id), today, std::to_string(d.workflow_runs)});
    }
  }
  // All deltas were zero or the map was empty, so there is nothing to send.
  if (p.Len() == 0) return base::Ok();
  return p.Exec(ctx);
}

// A limit of 0 means suspended and a negative one means unlimited; both are decided without
// reading the counter. If the read fails, the caller gets an internal error instead of a pass.
std::optional<errors::ZolvexError> Store::IsUserAboveQuota(const proto::User& user) {
  int32_t max = user.quota().maxmessagesperday();
  if (max == 0) return errors::ZolvexError(errors::AccountSuspendedError{});
  if (max < 0) return std::nullopt;
  auto count = GetUsage(util::context::Background(), user.id());
  if (!count.ok()) {
    return errors::ZolvexError(errors::InternalServerError(
        count.error().Wrap("unable to get user daily requests").ToString()));
  }
  // The cast drops the fraction: a limit of 100 refuses from a count of 120, a limit of 4 gives
  // 4.8 and refuses from 4. The error carries the plain limit, not the raised one.
  auto threshold = static_cast<int64_t>(static_cast<double>(max) * kDailyLimitFactor);
  if (*count >= threshold) return errors::ZolvexError(errors::DailyRateLimitExceededError(max));
  return std::nullopt;
}

base::Status Store::CleanupUsages(const Context& ctx, std::string_view user_id,
                                  std::string_view date) {
  return CleanupBefore(ctx, *redis_, ns::UsageKey(user_id), date);
}

base::Status Store::CleanupBandwidth(const Context& ctx, std::string_view user_id,
                                     std::string_view date) {
  return CleanupBefore(ctx, *redis_, ns::BandwidthKey(user_id), date);
}

}  // namespace zolvex::users

/*
 * Runs periodic cleanup of user data on one background thread. Start launches the thread, which
 * does a first round of all jobs at once and then sleeps until the nearer of the daily and weekly
 * due times. Each round lists the users anew and hands that map to its jobs, which log a failure
 * and go on to the next user. Shutdown cancels the sleep and joins the thread; the jobs run on a
 * background context, so one already under way is waited for, not cut short.
 */
#include "service/janitor/janitor.h"

#include "service/cache/replicated.h"
#include "service/logging/duration.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/util/async/panic.h"
#include "service/util/redisutil/pipeline.h"

namespace zolvex::janitor {
namespace {

constexpr char kJobDaily[] = "daily cleanup";
constexpr char kJobWeekly[] = "weekly cleanup";
constexpr char kJobNotifier[] = "notifier cleanup";
constexpr char kJobDlq[] = "stale dlq metadata cleanup";
constexpr char kJobUsages[] = "cleanup usages";

constexpr char kMsgListFailed[] = "janitor could not fetch users {}";
constexpr char kMsgUsagesFailed[] = "janitor could not cleanup usages for user {}: {}";
constexpr char kMsgBandwidthFailed[] = "janitor could not cleanup bandwidth for user {}: {}";
constexpr char kMsgNoDatabase[] = "janitor could not find database for user {}";
constexpr char kMsgMetricsFailed[] = "janitor could not cleanup usage metrics for user {}: {}";
constexpr char kMsgDlqFailed[] = "janitor failed to clear stale DlqUpdatedAt";
constexpr char kMsgDlqCleared[] = "janitor cleared stale DlqUpdatedAt";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Whether the record carries a DLQ mark past the user's retention at `now_ms`.
bool StaleDlqMark(const proto::User& u, int64_t now_ms) {
  return u.dlqupdatedat() != 0 && u.dlqupdatedat() + u.quota().maxdlqretentiontimemillis() < now_ms;
}

// What the mark transaction decided: the record to write, or nothing.
struct MarkChange {
  std::string encoded;
};

}  // namespace

// The thread uses this object's members, so it has to be joined before they are destroyed.
Janitor::~Janitor() { (void)Shutdown(); }

Janitor::Janitor(users::Store& store, pool::Pool& pool, notifier::ClusterNotifier& notifier,
                 const logging::Logger& logger)
    : store_(&store),
      pool_(&pool),
      notifier_(&notifier),
      logger_(logger.With({logging::Str("component", "janitor")})) {
  auto [ctx, cancel] = util::context::WithCancel(util::context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

void Janitor::Start(Periods periods) {
  // Stored before the thread starts, so Run can read the periods without a lock.
  periods_ = periods;
  task_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

base::Status Janitor::Shutdown() {
  // The sleep in Run waits on ctx_ and not on the stop token, so the cancel is what wakes it; the
  // stop request then ends the loop. A second call finds nothing to join and returns at once.
  cancel_();
  task_.request_stop();
  // A thread cannot join itself, so a call from the janitor's own thread only asks for the stop.
  if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
  return base::Ok();
}

void Janitor::MeasureTime(std::string_view name, const std::function<void()>& job) {
  logger_.Info().Msgf("{} started", name);
  auto t0 = std::chrono::steady_clock::now();
  job();
  logger_.Info().Msgf("{} took {}", name,
                      logging::FormatDuration(std::chrono::steady_clock::now() - t0));
}

void Janitor::Run(std::stop_token stop) {
  util::async::RecoverPanic(
      [this](std::string_view value, std::string_view stack) {
        logger_.Error().Msgf("panic in janitor: {}\n{}", value, stack);
      },
      [&] {
        using Clock = std::chrono::steady_clock;
        // Measured from Start, following no calendar.
        Clock::time_point next_daily = Clock::now() + periods_.daily;
        Clock::time_point next_weekly = Clock::now() + periods_.weekly;

        auto users = ListUsers();
        CleanupUsages(users);
        notifier_->Cleanup(util::context::Background(), logger_);
        CleanupStaleDlqUpdatedAt(users);

        // A tick that fell while a job ran is taken now; the ones after it are dropped.
        auto advance = [](Clock::time_point& next, Clock::duration period) {
          auto now = Clock::now();
          while (next <= now) next += period;
        };
        while (!stop.stop_requested()) {
          Clock::time_point due = std::min(next_daily, next_weekly);
          if (!ctx_.SleepUntil(due) || stop.stop_requested()) return;
          // When both are due, daily goes first. The weekly time stays in the past, so the next
          // pass does not sleep and takes it right away.
          if (Clock::now() >= next_daily) {
            advance(next_daily, periods_.daily);
            MeasureTime(kJobDaily, [&] {
              auto listed = ListUsers();
              MeasureTime(kJobNotifier,
                          [&] { notifier_->Cleanup(util::context::Background(), logger_); });
              MeasureTime(kJobDlq, [&] { CleanupStaleDlqUpdatedAt(listed); });
            });
          } else {
            advance(next_weekly, periods_.weekly);
            MeasureTime(kJobWeekly, [&] {
              auto listed = ListUsers();
              MeasureTime(kJobUsages, [&] { CleanupUsages(listed); });
            });
          }
        }
      });
}

std::map<std::string, proto::User> Janitor::ListUsers() {
  auto users = users::ListUsers(util::context::Background(), store_->Client());
  if (!users.ok()) {
    logger_.Warn().Msgf(kMsgListFailed, users.error().ToString());
    // With an empty map the per-user jobs do nothing this round, and the next round lists again.
    return {};
  }
  return std::move(*users);
}

// The steps for a user are independent: a failure in one is logged and the next still runs. An
// unknown database skips only the metrics, which live there; usages and bandwidth are in the store
// and are done by then.
void Janitor::CleanupUsages(const std::map<std::string, proto::User>& users, std::string cutoff) {
  logging::Logger log = logger_.With({logging::Str("pkg", "users")});
  if (cutoff.empty()) {
    // Without a cutoff from the caller, the UTC date kUsageRetentionDays back is used, the same
    // for all users of the run.
    cutoff = users::UtcDate(std::chrono::system_clock::now() -
                            std::chrono::hours(24 * kUsageRetentionDays));
  }
  auto ctx = util::context::Background();
  for (const auto& [id, user] : users) {
    if (auto st = store_->CleanupUsages(ctx, id, cutoff); !st.ok()) {
      log.Warn().Msgf(kMsgUsagesFailed, id, st.error().ToString());
    }
    if (auto st = store_->CleanupBandwidth(ctx, id, cutoff); !st.ok()) {
      log.Warn().Msgf(kMsgBandwidthFailed, id, st.error().ToString());
    }
    auto db = pool_->GetDatabase(user.databaseid());
    if (!db.ok()) {
      log.Warn().Msgf(kMsgNoDatabase, id);
      continue;
    }
    if (auto st = (*db)->CleanupUsageMetrics(ctx, id, cutoff); !st.ok()) {
      log.Warn().Msgf(kMsgMetricsFailed, id, st.error().ToString());
    }
  }
}

void Janitor::CleanupStaleDlqUpdatedAt(const std::map<std::string, proto::User>& users) {
  // Read once, so the check on the listing and the one inside the transaction judge by the same
  // moment.
  int64_t now = NowMs();
  for (const auto& [id, user] : users) {
    // The listing only says whom to look at; the decision is made on the stored record.
    if (!StaleDlqMark(user, now)) continue;
    auto cleared = ClearStaleDlqMark(id, now);
    if (!cleared.ok()) {
      logger_.Warn().Str("userId", id).Err(cleared.error()).Msg(kMsgDlqFailed);
    } else if (*cleared) {
      logger_.Info().Str("userId", id).Msg(kMsgDlqCleared);
    }
  }
}

// Reads the stored record again, decides, and writes in one transaction on the user's key. The
// first function returns the new encoding or leaves it empty; the second queues the commands.
// Returns true only if the mark was cleared, and false if the user was deleted or the mark is no
// longer stale.
base::Result<bool> Janitor::ClearStaleDlqMark(const std::string& user_id, int64_t now_ms) {
  const std::string key = users::UserRecordKey(user_id);
  auto& stream = store_->UserCache().Core().Stream();
  auto [change, st] = redisutil::Transaction<MarkChange>(
      util::context::Background(), store_->Client(),
      [&](const Context& c, redis::Tx& tx) -> base::Result<MarkChange> {
        MarkChange ch;
        auto bytes = tx.Do(c, {"GET", key}).Text();
        if (!bytes.ok()) {
          if (bytes.error().Is(redis::Nil())) return ch;  // deleted meanwhile
          return bytes.error().Wrap("unable to get user");
        }
        proto::User u;
        if (auto d = proto::Unmarshal(*bytes, &u); !d.ok()) {
          return d.error().Wrap("unable to unmarshal user");
        }
        if (!StaleDlqMark(u, now_ms)) return ch;  // changed meanwhile
        u.set_dlqupdatedat(0);
        auto out = proto::Marshal(u);
        if (!out.ok()) return out.error().Wrap("unable to marshal user");
        ch.encoded = std::move(*out);
        return ch;
      },
      [&](const Context&, redis::Pipeliner& p, MarkChange& ch) -> base::Status {
        // Nothing was decided, so neither the write nor the invalidation is queued.
        if (ch.encoded.empty()) return base::Ok();
        p.Do({"SET", key, ch.encoded});
        // The user cache's invalidation, in the same transaction as the write (as PutUser does).
        p.Do({"XADD", stream.Stream(), "*", cache::kStreamKeyField, key});
        return base::Ok();
      },
      {key});
  // Comes before the status check, so this process drops its cached copy even if the transaction
  // reports an error; at worst the record is read once more.
  if (!change.encoded.empty()) store_->UserCache().Core().Local().Remove(key);
  if (!st.ok()) return st.error();
  return !change.encoded.empty();
}

}  // namespace zolvex::janitor

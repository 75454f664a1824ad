/*
 * Reads one user's Redis stream in batches, passes each entry to a callback that parses it and
 * queues it for the writer, and trims the stream on request. Start launches the one read task,
 * which takes its first cursor from the store and then advances its own copy entry by entry.
 * Cleanup asks the store again instead of using that copy, because the copy runs ahead of what is
 * stored. The settings are atomics, so Update takes effect at their next use without stopping the
 * task. The two factories at the end differ in stream key, cursor source and parser.
 */
#include "logserver/worker/worker.h"

#include <charconv>
#include <ctime>
#include <random>

#include "logserver/util/util.h"
#include "service/logging/duration.h"
#include "service/namespace/keys.h"
#include "service/proto/event.pb.h"
#include "service/util/redisutil/redisutil.h"
#include "service/util/redisutil/scan.h"

namespace zolvex::logserver::worker {

namespace {

using ::zolvex::util::context::Clock;

// Three spellings of a cursor that points before the first entry; Cleanup trims nothing on any of
// them.
bool IsEmptyCursor(const std::string& c) { return c.empty() || c == "0-0" || c == "0"; }

std::string DurationText(int64_t ms) {
  return logging::FormatDuration(std::chrono::milliseconds(ms));
}

// Go-style local time text: "2006-01-02 15:04:05.999 -0700 MST".
std::string LocalTimeText(int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so Metrics calls on several threads do not share a
  // result buffer.
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  // 1700000000120 leaves 120, printed as ".120" and cut to ".12". A remainder of 0 prints no
  // fraction at all; for the others the cutting loop stops at a nonzero digit.
  int frac = static_cast<int>(ms % 1000);
  if (frac != 0) {
    char f[8];
    std::snprintf(f, sizeof f, ".%03d", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  char zone[32];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  return out + zone;
}

// The entries of an XRANGE reply: (id, fields).
std::vector<std::pair<std::string, zolvex::types::StreamFields>> Entries(const redis::Reply& r) {
  std::vector<std::pair<std::string, zolvex::types::StreamFields>> out;
  if (r.type != redis::Reply::Type::kArray) return out;
  out.reserve(r.elements.size());
  for (const auto& e : r.elements) {
    if (e.type != redis::Reply::Type::kArray || e.elements.size() < 2) continue;
    zolvex::types::StreamFields fields;
    // An entry whose second element holds no field list still goes out, with empty fields, so the
    // read cursor can move past it. A trailing field name without a value is dropped, and of
    // duplicate names the last value wins.
    const auto& kv = e.elements[1].elements;
    for (size_t i = 0; i + 1 < kv.size(); i += 2) fields[kv[i].str] = kv[i + 1].str;
    out.emplace_back(e.elements[0].str, std::move(fields));
  }
  return out;
}

}  // namespace

// Members are initialized in the order the class declares them. The logger reads user_id_ and
// stream_key_, not the moved-from parameters, so both must stay declared before logger_.
BaseWorker::BaseWorker(Deps deps, std::string stream_key, FetchCursor fetch_cursor,
                       ProcessMessage process)
    : user_id_(std::move(deps.user_id)),
      database_id_(std::move(deps.database_id)),
      stream_key_(std::move(stream_key)),
      redis_(std::move(deps.redis)),
      limiter_(std::move(deps.limiter)),
      logger_(deps.logger.With(
          {logging::Str("agent", "worker"), logging::Str("userId", user_id_),
           logging::Str("mode",
                        stream_key_.find("workflow") != std::string::npos ? "workflow" : "zolvex"),
           logging::Str("streamKey", stream_key_)})),
      fetch_cursor_(std::move(fetch_cursor)),
      process_(std::move(process)),
      memory_gate_(std::move(deps.memory_gate)),
      start_delay_(deps.start_delay),
      idle_sleep_ms_(deps.config.IdleSleepMs),
      max_full_batch_sleep_ms_(deps.config.MaxFullBatchSleepMs),
      max_smaller_batch_sleep_ms_(deps.config.MaxSmallerBatchSleepMs),
      sleep_after_cleanup_ms_(deps.config.SleepAfterCleanupMs),
      max_trim_size_(deps.config.MaxTrimSize),
      max_repeat_count_(deps.config.MaxRepeatCount) {}

// Joining does not stop the task. The context passed to Start has to end first, or this waits for
// as long as the task keeps reading.
BaseWorker::~BaseWorker() {
  if (task_.joinable()) task_.join();
}

// Meant to be called once: assigning over a running jthread first joins the old task, which would
// block here until its context ends. The task keeps its own copy of ctx.
void BaseWorker::Start(const Context& ctx) {
  task_ = std::jthread([this, ctx] { Run(ctx); });
}

void BaseWorker::Run(Context ctx) {
  int64_t spread = max_smaller_batch_sleep_ms_.load();
  // With a spread of 1000 the first read waits 0 to 999 ms. The distribution needs spread - 1 >=
  // 0, hence the check. A wake-up ends this wait too.
  if (start_delay_ && spread > 0) {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    Pause(ctx,
          std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, spread - 1)(rng)));
  }
  ReadStream(ctx);
  stopped_.store(true);
  logger_.Debug().Msg("shutting down worker");
}

// The channel holds one element, so wake-ups sent while one is pending merge into it, and the
// caller does not block. One sent during a read is kept and ends the next pause at once.
void BaseWorker::Wakeup() { wakeup_ch_.TrySend(1); }

void BaseWorker::Pause(const Context& ctx, std::chrono::milliseconds d) {
  // Even without a wait, a pending wake-up is taken out here; the read that follows answers it,
  // and it does not cut short a later pause.
  if (d.count() <= 0) {
    wakeup_ch_.TryReceive();
    return;
  }
  auto [timed, cancel] = ::zolvex::util::context::WithTimeout(ctx, d);
  wakeup_ch_.Receive(timed);
  cancel();
}

std::string BaseWorker::Cursor() const {
  base::MutexLock lock(cursor_mu_);
  return cursor_;
}

void BaseWorker::SetCursor(std::string c) {
  base::MutexLock lock(cursor_mu_);
  cursor_ = std::move(c);
}

void BaseWorker::LoadCursor() {
  // A cursor already set is kept: fetching the store's again could move the reader back over
  // entries still in the writer's queue and hand them on twice.
  if (!Cursor().empty()) return;
  auto c = fetch_cursor_();
  if (!c.ok()) {
    logging::LogError(c.error(), "failed to fetch cursor", logger_);
    SetCursor("");
    return;
  }
  SetCursor(*c);
}

// Picks the pause by batch size: none waits longest by default, as nothing is pending. With the
// defaults, 0 entries give 3000 ms, jittered to 1500 up to 4500; 10 entries give 1000 ms, jittered
// to 500 up to 1500; 1000 entries give 500 ms, jittered to 250 up to 750.
std::chrono::milliseconds BaseWorker::SleepFor(int64_t n) const {
  int64_t ms = n == 0              ? idle_sleep_ms_.load()
               : n < kMaxBatchSize ? max_smaller_batch_sleep_ms_.load()
                                   : max_full_batch_sleep_ms_.load();
  return std::chrono::milliseconds(util::WithJitter(ms, 0.5));
}

void BaseWorker::ReadStream(const Context& ctx) {
  logger_.Debug().Msg("worker started reading");
  LoadCursor();
  while (true) {
    if (memory_gate_) memory_gate_(ctx);
    // Checked after the gate, because the gate also returns when the context ends.
    if (ctx.Done()) return;
    // The slot covers only the read itself. It is given back before the entries are processed,
    // since process_ can block on a full writer queue and would keep other readers of the limiter
    // waiting. An error from Limit ends the worker.
    auto release = limiter_->Limit(ctx, database_id_);
    if (!release.ok()) return;
    // "(" makes the range start exclusive, so the entry at the cursor is not read again.
    redis::Cmd cmd = redis_->Do(
        ctx, {"XRANGE", stream_key_, "(" + Cursor(), "+", "COUNT", std::to_string(batch_size_)});
    (*release)();
    if (cmd.Err() && cmd.Err()->Is(redis::Nil())) {
      Pause(ctx, std::chrono::milliseconds(idle_sleep_ms_.load()));
      continue;
    }
    if (const auto& err = cmd.Err()) {
      if (ctx.Done()) return;
      // Halving goes 1000, 500, 250 and so on down to 1, each time retrying at once from the same
      // cursor. At 1 nothing is left to halve, and the same error takes the ordinary path below
      // with its pause.
      if (batch_size_ > 1 && err->ToString().starts_with(kMaxRequestSizeExceeded)) {
        batch_size_ = std::max<int64_t>(batch_size_ / 2, 1);
        batch_size_seen_.store(batch_size_);
        logger_.Warn()
            .Int("batchSize", batch_size_)
            .Msg("max request size exceeded, reducing batch size");
        continue;
      }
      logging::LogError(*err, "failed to read stream", logger_);
      // A failed cursor load leaves the cursor empty; try it again before the next read.
      LoadCursor();
      Pause(ctx, std::chrono::milliseconds(idle_sleep_ms_.load()));
      continue;
    }
    auto entries = Entries(cmd.Value());
    for (auto& [id, fields] : entries) {
      // The cursor moves before the entry is processed, so one that cannot be parsed is logged and
      // passed over instead of being read again forever.
      SetCursor(id);
      if (auto e = logger_.Debug(); e.Enabled()) e.Msg("readStream, cursor => " + id);
      base::Status st = process_(ctx, id, fields);
      if (!st.ok()) {
        logger_.Error().Err(st.error()).Msg("failed to process message");
      } else {
        total_count_.fetch_add(1, std::memory_order_relaxed);
      }
    }
    // A successful read doubles the size again, for example 250 to 500 and then 1000, so one
    // oversized reply does not slow the reader for good.
    batch_size_ = std::min<int64_t>(kMaxBatchSize, batch_size_ * 2);
    batch_size_seen_.store(batch_size_);
    Pause(ctx, SleepFor(static_cast<int64_t>(entries.size())));
  }
}

int64_t BaseWorker::Cleanup(const Context& ctx) {
  // Only what the store holds may go: entries handed to the writer may still be in its queue.
  auto stored = fetch_cursor_();
  if (!stored.ok()) {
    logging::LogError(stored.error(), "failed to fetch cursor", logger_);
    return 0;
  }
  const std::string c = *stored;
  if (IsEmptyCursor(c)) return 0;
  const int32_t r = max_repeat_count_.load();
  int64_t total = 0;
  // Repeats only while a pass removes exactly the trim limit, a sign that more may be left, and at
  // most r times after the first. r = 2 allows three passes; r = 0 allows one. A failed trim
  // counts as 0 removed.
  for (int32_t i = 0;; ++i) {
    int32_t limit = max_trim_size_.load();
    // "~" lets Redis drop whole internal nodes only, which is cheap but can leave entries older
    // than c behind. Redis accepts LIMIT only together with "~".
    std::vector<std::string> args = {"XTRIM", stream_key_, "MINID", "~", c};
    if (limit >= 1) {
      args.push_back("LIMIT");
      args.push_back(std::to_string(limit));
    }
    auto removed = redis_->Do(ctx, std::move(args)).Int();
    int64_t n = 0;
    if (!removed.ok()) {
      logger_.Error().Err(removed.error()).Msg("failed to trim events stream");
    } else {
      n = *removed;
    }
    std::this_thread::sleep_for(
        std::chrono::milliseconds(util::WithJitter(sleep_after_cleanup_ms_.load(), 0.5)));
    total += n;
    if (i == r || n != max_trim_size_.load()) break;
    if (max_repeat_count_.load() != r) {
      logger_.Info().Msg("early exit zolvex cleanup because repeat count has changed");
      break;
    }
  }
  auto len = redis_->Do(ctx, {"XLEN", stream_key_}).Int();
  if (!len.ok()) {
    // A short stream can afford an exact trim, which removes what the approximate passes left.
    // MINID keeps the given id itself, so the id after c is passed to drop c as well, which the
    // store already holds.
    logger_.Error().Err(len.error()).Msg("failed to get events stream length");
  } else if (*len >= 1 && *len <= max_trim_size_.load()) {
    auto next = redisutil::NextStreamID(c);
    if (!next.ok()) {
      logger_.Error().Err(next.error()).Msg("failed to trim events stream");
    } else {
      auto removed = redis_->Do(ctx, {"XTRIM", stream_key_, "MINID", *next}).Int();
      if (!removed.ok()) {
        logger_.Error().Err(removed.error()).Msg("failed to trim events stream");
      } else {
        total += *removed;
      }
    }
  }
  if (auto e = logger_.Debug(); e.Enabled())
    e.Msg("total trimmed events: " + std::to_string(total));
  return total;
}

worker::Config BaseWorker::Config() const {
  return worker::Config{idle_sleep_ms_.load(),
                        max_full_batch_sleep_ms_.load(),
                        max_smaller_batch_sleep_ms_.load(),
                        sleep_after_cleanup_ms_.load(),
                        max_trim_size_.load(),
                        max_repeat_count_.load()};
}

// Settings are stored one by one, so a concurrent Config call may see some new values beside old
// ones.
void BaseWorker::Update(const worker::Config& c) {
  if (c.IdleSleepMs != -1) idle_sleep_ms_.store(c.IdleSleepMs);
  if (c.MaxFullBatchSleepMs != -1) max_full_batch_sleep_ms_.store(c.MaxFullBatchSleepMs);
  if (c.MaxSmallerBatchSleepMs != -1) max_smaller_batch_sleep_ms_.store(c.MaxSmallerBatchSleepMs);
  if (c.SleepAfterCleanupMs != -1) sleep_after_cleanup_ms_.store(c.SleepAfterCleanupMs);
  if (c.MaxTrimSize != -1) max_trim_size_.store(c.MaxTrimSize);
  if (c.MaxRepeatCount != -1) max_repeat_count_.store(c.MaxRepeatCount);
}

worker::Metrics BaseWorker::Metrics() const {
  worker::Metrics m;
  // Text and date come from this one copy, so they agree even while the reader moves on.
  // "1700000000000-3" is dated by the part before "-"; "0-0" or an empty cursor gets no date.
  m.Cursor = Cursor();
  std::string ms = m.Cursor.substr(0, m.Cursor.find('-'));
  int64_t v = 0;
  auto r = std::from_chars(ms.data(), ms.data() + ms.size(), v);
  if (!ms.empty() && r.ec == std::errc() && r.ptr == ms.data() + ms.size() && v >= 1) {
    m.CursorDate = "( " + LocalTimeText(v) + " )";
  }
  m.Stopped = stopped_.load();
  // batch_size_ is a plain integer of the read task; other threads may read only this atomic
  // mirror.
  m.BatchSize = batch_size_seen_.load();
  m.TotalCount = total_count_.load();
  m.IdleSleep = DurationText(idle_sleep_ms_.load());
  m.MaxFullBatchSleep = DurationText(max_full_batch_sleep_ms_.load());
  m.MaxSmallerBatchSleep = DurationText(max_smaller_batch_sleep_ms_.load());
  m.SleepAfterCleanup = DurationText(sleep_after_cleanup_ms_.load());
  m.MaxTrimSize = max_trim_size_.load();
  m.MaxRepeatCount = max_repeat_count_.load();
  return m;
}

base::Result<int64_t> BaseWorker::Size(const Context& ctx) {
  return redis_->Do(ctx, {"XLEN", stream_key_}).Int();
}

// Writer, user and key are taken out before deps is moved from. Both callbacks hold the shared
// pointer, which keeps the writer alive as long as the worker.
std::unique_ptr<BaseWorker> NewZolvexWorker(Deps deps) {
  auto w = deps.writer;
  std::string user = deps.user_id;
  std::string key = ns::EventsStreamKey(user);
  return std::make_unique<BaseWorker>(
      std::move(deps), key, [w, user] { return w->ZolvexCursor(user); },
      [w](const Context& ctx, const std::string& id,
          const zolvex::types::StreamFields& fields) -> base::Status {
        auto e = zolvex::types::XMessageToProtoEvent(id, fields);
        if (!e.ok()) return e.error().Wrap("failed to parse event");
        return w->EnqueueEvent(ctx, std::move(*e), id);
      });
}

std::unique_ptr<BaseWorker> NewWorkflowWorker(Deps deps) {
  auto w = deps.writer;
  std::string user = deps.user_id;
  std::string key = ns::WorkflowEventsStreamKey(user);
  return std::make_unique<BaseWorker>(
      std::move(deps), key, [w, user] { return w->WorkflowCursor(user); },
      [w](const Context& ctx, const std::string& id,
          const zolvex::types::StreamFields& fields) -> base::Status {
        auto e = zolvex::types::XMessageToProtoWorkflowEvent(id, fields);
        if (!e.ok()) return base::Error("failed to parse event");
        return w->EnqueueWorkflowEvent(ctx, std::move(*e), id);
      });
}

}  // namespace zolvex::logserver::worker

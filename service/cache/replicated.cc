/*
 * Keeps the local copies of a replicated cache in step across nodes through a Redis stream of
 * changed keys. A write and the stream entry naming its key go out in one transaction; a reader
 * thread on each node follows the stream and drops the named keys, so the next lookup loads them
 * afresh. Each node records how far it has read in a shared hash of markers, from which an hourly
 * trim works out what can be cut. Create comes first, then Start; destruction stops both threads.
 */
#include "service/cache/replicated.h"

#include <algorithm>
#include <chrono>

#include "service/util/async/panic.h"
#include "service/util/lua/script.h"
#include "service/util/redisutil/scan.h"

namespace zolvex::cache {
namespace {

constexpr char kLuaHeader[] = "#!lua flags=allow-key-locking\n";
const lua::Script& ValueReadScript() {
  // Built on first use and then reused; C++ makes this initialisation safe when several threads
  // arrive together.
  static const lua::Script s(std::string(kLuaHeader) + "return redis.call('GET', KEYS[1])");
  return s;
}
const lua::Script& HashReadScript() {
  static const lua::Script s(std::string(kLuaHeader) + "return redis.call('HGETALL', KEYS[1])");
  return s;
}

constexpr int kReadCount = 100;
// How long one XREAD waits for news before the reader looks at its context again.
constexpr std::chrono::milliseconds kReadBlock{1000};
constexpr auto kTrimPeriod = std::chrono::hours(1);
// Entries older than this are of no use to any node: every copy loaded before them has expired.
constexpr auto kMinRetention = std::chrono::hours(1);

constexpr char kIterateFailed[] = "failed to iterate invalidation stream for replicated cache";
constexpr char kTrimFailed[] = "failed to trim invalidation stream";

// Sleeps up to `d` in short slices; false once ctx has ended or a stop was asked for.
bool Pause(const Context& ctx, const std::stop_token& stop, std::chrono::steady_clock::duration d) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (ctx.Done() || stop.stop_requested()) return false;
    auto left = until - std::chrono::steady_clock::now();
    // The sleep is not told about the stop token, so slices of at most 200 ms bound how long a
    // stop request goes unnoticed.
    ctx.SleepFor(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(200)));
  }
  return !ctx.Done() && !stop.stop_requested();
}

}  // namespace

redis::Cmd RunValueReadScript(const Context& ctx, redis::Client& client, const std::string& key) {
  return ValueReadScript().Run(ctx, client, {key}, {});
}
redis::Cmd RunHashReadScript(const Context& ctx, redis::Client& client, const std::string& key) {
  return HashReadScript().Run(ctx, client, {key}, {});
}

// Spells the types as Go prints them, so an array is "[]interface {}" and an integer "int64".
std::string ReplyTypeName(const redis::Reply& r) {
  switch (r.type) {
    case redis::Reply::Type::kNil:
      return "nil";
    case redis::Reply::Type::kStatus:
      return "status";
    case redis::Reply::Type::kError:
      return "error";
    case redis::Reply::Type::kInteger:
      return "int64";
    case redis::Reply::Type::kString:
      return "string";
    case redis::Reply::Type::kArray:
      return "[]interface {}";
  }
  return "unknown";
}

base::Result<std::unique_ptr<InvalidationStream>> InvalidationStream::Create(
    const Context& ctx, std::shared_ptr<redis::Client> client, std::string name, std::string group,
    Clock::duration ttl, std::function<void(const std::string&)> drop) {
  std::unique_ptr<InvalidationStream> s(new InvalidationStream());
  s->client_ = std::move(client);
  // Both keys are built before `name` is moved into name_ below; after the move its content is
  // unspecified.
  s->stream_ = kStreamKeyFormat + name;
  s->markers_ = kMarkersKeyFormat + name;
  s->name_ = std::move(name);
  s->group_ = std::move(group);
  s->drop_ = std::move(drop);
  // The ttl plus a minute, but at least an hour: a ttl of 30 minutes gives 1 hour, a ttl of 3
  // hours gives 3 hours and 1 minute.
  s->retention_ = std::max<Clock::duration>(ttl + std::chrono::minutes(1), kMinRetention);
  redis::Cmd c = s->client_->Do(ctx, {"HSET", s->markers_, s->group_, "0"});
  if (c.Err().has_value()) return *c.Err();
  // "0" makes the first XREAD begin at the oldest entry still in the stream.
  s->SetCursor("0");
  return s;
}

InvalidationStream::~InvalidationStream() {
  // Both threads are asked to stop before either is joined, so their waits overlap. The reader may
  // take as long as one blocking XREAD, up to 1 s. On a stream that was never started these calls
  // do nothing.
  reader_.request_stop();
  trimmer_.request_stop();
  if (reader_.joinable()) reader_.join();
  if (trimmer_.joinable()) trimmer_.join();
}

std::string InvalidationStream::Cursor() const {
  base::MutexLock l(mu_);
  return cursor_;
}
void InvalidationStream::SetCursor(std::string c) {
  base::MutexLock l(mu_);
  cursor_ = std::move(c);
}

// `update` queues its commands on the transaction and the XADD joins them, so other nodes are not
// told of a write that was never sent. If `update` fails, nothing is sent and its error is
// returned.
base::Status InvalidationStream::UpdateAndInvalidate(const Context& ctx, const std::string& key,
                                                     const UpdateFn& update,
                                                     const std::function<void()>& read) {
  redis::Pipeliner p = client_->TxPipeline();
  base::Status st = update(ctx, p, key);
  if (st.ok()) {
    p.Do({"XADD", stream_, "*", kStreamKeyField, key});
    st = p.Exec(ctx);
  }
  // Runs after a failure too, since Exec can report an error, such as a lost connection, although
  // the server applied the write. The drop comes last so that a copy loaded while the write was
  // under way goes as well.
  if (read) read();
  drop_(key);
  return st;
}

base::Status InvalidationStream::Iterate(const Context& ctx, std::chrono::milliseconds block) {
  redis::Cmd c = client_->Do(ctx, {"XREAD", "COUNT", std::to_string(kReadCount), "BLOCK",
                                   std::to_string(block.count()), "STREAMS", stream_, Cursor()});
  if (c.Err().has_value()) {
    // XREAD answers nil when the block time passes without news, which is no error.
    if (c.Err()->Is(redis::Nil())) return base::Ok();
    return *c.Err();
  }
  const redis::Reply& r = c.Value();
  if (r.IsNil() || r.type != redis::Reply::Type::kArray) return base::Ok();
  bool any = false;
  for (const redis::Reply& s : r.elements) {
    // The reply is a list of [stream, entries] pairs, each entry being [id, flat list of fields
    // and values]. Elements of another shape are skipped.
    if (s.type != redis::Reply::Type::kArray || s.elements.size() != 2) continue;
    for (const redis::Reply& e : s.elements[1].elements) {
      if (e.elements.size() != 2) continue;
      SetCursor(e.elements[0].str);
      any = true;
      const auto& fields = e.elements[1].elements;
      for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (fields[i].str == kStreamKeyField) drop_(fields[i + 1].str);
      }
    }
  }
  if (!any) return base::Ok();
  // Written once per batch, after its keys are dropped, so the marker does not claim entries still
  // to be handled. If this fails the cursor has already moved; the marker catches up with the next
  // batch that has entries.
  redis::Cmd m = client_->Do(ctx, {"HSET", markers_, group_, Cursor()});
  if (m.Err().has_value()) return *m.Err();
  return base::Ok();
}

// Removes the markers of nodes that fell behind the retention, then cuts the stream below the
// smallest marker left or the retention bound, whichever is newer. A marker that does not parse
// ends the call before anything is changed.
base::Status InvalidationStream::Trim(const Context& ctx,
                                      std::chrono::system_clock::time_point now) {
  redis::Cmd all = client_->Do(ctx, {"HGETALL", markers_});
  if (all.Err().has_value()) return *all.Err();
  const auto& el = all.Value().elements;
  if (el.empty()) return base::Ok();
  int64_t bound_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch() - retention_)
          .count();
  // Stream ids begin with milliseconds, so a time becomes an id by adding "-0". At 10000000 ms
  // with a retention of 1 hour the bound is "6400000-0"; a negative result is raised to 0.
  std::string bound = std::to_string(std::max<int64_t>(bound_ms, 0)) + "-0";
  std::optional<std::string> smallest;
  std::vector<std::string> stale;
  for (size_t i = 0; i + 1 < el.size(); i += 2) {
    const std::string& group = el[i].str;
    const std::string& pos = el[i + 1].str;
    ZV_ASSIGN_OR_RETURN(int below_bound, redisutil::CompareStreamIDs(pos, bound));
    // A node that has read nothing newer than the retention has nothing left to lose: drop its
    // marker (a live node writes it again with its next batch) so it cannot pin the stream.
    if (below_bound < 0 && group != group_) {
      stale.push_back(group);
      continue;
    }
    if (!smallest.has_value()) {
      smallest = pos;
      continue;
    }
    ZV_ASSIGN_OR_RETURN(int cmp, redisutil::CompareStreamIDs(pos, *smallest));
    if (cmp < 0) smallest = pos;
  }
  // HDEL needs at least one field, so it is skipped when no marker is stale.
  if (!stale.empty()) {
    std::vector<std::string> args{"HDEL", markers_};
    args.insert(args.end(), stale.begin(), stale.end());
    redis::Cmd d = client_->Do(ctx, std::move(args));
    if (d.Err().has_value()) return *d.Err();
  }
  // With the bound at 6400000-0 and markers at 7000000-0 and 9000000-0, minid is 7000000-0: all
  // listed nodes have read what lies below. This node's own marker may lie under the bound, and
  // then the bound wins. MINID removes only smaller ids, so the entry at minid itself stays.
  std::string minid = bound;
  if (smallest.has_value()) {
    ZV_ASSIGN_OR_RETURN(int cmp, redisutil::CompareStreamIDs(*smallest, bound));
    if (cmp > 0) minid = *smallest;
  }
  redis::Cmd t = client_->Do(ctx, {"XTRIM", stream_, "MINID", minid});
  if (t.Err().has_value()) return *t.Err();
  return base::Ok();
}

// Both threads hold their own copies of ctx and log but use this object directly, which the joins
// in the destructor make possible.
void InvalidationStream::Start(const Context& ctx, const logging::Logger& log) {
  reader_ = std::jthread([this, ctx, log](std::stop_token stop) {
    util::async::RecoverPanic(
        [&](std::string_view value, std::string_view stack) {
          log.Error().Msgf("panic while replicated cache {} invalidation: {}\n{}", name_, value,
                           stack);
        },
        [&] {
          while (!ctx.Done() && !stop.stop_requested()) {
            base::Status st = Iterate(ctx, kReadBlock);
            // Checked again before looking at st, because a context that ends during XREAD can
            // surface as an error not worth logging.
            if (ctx.Done() || stop.stop_requested()) return;
            if (!st.ok()) {
              // With a closed client each further read would fail at once and the loop would fill
              // the log, so the reader ends.
              if (st.error().Is(redis::ClientClosed()) || client_->Closed()) return;
              log.Error().Err(st.error()).Msg(kIterateFailed);
            }
          }
        });
  });
  trimmer_ = std::jthread([this, ctx, log](std::stop_token stop) {
    util::async::RecoverPanic(
        [&](std::string_view value, std::string_view stack) {
          log.Error().Msgf("panic while replicated cache {} trim: {}\n{}", name_, value, stack);
        },
        [&] {
          // Pauses first, so the first trim comes an hour after Start. A failed trim is logged and
          // tried again an hour later.
          while (Pause(ctx, stop, kTrimPeriod)) {
            base::Status st = Trim(ctx);
            if (!st.ok()) log.Error().Err(st.error()).Msg(kTrimFailed);
          }
        });
  });
}

}  // namespace zolvex::cache

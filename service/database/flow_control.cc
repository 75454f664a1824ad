/*
 * Reads and changes the limits that Redis holds for a user, both for single flow-control keys and
 * for the user as a whole. The two pipe functions queue reads with callbacks that write into the
 * caller's struct, so it is filled when the pipeline runs and has to stay in place until then.
 * GetFlowControls builds on this and clears rate windows that have run out. Changes to the global
 * limit go through Lua scripts, which Redis runs atomically, and the global waker is a sorted-set
 * member per user.
 */
#include "service/database/flow_control.h"

#include <charconv>
#include <chrono>
#include <cstdlib>

#include "service/logging/logger.h"
#include "service/namespace/keys.h"
#include "service/partition/partition.h"
#include "service/proto/records.h"
#include "service/proto/task.pb.h"
#include "service/util/jsonutil/json_writer.h"
#include "service/util/keyhash/key_hash.h"
#include "service/util/lua/flow_scripts.h"
#include "service/util/redisutil/scan.h"

namespace zolvex::database {

namespace {

constexpr std::string_view kPausedValue = "true";
constexpr int64_t kPausedScanCount = 200;

// A stored integer; a missing key reads as 0.
base::Result<int64_t> ReadInt(const redis::Cmd& c) {
  auto t = c.Text();
  if (!t.ok()) {
    if (t.error().Is(redis::Nil())) return 0;
    return t.error();
  }
  int64_t v = 0;
  // from_chars stops at the first character that does not fit, so the end check is what rejects
  // "12abc". An empty value, a leading plus or space, and a number too large for 64 bits take the
  // same error path.
  auto [p, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
  if (ec != std::errc() || p != t->data() + t->size()) {
    return base::Error("strconv.ParseInt: parsing \"" + *t + "\": invalid syntax");
  }
  return v;
}

// The callback keeps the bare pointer, so out has to be valid until the pipeline has run.
std::function<base::Status(redis::Cmd&)> IntInto(int64_t* out) {
  return [out](redis::Cmd& c) -> base::Status {
    ZV_ASSIGN_OR_RETURN(*out, ReadInt(c));
    return base::Ok();
  };
}

// A negative stored limit is pinned; the limit is its magnitude.
std::function<base::Status(redis::Cmd&)> LimitInto(int64_t* out, bool* pinned) {
  return [out, pinned](redis::Cmd& c) -> base::Status {
    // A stored -5 gives 5 and pinned, a stored 5 gives 5 and not pinned. A missing key reads as 0
    // and is not pinned, unlike in AddGlobalParallelismToPipe.
    ZV_ASSIGN_OR_RETURN(int64_t v, ReadInt(c));
    *pinned = v < 0;
    *out = v < 0 ? -v : v;
    return base::Ok();
  };
}

// A sorted set finds a member by its exact bytes, so adding and removing a waker both build it
// here. A field set on one side alone would leave ZREM unable to find the member.
base::Result<std::string> WakerBytes(std::string_view user, std::string_view key) {
  proto::Task t;
  t.set_userid(std::string(user));
  t.set_flowcontrolkey(std::string(key));
  auto b = proto::Marshal(t);
  if (!b.ok()) return b.error().Wrap("failed to marshal task");
  return b;
}

void Field(std::string* out, std::string_view name, int64_t v) {
  out->append("\"").append(name).append("\":").append(std::to_string(v));
}
// Without this overload a bool would convert to int64_t and be written as 1 or 0.
void Field(std::string* out, std::string_view name, bool v) {
  out->append("\"").append(name).append("\":").append(v ? "true" : "false");
}

}  // namespace

// Writes its fields in a fixed order, zeros included, unlike GlobalParallelism::ToJson. The key
// can hold characters that need escaping, hence AppendQuoted.
std::string FlowControl::ToJson() const {
  std::string out = "{\"flowControlKey\":";
  util::jsonutil::AppendQuoted(&out, FlowControlKey);
  const std::pair<std::string_view, int64_t> ints[] = {{"waitListSize", WaitListSize},
                                                       {"parallelismMax", ParallelismMax},
                                                       {"parallelismCount", ParallelismCount},
                                                       {"rateMax", RateMax},
                                                       {"rateCount", RateCount},
                                                       {"ratePeriod", RatePeriod},
                                                       {"ratePeriodStart", RatePeriodStart}};
  for (const auto& [name, v] : ints) {
    out.push_back(',');
    Field(&out, name, v);
  }
  out.push_back(',');
  Field(&out, "isPaused", IsPaused);
  out.push_back(',');
  Field(&out, "isPinnedParallelism", IsPinnedParallelism);
  out.push_back(',');
  Field(&out, "isPinnedRate", IsPinnedRate);
  out.push_back('}');
  return out;
}

// Leaves out zero and false fields, so a default value gives {}. A pinned limit of 5 with a count
// of 0 gives {"parallelismMax":5,"isPinnedParallelism":true}.
std::string GlobalParallelism::ToJson() const {
  std::string out = "{";
  auto sep = [&] {
    if (out.size() > 1) out.push_back(',');
  };
  // The comma operator keeps both calls under the if, and sep has to run before Field.
  if (ParallelismMax != 0) sep(), Field(&out, "parallelismMax", ParallelismMax);
  if (ParallelismCount != 0) sep(), Field(&out, "parallelismCount", ParallelismCount);
  if (IsPinnedParallelism) sep(), Field(&out, "isPinnedParallelism", true);
  out.push_back('}');
  return out;
}

// partition has to be the one that k hashes to, since it is part of the wait list's name; a wrong
// one would look like an empty list, not like an error. WaitListSize has to start at 0, because
// two callbacks add to it.
void AddFlowControlToPipe(const Context&, redisutil::Pipeline& pipe, std::string_view u,
                          std::string_view k, int64_t partition, FlowControl* r) {
  r->FlowControlKey = std::string(k);
  pipe.Add(pipe.Do({"GET", ns::ParallelismMaxKey(u, k)}),
           LimitInto(&r->ParallelismMax, &r->IsPinnedParallelism));
  pipe.Add(pipe.Do({"GET", ns::ParallelismCountKey(u, k)}), IntInto(&r->ParallelismCount));
  const std::string wait_list = ns::FlowControlWaitList(partition, u, k);
  pipe.Add(pipe.Do({"LLEN", wait_list}), [r](redis::Cmd& c) {
    auto n = c.Int();
    if (!n.ok()) return base::Status(n.error());
    r->WaitListSize += *n;
    return base::Ok();
  });
  // A long wait list keeps the tasks past its capacity in its spill; they wait all the same.
  pipe.Add(pipe.Do({"HGET", partition::WaitSpillKey(wait_list), "count"}),
           [r](redis::Cmd& c) -> base::Status {
             // With 200 tasks in the list and 50 in the spill, the size becomes 250. Without a
             // spill the field is missing and adds 0.
             ZV_ASSIGN_OR_RETURN(int64_t spilled, ReadInt(c));
             r->WaitListSize += spilled;
             return base::Ok();
           });
  pipe.Add(pipe.Do({"GET", ns::RateMaxKey(u, k)}), LimitInto(&r->RateMax, &r->IsPinnedRate));
  pipe.Add(pipe.Do({"GET", ns::RateCountKey(u, k)}), IntInto(&r->RateCount));
  pipe.Add(pipe.Do({"GET", ns::RatePeriodKey(u, k)}), IntInto(&r->RatePeriod));
  pipe.Add(pipe.Do({"GET", ns::RatePeriodStartKey(u, k)}), IntInto(&r->RatePeriodStart));
  pipe.Add(pipe.Do({"GET", ns::FlowControlPausedStateKey(u, k)}), [r](redis::Cmd& c) {
    auto t = c.Text();
    // A missing key means not paused, so Nil is no error here.
    if (!t.ok() && !t.error().Is(redis::Nil())) return base::Status(t.error());
    r->IsPaused = t.ok() && *t == kPausedValue;
    return base::Ok();
  });
}

void AddGlobalParallelismToPipe(const Context&, redisutil::Pipeline& pipe, std::string_view u,
                                GlobalParallelism* r) {
  pipe.Add(pipe.Do({"GET", ns::ParallelismMaxKey(u, ns::kUnboundFlowControlKey)}),
           [r](redis::Cmd& c) -> base::Status {
             ZV_ASSIGN_OR_RETURN(int64_t v, ReadInt(c));
             // Zero counts as pinned here, and a missing key reads as zero. So no key gives 0 and
             // pinned, -5 gives 5 and pinned, and 5 gives 5 and not pinned.
             r->IsPinnedParallelism = v <= 0;
             r->ParallelismMax = v < 0 ? -v : v;
             return base::Ok();
           });
  pipe.Add(pipe.Do({"GET", ns::ParallelismCountKey(u, ns::kUnboundFlowControlKey)}),
           IntInto(&r->ParallelismCount));
}

base::Result<std::vector<FlowControl>> GetFlowControls(const Context& ctx,
                                                       const FlowControlDatabase& db,
                                                       std::string_view user,
                                                       const std::vector<std::string>& keys) {
  // Sized before the loop because the callbacks hold pointers to the elements; growing the vector
  // later could move them. Results follow the order of keys, and a repeated key gets an entry of
  // its own.
  std::vector<FlowControl> out(keys.size());
  redisutil::Pipeline pipe(db.client.Pipeline());
  for (size_t i = 0; i < keys.size(); ++i) {
    // The hash and modulo that also place a task by its flow-control key, so this finds the
    // partition that holds the key's wait list. partition_count has to be above 0.
    int64_t partition =
        static_cast<int64_t>(util::KeyHash(keys[i]) % static_cast<uint64_t>(db.partition_count));
    AddFlowControlToPipe(ctx, pipe, user, keys[i], partition, &out[i]);
  }
  if (keys.empty()) return out;
  ZV_RETURN_IF_ERROR(pipe.Exec(ctx));
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  for (FlowControl& f : out) {
    // A window that has ended is shown as unused. With a start of 1000 and a period of 60, second
    // 1059 keeps the count and second 1060 clears it. The returned copy alone changes; Redis keeps
    // its values.
    if (now >= f.RatePeriodStart + f.RatePeriod) {
      f.RateCount = 0;
      f.RatePeriodStart = 0;
    }
  }
  return out;
}

std::pair<FlowControl, base::Status> GetFlowControl(const Context& ctx,
                                                    const FlowControlDatabase& db,
                                                    std::string_view user, std::string_view key) {
  auto all = GetFlowControls(ctx, db, user, {std::string(key)});
  if (!all.ok()) return {FlowControl{}, all.error()};
  return {std::move(all->front()), base::Ok()};
}

namespace {

// `keys`, then every key handing a freed global slot of `user` on may reach.
std::vector<std::string> GlobalKeys(std::vector<std::string> keys, std::string_view user,
                                    int64_t partition_count) {
  // Appended behind the caller's keys, so that those keep fixed places at the front of the list
  // whatever the partition count is.
  for (std::string& k : partition::GlobalRoomKeys(user, partition_count)) {
    keys.push_back(std::move(k));
  }
  return keys;
}

}  // namespace

// The value goes to the script as given, sign included. The arguments here are user, partition
// count, value, while UnpinGlobalParallelism puts its value before the partition count. Both
// numbers travel as strings, so the compiler cannot catch a swap.
base::Status PinGlobalParallelism(const Context& ctx, const FlowControlDatabase& db,
                                  std::string_view user, int64_t value) {
  return lua::PinGlobalParallelismScript()
      .Run(ctx, db.client,
           GlobalKeys({ns::GlobalWaitersKey(user),
                       ns::ParallelismMaxKey(user, ns::kUnboundFlowControlKey)},
                      user, db.partition_count),
           {std::string(user), std::to_string(db.partition_count), std::to_string(value)})
      .Status();
}

base::Status UnpinGlobalParallelism(const Context& ctx, const FlowControlDatabase& db,
                                    std::string_view user, int64_t quota_value) {
  return lua::UnpinGlobalParallelismScript()
      .Run(ctx, db.client,
           GlobalKeys({ns::GlobalWaitersKey(user),
                       ns::ParallelismMaxKey(user, ns::kUnboundFlowControlKey)},
                      user, db.partition_count),
           {std::string(user), std::to_string(quota_value), std::to_string(db.partition_count)})
      .Status();
}

// Passes no limit key, unlike pin and unpin, so the keys from GlobalRoomKeys start at the second
// place.
base::Result<int64_t> RepairGlobalRoom(const Context& ctx, const FlowControlDatabase& db,
                                       std::string_view user) {
  return lua::RepairGlobalRoomScript()
      .Run(ctx, db.client, GlobalKeys({ns::GlobalWaitersKey(user)}, user, db.partition_count),
           {std::string(user), std::to_string(db.partition_count)})
      .Int();
}

base::Result<std::vector<std::string>> WaitlistFlowControlKeys(const Context& ctx,
                                                               const FlowControlDatabase& db,
                                                               std::string_view user) {
  // A user without such a set gets an empty vector, not an error. SMEMBERS promises no order, so
  // callers cannot rely on one.
  auto keys = db.client.Do(ctx, {"SMEMBERS", ns::FlowControlsWithWaitLists(user)}).Texts();
  if (!keys.ok()) {
    if (keys.error().Is(redis::Nil())) return std::vector<std::string>{};
    return keys.error().Wrap("failed to list flow controls with waitlists");
  }
  return keys;
}

base::Result<std::vector<std::string>> PausedFlowControlKeys(const Context& ctx,
                                                             const FlowControlDatabase& db,
                                                             std::string_view user) {
  // The user id is outside data: escaped, so that a "*" in it cannot list other users' keys.
  std::string raw_prefix = ns::FlowControlPausedStatePrefix(user);
  std::string prefix = redisutil::EscapeScanPattern(raw_prefix);
  std::vector<std::string> out;
  static const logging::Logger log = logging::New();
  base::Status st = redisutil::ScanBatch(
      ctx, db.client, prefix, "string", kPausedScanCount,
      [&](const std::vector<std::string>& page) {
        for (const std::string& key : page) {
          // Stored key names are unescaped, so they are matched and cut with the raw prefix; the
          // escaped one serves the scan alone. What remains is the flow-control key. The presence
          // of the key decides here, as its value is not read.
          if (key.rfind(raw_prefix, 0) == 0) out.push_back(key.substr(raw_prefix.size()));
        }
        return base::Ok();
      },
      log);
  if (!st.ok()) return st.error().Wrap("failed to list paused flow controls");
  return out;
}

// The score is not part of the member, so a user has at most one global waker: the first call
// returns 1, a repeated one moves the score and returns 0.
base::Result<int64_t> AddGlobalWakerTask(const Context& ctx, const FlowControlDatabase& db,
                                         std::string_view user, int64_t score) {
  ZV_ASSIGN_OR_RETURN(std::string w, WakerBytes(user, ns::kUnboundFlowControlKey));
  return db.client
      .Do(ctx, {"ZADD", std::string(ns::kGlobalWakerKey), std::to_string(score), std::move(w)})
      .Int();
}

base::Result<int64_t> RemoveGlobalWakerTask(const Context& ctx, const FlowControlDatabase& db,
                                            std::string_view user) {
  // Has to use the same flow-control key as AddGlobalWakerTask to match its bytes. ZREM gives 1
  // when the waker was there and 0 when it was not.
  ZV_ASSIGN_OR_RETURN(std::string w, WakerBytes(user, ns::kUnboundFlowControlKey));
  return db.client.Do(ctx, {"ZREM", std::string(ns::kGlobalWakerKey), std::move(w)}).Int();
}

// Passes no keys to the script, just the partition count, and returns the script's integer as it
// comes.
base::Result<int64_t> ResetParallelismCounters(const Context& ctx, const FlowControlDatabase& db) {
  return lua::ResetParallelismCountersScript()
      .Run(ctx, db.client, {}, {std::to_string(db.partition_count)})
      .Int();
}

}  // namespace zolvex::database

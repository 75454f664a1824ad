// Flow-control keys (read one, list across the pool's databases, pause, resume, reset the rate,
// pin and unpin) and the user's global parallelism (read, pin, unpin).
#include <algorithm>
#include <set>

#include "service/api/public/auth.h"
#include "service/api/public/records.h"
#include "service/api/public/shared_reads.h"
#include "service/database/flow_control.h"
#include "service/namespace/keys.h"
#include "service/proto/user.pb.h"

namespace zolvex::api::publicapi {

namespace {

using database::FlowControl;
using database::GlobalParallelism;
using errors::BadRequestError;
using errors::InternalServerError;

constexpr char kKeyParam[] = "flowControlKey";
constexpr std::string_view kUnbound = ns::kUnboundFlowControlKey;
// Collector applies this cap while keys are gathered, before any counters are fetched, so it also
// bounds how many keys FetchFlowControlDetails has to look up.
constexpr size_t kMaxListedKeys = 1000;
constexpr char kKeyMissing[] = "flowControlKey must be provided";
constexpr char kZeroValue[] = "zero value is not a valid configuration.";
constexpr char kNoValue[] = "provide either parallelism or rate configuration";
constexpr char kRateAndPeriod[] = "rate and period must be provided together";
constexpr char kParallelismMissing[] = "parallelism must be provided";
constexpr char kFailedWaitlists[] = "failed to list flow controls with waitlists: ";
constexpr char kFailedPaused[] = "failed to list paused flow controls: ";

// The single-key handler and the list handler both build their answer here, so a field added or
// renamed changes both responses together.
RedactValue FlowControlValue(const FlowControl& f) {
  RedactValue r = RedactValue::Record();
  r.Add("flowControlKey", RedactValue::Str(f.FlowControlKey));
  r.Add("waitListSize", RedactValue::Int(f.WaitListSize));
  r.Add("parallelismMax", RedactValue::Int(f.ParallelismMax));
  r.Add("parallelismCount", RedactValue::Int(f.ParallelismCount));
  r.Add("rateMax", RedactValue::Int(f.RateMax));
  r.Add("rateCount", RedactValue::Int(f.RateCount));
  r.Add("ratePeriod", RedactValue::Int(f.RatePeriod));
  r.Add("ratePeriodStart", RedactValue::Int(f.RatePeriodStart));
  r.Add("isPaused", RedactValue::Bool(f.IsPaused));
  r.Add("isPinnedParallelism", RedactValue::Bool(f.IsPinnedParallelism));
  r.Add("isPinnedRate", RedactValue::Bool(f.IsPinnedRate));
  return r;
}

// A key paired with the database it was found in, because its counters are later read from that
// same database. `last_use` stays 0 unless the key came from the registry.
struct Entry {
  std::shared_ptr<database::Database> db;
  std::string key;
  int64_t last_use = 0;
};

// Collects entries under the list rules: a key once (the first database wins), never "$"
// unless allowed, only keys containing `search`, at most 1000.
struct Collector {
  std::string search;
  bool allow_unbound = false;
  std::vector<Entry> entries;
  std::set<std::string> seen;
  // Add checks this itself, so callers may keep adding to a full collector without harm. ListKeys
  // also asks it up front to spare the registry reads when no place is left.
  bool Full() const { return entries.size() >= kMaxListedKeys; }
  void Add(const std::shared_ptr<database::Database>& db, const std::string& key,
           int64_t last_use = 0) {
    if (Full() || seen.count(key)) return;
    if (key == kUnbound && !allow_unbound) return;
    // An empty `search` is found at position 0 of any string, so without a search term this test
    // lets every key through.
    if (key.find(search) == std::string::npos) return;
    seen.insert(key);
    entries.push_back({db, key, last_use});
  }
};

// Reads the user's registry hash from each database and returns the matching keys, most recently
// used first. One failed read fails the whole call. A key registered in two databases appears
// twice here; the Collector drops the second.
base::Result<std::vector<Entry>> FlowControlKeysFromRegistry(
    const Context& ctx, const std::map<std::string, std::shared_ptr<database::Database>>& dbs,
    const std::string& user_id, const std::string& search) {
  std::vector<Entry> out;
  for (const auto& [id, db] : dbs) {
    auto fields = db->RedisClient().Do(ctx, {"HGETALL", ns::FlowControlRegistryKey(user_id)});
    auto list = fields.Texts();
    if (!list) return list.error();
    // HGETALL answers as a flat list of field, value, field, value, so the loop steps by two. For
    // ["a", "17", "b", "42"] it sees a with 17, then b with 42. The bound `i + 1` keeps a field
    // without its value from being read past the end.
    for (size_t i = 0; i + 1 < list->size(); i += 2) {
      const std::string& key = (*list)[i];
      if (key == kUnbound || key.find(search) == std::string::npos) continue;
      auto used = ParseInt((*list)[i + 1]);
      // A value that doesn't parse as an integer drops only that key; the rest of the listing goes
      // on.
      if (!used) continue;
      out.push_back({db, key, *used});
    }
  }
  // The order matters because the caller adds these keys until the page is full, so the latest
  // used ones win the remaining places. With 990 keys collected and 50 new ones here, the 10 most
  // recently used get in. The stable sort keeps ties in database id order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.last_use > b.last_use; });
  return out;
}

// Reads the counters with one GetFlowControls call per database instead of one per key, then puts
// the answers back in the order of `entries`. Entries from databases A, B, A give the positions A
// {0, 2} and B {1}, so A's second answer lands in out[2]. An error from any database discards the
// whole result.
std::pair<std::vector<FlowControl>, MaybeError> FetchFlowControlDetails(
    const Context& ctx, const std::vector<Entry>& entries, const std::string& user_id) {
  std::map<std::string, std::vector<size_t>> by_db;
  std::map<std::string, std::shared_ptr<database::Database>> dbs;
  // Both maps are filled under the same id in the same pass, so the later `dbs[id]` lookup finds
  // an existing entry and never inserts a null pointer.
  for (size_t i = 0; i < entries.size(); ++i) {
    by_db[entries[i].db->DatabaseId()].push_back(i);
    dbs[entries[i].db->DatabaseId()] = entries[i].db;
  }
  std::vector<FlowControl> out(entries.size());
  for (const auto& [id, positions] : by_db) {
    std::vector<std::string> keys;
    for (size_t i : positions) keys.push_back(entries[i].key);
    auto details = database::GetFlowControls(ctx, dbs[id]->FlowControl(), user_id, keys);
    if (!details) return {{}, InternalServerError(details.error().ToString())};
    // Answers are matched to keys by index, so this relies on GetFlowControls answering in the
    // order of `keys`. The second bound stops a shorter answer from being read past its end.
    for (size_t j = 0; j < positions.size() && j < details->size(); ++j) {
      out[positions[j]] = std::move((*details)[j]);
    }
  }
  return {std::move(out), std::nullopt};
}

// Tasks without a key have no counters read for them: only the key name and the wait list size are
// filled, and the other fields keep their defaults. The size comes from the pipe, not from a
// database of the pool.
std::pair<FlowControl, MaybeError> GetUnboundFlowControl(Public& api, const Context& ctx,
                                                         const proto::User& user) {
  FlowControl f;
  f.FlowControlKey = std::string(kUnbound);
  auto n = api.Pipe().WaitListSize(ctx, user, std::string(kUnbound));
  if (!n) return {f, InternalServerError(n.error().ToString())};
  f.WaitListSize = *n;
  return {f, std::nullopt};
}

// Longest wait list first, then by key, so equal sizes still come out in a fixed order: b with 5,
// a with 5 and c with 9 become c, a, b.
void SortFlowControls(std::vector<FlowControl>& list) {
  std::sort(list.begin(), list.end(), [](const FlowControl& a, const FlowControl& b) {
    if (a.WaitListSize != b.WaitListSize) return a.WaitListSize > b.WaitListSize;
    return a.FlowControlKey < b.FlowControlKey;
  });
}

// kAll takes paused and unpaused keys alike, kActive leaves out the paused ones, and kPaused takes
// nothing else. ListKeys picks its sources by this value.
enum class ListState { kAll, kActive, kPaused };

// Gathers candidate keys in steps, from wait lists and paused sets first and the registry last,
// then reads their counters and sorts. Since the Collector keeps the first sighting of a key, the
// order of the steps decides which database a key's counters are read from. An error in any step
// returns an empty list with that error.
std::pair<std::vector<FlowControl>, MaybeError> ListKeys(Public& api, const Context& ctx,
                                                         pool::Pool& pool, const proto::User& user,
                                                         const std::string& search,
                                                         bool only_with_waitlist, ListState state) {
  // The databases are listed once and the same map serves every step, so the paused keys left out
  // and the keys collected come from the same set of databases.
  auto dbs = pool.ListDatabases();
  Collector col;
  col.search = search;
  // Only the paused listing may take "$" from the databases. In the other states step 4 appends
  // it, and letting it through here as well would list it twice.
  col.allow_unbound = state == ListState::kPaused;
  // 1. Listing the active keys means leaving out the paused ones, wherever they are paused: a
  // key lives in one database, but its pause may be recorded in any.
  std::set<std::string> paused_all;
  // This has to be a full pass before anything is collected. If key k waits in database A and its
  // pause is recorded in B, a check made while visiting A alone would still list k as active.
  if (state == ListState::kActive) {
    for (const auto& [id, db] : dbs) {
      auto paused = database::PausedFlowControlKeys(ctx, db->FlowControl(), user.id());
      if (!paused) return {{}, InternalServerError(kFailedPaused + paused.error().ToString())};
      paused_all.insert(paused->begin(), paused->end());
    }
  }
  // 2. Each database's keys: its paused ones, or the ones with a wait list (plus the paused
  // ones when all are asked for).
  for (const auto& [id, db] : dbs) {
    if (state == ListState::kPaused) {
      // The wait lists are read only when the filter asks for them, which saves a read per
      // database otherwise.
      std::set<std::string> waiting;
      if (only_with_waitlist) {
        auto w = database::WaitlistFlowControlKeys(ctx, db->FlowControl(), user.id());
        if (!w) return {{}, InternalServerError(kFailedWaitlists + w.error().ToString())};
        waiting.insert(w->begin(), w->end());
      }
      auto paused = database::PausedFlowControlKeys(ctx, db->FlowControl(), user.id());
      if (!paused) return {{}, InternalServerError(kFailedPaused + paused.error().ToString())};
      for (const auto& k : *paused) {
        if (only_with_waitlist && !waiting.count(k)) continue;
        col.Add(db, k);
      }
      continue;
    }
    auto w = database::WaitlistFlowControlKeys(ctx, db->FlowControl(), user.id());
    if (!w) return {{}, InternalServerError(kFailedWaitlists + w.error().ToString())};
    for (const auto& k : *w) {
      if (state == ListState::kActive && paused_all.count(k)) continue;
      col.Add(db, k);
    }
    // With the wait list filter on, a key that is merely paused must stay out, so the paused set
    // is added only without it. Keys already taken from the wait lists are ignored by the
    // Collector.
    if (state == ListState::kAll && !only_with_waitlist) {
      auto paused = database::PausedFlowControlKeys(ctx, db->FlowControl(), user.id());
      if (!paused) return {{}, InternalServerError(kFailedPaused + paused.error().ToString())};
      for (const auto& k : *paused) col.Add(db, k);
    }
  }
  // 3. Keys that hold no wait list now are still known from the registry of keys in use, so
  // a key shows up as soon as it was used, until the page is full.
  if (state != ListState::kPaused && !only_with_waitlist && !col.Full()) {
    auto reg = FlowControlKeysFromRegistry(ctx, dbs, user.id(), search);
    if (!reg) return {{}, InternalServerError(reg.error().ToString())};
    // Keys seen in the earlier steps are skipped, so a key keeps the database where its wait list
    // or pause was found even if another database's registry names it too.
    for (const auto& e : *reg) {
      if (state == ListState::kActive && paused_all.count(e.key)) continue;
      col.Add(e.db, e.key, e.last_use);
    }
  }
  // 4. The counters of every key found, and the tasks without a key as their own entry "$".
  auto [list, err] = FetchFlowControlDetails(ctx, col.entries, user.id());
  if (err) return {{}, err};
  // A search term leaves "$" out, and the paused listing has already taken it from the paused sets
  // if it was there. It is appended past the Collector, so it doesn't count toward the cap: 1000
  // keys plus "$" make 1001 entries.
  if (state != ListState::kPaused && search.empty()) {
    auto [unbound, uerr] = GetUnboundFlowControl(api, ctx, user);
    if (uerr) return {{}, uerr};
    if (unbound.WaitListSize != 0) list.push_back(unbound);
  }
  // Sorting comes last so that "$" takes its place by wait list size like any other key. The
  // registry's order by last use doesn't survive to the response; it only decided which keys got
  // in.
  SortFlowControls(list);
  return {std::move(list), std::nullopt};
}

struct ListFlowControlRequest : server::Validator {
  std::string search, state;
  bool onlyWithWaitlist = false;
  void BindQuery(server::QueryBinder& b) override {
    b.Field("search", &search);
    b.Field("state", &state);
    b.Field("onlyWithWaitlist", &onlyWithWaitlist);
  }
  base::Status Validate() const override {
    server::FieldRules rules("ListFlowControlRequest");
    // An empty state passes and later means all keys. The match is exact, so "Paused" is refused.
    if (!state.empty() && state != "paused" && state != "active") rules.Fail("State", "oneof");
    return rules.Result();
  }
};

struct PinFlowControlRequest : server::Validator {
  // -1 stands for a parameter that wasn't given. That keeps an explicit 0 apart from a missing
  // one, and PinFlowControl answers the two with different errors.
  int64_t parallelism = -1, rate = -1, period = -1;
  void BindQuery(server::QueryBinder& b) override {
    b.Field("parallelism", &parallelism);
    b.Field("rate", &rate);
    b.Field("period", &period);
  }
  base::Status Validate() const override { return base::Ok(); }
};

// False covers both a missing parameter and an explicit false; UnpinFlowControl treats the two
// alike.
struct UnpinFlowControlRequest : server::Validator {
  bool parallelism = false, rate = false;
  void BindQuery(server::QueryBinder& b) override {
    b.Field("parallelism", &parallelism);
    b.Field("rate", &rate);
  }
  base::Status Validate() const override { return base::Ok(); }
};

// Requires only that the key is present, so "$" passes here, unlike in KeyToPin. `record` names
// the request in the validation error, which is why each route hands in its own.
std::pair<std::string, MaybeError> KeyParam(server::Ctx& c, const char* record) {
  std::string key = c.Param(kKeyParam);
  if (auto st = server::FieldRules(record).Required("FlowControlKey", key).Result(); !st) {
    return {"", BadRequestError(st.error().ToString())};
  }
  return {key, std::nullopt};
}

// The key of a pin or unpin: present and of resource-name form ("$" cannot be pinned).
std::pair<std::string, MaybeError> KeyToPin(server::Ctx& c) {
  std::string key = c.Param(kKeyParam);
  if (key.empty()) return {"", BadRequestError(kKeyMissing)};
  if (auto bad = validation::CheckResourceName("flowControlKey", key)) {
    return {"", BadRequestError(bad->Text())};
  }
  return {key, std::nullopt};
}

// The partition of the database that holds the key.
base::Result<partition::Partition*> KeyPartition(pool::Pool& pool, const std::string& key) {
  ZV_ASSIGN_OR_RETURN(auto db, pool.GetDatabaseWithHash(key));
  // The key is hashed twice, first to pick the database and then the partition inside it, so a
  // given key leads to the same partition for pause, resume, reset and pin. The pointer is
  // borrowed; the caller must not delete it.
  return &db->PartitionWithHash(key);
}

using PartitionOp = base::Status (partition::Partition::*)(const Context&, std::string_view,
                                                           std::string_view);

// The shared body of reset, pause and resume, which differ only in the partition method, the
// record name and the response body. User and key are checked before the pool is asked for, so a
// bad request ends with no database touched.
base::Status KeyAction(Public& api, server::Ctx& c, const char* record, PartitionOp op,
                       bool ok_body) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [key, kerr] = KeyParam(c, record);
  if (kerr) return WriteError(c, *kerr);
  auto [pool, perr] = DatabasePool(api);
  if (perr) return WriteError(c, *perr);
  auto part = KeyPartition(*pool, key);
  if (!part) return WriteError(c, InternalServerError(part.error().ToString()));
  // `op` is a pointer to a Partition method, so `*part` first unwraps the Result to the partition
  // pointer and the second `*` gives the object it is called on.
  if (auto st = ((**part).*op)(c.Context(), user->id(), key); !st) {
    return WriteError(c, InternalServerError(st.error().ToString()));
  }
  return c.SendString(200, ok_body ? "OK" : "");
}

}  // namespace

// The user's global parallelism per database of the pool, by database id.
std::pair<std::map<std::string, GlobalParallelism>, MaybeError> ListGlobalParallelismDetailed(
    const Context& ctx, pool::Pool& pool, const std::string& user_id) {
  std::map<std::string, GlobalParallelism> out;
  for (const auto& [id, db] : pool.ListDatabases()) {
    // The pipe is handed the address of `g`, so `g` is declared first and outlives it, and it is
    // copied into `out` only after Exec has succeeded.
    GlobalParallelism g;
    redisutil::Pipeline pipe(db->RedisClient().Pipeline());
    database::AddGlobalParallelismToPipe(ctx, pipe, user_id, &g);
    if (auto st = pipe.Exec(ctx); !st) {
      return {{},
              InternalServerError("failed to list global parallelism, pipeline failed " +
                                  st.error().ToString() + ", db " + id)};
    }
    out[id] = g;
  }
  return {std::move(out), std::nullopt};
}

// Folds the per-database figures into one for the user. The limit is the largest one, not the sum,
// because a pin writes the same value to every database. The running counts do add up. Limits of
// 10 and 10 with counts 3 and 4 give 10 and 7. One pinned database makes the whole read as pinned.
std::pair<GlobalParallelism, MaybeError> ListGlobalParallelism(const Context& ctx, pool::Pool& pool,
                                                               const proto::User& user) {
  auto [all, err] = ListGlobalParallelismDetailed(ctx, pool, user.id());
  GlobalParallelism g;
  if (err) return {g, err};
  for (const auto& [id, x] : all) {
    g.ParallelismMax = std::max(g.ParallelismMax, x.ParallelismMax);
    g.ParallelismCount += x.ParallelismCount;
    g.IsPinnedParallelism = g.IsPinnedParallelism || x.IsPinnedParallelism;
  }
  return {g, std::nullopt};
}

namespace handlers {

base::Status ListFlowControl(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [key, kerr] = KeyParam(c, "GetFlowControlRequest");
  if (kerr) return WriteError(c, *kerr);
  auto [pool, perr] = DatabasePool(api);
  if (perr) return WriteError(c, *perr);
  FlowControl f;
  // "$" isn't looked up by hash like a named key; its wait list size is asked from the pipe.
  if (key == kUnbound) {
    auto [unbound, err] = GetUnboundFlowControl(api, c.Context(), *user);
    if (err) return WriteError(c, *err);
    f = unbound;
  } else {
    auto db = pool->GetDatabaseWithHash(key);
    if (!db) return WriteError(c, InternalServerError(db.error().ToString()));
    auto [one, st] = database::GetFlowControl(c.Context(), (*db)->FlowControl(), user->id(), key);
    if (!st) return WriteError(c, InternalServerError(st.error().ToString()));
    f = std::move(one);
    // The key is set from the request, so the response names the key that was asked for whatever
    // the lookup filled in.
    f.FlowControlKey = key;
  }
  return SendRecord(c, 200, FlowControlValue(f));
}

base::Status ListFlowControls(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  ListFlowControlRequest req;
  if (auto st = server::QueryParser(c, req); !st) {
    return WriteError(c, BadRequestError(st.error().ToString()));
  }
  auto [pool, perr] = DatabasePool(api);
  if (perr) return WriteError(c, *perr);
  // Any state other than the two named falls through to kAll, which is how an empty parameter
  // lists everything.
  ListState state = req.state == "active"   ? ListState::kActive
                    : req.state == "paused" ? ListState::kPaused
                                            : ListState::kAll;
  auto [list, err] =
      ListKeys(api, c.Context(), *pool, *user, req.search, req.onlyWithWaitlist, state);
  if (err) return WriteError(c, *err);
  std::vector<RedactValue> out;
  for (const auto& f : list) out.push_back(FlowControlValue(f));
  return SendRecord(c, 200, RedactValue::List(std::move(out)));
}

// Answers 200 with an empty body, while pause and resume answer "OK".
base::Status ResetFlowControlRate(Public& api, server::Ctx& c) {
  return KeyAction(api, c, "GetFlowControlRequest", &partition::Partition::ResetFlowControlRate,
                   false);
}

base::Status PauseFlowControl(Public& api, server::Ctx& c) {
  return KeyAction(api, c, "PauseFlowControlRequest", &partition::Partition::PauseFlowControl,
                   true);
}

base::Status ResumeFlowControl(Public& api, server::Ctx& c) {
  return KeyAction(api, c, "ResumeFlowControlRequest", &partition::Partition::ResumeFlowControl,
                   true);
}

// Sets a fixed parallelism, a rate with its period, or both for one key. The values are checked
// before the pool is asked for, so a refused request changes nothing.
base::Status PinFlowControl(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  PinFlowControlRequest req;
  if (auto st = server::QueryParser(c, req); !st) {
    return WriteError(c, BadRequestError(st.error().ToString()));
  }
  auto [key, kerr] = KeyToPin(c);
  if (kerr) return WriteError(c, *kerr);
  const int64_t p = req.parallelism, r = req.rate, t = req.period;
  // Zero is tested first, so parallelism=0 alone gets the zero value error rather than passing as
  // a configuration.
  if (p == 0 || r == 0 || t == 0) return WriteError(c, BadRequestError(kZeroValue));
  if (p == -1 && r == -1 && t == -1) return WriteError(c, BadRequestError(kNoValue));
  // Rate and period are only valid as a pair: rate=10 without a period gives false != true and is
  // refused, while parallelism=5 alone gives true != true and goes on. The -1 of a value not given
  // is passed on to the partition as it is.
  if ((r == -1) != (t == -1)) return WriteError(c, BadRequestError(kRateAndPeriod));
  auto [pool, perr] = DatabasePool(api);
  if (perr) return WriteError(c, *perr);
  auto part = KeyPartition(*pool, key);
  if (!part) return WriteError(c, InternalServerError(part.error().ToString()));
  if (auto st = (*part)->PinFlowControl(c.Context(), user->id(), key, p, r, t); !st) {
    return WriteError(c, InternalServerError(st.error().ToString()));
  }
  return c.SendString(200, "OK");
}

base::Status UnpinFlowControl(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  UnpinFlowControlRequest req;
  if (auto st = server::QueryParser(c, req); !st) {
    return WriteError(c, BadRequestError(st.error().ToString()));
  }
  auto [key, kerr] = KeyToPin(c);
  if (kerr) return WriteError(c, *kerr);
  bool parallelism = req.parallelism, rate = req.rate;
  // Naming neither part means both. With rate=true alone only the rate is unpinned, while
  // parallelism=false&rate=false has the same effect as no parameters at all.
  if (!parallelism && !rate) parallelism = rate = true;
  auto [pool, perr] = DatabasePool(api);
  if (perr) return WriteError(c, *perr);
  auto part = KeyPartition(*pool, key);
  if (!part) return WriteError(c, InternalServerError(part.error().ToString()));
  if (auto st = (*part)->UnpinFlowControl(c.Context(), user->id(), key, parallelism, rate); !st) {
    return WriteError(c, InternalServerError(st.error().ToString()));
  }
  return c.SendString(200, "OK");
}

base::Status GetGlobalParallelism(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [pool, perr] = DatabasePool(api);
  if (perr) return WriteError(c, *perr);
  auto [g, err] = ListGlobalParallelism(c.Context(), *pool, *user);
  if (err) return WriteError(c, *err);
  return c.SendJson(200, g.ToJson());
}

base::Status PinGlobalParallelism(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  // A missing parameter and one that doesn't parse both leave -1, so they get the same "must be
  // provided" answer as a negative number.
  int64_t value = -1;
  if (auto q = c.Query("parallelism")) {
    if (auto n = ParseInt(*q)) value = *n;
  }
  // A negative value is no limit at all (stored, it would read as an unpinned one), and 0 would
  // stop every delivery of the user: both are refused as the per-key pin refuses them.
  if (value < 0) return WriteError(c, BadRequestError(kParallelismMissing));
  if (value == 0) return WriteError(c, BadRequestError(kZeroValue));
  const int64_t quota = user->quota().maxglobalparallelism();
  // The quota itself is allowed: with a quota of 200, a value of 200 passes and 250 is refused
  // with both numbers in the message.
  if (value > quota) {
    return WriteError(c, BadRequestError("parallelism " + std::to_string(value) +
                                         " exceeds user quota " + std::to_string(quota)));
  }
  auto [pool, perr] = DatabasePool(api);
  if (perr) return WriteError(c, *perr);
  // The limit belongs to the user and not to a key, so no hash picks a database and the value is
  // written to each one in the pool. ListGlobalParallelism reads them all back.
  for (const auto& [id, db] : pool->ListDatabases()) {
    if (auto st = database::PinGlobalParallelism(c.Context(), db->FlowControl(), user->id(), value);
        !st) {
      return WriteError(c, InternalServerError(st.error().ToString()));
    }
  }
  return c.SendString(200, "OK");
}

// Visits every database, as the pin does, and hands each the user's quota, the same bound a pinned
// value is checked against. The loop ends at the first error, and "OK" is sent only when all calls
// succeeded.
base::Status UnpinGlobalParallelism(Public& api, server::Ctx& c) {
  auto [user, uerr] = GetUserFromContext(c);
  if (uerr) return WriteError(c, *uerr);
  auto [pool, perr] = DatabasePool(api);
  if (perr) return WriteError(c, *perr);
  for (const auto& [id, db] : pool->ListDatabases()) {
    if (auto st = database::UnpinGlobalParallelism(c.Context(), db->FlowControl(), user->id(),
                                                   user->quota().maxglobalparallelism());
        !st) {
      return WriteError(c, InternalServerError(st.error().ToString()));
    }
  }
  return c.SendString(200, "OK");
}

}  // namespace handlers

}  // namespace zolvex::api::publicapi

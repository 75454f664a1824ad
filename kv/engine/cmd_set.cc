// The set commands: adding, removing, membership and listing on one key; SMOVE across two
// keys; the set algebra SINTER, SUNION, SDIFF with their storing forms; the counting commands
// SINTERCARD, SDIFFCARD and SUNIONCARD (the last two this server's own, SUNIONCARD with an
// approximate form through a HyperLogLog); and the SSCAN cursor.
#include "kv/engine/cmd_set.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "kv/engine/cmd_frame.h"
#include "kv/engine/handlers.h"
#include "kv/engine/name_walk.h"
#include "kv/errors/errors.h"
#include "kv/store/set_store.h"
#include "kv/util/glob.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {

namespace {

namespace notify = util::notify;
using namespace cmdframe;
using store::RedisDB;
using store::SetStore;

// Stands for an absent LIMIT, so the counting code can compare against the limit without a
// separate flag. parseLimit turns a given 0 into it as well.
constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
// Bounds negative SRANDMEMBER counts. There the client alone sets the reply length, because
// members may repeat, while a positive count is cut to the size of the set.
constexpr int64_t kMaxRandomCount = 1000000;
constexpr int64_t kScanMaxCount = 1000;
constexpr int64_t kScanDefaultCount = 10;

// Several strings borrowed from the handler's arguments, or owned once the closure is queued.
struct ArgList {
  // Must stay declared before `items`: members are initialised in declaration order, and the copy
  // constructor builds `items` over `owned`.
  std::vector<std::string> owned;
  std::span<const std::string> items;
  ArgList() = default;
  explicit ArgList(std::span<const std::string> s) : items(s) {}
  // Copying is what turns borrowed strings into owned ones: the strings are cloned and `items` is
  // pointed at the clones. A defaulted copy would leave `items` on the source's strings. Declaring
  // this also suppresses the implicit move constructor, so moving a state that holds an ArgList
  // copies the strings too.
  ArgList(const ArgList& o) : owned(o.items.begin(), o.items.end()), items(owned) {}
  ArgList& operator=(const ArgList&) = delete;
};

void notifySet(CommandEnv& e, Context& ctx, std::string_view key, std::string_view event) {
  notifyEvent(e, ctx, notify::kSet, key, event);
}

void keyMissIf(CommandEnv& e, Context& ctx, store::KeyEvents ev, std::string_view key) {
  if (store::IsKeyMissed(ev)) notifyKeyMiss(e, ctx, key);
}

// "keymiss" for each of the keys that does not exist.
void notifyMissingKeys(CommandEnv& e, RedisDB& db, Context& ctx,
                       std::span<const std::string> keys) {
  // With notifications off, this saves one existence lookup per key. When they are on, a missing
  // key named twice is reported twice.
  if (e.NotifyFlags() == 0) return;
  for (const std::string& k : keys) {
    if (!db.Exists(k)) notifyKeyMiss(e, ctx, k);
  }
}

// Works for any container with size() and iteration over strings. BeginSet leaves the protocol
// difference to the client: the same call gives a plain array in RESP2 and a set type in RESP3.
template <typename Members>
void writeSet(Client& c, const Members& members) {
  c.BeginSet(static_cast<int64_t>(members.size()));
  for (const auto& m : members) c.WriteBlob(m);
}

// A pseudo-random source per thread, for the repeated picks of SRANDMEMBER.
std::mt19937_64& rng() {
  // Seeded on a thread's first call and kept for its later ones. As threads share no generator, no
  // lock is needed.
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

// ---- SADD, SREM ----

struct MembersState {
  std::string key;
  ArgList members;
};

// Replies with the number of members actually added. Adding members that are all present already
// gives 0, no "sadd" event and a false return, the same return as for an error. For a key that did
// not exist, the "new" event goes out ahead of "sadd".
bool runSAdd(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, MembersState& s) {
  auto r = SetStore(db).Add(s.key, s.members.items);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  c.WriteInt(r.value);
  notifyNew(e, ctx, r.events, s.key);
  if (r.value > 0) notifySet(e, ctx, s.key, "sadd");
  return r.value > 0;
}

void cmdSAdd(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  MembersState s;
  s.key = std::move(args[0]);
  // The span starts after the key, so moving args[0] into the state leaves the member strings it
  // points at untouched.
  s.members.items = std::span<const std::string>(args.data() + 1, args.size() - 1);
  e.Execute(client, name, s.key, bindWrite<MembersState, runSAdd>(e, client, s));
}

// "srem" is sent before any "del", so a subscriber sees the removal first and then the loss of the
// key when its last member went.
bool runSRem(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, MembersState& s) {
  auto r = SetStore(db).Remove(s.key, s.members.items);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  c.WriteInt(r.value);
  if (r.value > 0) notifySet(e, ctx, s.key, "srem");
  notifyDel(e, ctx, r.events, s.key);
  return true;
}

void cmdSRem(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  MembersState s;
  s.key = std::move(args[0]);
  s.members.items = std::span<const std::string>(args.data() + 1, args.size() - 1);
  // Removing members shrinks the data, so this asks to be exempt from the limits, as SPOP does.
  // SADD and SMOVE pass no such option.
  e.Execute(client, name, s.key, bindWrite<MembersState, runSRem>(e, client, s),
            {.ExemptFromLimits = true});
}

// ---- SCARD, SISMEMBER, SMISMEMBER, SMEMBERS ----

void runSCard(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, std::string& key) {
  auto r = SetStore(db).Cardinality(key);
  if (!r.ok()) return c.WriteError(r.status.error());
  c.WriteInt(r.value);
  keyMissIf(e, ctx, r.events, key);
}

void cmdSCard(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  e.Query(client, name, args[0], bindRead<std::string, runSCard>(e, client, args[0]));
}

struct MemberState {
  std::string key;
  std::string member;
};

void runSIsMember(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, MemberState& s) {
  auto r = SetStore(db).IsMember(s.key, s.member);
  if (!r.ok()) return c.WriteError(r.status.error());
  c.WriteInt(r.value ? 1 : 0);
  keyMissIf(e, ctx, r.events, s.key);
}

void cmdSIsMember(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  MemberState s{std::move(args[0]), std::move(args[1])};
  e.Query(client, name, s.key, bindRead<MemberState, runSIsMember>(e, client, s));
}

// The reply has one 0 or 1 per requested member, in request order. A missing key gives zeros, not
// an error, plus a "keymiss" event.
void runSMIsMember(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, MembersState& s) {
  auto r = SetStore(db).AreMembers(s.key, s.members.items);
  if (!r.ok()) return c.WriteError(r.status.error());
  c.BeginArray(static_cast<int64_t>(r.value.size()));
  for (bool b : r.value) c.WriteInt(b ? 1 : 0);
  keyMissIf(e, ctx, r.events, s.key);
}

void cmdSMIsMember(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  MembersState s;
  s.key = std::move(args[0]);
  s.members.items = std::span<const std::string>(args.data() + 1, args.size() - 1);
  e.Query(client, name, s.key, bindRead<MembersState, runSMIsMember>(e, client, s));
}

void runSMembers(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, std::string& key) {
  auto r = SetStore(db).Get(key);
  if (!r.ok()) return c.WriteError(r.status.error());
  // A missing key arrives here as a successful result with no value, so it needs its own test
  // after the error check; dereferencing it below would be invalid.
  if (!r.value) {
    c.BeginSet(0);
    return notifyKeyMiss(e, ctx, key);
  }
  writeSet(c, r.value->Value());
}

void cmdSMembers(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  e.Query(client, name, args[0], bindRead<std::string, runSMembers>(e, client, args[0]));
}

// ---- SRANDMEMBER, SPOP ----

struct CountState {
  std::string key;
  bool has_count = false;
  int64_t count = 1;
};

// Three reply shapes: without a count, one member or null; with a count of zero or more, up to
// that many distinct members; with a negative count, exactly -count picks that may repeat. For a
// set of 3, count 5 returns 3 members and count -5 returns 5.
void runSRandMember(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, CountState& s) {
  auto r = SetStore(db).Members(s.key);
  if (!r.ok()) return c.WriteError(r.status.error());
  keyMissIf(e, ctx, r.events, s.key);
  const std::vector<std::string>& m = r.value;
  if (!s.has_count) {
    if (m.empty()) return c.WriteNull();
    return c.WriteBlob(m.front());
  }
  // This must come before the negative branch, where `m.size() - 1` on an empty vector would wrap
  // round to a huge upper bound.
  if (m.empty()) return c.BeginArray(0);
  if (s.count >= 0) {
    // Takes a prefix of the list the store returned. Set members are distinct, so no name can
    // appear twice here.
    const size_t n = std::min<size_t>(static_cast<size_t>(s.count), m.size());
    c.BeginArray(static_cast<int64_t>(n));
    for (size_t i = 0; i < n; ++i) c.WriteBlob(m[i]);
    return;
  }
  // The negation cannot overflow, because cmdSRandMember refuses counts below -kMaxRandomCount
  // before the state gets here.
  const int64_t n = -s.count;
  std::uniform_int_distribution<size_t> pick(0, m.size() - 1);
  // An array and not a set type, since independent picks can give the same member again.
  c.BeginArray(n);
  for (int64_t i = 0; i < n; ++i) c.WriteBlob(m[pick(rng())]);
}

void cmdSRandMember(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  if (args.size() > 2) return refuse(client, errors::kSyntax);
  CountState s;
  if (args.size() == 2) {
    if (!parseInt(client, args[1], &s.count)) return;
    // Large positive counts need no such check, as runSRandMember cuts them to the size of the
    // set.
    if (s.count < -kMaxRandomCount) return refuse(client, errors::kTooLargeRandomCount);
    s.has_count = true;
  }
  s.key = std::move(args[0]);
  e.Query(client, name, s.key, bindRead<CountState, runSRandMember>(e, client, s));
}

// An empty result gets a null reply whether or not a count was given, and returns false with no
// event. Otherwise "spop" is sent first, followed by "del" if the pop emptied the key.
bool runSPop(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, CountState& s) {
  auto r = SetStore(db).PopRandomMembers(s.key, s.count);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  if (r.value.empty()) {
    c.WriteNull();
    return false;
  }
  if (s.has_count) {
    writeSet(c, r.value);
  } else {
    c.WriteBlob(r.value.front());
  }
  notifySet(e, ctx, s.key, "spop");
  notifyDel(e, ctx, r.events, s.key);
  return true;
}

void cmdSPop(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty() || args.size() > 2) return wrongArgs(client, name);
  CountState s;
  if (args.size() == 2) {
    if (!parseInt(client, args[1], &s.count)) return;
    // Unlike SRANDMEMBER, a negative count has no meaning here: a popped member is gone and cannot
    // be picked again.
    if (s.count < 0) return refuse(client, errors::kIndexOutOfRange);
    s.has_count = true;
  }
  s.key = std::move(args[0]);
  e.Execute(client, name, s.key, bindWrite<CountState, runSPop>(e, client, s),
            {.ExemptFromLimits = true});
}

// ---- SMOVE ----

struct MoveState {
  std::vector<std::string> keys;  // source, destination
  std::string member;
};

// A member that is not in the source gives 0 and no events. A successful move reports the source
// first, then the destination: "srem", "del" if the source became empty, "new" if the destination
// was created, "sadd".
bool runSMove(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, MoveState& s) {
  auto r = SetStore(db).Move(s.keys[0], s.keys[1], s.member);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  c.WriteInt(r.value.moved ? 1 : 0);
  if (!r.value.moved) return false;
  notifySet(e, ctx, s.keys[0], "srem");
  notifyDel(e, ctx, r.value.source, s.keys[0]);
  notifyNew(e, ctx, r.value.destination, s.keys[1]);
  notifySet(e, ctx, s.keys[1], "sadd");
  return true;
}

void cmdSMove(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  MoveState s;
  s.keys = {std::move(args[0]), std::move(args[1])};
  s.member = std::move(args[2]);
  // Both keys are passed to Execute, not just the source, because the handler changes both.
  e.Execute(client, name, s.keys, bindWrite<MoveState, runSMove>(e, client, s));
}

// ---- SSCAN ----

struct ScanState {
  std::string key;
  int64_t cursor = 0;
  int64_t count = kScanDefaultCount;
  bool has_match = false;
  std::string match;
};

// The page's members, after MATCH, under the cursor `next`.
void writeSScanPage(Client& c, const ScanState& s, int64_t next, std::vector<std::string> page) {
  if (s.has_match) page = util::MatchKeys(page, s.match);
  c.BeginArray(2);
  c.WriteBlob(std::to_string(next));
  c.BeginArray(static_cast<int64_t>(page.size()));
  for (const std::string& name : page) c.WriteBlob(name);
}

// Supplies WalkNamePage with the set-specific steps: listing all members, reporting a missing key,
// testing a run of names for membership, and writing the page. The callbacks capture `sets` and
// `s` by reference, so they are valid only while this call runs.
void runSScan(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, ScanState& s) {
  SetStore sets(db);
  WalkNamePage(
      e, c, db, ctx, s.key, s.cursor, s.count, [&] { return sets.Members(s.key); },
      [&](store::KeyEvents ev) { keyMissIf(e, ctx, ev, s.key); },
      [&](std::span<const std::string> run, std::vector<bool>* found) -> store::OpStatus {
        auto v = sets.AreMembers(s.key, run);
        // `found` is filled only on success; on failure the returned status is what counts.
        if (v.ok()) *found = std::move(v.value);
        return std::move(v.status);
      },
      [&](int64_t next, std::vector<std::string> page) {
        writeSScanPage(c, s, next, std::move(page));
      });
}

void cmdSScan(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  ScanState s;
  std::optional<int64_t> cursor = store::ParseDecimalInt(args[1]);
  if (!cursor || *cursor < 0) return refuse(client, errors::kInvalidCursor);
  s.cursor = *cursor;
  // Options come in word and value pairs, in any order. A word without a value is a syntax error,
  // and when an option is repeated the last one wins.
  for (size_t i = 2; i < args.size(); i += 2) {
    const std::string word = absl::AsciiStrToLower(args[i]);
    if (i + 1 >= args.size() || (word != "count" && word != "match")) {
      return refuse(client, errors::kSyntax);
    }
    if (word == "count") {
      int64_t count = 0;
      if (!parseInt(client, args[i + 1], &count)) return;
      // COUNT is adjusted, not refused: 0 or -5 becomes 10, 5000 becomes 1000, and 50 stays 50.
      s.count = count <= 0 ? kScanDefaultCount : std::min(count, kScanMaxCount);
    } else {
      s.has_match = true;
      s.match = std::move(args[i + 1]);
    }
  }
  s.key = std::move(args[0]);
  e.Query(client, name, s.key, bindRead<ScanState, runSScan>(e, client, s));
}

// ---- SINTER, SUNION, SDIFF and their storing forms ----

enum class Algebra { kInter, kUnion, kDiff };

// `event` can stay a borrowed view even when the state is copied for the queue, because the
// storing handlers pass string literals.
struct AlgebraState {
  ArgList keys;  // for the storing forms: the destination first
  Algebra op = Algebra::kInter;
  bool store = false;
  std::string_view event;
};

// The keys ordered by ascending cardinality (a missing key and one of another kind count 0).
std::vector<std::string> bySize(SetStore& sets, std::span<const std::string> keys) {
  std::vector<std::pair<int64_t, std::string>> sized;
  sized.reserve(keys.size());
  for (const std::string& k : keys) {
    auto r = sets.Cardinality(k);
    // A key of another kind is not reported here. Counting it as 0 moves it to the front, where
    // the following read of the first key meets the error.
    sized.emplace_back(r.ok() ? r.value : 0, k);
  }
  // The sort is stable, so keys of equal size keep the order the client gave. Sizes 5, 2, 2 for a,
  // b, c give b, c, a.
  std::stable_sort(sized.begin(), sized.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(sized.size());
  for (auto& [n, k] : sized) out.push_back(std::move(k));
  return out;
}

// Needs at least one key, which both callers guarantee through their argument checks. `order`
// affects intersections only: a union has no leading key, and a difference depends on its first
// key, so sorting would change the answer.
store::StoreResult<store::SetMembers> combine(SetStore& sets, Algebra op,
                                              std::span<const std::string> keys, bool order) {
  switch (op) {
    case Algebra::kUnion:
      return sets.Union(keys);
    case Algebra::kDiff:
      return sets.Diff(keys[0], keys.subspan(1));
    case Algebra::kInter:
      break;
  }
  if (!order) return sets.Intersection(keys[0], keys.subspan(1));
  std::vector<std::string> sorted = bySize(sets, keys);
  return sets.Intersection(sorted[0], std::span<const std::string>(sorted).subspan(1));
}

void runAlgebra(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, AlgebraState& s) {
  SetStore sets(db);
  auto r = combine(sets, s.op, s.keys.items, true);
  if (!r.ok()) {
    c.WriteError(r.status.error());
  } else {
    writeSet(c, r.value);
  }
  notifyMissingKeys(e, db, ctx, s.keys.items);
}

// The result is computed in full before the destination is touched, so the destination may also be
// one of the sources, and a source of the wrong kind leaves it as it was.
bool runAlgebraStore(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, AlgebraState& s) {
  SetStore sets(db);
  const std::string& dest = s.keys.items[0];
  std::span<const std::string> sources = s.keys.items.subspan(1);
  auto r = combine(sets, s.op, sources, false);
  // Must run before the write. If the destination is also a missing source, it would exist
  // afterwards and its "keymiss" would be lost.
  notifyMissingKeys(e, db, ctx, sources);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  // The destination may be a document in search indexes. Its entries are dropped before its value
  // is replaced, and a failure here returns with the old value still in place.
  store::KeyIndexes idx = db.indexStore().IndexesOf(dest);
  if (!idx.empty()) {
    if (auto st = db.searchStore().DeleteDocuments(dest, idx); !st.ok()) {
      c.WriteError(st.error());
      return false;
    }
  }
  // Taken now because `r.value` is moved into the store below.
  const int64_t n = static_cast<int64_t>(r.value.size());
  if (n > 0) {
    store::KeyEvents ev = sets.Overwrite(dest, std::move(r.value));
    c.WriteInt(n);
    notifyNew(e, ctx, ev, dest);
    notifySet(e, ctx, dest, s.event);
  } else {
    // An empty set is not stored: the destination is deleted, whatever it held, and the reply is
    // 0. "del" is sent only if there was a key to delete.
    const bool existed = db.Delete(dest);
    c.WriteInt(0);
    if (existed) notifyEvent(e, ctx, notify::kGeneric, dest, "del");
  }
  return true;
}

void cmdAlgebra(CommandEnv& e, Client& client, std::string_view name, Args args, Algebra op) {
  if (args.empty()) return wrongArgs(client, name);
  AlgebraState s;
  s.op = op;
  s.keys.items = std::span<const std::string>(args.data(), args.size());
  e.Query(client, name, s.keys.items, bindRead<AlgebraState, runAlgebra>(e, client, s));
}

void cmdAlgebraStore(CommandEnv& e, Client& client, std::string_view name, Args args, Algebra op,
                     std::string_view event) {
  if (args.size() < 2) return wrongArgs(client, name);
  AlgebraState s;
  s.op = op;
  s.store = true;
  s.event = event;
  s.keys.items = std::span<const std::string>(args.data(), args.size());
  // The destination's indexes are looked up before dispatch because Execute has to be given their
  // lock names along with the keys. A destination in no index takes the plain path.
  std::vector<std::string> locks = store::IndexLockNames(e.Store().indexStore().IndexesOf(args[0]));
  WriteCommand fn = bindWrite<AlgebraState, runAlgebraStore>(e, client, s);
  if (locks.empty()) return e.Execute(client, name, s.keys.items, std::move(fn));
  e.Execute(client, name, s.keys.items, std::move(fn), {.IndexKeys = locks});
}

// The handler table needs one function signature, so these thin wrappers fix the operation, and
// for the storing forms the event name as well.
void cmdSInter(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdAlgebra(e, c, n, a, Algebra::kInter);
}
void cmdSUnion(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdAlgebra(e, c, n, a, Algebra::kUnion);
}
void cmdSDiff(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdAlgebra(e, c, n, a, Algebra::kDiff);
}
void cmdSInterStore(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdAlgebraStore(e, c, n, a, Algebra::kInter, "sinterstore");
}
void cmdSUnionStore(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdAlgebraStore(e, c, n, a, Algebra::kUnion, "sunionstore");
}
void cmdSDiffStore(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdAlgebraStore(e, c, n, a, Algebra::kDiff, "sdiffstore");
}

// ---- SINTERCARD, SDIFFCARD, SUNIONCARD ----

enum class Card { kInter, kDiff, kUnion };

struct CardState {
  ArgList keys;
  Card op = Card::kInter;
  int64_t limit = kNoLimit;
  bool approx = false;
};

// A value that is not a number and a negative one get the same error. On failure the reply has
// already been written, so the caller just returns.
bool parseLimit(Client& client, std::string_view text, int64_t* out) {
  std::optional<int64_t> v = store::ParseDecimalInt(text);
  if (!v || *v < 0) {
    refuse(client, errors::kNegativeLimit);
    return false;
  }
  *out = *v == 0 ? kNoLimit : *v;
  return true;
}

// Difference and union are counted by the store. The intersection is counted here, by testing the
// members of the smallest set against the other sets, so that it can stop as soon as the limit is
// reached.
void runCard(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, CardState& s) {
  SetStore sets(db);
  std::span<const std::string> keys = s.keys.items;
  store::StoreResult<int64_t> r;
  switch (s.op) {
    case Card::kDiff:
      r = sets.DiffCardinality(keys[0], keys.subspan(1), s.limit);
      break;
    case Card::kUnion:
      r = s.approx ? sets.ApproxUnionCardinality(keys, s.limit)
                   : sets.UnionCardinality(keys, s.limit);
      break;
    case Card::kInter: {
      std::vector<std::string> sorted = bySize(sets, keys);
      auto first = sets.Members(sorted[0]);
      if (!first.ok()) {
        r.status = std::move(first.status);
        break;
      }
      // An empty smallest set makes the intersection empty without reading the others, and a
      // single key needs no comparison. The limit still applies: 7 members with LIMIT 3 give 3.
      if (first.value.empty() || sorted.size() == 1) {
        r.value = std::min<int64_t>(s.limit, static_cast<int64_t>(first.value.size()));
        break;
      }
      int64_t count = 0;
      for (const std::string& m : first.value) {
        bool all = true;
        // Stops at the first set that lacks the member. As the sets are in ascending size, the
        // smaller ones are tried first.
        for (size_t i = 1; i < sorted.size() && all; ++i) {
          auto in = sets.IsMember(sorted[i], m);
          if (!in.ok()) {
            r.status = std::move(in.status);
            break;
          }
          all = in.value;
        }
        // The break above leaves just the inner loop, with `all` still true. Without this check
        // the member whose lookup failed would be counted.
        if (!r.ok()) break;
        // `count` rises only for members found in all the sets. With LIMIT 2 and three common
        // members, the second one ends the loop and the reply is 2.
        if (all && ++count >= s.limit) break;
      }
      r.value = count;
      break;
    }
  }
  if (r.ok()) {
    c.WriteInt(r.value);
  } else {
    c.WriteError(r.status.error());
  }
  notifyMissingKeys(e, db, ctx, keys);
}

void cmdCard(CommandEnv& e, Client& client, std::string_view name, Args args, Card op) {
  if (args.size() < 2) return wrongArgs(client, name);
  std::optional<int64_t> numkeys = store::ParseDecimalInt(args[0]);
  if (!numkeys || *numkeys <= 0) return refuse(client, errors::NotPositive("numkeys"));
  const size_t rest = args.size() - 1;
  // Checked before the span is built, which would otherwise run past the arguments. The cast is
  // sound because numkeys is known to be positive. In "2 a b LIMIT 5", rest is 4, nk is 2 and the
  // options start at index 3.
  if (static_cast<uint64_t>(*numkeys) > rest) return refuse(client, errors::kTooManyKeys);
  const size_t nk = static_cast<size_t>(*numkeys);
  CardState s;
  s.op = op;
  s.keys.items = std::span<const std::string>(args.data() + 1, nk);
  char buf[16];
  size_t i = 1 + nk;
  // SINTERCARD accepts nothing or exactly one LIMIT pair after its keys. The limit is parsed
  // before surplus words are looked at, so a bad limit is reported ahead of a syntax error.
  if (op == Card::kInter) {
    if (args.size() - i == 1) return refuse(client, errors::kSyntax);
    if (args.size() - i >= 2) {
      if (upperWord(args[i], buf) != "LIMIT") return refuse(client, errors::kSyntax);
      if (!parseLimit(client, args[i + 1], &s.limit)) return;
      if (args.size() - i > 2) return refuse(client, errors::kSyntax);
    }
  } else {
    // SDIFFCARD and SUNIONCARD take options in a loop, so they may be repeated, the last LIMIT
    // winning. APPROX on SDIFFCARD and a LIMIT with no value both end in the syntax error.
    while (i < args.size()) {
      std::string_view w = upperWord(args[i], buf);
      if (op == Card::kUnion && w == "APPROX") {
        s.approx = true;
        ++i;
      } else if (w == "LIMIT" && i + 1 < args.size()) {
        if (!parseLimit(client, args[i + 1], &s.limit)) return;
        i += 2;
      } else {
        return refuse(client, errors::kSyntax);
      }
    }
  }
  e.Query(client, name, s.keys.items, bindRead<CardState, runCard>(e, client, s));
}

void cmdSInterCard(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdCard(e, c, n, a, Card::kInter);
}
void cmdSDiffCard(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdCard(e, c, n, a, Card::kDiff);
}
void cmdSUnionCard(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdCard(e, c, n, a, Card::kUnion);
}

// The single list of this family's commands. Registration and SetCommandHandlers both read it, so
// a new command needs just a row here.
constexpr NamedHandler kHandlers[] = {
    {"SADD", cmdSAdd},
    {"SCARD", cmdSCard},
    {"SDIFF", cmdSDiff},
    {"SDIFFCARD", cmdSDiffCard},
    {"SDIFFSTORE", cmdSDiffStore},
    {"SINTER", cmdSInter},
    {"SINTERSTORE", cmdSInterStore},
    {"SISMEMBER", cmdSIsMember},
    {"SMISMEMBER", cmdSMIsMember},
    {"SMEMBERS", cmdSMembers},
    {"SMOVE", cmdSMove},
    {"SPOP", cmdSPop},
    {"SRANDMEMBER", cmdSRandMember},
    {"SREM", cmdSRem},
    {"SSCAN", cmdSScan},
    {"SUNION", cmdSUnion},
    {"SUNIONCARD", cmdSUnionCard},
    {"SUNIONSTORE", cmdSUnionStore},
    {"SINTERCARD", cmdSInterCard},
};

}  // namespace

// The span covers a constant with static storage, so callers may keep it.
std::span<const NamedHandler> SetCommandHandlers() { return kHandlers; }

// The set entry kind is registered ahead of the commands that create and read such entries.
void RegisterSetCommands() {
  store::RegisterSetEntryKind();
  for (const NamedHandler& h : kHandlers) RegisterCmd(h.name, h.handler);
}

}  // namespace kv::engine

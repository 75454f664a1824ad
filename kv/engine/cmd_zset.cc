// The sorted-set commands: adding, scores and removal; range queries and their storing form;
// union, intersection and difference of several sets; pops and their blocking forms; ranks and
// the cursor scan. The score, score-bound and name-bound syntax here is the family's.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "kv/engine/cmd_frame.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"
#include "kv/store/number_text.h"
#include "kv/store/store_frame.h"
#include "kv/store/zset_store.h"
#include "kv/util/glob.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {

namespace {

namespace notify = util::notify;
using namespace cmdframe;
using store::KeyEvents;
using store::RedisDB;
using store::ScoredMember;
using store::SortedSetStore;
using util::sortedset::NodePtr;
using util::sortedset::SortedSet;
using util::sortedset::SortedSetNode;

// The family's own reply texts.
const base::Error kErrGTLTNX("ERROR GT, LT, and/or NX options at the same time are not compatible");
// "ERR at least 1 input key is needed for %s" and "ERR invalid aggregate: %s".
constexpr std::string_view kErrNoInputKeyPrefix = "ERR at least 1 input key is needed for ";
// The rejected word is appended in lower case, so AGGREGATE AVG is reported with "avg" at the end.
constexpr std::string_view kErrInvalidAggregatePrefix = "ERR invalid aggregate: ";

// Lowest count ZRANDMEMBER accepts; -1000000 itself still passes. A negative count allows repeats
// and so is not capped by the set size, which makes this the bound on the reply. It also keeps the
// negation in runZRandMember from overflowing.
constexpr int64_t kMaxRandomNegativeCount = -1000000;
// Used when ZSCAN names no COUNT, and also when the COUNT given is zero or negative.
constexpr int64_t kScanDefaultCount = 10;
// Larger COUNT values are lowered to this, which also bounds the vector that runZScan reserves for
// a page.
constexpr int64_t kScanMaxCount = 1000;
// Bounds the members one page looks at, matching or not. With a pattern that matches little, a
// page may therefore be empty and still carry a cursor other than 0.
constexpr int64_t kScanMaxVisits = 1000;

// ---- member-list replies ----

// A member list is an array of members; with scores, a flat member, score array in protocol 2
// and an array of [member, score] pairs in protocol 3.
void beginSortedSetResp(Client& c, int64_t n, bool with_scores, unsigned proto) {
  // Three members with scores announce 6 elements in protocol 2 and 3 in protocol 3. The count
  // must agree with what writeSortedSetScoredMemberResp then emits, or the client misreads the
  // rest of the stream.
  c.BeginArray(with_scores && proto == 2 ? 2 * n : n);
}

// Call it exactly as many times as the n given to beginSortedSetResp, with the same with_scores
// and proto. The two functions decide the shape separately and only fit together on equal flags.
void writeSortedSetScoredMemberResp(Client& c, std::string_view member, bool with_scores,
                                    unsigned proto, double score) {
  if (with_scores && proto == 3) c.BeginArray(2);
  c.WriteBlob(member);
  if (with_scores) c.WriteDouble(score);
}

void writeSortedSetNodeResp(Client& c, const SortedSetNode& n, bool with_scores, unsigned proto) {
  writeSortedSetScoredMemberResp(c, n.Key(), with_scores, proto, n.Score());
}

// ---- number and bound syntax ----

// Score text: the float text without digit separators; NaN refused.
std::optional<double> parseScore(std::string_view text) {
  if (text.find('_') != std::string_view::npos) return std::nullopt;
  std::optional<double> v = store::ParseFloatText(text);
  // NaN compares false with every number and so has no place in a score order. Infinities are not
  // refused here, which is why later arithmetic on scores can still produce a NaN.
  if (!v || std::isnan(*v)) return std::nullopt;
  return v;
}

// The store's score calls take exclusive flags, so callers pass !inclusive. Its name-range calls
// take the inclusive flags as they are; mixing up the two conventions silently shifts the ends of
// a range.
struct ScoreBound {
  double value = 0;
  bool inclusive = true;
};

// "(" makes a bound exclusive; an empty text is an exclusive bound at 0.
bool parseFloatRange(std::string_view text, ScoreBound* out) {
  if (text.empty()) {
    *out = {0, false};
    return true;
  }
  // "(1.5" gives an exclusive bound at 1.5, "1.5" an inclusive one. The flag is written before the
  // number is checked, so *out means something only when the function returns true.
  out->inclusive = text[0] != '(';
  std::optional<double> v = parseScore(out->inclusive ? text : text.substr(1));
  if (!v) return false;
  out->value = *v;
  return true;
}

// For a lone "-" or "+" the text is that sign itself, handed on to the store unchanged; otherwise
// it is the member name without its bracket.
struct LexBound {
  std::string text;
  bool inclusive = false;
};

// Exactly "-" or "+" pass unchanged; otherwise "[" (inclusive) or "(" (exclusive) is removed.
bool parseLexRange(std::string_view text, LexBound* out) {
  if (text == "-" || text == "+") {
    *out = {std::string(text), false};
    return true;
  }
  // A bare "abc" is refused, while "[abc" becomes "abc" inclusive. "[" alone is valid and stands
  // for the empty name.
  if (text.empty() || (text[0] != '[' && text[0] != '(')) return false;
  *out = {std::string(text.substr(1)), text[0] == '['};
  return true;
}

// On false the error reply has already been written, so a caller must return at once and write
// nothing more. The same holds for parseLexBounds and the other helpers here that take the client
// and return bool.
bool parseScoreBounds(Client& client, std::string_view a, std::string_view b, ScoreBound* x,
                      ScoreBound* y) {
  if (!parseFloatRange(a, x) || !parseFloatRange(b, y)) {
    refuse(client, errors::kInvalidFloatRange);
    return false;
  }
  return true;
}

bool parseLexBounds(Client& client, std::string_view a, std::string_view b, LexBound* x,
                    LexBound* y) {
  if (!parseLexRange(a, x) || !parseLexRange(b, y)) {
    refuse(client, errors::kInvalidStringRange);
    return false;
  }
  return true;
}

// Only `word` is folded, so `lower` must be given in lower case; a capital letter in it could
// never match. Comparing sizes first rules out prefixes, and nothing is allocated.
bool lowerIs(std::string_view word, std::string_view lower) {
  if (word.size() != lower.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (absl::ascii_tolower(static_cast<unsigned char>(word[i])) != lower[i]) return false;
  }
  return true;
}

// ---- closures and notifications ----

// Several keys borrowed from the handler's arguments, or owned once the closure is queued.
struct KeyList {
  // Filled only by the copy constructor. While a handler runs, this stays empty and `keys` views
  // strings that belong to someone else.
  std::vector<std::string> owned;
  // What the run functions read. The handler's strings behind it must be neither moved nor changed
  // while this object is in its borrowed form.
  std::span<const std::string> keys;
  KeyList() = default;
  // Copies from o.keys, not o.owned, because a borrowing source has nothing in `owned`. `owned`
  // must stay declared before `keys`: members are built in declaration order, and `keys` has to
  // view the finished strings of this copy. Declaring this constructor also suppresses the
  // implicit move, so moving a state that holds a KeyList copies the strings.
  KeyList(const KeyList& o) : owned(o.keys.begin(), o.keys.end()), keys(owned) {}
  // Memberwise assignment would leave `keys` viewing the other object's strings, so it is ruled
  // out.
  KeyList& operator=(const KeyList&) = delete;
};

// The blocking executor queues whenever a transaction is open, also inside a script.
template <typename S, WriteFn<S> F>
WriteCommand bindAttempt(CommandEnv& e, Client& client, S& state) {
  // Hands over the transaction flag itself, where the other write handlers pass the client and
  // leave the decision to bindWrite.
  return bindWrite<S, F>(e, clients::GetContext(client).Txn.Started, state);
}

void notifyZ(CommandEnv& e, Context& ctx, std::string_view key, std::string_view event) {
  notifyEvent(e, ctx, notify::kSortedSet, key, event);
}

void writeStoreError(Client& c, const store::OpStatus& st) { c.WriteError(st.error()); }

// The thread's generator for random picks.
std::mt19937_64& rng() {
  // One generator per thread, seeded at its first use. The engine changes state on every draw and
  // is not made for concurrent use, so sharing one would need a lock.
  thread_local std::mt19937_64 g(std::random_device{}());
  return g;
}

// ---- ZADD, ZINCRBY ----

struct AddState {
  std::string key;
  // One entry per distinct member, in order of first mention. With INCR there is exactly one, and
  // its score is the increment.
  std::vector<ScoredMember> members;
  store::SortedSetAddOptions opts;
  // Selects the number replied: members changed in place of members added. It has no effect
  // together with INCR, which replies a score.
  bool ch = false;
  bool incr = false;
};

// Plain adds leave the NX, XX, GT and LT rules to AddMany. The INCR form checks them here, since
// IncrementBy takes no options. False comes back for errors, for null replies and for a plain add
// that changed nothing.
bool runZAdd(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, AddState& s) {
  SortedSetStore zsets(db);
  if (!s.incr) {
    auto r = zsets.AddMany(s.key, s.members, s.opts);
    if (!r.ok()) {
      writeStoreError(c, r.status);
      return false;
    }
    notifyNew(e, ctx, r.events, s.key);
    c.WriteInt(s.ch ? r.value.Changed : r.value.Added);
    // The reply is already out. With no score or member changed, there is nobody to wake and no
    // "zadd" to record.
    if (r.value.Changed < 1) return false;
    ctx.Blocking.NotifyKey(s.key);
    notifyZ(e, ctx, s.key, "zadd");
    return true;
  }
  // front() is valid because cmdZAdd refuses a request without pairs, and with INCR one that has
  // more than a single member.
  const ScoredMember& m = s.members.front();
  auto g = zsets.GetSortedSet(s.key);
  if (!g.ok()) {
    writeStoreError(c, g.status);
    return false;
  }
  // A missing key is treated like a missing member: NX lets the increment through and XX replies
  // null.
  const SortedSetNode* node = g.value ? g.value->GetByKey(m.member) : nullptr;
  if ((s.opts.NX && node) || (s.opts.XX && !node)) {
    c.WriteNull();
    return false;
  }
  // GT and LT hold back an increment as they hold back a plain score.
  if (node) {
    // With score 5 and increment -2 the next score is 3, so GT replies null and LT goes on. An
    // increment of 0 is held back by both. The negated comparisons also hold back a NaN sum, such
    // as +inf plus -inf. A new member skips this test entirely.
    const double next = node->Score() + m.score;
    if ((s.opts.GT && !(next > node->Score())) || (s.opts.LT && !(next < node->Score()))) {
      c.WriteNull();
      return false;
    }
  }
  auto r = zsets.IncrementBy(s.key, m.member, m.score);
  if (!r.ok()) {
    writeStoreError(c, r.status);
    return false;
  }
  c.WriteDouble(r.value);
  // A new or re-scored member may serve clients blocked in BZPOPMIN, BZPOPMAX or BZMPOP.
  ctx.Blocking.NotifyKey(s.key);
  notifyNew(e, ctx, r.events, s.key);
  notifyZ(e, ctx, s.key, "zincr");
  return true;
}

// args[0] is the key, the command word not being part of args. Everything is parsed and checked
// before the store is touched, so a bad score in the last pair means none of the pairs is added.
void cmdZAdd(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  AddState s;
  size_t i = 1;
  bool nx = false, xx = false, gt = false, lt = false;
  // Options count only ahead of the first pair: the loop ends at the first word it does not know,
  // which must then be a score. Repeating an option is harmless.
  for (; i < args.size(); ++i) {
    char buf[16];
    std::string_view w = upperWord(args[i], buf);
    if (w == "NX") {
      nx = true;
    } else if (w == "XX") {
      xx = true;
    } else if (w == "GT") {
      gt = true;
    } else if (w == "LT") {
      lt = true;
    } else if (w == "CH") {
      s.ch = true;
    } else if (w == "INCR") {
      s.incr = true;
    } else {
      break;
    }
  }
  // Conflicts are judged after the loop so that the order of the options does not matter. XX
  // together with GT or with LT is allowed.
  if (xx && nx) return refuse(client, errors::kXXAndNX);
  if ((nx && (gt || lt)) || (gt && lt)) return refuse(client, kErrGTLTNX);
  const size_t rest = args.size() - i;
  // For "k NX 1 a 2 b" i is 2 and rest is 4, which makes two pairs. rest is 0 when only options
  // follow the key, and an odd rest leaves a score without its member.
  if (rest == 0 || rest % 2 != 0) return refuse(client, errors::kSyntax);
  // Positional initialisation, so the order of the values depends on the order of the fields in
  // SortedSetAddOptions.
  s.opts = {nx, xx, lt, gt};
  s.members.reserve(rest / 2);
  // Its keys are views of the argument strings. With several pairs those strings must stay in
  // place until the loop ends, so they are copied into s.members and not moved.
  absl::flat_hash_map<std::string_view, size_t> seen;
  for (size_t k = i; k < args.size(); k += 2) {
    std::optional<double> score = parseScore(args[k]);
    if (!score) return refuse(client, errors::kNotFloat);
    std::string& member = args[k + 1];
    if (rest > 2) {
      // A member named twice keeps the score given last.
      auto [it, fresh] = seen.emplace(member, s.members.size());
      if (!fresh) {
        // "1 a 2 a" ends as one entry, a with score 2, in the place where a first appeared.
        s.members[it->second].score = *score;
        continue;
      }
    }
    // One pair: nothing else refers to the argument, so it moves.
    s.members.push_back({rest > 2 ? member : std::move(member), *score});
  }
  // Counted after repeated members are merged, so "INCR 1 a 2 a" passes as a single pair and
  // increments a by 2.
  if (s.incr && s.members.size() > 1) return refuse(client, errors::kIncrSinglePair);
  s.key = std::move(args[0]);
  if (queued(clients::GetContext(client))) {
    // Queued for EXEC: the parsed state moves into the closure (nothing else uses it), so the
    // members are not copied once more; the key the executor reads stays in that state.
    auto owned = std::make_shared<AddState>(std::move(s));
    // Taken before `owned` is moved into the closure. The move hands over the pointer, not the
    // object, so the reference stays good for as long as the closure keeps the state alive.
    const std::string& key = owned->key;
    e.Execute(client, name, key,
              [&e, owned = std::move(owned)](Client& c, RedisDB& db, Context& ctx) {
                // The closure's call operator is const, but a const shared_ptr still gives access
                // to a mutable AddState, which runZAdd requires.
                return runZAdd(e, c, db, ctx, *owned);
              });
    return;
  }
  e.Execute(client, name, s.key, bindWrite<AddState, runZAdd>(e, client, s));
}

struct IncrState {
  std::string key;
  std::string member;
  double increment = 0;
};

// Unlike ZADD INCR there are no conditions to check, so a successful increment always wakes
// blocked clients and records the same "zincr" event.
bool runZIncrBy(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, IncrState& s) {
  auto r = SortedSetStore(db).IncrementBy(s.key, s.member, s.increment);
  if (!r.ok()) {
    writeStoreError(c, r.status);
    return false;
  }
  c.WriteDouble(r.value);
  ctx.Blocking.NotifyKey(s.key);
  notifyNew(e, ctx, r.events, s.key);
  notifyZ(e, ctx, s.key, "zincr");
  return true;
}

void cmdZIncrBy(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  IncrState s;
  // The increment stands before the member in the arguments. It goes through the score parser, so
  // NaN is refused but a negative number is fine.
  std::optional<double> inc = parseScore(args[1]);
  if (!inc) return refuse(client, errors::kNotFloat);
  s.increment = *inc;
  s.key = std::move(args[0]);
  s.member = std::move(args[2]);
  e.Execute(client, name, s.key, bindWrite<IncrState, runZIncrBy>(e, client, s));
}

// ---- ZCARD, ZCOUNT, ZLEXCOUNT, ZSCORE, ZMSCORE ----

void runZCard(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, std::string& key) {
  auto r = SortedSetStore(db).Cardinality(key);
  if (!r.ok()) return writeStoreError(c, r.status);
  c.WriteInt(r.value);
  // A missing key still gets an ordinary integer reply; the miss is only reported as an event on
  // top of it.
  if (store::IsKeyMissed(r.events)) notifyKeyMiss(e, ctx, key);
}

void cmdZCard(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  e.Query(client, name, args[0], bindRead<std::string, runZCard>(e, client, args[0]));
}

// Shared by ZCOUNT, which fills min and max, and ZLEXCOUNT, which fills lmin and lmax. The unused
// pair keeps its defaults.
struct CountState {
  std::string key;
  ScoreBound min, max;
  LexBound lmin, lmax;
};

void runZCount(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, CountState& s) {
  // This call wants exclusive flags, and wants them ahead of the values; hence the negations.
  auto r = SortedSetStore(db).CountByScore(s.key, !s.min.inclusive, !s.max.inclusive, s.min.value,
                                           s.max.value);
  if (!r.ok()) return writeStoreError(c, r.status);
  c.WriteInt(r.value);
  if (store::IsKeyMissed(r.events)) notifyKeyMiss(e, ctx, s.key);
}

void cmdZCount(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  CountState s;
  if (!parseScoreBounds(client, args[1], args[2], &s.min, &s.max)) return;
  s.key = std::move(args[0]);
  e.Query(client, name, s.key, bindRead<CountState, runZCount>(e, client, s));
}

void runZLexCount(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, CountState& s) {
  // Here the flags are inclusive ones and follow the texts, the reverse of CountByScore in both
  // respects.
  auto r = SortedSetStore(db).CountByLex(s.key, s.lmin.text, s.lmax.text, s.lmin.inclusive,
                                         s.lmax.inclusive);
  if (!r.ok()) return writeStoreError(c, r.status);
  c.WriteInt(r.value);
  if (store::IsKeyMissed(r.events)) notifyKeyMiss(e, ctx, s.key);
}

void cmdZLexCount(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  CountState s;
  if (!parseLexBounds(client, args[1], args[2], &s.lmin, &s.lmax)) return;
  s.key = std::move(args[0]);
  e.Query(client, name, s.key, bindRead<CountState, runZLexCount>(e, client, s));
}

// Serves ZSCORE, ZMSCORE and ZREM. The key is moved out of the first argument, while the members
// remain a view of the arguments after it.
struct MembersState {
  std::string key;
  KeyList members;
};

void runZScore(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, MembersState& s) {
  auto r = SortedSetStore(db).GetSortedSet(s.key);
  if (!r.ok()) return writeStoreError(c, r.status);
  // Null is the reply both for a missing key and for a missing member, but only the missing key is
  // reported as a miss.
  if (!r.value) {
    c.WriteNull();
    return notifyKeyMiss(e, ctx, s.key);
  }
  const SortedSetNode* n = r.value->GetByKey(s.members.keys.front());
  if (n) return c.WriteDouble(n->Score());
  c.WriteNull();
}

void runZMScore(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, MembersState& s) {
  auto r = SortedSetStore(db).GetSortedSet(s.key);
  if (!r.ok()) return writeStoreError(c, r.status);
  // The length is the number of members asked for, so a missing key gives as many nulls and not an
  // empty array. A member asked for twice is answered twice.
  c.BeginArray(static_cast<int64_t>(s.members.keys.size()));
  for (const std::string& m : s.members.keys) {
    const SortedSetNode* n = r.value ? r.value->GetByKey(m) : nullptr;
    if (n) {
      c.WriteDouble(n->Score());
    } else {
      c.WriteNull();
    }
  }
  if (!r.value) notifyKeyMiss(e, ctx, s.key);
}

void cmdZScore(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  MembersState s;
  s.key = std::move(args[0]);
  // Starts at the second argument, leaving out the key string that has just been moved from.
  s.members.keys = std::span<const std::string>(args.data() + 1, 1);
  e.Query(client, name, s.key, bindRead<MembersState, runZScore>(e, client, s));
}

void cmdZMScore(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  MembersState s;
  s.key = std::move(args[0]);
  s.members.keys = std::span<const std::string>(args.data() + 1, args.size() - 1);
  e.Query(client, name, s.key, bindRead<MembersState, runZMScore>(e, client, s));
}

// ---- ZRANDMEMBER ----

struct RandState {
  std::string key;
  // Decides the reply's shape: without a count one bare member or null, with a count an array,
  // even when it holds a single member or none.
  bool has_count = false;
  // A negative count asks for exactly that many picks with repeats allowed; a positive one asks
  // for distinct members, at most the whole set.
  int64_t count = 0;
  bool with_scores = false;
};

void runZRandMember(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, RandState& s) {
  auto r = SortedSetStore(db).GetSortedSet(s.key);
  if (!r.ok()) return writeStoreError(c, r.status);
  if (!r.value) {
    if (s.has_count) {
      c.BeginArray(0);
    } else {
      c.WriteNull();
    }
    return notifyKeyMiss(e, ctx, s.key);
  }
  const SortedSet& set = *r.value;
  const int64_t size = set.GetCount();
  // Ranks count from 1, so both ends are valid picks. The distribution needs size to be at least
  // 1, which means a set found under a key must not be empty.
  std::uniform_int_distribution<int64_t> pick(1, size);
  if (!s.has_count) return c.WriteBlob(set.GetByRank(pick(rng()))->Key());
  const unsigned proto = c.ProtoVersion();
  if (s.count < 0) {
    // Repeats allowed: each pick is independent.
    const int64_t n = -s.count;
    beginSortedSetResp(c, n, s.with_scores, proto);
    for (int64_t i = 0; i < n; ++i) {
      writeSortedSetNodeResp(c, *set.GetByRank(pick(rng())), s.with_scores, proto);
    }
    return;
  }
  // A count of 0 gives n = 0. It falls into the second branch, whose loop never runs, and the
  // reply is an empty array.
  const int64_t n = std::min(s.count, size);
  std::vector<const SortedSetNode*> chosen;
  chosen.reserve(static_cast<size_t>(n));
  // With 10 members, a count of 5 shuffles and a count of 4 draws ranks. Below half, a drawn rank
  // is new more often than not, so redrawing stays cheap; near the full size it would repeat
  // itself more and more.
  if (n * 2 >= size) {
    // Most of the set: a partial shuffle of every member.
    chosen = set.NodesArray();
    // After step i the first i + 1 places are final. Drawing only from i to size - 1 makes each
    // choice uniform over the members not yet taken, and the pointers are swapped in a copy, not
    // in the set.
    for (int64_t i = 0; i < n; ++i) {
      std::uniform_int_distribution<int64_t> rest(i, size - 1);
      std::swap(chosen[static_cast<size_t>(i)], chosen[static_cast<size_t>(rest(rng()))]);
    }
    chosen.resize(static_cast<size_t>(n));
  } else {
    absl::flat_hash_set<int64_t> ranks;
    // insert reports a rank already drawn, and such a draw is simply made again. The loop ends
    // because n is less than half the size here.
    while (static_cast<int64_t>(ranks.size()) < n) {
      const int64_t rank = pick(rng());
      if (ranks.insert(rank).second) chosen.push_back(set.GetByRank(rank));
    }
  }
  beginSortedSetResp(c, n, s.with_scores, proto);
  for (const SortedSetNode* node : chosen) writeSortedSetNodeResp(c, *node, s.with_scores, proto);
}

void cmdZRandMember(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  RandState s;
  if (args.size() >= 2) {
    if (!parseInt(client, args[1], &s.count)) return;
    s.has_count = true;
  }
  if (args.size() >= 3) {
    // WITHSCORES is recognised only as the third argument, so it cannot be used without a count.
    if (!lowerIs(args[2], "withscores")) return refuse(client, errors::kSyntax);
    s.with_scores = true;
  }
  if (args.size() > 3) return refuse(client, errors::kSyntax);
  // When no count was given, s.count is 0 and passes.
  if (s.count < kMaxRandomNegativeCount) return refuse(client, errors::kTooLargeRandomCount);
  s.key = std::move(args[0]);
  e.Query(client, name, s.key, bindRead<RandState, runZRandMember>(e, client, s));
}

// ---- ZREM, ZREMRANGEBYLEX, ZREMRANGEBYRANK, ZREMRANGEBYSCORE ----

// Replies the number removed and records the event and "del".
bool afterRemoval(CommandEnv& e, Client& c, Context& ctx, const std::string& key,
                  const store::StoreResult<int64_t>& r, std::string_view event) {
  if (!r.ok()) {
    writeStoreError(c, r.status);
    return false;
  }
  c.WriteInt(r.value);
  // Removing nothing replies the 0 written just above and leaves no event behind.
  if (r.value <= 0) return false;
  notifyZ(e, ctx, key, event);
  notifyDel(e, ctx, r.events, key);
  return true;
}

bool runZRem(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, MembersState& s) {
  return afterRemoval(e, c, ctx, s.key, SortedSetStore(db).Remove(s.key, s.members.keys), "zrem");
}

void cmdZRem(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  MembersState s;
  s.key = std::move(args[0]);
  s.members.keys = std::span<const std::string>(args.data() + 1, args.size() - 1);
  e.Execute(client, name, s.key, bindWrite<MembersState, runZRem>(e, client, s),
            {.ExemptFromLimits = true});
}

// One state for the three range removals: names use lmin and lmax, scores use min and max, ranks
// use start and stop.
struct RemRangeState {
  std::string key;
  ScoreBound min, max;
  LexBound lmin, lmax;
  int64_t start = 0, stop = 0;
};

bool runZRemRangeByLex(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, RemRangeState& s) {
  auto r = SortedSetStore(db).RemoveByLex(s.key, s.lmin.text, s.lmax.text, s.lmin.inclusive,
                                          s.lmax.inclusive);
  return afterRemoval(e, c, ctx, s.key, r, "zremrangebylex");
}

bool runZRemRangeByRank(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, RemRangeState& s) {
  // Start and stop go to the store as the client gave them; negative positions are not resolved
  // here.
  auto r = SortedSetStore(db).RemoveElementsByRank(s.key, s.start, s.stop);
  return afterRemoval(e, c, ctx, s.key, r, "zremrangebyrank");
}

bool runZRemRangeByScore(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, RemRangeState& s) {
  auto r = SortedSetStore(db).RemoveElementsByScore(s.key, !s.min.inclusive, !s.max.inclusive,
                                                    s.min.value, s.max.value);
  return afterRemoval(e, c, ctx, s.key, r, "zremrangebyscore");
}

void cmdZRemRangeByLex(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  RemRangeState s;
  if (!parseLexBounds(client, args[1], args[2], &s.lmin, &s.lmax)) return;
  s.key = std::move(args[0]);
  e.Execute(client, name, s.key, bindWrite<RemRangeState, runZRemRangeByLex>(e, client, s),
            {.ExemptFromLimits = true});
}

void cmdZRemRangeByrank(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  RemRangeState s;
  // The second number is parsed only if the first was good, so no more than one error reply is
  // written.
  if (!parseInt(client, args[1], &s.start) || !parseInt(client, args[2], &s.stop)) return;
  s.key = std::move(args[0]);
  e.Execute(client, name, s.key, bindWrite<RemRangeState, runZRemRangeByRank>(e, client, s),
            {.ExemptFromLimits = true});
}

void cmdZremRangeByScore(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  RemRangeState s;
  if (!parseScoreBounds(client, args[1], args[2], &s.min, &s.max)) return;
  s.key = std::move(args[0]);
  e.Execute(client, name, s.key, bindWrite<RemRangeState, runZRemRangeByScore>(e, client, s),
            {.ExemptFromLimits = true});
}

// ---- ZRANGE and its older forms, ZRANGESTORE ----

enum class RangeMode { kRank, kScore, kLex };

struct RangeState {
  // An array, not two fields, because ZRANGESTORE passes source and destination to Execute as one
  // span.
  std::string keys[2];  // source, destination (empty for the replying forms)
  bool store = false;
  RangeMode mode = RangeMode::kRank;
  bool rev = false;
  bool with_scores = false;
  // Offset 0 and count -1 are what the store receives when the request has no LIMIT.
  int64_t offset = 0;
  int64_t count = -1;
  int64_t start = 0, stop = 0;
  ScoreBound min, max;
  LexBound lmin, lmax;
  // Lock names for the indexes that cover the destination. storeResult also reads it: an empty
  // list means no indexed documents need removing.
  std::vector<std::string> index_keys;
};

// The rank and score modes stream: the store is handed `begin` and `write` and drives them while
// it walks the set. The name mode collects its nodes first and drives the same two closures from
// here.
void runZRange(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, RangeState& s) {
  const std::string& key = s.keys[0];
  SortedSetStore zsets(db);
  const unsigned proto = c.ProtoVersion();
  auto begin = [&](int64_t n) { beginSortedSetResp(c, n, s.with_scores, proto); };
  auto write = [&](const SortedSetNode& n) {
    writeSortedSetNodeResp(c, n, s.with_scores, proto);
    // True asks the walk to go on. The range and the limit are applied by the store, so there is
    // no reason to stop from here.
    return true;
  };
  // Kept outside the switch because each mode may return a different result type; what follows
  // needs only the events and the status.
  KeyEvents events = 0;
  store::OpStatus st;
  switch (s.mode) {
    case RangeMode::kRank: {
      auto r = zsets.ForEachByRank(key, s.start, s.stop, s.rev, s.offset, s.count, begin, write);
      events = r.events;
      st = std::move(r.status);
      break;
    }
    case RangeMode::kScore: {
      auto r = zsets.ForEachByScore(key, !s.min.inclusive, !s.max.inclusive, s.rev, s.offset,
                                    s.count, begin, s.min.value, s.max.value, write);
      events = r.events;
      st = std::move(r.status);
      break;
    }
    case RangeMode::kLex: {
      auto r = zsets.ElementsByLex(key, s.lmin.text, s.lmax.text, s.lmin.inclusive,
                                   s.lmax.inclusive, s.rev, s.offset, s.count);
      events = r.events;
      st = std::move(r.status);
      // The array is opened only once the status is known to be good; an error written after its
      // header would be read as its first element.
      if (st.ok()) {
        begin(static_cast<int64_t>(r.value.size()));
        for (const SortedSetNode* n : r.value) write(*n);
      }
      break;
    }
  }
  if (!st.ok()) return writeStoreError(c, st);
  if (store::IsKeyMissed(events)) notifyKeyMiss(e, ctx, key);
}

// Installs a computed result under the destination (deleting it when the result is empty),
// replies the member count, wakes its blocked clients and records the events.
bool storeResult(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, const std::string& dst,
                 std::span<const std::string> index_keys, std::unique_ptr<SortedSet> set,
                 std::string_view event) {
  // Done before the destination is touched, so a failure here leaves its old value in place.
  if (!index_keys.empty()) {
    base::Status st = db.searchStore().DeleteDocuments(dst, db.indexStore().IndexesOf(dst));
    if (!st.ok()) {
      c.WriteError(st.error());
      return false;
    }
  }
  // Read first, because the set is moved into the store below and `set` is null after that.
  const int64_t n = set->GetCount();
  KeyEvents events = 0;
  bool existed = false;
  if (n > 0) {
    events = SortedSetStore(db).Overwrite(dst, std::move(set));
  } else {
    // The result of Delete is remembered so that "del" is recorded only when there was a value to
    // remove.
    existed = db.Delete(dst);
  }
  c.WriteInt(n);
  ctx.Blocking.NotifyKey(dst);
  if (n > 0) {
    notifyNew(e, ctx, events, dst);
    notifyZ(e, ctx, dst, event);
  } else if (existed) {
    notifyEvent(e, ctx, notify::kGeneric, dst, "del");
  }
  return true;
}

bool runZRangeStore(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, RangeState& s) {
  const std::string& src = s.keys[0];
  SortedSetStore zsets(db);
  // Declared ahead of the switch because the three Elements calls give the same result type, so
  // the code after it serves every mode.
  store::StoreResult<SortedSetStore::Nodes> r;
  switch (s.mode) {
    case RangeMode::kRank:
      r = zsets.ElementsByRank(src, s.start, s.stop, s.rev, s.offset, s.count);
      break;
    case RangeMode::kScore:
      r = zsets.ElementsByScore(src, !s.min.inclusive, !s.max.inclusive, s.rev, s.offset, s.count,
                                s.min.value, s.max.value);
      break;
    case RangeMode::kLex:
      r = zsets.ElementsByLex(src, s.lmin.text, s.lmax.text, s.lmin.inclusive, s.lmax.inclusive,
                              s.rev, s.offset, s.count);
      break;
  }
  if (!r.ok()) {
    writeStoreError(c, r.status);
    return false;
  }
  // The chosen nodes still belong to the source set. Copying all of them into a new set before
  // storeResult replaces anything lets source and destination be the same key. Direction and limit
  // only decide which nodes are chosen; the new set orders itself.
  auto set = std::make_unique<SortedSet>(static_cast<int64_t>(r.value.size()));
  for (const SortedSetNode* n : r.value) set->AddOrUpdate(n->Key(), n->Score());
  if (store::IsKeyMissed(r.events)) notifyKeyMiss(e, ctx, src);
  storeResult(e, c, db, ctx, s.keys[1], s.index_keys, std::move(set), "zrangestore");
  return true;
}

// Parses key, bound, bound, options (the destination apart) and runs the range.
void cmdZRangeImpl(CommandEnv& e, Client& client, std::string_view name, Args args,
                   std::string* dst) {
  // `args` starts at the source key in every form. A non-null `dst` selects the storing form and
  // is moved from only after all parsing has succeeded.
  if (args.size() < 3) return wrongArgs(client, name);
  RangeState s;
  bool by_score = false, by_lex = false;
  // Options may come in any order, and a repeated LIMIT replaces the earlier one.
  for (size_t i = 3; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (lowerIs(w, "rev")) {
      s.rev = true;
    } else if (lowerIs(w, "bylex")) {
      by_lex = true;
    } else if (lowerIs(w, "byscore")) {
      by_score = true;
    } else if (lowerIs(w, "withscores")) {
      s.with_scores = true;
    } else if (lowerIs(w, "limit")) {
      // Both numbers must exist: with LIMIT at index 3 the last index needed is 5, so at least 6
      // arguments are required.
      if (i + 2 >= args.size()) return refuse(client, errors::kSyntax);
      if (!parseInt(client, args[i + 1], &s.offset) || !parseInt(client, args[i + 2], &s.count)) {
        return;
      }
      // Steps over the two numbers; the loop's own increment steps over the word LIMIT.
      i += 2;
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  if (by_score && by_lex) return refuse(client, errors::kSyntax);
  // A stored set keeps its scores anyway, and the storing form replies only a count, so WITHSCORES
  // is refused there.
  if (dst && s.with_scores) return refuse(client, errors::kSyntax);
  // The two bounds precede the options but can be read only now, since the options decide whether
  // they are scores, names or ranks.
  if (by_score) {
    s.mode = RangeMode::kScore;
    // args[1] goes to s.min and args[2] to s.max even with REV; the bounds are not swapped here,
    // and the store is told the direction through s.rev.
    if (!parseScoreBounds(client, args[1], args[2], &s.min, &s.max)) return;
  } else if (by_lex) {
    s.mode = RangeMode::kLex;
    if (!parseLexBounds(client, args[1], args[2], &s.lmin, &s.lmax)) return;
  } else if (!parseInt(client, args[1], &s.start) || !parseInt(client, args[2], &s.stop)) {
    return;
  }
  s.keys[0] = std::move(args[0]);
  if (!dst) {
    return e.Query(client, name, s.keys[0], bindRead<RangeState, runZRange>(e, client, s));
  }
  s.store = true;
  s.keys[1] = std::move(*dst);
  // Looked up before Execute is called, because the names have to be passed to it together with
  // the keys.
  s.index_keys = store::IndexLockNames(e.Store().indexStore().IndexesOf(s.keys[1]));
  e.Execute(client, name, std::span<const std::string>(s.keys, 2),
            bindWrite<RangeState, runZRangeStore>(e, client, s), {.IndexKeys = s.index_keys});
}

void cmdZRange(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdZRangeImpl(e, client, name, args, nullptr);
}

void cmdZRangeStore(CommandEnv& e, Client& client, std::string_view name, Args args) {
  // Must come before args[0] is used; the count of the remaining arguments is checked in
  // cmdZRangeImpl.
  if (args.empty()) return wrongArgs(client, name);
  cmdZRangeImpl(e, client, name, args.subspan(1), &args[0]);
}

// The older forms: their own arguments, then the words that make them a ZRANGE request.
void rangeWith(CommandEnv& e, Client& client, std::string_view name, Args args,
               std::initializer_list<std::string_view> words) {
  // Owns the strings until cmdZRangeImpl returns. That function moves what it keeps into its
  // state, so nothing refers to this vector afterwards.
  std::vector<std::string> all;
  all.reserve(args.size() + words.size());
  for (std::string& a : args) all.push_back(std::move(a));
  // The callers have made sure of at least three arguments, so these words always land among the
  // options. "k 0 5 LIMIT 0 10" with BYSCORE added parses like the same ZRANGE request; a client's
  // own BYLEX then clashes with it and is refused.
  for (std::string_view w : words) all.emplace_back(w);
  cmdZRangeImpl(e, client, name, Args(all), nullptr);
}

void cmdZRevRange(CommandEnv& e, Client& client, std::string_view name, Args args) {
  // This form allows nothing but WITHSCORES after the range, so LIMIT and the mode words are
  // turned away here as a wrong number of arguments. The forms below let further options through
  // to the shared parser.
  if (args.size() != 3 && !(args.size() == 4 && lowerIs(args[3], "withscores"))) {
    return wrongArgs(client, name);
  }
  rangeWith(e, client, name, args, {"REV"});
}

void cmdZRangeByScore(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  rangeWith(e, client, name, args, {"BYSCORE"});
}

void cmdZRevRangeByScore(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  rangeWith(e, client, name, args, {"REV", "BYSCORE"});
}

void cmdZRangeByLex(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  rangeWith(e, client, name, args, {"BYLEX"});
}

void cmdZRevRangeByLex(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  rangeWith(e, client, name, args, {"REV", "BYLEX"});
}

// ---- ZUNION, ZINTER, ZDIFF (and STORE), ZINTERCARD ----

enum class Combine { kUnion, kInter, kDiff };
// Applied to scores that already carry their weights; the difference uses neither weights nor an
// aggregate.
enum class Aggregate { kSum, kMin, kMax };

// Folds one more weighted score into the value so far. A sum of +inf and -inf gives NaN, which
// runCombineStore refuses and the replying forms show.
double aggregate(Aggregate a, double acc, double v) {
  switch (a) {
    case Aggregate::kMin:
      return acc > v ? v : acc;
    case Aggregate::kMax:
      return acc > v ? acc : v;
    default:
      return acc + v;
  }
}

// One state for the replying forms, the storing forms and ZINTERCARD; fields that a command has no
// syntax for keep their defaults.
struct CombineState {
  Combine op = Combine::kUnion;
  std::string dst;  // empty for the replying forms
  bool store = false;
  // Views the handler's arguments, until runCombineHandler turns it towards lock_keys for the
  // storing forms.
  KeyList keys;
  std::vector<std::string> lock_keys;  // inputs, then the destination
  std::vector<double> weights;         // per input position; empty: all 1
  Aggregate agg = Aggregate::kSum;
  bool with_scores = false;
  int64_t limit = 0;  // ZINTERCARD; 0 or negative: none
  std::vector<std::string> index_keys;
};

// numkeys and the input keys; the remaining arguments go to `rest`.
bool extractSortedSetInputKeys(Client& client, std::string_view name, Args args,
                               std::span<const std::string>* keys, Args* rest) {
  if (args.size() < 2) {
    wrongArgs(client, name);
    return false;
  }
  int64_t numkeys = 0;
  // For "2 a b WEIGHTS 1 2" the keys are a and b, and the remaining arguments begin at WEIGHTS.
  // Both results are views, so the caller must leave these strings where they are.
  if (!parseInt(client, args[0], &numkeys)) return false;
  // Tested before the lower bound: "5 a" is a syntax error, while 0 or a negative number gets the
  // message that names the command. The subtraction cannot wrap, as there are at least two
  // arguments.
  if (numkeys > static_cast<int64_t>(args.size() - 1)) {
    refuse(client, errors::kSyntax);
    return false;
  }
  if (numkeys <= 0) {
    refuse(client, base::Error(std::string(kErrNoInputKeyPrefix) + std::string(name)));
    return false;
  }
  *keys = std::span<const std::string>(args.data() + 1, static_cast<size_t>(numkeys));
  *rest = args.subspan(1 + static_cast<size_t>(numkeys));
  return true;
}

bool parseSortedSetInterAndUnionArgs(Client& client, Args rest, CombineState& s) {
  const size_t nkeys = s.keys.keys.size();
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& w = rest[i];
    if (lowerIs(w, "weights")) {
      // The left side is the number of words after WEIGHTS; it cannot wrap because i is below
      // rest.size(). Every input needs its weight, and words beyond those are read as further
      // options.
      if (rest.size() - i - 1 < nkeys) {
        refuse(client, errors::kSyntax);
        return false;
      }
      std::vector<double> by_position(nkeys);
      for (size_t k = 0; k < nkeys; ++k) {
        std::optional<double> v = parseScore(rest[i + 1 + k]);
        if (!v) {
          refuse(client, errors::kNotFloat);
          return false;
        }
        by_position[k] = *v;
      }
      // A key named more than once takes, everywhere, the weight given at its last position.
      absl::flat_hash_map<std::string_view, double> by_name;
      // Later positions overwrite earlier ones. Keys a b a with weights 1 2 3 give a = 3 and b =
      // 2, and the next loop turns the positions into 3 2 3.
      for (size_t k = 0; k < nkeys; ++k) by_name[s.keys.keys[k]] = by_position[k];
      for (size_t k = 0; k < nkeys; ++k) by_position[k] = by_name[s.keys.keys[k]];
      s.weights = std::move(by_position);
      // Skips the weights; the loop's own increment skips the word itself.
      i += nkeys;
    } else if (lowerIs(w, "aggregate")) {
      if (i + 1 >= rest.size()) {
        refuse(client, errors::kSyntax);
        return false;
      }
      // The increment consumes the aggregate's name, so the loop does not take it for an option.
      const std::string a = absl::AsciiStrToLower(rest[++i]);
      if (a == "sum") {
        s.agg = Aggregate::kSum;
      } else if (a == "min") {
        s.agg = Aggregate::kMin;
      } else if (a == "max") {
        s.agg = Aggregate::kMax;
      } else {
        refuse(client, base::Error(std::string(kErrInvalidAggregatePrefix) + a));
        return false;
      }
    } else if (lowerIs(w, "withscores")) {
      // Accepted here for every form; the caller refuses it afterwards when the result is to be
      // stored.
      s.with_scores = true;
    } else {
      refuse(client, errors::kSyntax);
      return false;
    }
  }
  return true;
}

// A missing key is kept as an input with a null set and card 0, so the code that reads it must
// test `set` before using it.
struct SortedSetInput {
  const std::string* key = nullptr;
  const SortedSet* set = nullptr;
  double weight = 1;
  int64_t card = 0;
};

// The inputs in order; the first key of another kind ends the read with its error.
bool getSortedSets(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, const CombineState& s,
                   std::vector<SortedSetInput>* out) {
  SortedSetStore zsets(db);
  out->reserve(s.keys.keys.size());
  for (size_t i = 0; i < s.keys.keys.size(); ++i) {
    const std::string& key = s.keys.keys[i];
    auto r = zsets.GetSortedSet(key);
    if (!r.ok()) {
      writeStoreError(c, r.status);
      return false;
    }
    // The missing input stays in the list. Dropping it would be wrong twice: an intersection with
    // it must be empty, and a difference depends on which input is first.
    if (!r.value) notifyKeyMiss(e, ctx, key);
    // The weight is attached by position here, before any sorting, and from then on travels with
    // its input.
    out->push_back(
        {&key, r.value, s.weights.empty() ? 1.0 : s.weights[i], r.value ? r.value->GetCount() : 0});
  }
  return true;
}

// Puts the smallest input first, so an intersection walks that one and only looks names up in the
// others. Missing keys have card 0 and move to the front, which often ends the work at once.
void sortByCardinality(std::vector<SortedSetInput>& in) {
  std::sort(in.begin(), in.end(),
            [](const SortedSetInput& a, const SortedSetInput& b) { return a.card < b.card; });
}

// A computed member: the name stays in its input set, which the command's locks keep.
struct SortedSetMember {
  // Valid only while the input set is unchanged, so a storing form must copy the names before it
  // replaces a destination that may also be an input.
  std::string_view member;
  double score;
};

// Ascending score, equal scores by member bytes; a NaN (which only the replying forms show)
// sorts after every number.
void sortSortedSetMembers(std::vector<SortedSetMember>& v) {
  std::sort(v.begin(), v.end(), [](const SortedSetMember& a, const SortedSetMember& b) {
    // std::sort needs a consistent order, and a NaN compared with < would break it. When exactly
    // one of the two is NaN, the number goes first; two NaNs fall through to the comparison by
    // member.
    const bool an = std::isnan(a.score), bn = std::isnan(b.score);
    if (an != bn) return bn;
    if (!an && a.score != b.score) return a.score < b.score;
    return a.member < b.member;
  });
}

// The members of the result, in no particular order.
std::vector<SortedSetMember> combine(const CombineState& s, std::vector<SortedSetInput>& in) {
  // May reorder `in`, so callers must not rely on input positions afterwards. The names returned
  // are views of nodes in the input sets.
  std::vector<SortedSetMember> out;
  if (s.op == Combine::kUnion) {
    int64_t total = 0;
    // The sum is an upper bound, reached when the inputs share no member, so the table never has
    // to grow while it is filled.
    for (const SortedSetInput& i : in) total += i.card;
    absl::flat_hash_map<std::string_view, double> acc;
    acc.reserve(static_cast<size_t>(total));
    for (const SortedSetInput& i : in) {
      if (!i.set) continue;
      i.set->ForEach([&](const SortedSetNode& n) {
        // Weights come before the aggregate: scores 2 and 3 with weights 10 and 1 become 20 and 3,
        // so SUM gives 23, MIN 3 and MAX 20.
        const double v = n.Score() * i.weight;
        // The first occurrence sets the value as it is. Starting from 0 instead would spoil MIN
        // for positive scores and MAX for negative ones.
        auto [it, fresh] = acc.try_emplace(n.Key(), v);
        if (!fresh) it->second = aggregate(s.agg, it->second, v);
        return true;
      });
    }
    out.reserve(acc.size());
    for (const auto& [m, v] : acc) out.push_back({m, v});
    return out;
  }
  if (s.op == Combine::kInter) {
    // The order has no bearing on which members are found, only on the cost.
    sortByCardinality(in);
    if (in.empty() || !in.front().set) return out;
    out.reserve(static_cast<size_t>(in.front().card));
    in.front().set->ForEach([&](const SortedSetNode& n) {
      double v = n.Score() * in.front().weight;
      for (size_t k = 1; k < in.size(); ++k) {
        const SortedSetNode* other = in[k].set ? in[k].set->GetByKey(n.Key()) : nullptr;
        // True moves on to the next node; this one is dropped because an input lacks it.
        if (!other) return true;
        // A key given twice meets itself here, so its members stay and SUM counts their scores
        // twice.
        v = aggregate(s.agg, v, other->Score() * in[k].weight);
      }
      out.push_back({n.Key(), v});
      return true;
    });
    return out;
  }
  // Difference, in the first input's rank order.
  if (in.empty() || !in.front().set) return out;
  // The inputs are not sorted by size, since the first one is what the others are taken from.
  // Ranks 1 to -1 cover the whole set in ascending order, so the result needs no later sort.
  in.front().set->ForEachByRankRange(1, -1, false, [&](const SortedSetNode& n) {
    for (size_t k = 1; k < in.size(); ++k) {
      if (in[k].set && in[k].set->GetByKey(n.Key())) return true;
    }
    // The score is the one from the first input, with no weight applied.
    out.push_back({n.Key(), n.Score()});
    return true;
  });
  return out;
}

void runCombine(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, CombineState& s) {
  std::vector<SortedSetInput> in;
  if (!getSortedSets(e, c, db, ctx, s, &in)) return;
  std::vector<SortedSetMember> result = combine(s, in);
  // The union comes out of a hash table and the intersection from a walk that promises no order;
  // the difference is already in order.
  if (s.op != Combine::kDiff) sortSortedSetMembers(result);
  const unsigned proto = c.ProtoVersion();
  beginSortedSetResp(c, static_cast<int64_t>(result.size()), s.with_scores, proto);
  for (const SortedSetMember& m : result) {
    writeSortedSetScoredMemberResp(c, m.member, s.with_scores, proto, m.score);
  }
}

std::string_view storeEvent(Combine op) {
  switch (op) {
    case Combine::kUnion:
      return "zunionstore";
    case Combine::kInter:
      return "zinterstore";
    default:
      return "zdiffstore";
  }
}

bool runCombineStore(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, CombineState& s) {
  std::vector<SortedSetInput> in;
  if (!getSortedSets(e, c, db, ctx, s, &in)) return false;
  std::vector<SortedSetMember> result = combine(s, in);
  // Built completely before storeResult touches the destination, because that key may be one of
  // the inputs and m.member points into them. It also means a NaN found halfway leaves the old
  // value as it was.
  auto set = std::make_unique<SortedSet>(static_cast<int64_t>(result.size()));
  for (const SortedSetMember& m : result) {
    // A weight of 0 on an infinite score, or +inf plus -inf: no set may hold NaN, so the
    // command stores nothing.
    if (std::isnan(m.score)) {
      c.WriteError(errors::kNotFloat);
      return false;
    }
    set->AddOrUpdate(m.member, m.score);
  }
  return storeResult(e, c, db, ctx, s.dst, s.index_keys, std::move(set), storeEvent(s.op));
}

void runZInterCard(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, CombineState& s) {
  std::vector<SortedSetInput> in;
  if (!getSortedSets(e, c, db, ctx, s, &in)) return;
  sortByCardinality(in);
  int64_t count = 0;
  // Smallest input first: if the front one is missing the intersection is empty, and the 0 is
  // written without a walk.
  if (!in.empty() && in.front().set) {
    in.front().set->ForEach([&](const SortedSetNode& n) {
      for (size_t k = 1; k < in.size(); ++k) {
        if (!in[k].set || !in[k].set->GetByKey(n.Key())) return true;
      }
      ++count;
      // False ends the walk. With a limit of 2 it goes on after the first match and stops at the
      // second, so the count never passes the limit.
      return s.limit <= 0 || count < s.limit;
    });
  }
  c.WriteInt(count);
}

void runCombineHandler(CommandEnv& e, Client& client, std::string_view name, CombineState& s) {
  if (!s.store) {
    return e.Query(client, name, s.keys.keys, bindRead<CombineState, runCombine>(e, client, s));
  }
  s.lock_keys.assign(s.keys.keys.begin(), s.keys.keys.end());
  // The destination goes last, so that the inputs are exactly the list without its final element.
  // It may repeat an input.
  s.lock_keys.push_back(s.dst);
  s.index_keys = store::IndexLockNames(e.Store().indexStore().IndexesOf(s.dst));
  // The closure reads the inputs through the lock list's copy, which a queued copy also owns.
  s.keys.keys = std::span<const std::string>(s.lock_keys.data(), s.lock_keys.size() - 1);
  // Bound after s.keys has been turned to the lock list; a binding that copies the state would
  // otherwise copy the earlier view.
  auto fn = bindWrite<CombineState, runCombineStore>(e, client, s);
  e.Execute(client, name, s.lock_keys, std::move(fn), {.IndexKeys = s.index_keys});
}

void cmdZUnionInterImpl(CommandEnv& e, Client& client, std::string_view name, Args args, Combine op,
                        bool store) {
  CombineState s;
  s.op = op;
  s.store = store;
  // Taking the destination off the front leaves numkeys first, so both forms share the parsing
  // below. It is copied rather than moved out of the arguments.
  if (store) {
    if (args.empty()) return wrongArgs(client, name);
    s.dst = args[0];
    args = args.subspan(1);
  }
  Args rest;
  if (!extractSortedSetInputKeys(client, name, args, &s.keys.keys, &rest)) return;
  if (!parseSortedSetInterAndUnionArgs(client, rest, s)) return;
  // The shared option parser accepts WITHSCORES, so the storing forms have to refuse it here.
  if (store && s.with_scores) return refuse(client, errors::kSyntax);
  runCombineHandler(e, client, name, s);
}

// Serves ZDIFF as well, with `store` false. It has its own option check because a difference takes
// neither WEIGHTS nor AGGREGATE.
void cmdZDiffStoreImpl(CommandEnv& e, Client& client, std::string_view name, Args args,
                       bool store) {
  CombineState s;
  s.op = Combine::kDiff;
  s.store = store;
  if (store) {
    if (args.empty()) return wrongArgs(client, name);
    s.dst = args[0];
    args = args.subspan(1);
  }
  Args rest;
  if (!extractSortedSetInputKeys(client, name, args, &s.keys.keys, &rest)) return;
  // At most one word may follow the keys, and it must be WITHSCORES; the next line relies on that
  // and looks only at the number of words.
  if (rest.size() > 1 || (rest.size() == 1 && !lowerIs(rest[0], "withscores"))) {
    return refuse(client, errors::kSyntax);
  }
  s.with_scores = rest.size() == 1;
  if (store && s.with_scores) return refuse(client, errors::kSyntax);
  runCombineHandler(e, client, name, s);
}

void cmdZUnion(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdZUnionInterImpl(e, client, name, args, Combine::kUnion, false);
}
void cmdZUnionStore(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdZUnionInterImpl(e, client, name, args, Combine::kUnion, true);
}
void cmdZInter(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdZUnionInterImpl(e, client, name, args, Combine::kInter, false);
}
void cmdZInterStore(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdZUnionInterImpl(e, client, name, args, Combine::kInter, true);
}
void cmdZDiff(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdZDiffStoreImpl(e, client, name, args, false);
}
void cmdZDiffStore(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdZDiffStoreImpl(e, client, name, args, true);
}

void cmdZInterCard(CommandEnv& e, Client& client, std::string_view name, Args args) {
  CombineState s;
  Args rest;
  if (!extractSortedSetInputKeys(client, name, args, &s.keys.keys, &rest)) return;
  if (!rest.empty()) {
    // LIMIT and its number are the only option, so exactly two words or none may follow the keys.
    // A limit of 0 or below is accepted and means no limit.
    if (rest.size() != 2 || !lowerIs(rest[0], "limit")) return refuse(client, errors::kSyntax);
    if (!parseInt(client, rest[1], &s.limit)) return;
  }
  e.Query(client, name, s.keys.keys, bindRead<CombineState, runZInterCard>(e, client, s));
}

// ---- ZPOPMIN, ZPOPMAX, BZPOPMIN, BZPOPMAX, ZMPOP, BZMPOP ----

std::string_view popEvent(bool max) { return max ? "zpopmax" : "zpopmin"; }

struct PopState {
  std::string key;
  bool max = false;
  // Kept apart from the count because a request with an explicit count of 1 gets a different reply
  // shape in protocol 3 than one without a count.
  bool has_count = false;
  int64_t count = 1;
};

bool runZPop(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, PopState& s) {
  auto r = SortedSetStore(db).PopMinMaxN(s.key, s.max, s.count);
  if (!r.ok()) {
    writeStoreError(c, r.status);
    return false;
  }
  // Popping a and b with a count gives two pairs in protocol 3 and four flat elements in protocol
  // 2. Without a count the reply is flat in both.
  const bool pairs = c.ProtoVersion() == 3 && s.has_count;
  const int64_t n = static_cast<int64_t>(r.value.size());
  c.BeginArray(pairs ? n : 2 * n);
  for (const NodePtr& node : r.value) {
    if (pairs) c.BeginArray(2);
    c.WriteBlob(node->Key());
    c.WriteDouble(node->Score());
  }
  // Nothing was popped: the client has its empty array, and neither an event nor a change is
  // reported.
  if (n == 0) return false;
  notifyZ(e, ctx, s.key, popEvent(s.max));
  notifyDel(e, ctx, r.events, s.key);
  return true;
}

void cmdZPopMinMax(CommandEnv& e, Client& client, std::string_view name, Args args, bool max) {
  if (args.empty()) return wrongArgs(client, name);
  PopState s;
  s.max = max;
  if (args.size() >= 2) {
    // The count is parsed before surplus arguments are refused, so a bad number is reported first.
    if (!parseInt(client, args[1], &s.count)) return;
    s.has_count = true;
  }
  if (args.size() > 2) return refuse(client, errors::kSyntax);
  s.key = std::move(args[0]);
  e.Execute(client, name, s.key, bindWrite<PopState, runZPop>(e, client, s),
            {.ExemptFromLimits = true});
}

void cmdZPopMax(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdZPopMinMax(e, client, name, args, true);
}
void cmdZPopMin(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdZPopMinMax(e, client, name, args, false);
}

bool parseTimeoutArg(Client& client, std::string_view text, Duration* out) {
  base::Result<int64_t> t = parseTimeout(text);
  if (!t.ok()) {
    refuse(client, t.error());
    return false;
  }
  *out = Duration(*t);
  return true;
}

struct BPopState {
  KeyList keys;
  bool max = false;
};

// True means the attempt is settled and a reply has been written; false means every key was empty
// and nothing was written, so the command can wait or time out. Keys are tried in the order given
// and the first with a member wins.
bool runBZPop(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, BPopState& s) {
  SortedSetStore zsets(db);
  for (const std::string& key : s.keys.keys) {
    auto r = zsets.PopMinMax(key, s.max);
    if (!r.ok()) {
      writeStoreError(c, r.status);
      // True although nothing was popped: the error is the client's reply, and waiting on would
      // lead to a second one.
      return true;
    }
    if (!r.value) continue;
    c.BeginArray(3);
    c.WriteBlob(key);
    c.WriteBlob(r.value->Key());
    c.WriteDouble(r.value->Score());
    notifyZ(e, ctx, key, popEvent(s.max));
    notifyDel(e, ctx, r.events, key);
    return true;
  }
  return false;
}

void cmdBZPopMinMax(CommandEnv& e, Client& client, std::string_view name, Args args, bool max) {
  if (args.size() < 2) return wrongArgs(client, name);
  Duration timeout;
  // The timeout is the last argument; the key list below leaves it out.
  if (!parseTimeoutArg(client, args.back(), &timeout)) return;
  BPopState s;
  s.keys.keys = std::span<const std::string>(args.data(), args.size() - 1);
  s.max = max;
  e.ExecuteBlocking(client, name, timeout, s.keys.keys,
                    bindAttempt<BPopState, runBZPop>(e, client, s),
                    [](Client& c) { c.WriteNullArray(); });
}

void cmdBZPopMax(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdBZPopMinMax(e, client, name, args, true);
}
void cmdBZPopMin(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdBZPopMinMax(e, client, name, args, false);
}

struct MPopState {
  KeyList keys;
  bool max = false;
  int64_t count = 1;
  // Changes what runZMPop does when it fails or finds nothing, since only the waiting form has
  // somebody else to write the final reply.
  bool blocking = false;
};

bool runZMPop(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, MPopState& s) {
  SortedSetStore zsets(db);
  for (const std::string& key : s.keys.keys) {
    auto card = zsets.Cardinality(key);
    if (!card.ok()) {
      writeStoreError(c, card.status);
      // In the waiting form true ends the wait, as the error has been sent. In the plain form
      // false says that nothing was changed.
      return s.blocking;
    }
    // Checked before popping so that an empty key is passed over without opening a reply for it.
    if (card.value == 0) continue;
    auto r = zsets.PopMinMaxN(key, s.max, s.count);
    if (!r.ok()) {
      writeStoreError(c, r.status);
      return s.blocking;
    }
    c.BeginArray(2);
    c.WriteBlob(key);
    // Members come as [member, score] pairs in either protocol, unlike the replies of ZPOPMIN and
    // ZPOPMAX.
    c.BeginArray(static_cast<int64_t>(r.value.size()));
    for (const NodePtr& node : r.value) {
      c.BeginArray(2);
      c.WriteBlob(node->Key());
      c.WriteDouble(node->Score());
    }
    notifyZ(e, ctx, key, popEvent(s.max));
    notifyDel(e, ctx, r.events, key);
    return true;
  }
  // The waiting form must stay silent here: a later attempt or the timeout callback writes the
  // reply.
  if (!s.blocking) c.WriteNull();
  return false;
}

void cmdXZMPop(CommandEnv& e, Client& client, std::string_view name, Args args, bool blocking) {
  // The shortest request is numkeys, one key and a direction, plus the timeout in front for the
  // waiting form.
  if (args.size() < (blocking ? 4u : 3u)) return wrongArgs(client, name);
  Duration timeout{0};
  Args rest = args;
  if (blocking) {
    if (!parseTimeoutArg(client, args[0], &timeout)) return;
    rest = args.subspan(1);
  }
  MPopState s;
  s.blocking = blocking;
  std::optional<int64_t> n = store::ParseDecimalInt(rest[0]);
  if (!n || *n < 1) return refuse(client, errors::NotPositive("numkeys"));
  // At least three words are in `rest`, so the subtraction cannot wrap. The 2 reserves room for
  // numkeys and the direction, which makes the read at nk + 1 valid.
  if (static_cast<uint64_t>(*n) > rest.size() - 2) return refuse(client, errors::kSyntax);
  const size_t nk = static_cast<size_t>(*n);
  char buf[16];
  std::string_view dir = upperWord(rest[nk + 1], buf);
  if (dir == "MIN") {
    s.max = false;
  } else if (dir == "MAX") {
    s.max = true;
  } else {
    return refuse(client, errors::kSyntax);
  }
  // For "2 a b MIN COUNT 3" nk is 2, the direction is at index 3, and 6 - 2 - 2 leaves the two
  // words COUNT and 3.
  const size_t after = rest.size() - nk - 2;
  // A single word left over is either COUNT without its number or something unknown.
  if (after == 1) return refuse(client, errors::kSyntax);
  if (after >= 2) {
    // Reuses the buffer passed for the direction; `dir` is not read again after this point.
    if (upperWord(rest[nk + 2], buf) != "COUNT") return refuse(client, errors::kSyntax);
    std::optional<int64_t> c = store::ParseDecimalInt(rest[nk + 3]);
    if (!c || *c < 1) return refuse(client, errors::NotPositive("count"));
    // Judged after the count, so a bad count is reported ahead of surplus words.
    if (after > 2) return refuse(client, errors::kSyntax);
    s.count = *c;
  }
  s.keys.keys = std::span<const std::string>(rest.data() + 1, nk);
  if (blocking) {
    e.ExecuteBlocking(client, name, timeout, s.keys.keys,
                      bindAttempt<MPopState, runZMPop>(e, client, s),
                      [](Client& c) { c.WriteNull(); });
  } else {
    e.Execute(client, name, s.keys.keys, bindWrite<MPopState, runZMPop>(e, client, s));
  }
}

void cmdZMPop(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdXZMPop(e, client, name, args, false);
}
void cmdBZMPop(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdXZMPop(e, client, name, args, true);
}

// ---- ZRANK, ZREVRANK ----

struct RankState {
  std::string key;
  std::string member;
  bool reverse = false;
  bool with_score = false;
};

void runZRank(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, RankState& s) {
  auto r = SortedSetStore(db).GetSortedSet(s.key);
  if (!r.ok()) return writeStoreError(c, r.status);
  // FindRank counts from 1, which leaves 0 to mean that the member is absent; a missing key is
  // given the same 0.
  const int64_t rank = r.value ? r.value->FindRank(s.member) : 0;
  if (rank == 0) {
    // The null takes the kind of reply that was asked for: a null array where a rank with its
    // score was expected, a plain null otherwise.
    if (s.with_score) {
      c.WriteNullArray();
    } else {
      c.WriteNull();
    }
    if (!r.value) notifyKeyMiss(e, ctx, s.key);
    return;
  }
  // Turns the rank into a position from 0. With 5 members, rank 2 gives 1 for ZRANK and 5 - 2 = 3
  // for ZREVRANK.
  const int64_t n = s.reverse ? r.value->GetCount() - rank : rank - 1;
  if (!s.with_score) return c.WriteInt(n);
  c.BeginArray(2);
  c.WriteInt(n);
  // The lookup cannot fail, because a rank other than 0 has just shown that the member is in this
  // set.
  c.WriteDouble(r.value->GetByKey(s.member)->Score());
}

void cmdZRankImpl(CommandEnv& e, Client& client, std::string_view name, Args args, bool reverse) {
  if (args.size() != 2 && args.size() != 3) return wrongArgs(client, name);
  RankState s;
  s.reverse = reverse;
  if (args.size() == 3) {
    // The word is the singular "withscore", not the "withscores" of the range commands.
    if (!lowerIs(args[2], "withscore")) return refuse(client, errors::kSyntax);
    s.with_score = true;
  }
  s.key = std::move(args[0]);
  s.member = std::move(args[1]);
  e.Query(client, name, s.key, bindRead<RankState, runZRank>(e, client, s));
}

void cmdZRank(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdZRankImpl(e, client, name, args, false);
}
void cmdZRevRank(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdZRankImpl(e, client, name, args, true);
}

// ---- ZSCAN ----

struct ScanState {
  std::string key;
  // 0 starts a scan. Any other value comes from an earlier page and is a position in that walk.
  int64_t cursor = 0;
  int64_t count = kScanDefaultCount;
  bool has_match = false;
  std::string pattern;
};

// Writes a ZSCAN page: the cursor `next` and the members kept, with their scores.
void writeZScanPage(Client& c, int64_t next, const std::vector<const SortedSetNode*>& kept) {
  c.BeginArray(2);
  c.WriteBlob(store::FormatDecimalInt(next));
  // A flat list in both protocols, with the scores written as text blobs and not as doubles.
  c.BeginArray(2 * static_cast<int64_t>(kept.size()));
  for (const SortedSetNode* n : kept) {
    c.WriteBlob(n->Key());
    c.WriteBlob(store::FormatFloatText(n->Score()));
  }
}

void runZScan(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, ScanState& s) {
  // A pattern that gives no expression, or one that does not compile, matches nothing.
  util::Regexp re;
  if (s.has_match) {
    base::Result<util::Regexp> r = util::GlobToRegexp(s.pattern);
    if (r.ok()) re = *r;
  }
  // Without a pattern everything matches. With one that gave no expression `re` is empty, so the
  // test is false for each member, yet the walk still advances to its end.
  auto matches = [&](std::string_view m) { return !s.has_match || (re && re->Match(m)); };
  std::vector<const SortedSetNode*> kept;
  // cmdZScan has brought the count into the range 1 to 1000, so the conversion and the allocation
  // are both bounded.
  kept.reserve(static_cast<size_t>(s.count));
  int64_t visited = 0;
  const SortedSetNode* last = nullptr;
  // Null when no walk is on record for this database, key and cursor, as for a cursor the client
  // made up; the page is then found by rank alone.
  const clients::ScanResumes::Walk* walk = ctx.Scans.Find(&db, s.key, s.cursor);
  // From its second page on, a walk pages from the snapshot of the set's members in rank order
  // while the key holds that set: a member whose score changes moves in the set, not in the
  // snapshot, so the walk meets it once. Members deleted since are passed over; the cursor is
  // the position in the snapshot, the rank when nothing changed.
  if (walk && walk->snapshot && walk->snapshot->Of(store::LiveEntry(db, s.key, false))) {
    // A second owner keeps the names alive while they are read here, whatever Step does to the
    // walk's record, and is then moved into the next step.
    std::shared_ptr<const clients::NameSnapshot> snap = walk->snapshot;
    auto got = SortedSetStore(db).GetSortedSet(s.key);
    if (!got.ok()) return writeStoreError(c, got.status);
    const std::vector<std::string>& names = snap->Names();
    // A cursor beyond the end is brought back to it, so the loop does not run and the page closes
    // the scan.
    size_t at = std::min(static_cast<size_t>(s.cursor), names.size());
    while (at < names.size() && static_cast<int64_t>(kept.size()) < s.count &&
           visited < kScanMaxVisits) {
      const SortedSetNode* n = got.value != nullptr ? got.value->GetByKey(names[at]) : nullptr;
      // Advanced before the null test, so a deleted name is passed for good; it also counts as a
      // visit.
      ++at;
      ++visited;
      if (n == nullptr) continue;
      // Set for members that fail the pattern too: it marks how far the walk has come, not what it
      // returned.
      last = n;
      if (matches(n->Key())) kept.push_back(n);
    }
    // A finished walk must answer 0, the cursor that tells the client to stop.
    const int64_t next = at < names.size() ? static_cast<int64_t>(at) : 0;
    if (next == 0) {
      ctx.Scans.Step(&db, s.key, s.cursor, 0, {});
    } else if (last != nullptr) {
      ctx.Scans.Step(&db, s.key, s.cursor, next, last->Key(), last->Score(), std::move(snap));
    } else {
      // Every member this page visited is gone: the walk still stands after the last member it
      // met, for the case the snapshot no longer serves (the set replaced, or loaded again).
      const std::string before = walk->last;
      const double score = walk->score;
      ctx.Scans.Step(&db, s.key, s.cursor, next, before, score, std::move(snap));
    }
    return writeZScanPage(c, next, kept);
  }
  // The place after which the walk resumes, as score and name. The name is a view into the walk's
  // record, so this pair is used only before Step is called.
  std::pair<double, std::string_view> after;
  if (walk) after = {walk->score, walk->last};
  auto r = SortedSetStore(db).ForEachByRankCursor(
      s.key, s.cursor,
      [&](const SortedSetNode& n) {
        // Each visit counts, while only matches are kept. The page ends when either the requested
        // count is filled or the visit limit is reached, whichever comes first.
        ++visited;
        last = &n;
        if (matches(n.Key())) kept.push_back(&n);
        return static_cast<int64_t>(kept.size()) < s.count && visited < kScanMaxVisits;
      },
      walk ? &after : nullptr);
  if (!r.ok()) return writeStoreError(c, r.status);
  if (store::IsKeyMissed(r.events)) notifyKeyMiss(e, ctx, s.key);
  // The cursor lies past the end or no member was visited: the walk is closed and the client gets
  // cursor 0 with an empty page. Beyond this point `last` is not null.
  if (r.value.start >= r.value.size || last == nullptr) {
    ctx.Scans.Step(&db, s.key, s.cursor, 0, {});
    c.BeginArray(2);
    c.WriteBlob("0");
    c.BeginArray(0);
    return;
  }
  std::shared_ptr<const clients::NameSnapshot> snap;
  // A scan that fits in one page never pays for copying all the names.
  if (r.value.next != 0) {
    // The walk goes on past this page: its members are taken in rank order now, under the
    // same lock as the page, so the next cursor is a position in them (a score changed before
    // the next page moves the member in the set, not there).
    auto got = SortedSetStore(db).GetSortedSet(s.key);
    if (got.ok() && got.value != nullptr) {
      std::vector<std::string> names;
      names.reserve(static_cast<size_t>(got.value->GetCount()));
      // Ranks count from 1 here.
      got.value->ForEachByRankRange(1, got.value->GetCount(), false, [&](const SortedSetNode& n) {
        names.emplace_back(n.Key());
        return true;
      });
      snap = clients::NameSnapshot::TakeInOrder(e.ScanSnapshots(), names,
                                                store::LiveEntry(db, s.key, false));
    }
  }
  // Along with the snapshot, the last member visited and its score are recorded, so that a later
  // page can still find its place by score and name if the snapshot no longer applies. Both are
  // read from the set before this function returns.
  ctx.Scans.Step(&db, s.key, s.cursor, r.value.next, last->Key(), last->Score(), std::move(snap));
  writeZScanPage(c, r.value.next, kept);
}

void cmdZScan(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  ScanState s;
  std::optional<int64_t> cursor = store::ParseDecimalInt(args[1]);
  // A cursor is a position, so a negative one is refused, as is text that is no integer.
  if (!cursor || *cursor < 0) return refuse(client, errors::kInvalidCursor);
  s.cursor = *cursor;
  for (size_t i = 2; i < args.size(); i += 2) {
    // Options come in pairs; a last word without its value is a syntax error even if the word is
    // unknown.
    if (i + 1 >= args.size()) return refuse(client, errors::kSyntax);
    if (lowerIs(args[i], "count")) {
      if (!parseInt(client, args[i + 1], &s.count)) return;
    } else if (lowerIs(args[i], "match")) {
      s.has_match = true;
      s.pattern = args[i + 1];
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  // Out-of-range counts are adjusted, not refused: COUNT 0 becomes 10 and COUNT 5000 becomes 1000.
  // runZScan relies on this range.
  if (s.count <= 0) s.count = kScanDefaultCount;
  if (s.count > kScanMaxCount) s.count = kScanMaxCount;
  s.key = std::move(args[0]);
  e.Query(client, name, s.key, bindRead<ScanState, runZScan>(e, client, s));
}

// A handler takes effect only through its entry here. Handlers receive the command's name
// separately and use it in their error replies, so several names can share one implementation.
constexpr NamedHandler kHandlers[] = {
    {"ZADD", cmdZAdd},
    {"ZCARD", cmdZCard},
    {"ZCOUNT", cmdZCount},
    {"ZINCRBY", cmdZIncrBy},
    {"ZDIFF", cmdZDiff},
    {"ZDIFFSTORE", cmdZDiffStore},
    {"ZINTER", cmdZInter},
    {"ZINTERCARD", cmdZInterCard},
    {"ZINTERSTORE", cmdZInterStore},
    {"ZLEXCOUNT", cmdZLexCount},
    {"ZRANGE", cmdZRange},
    {"ZRANGESTORE", cmdZRangeStore},
    {"ZRANGEBYLEX", cmdZRangeByLex},
    {"ZRANGEBYSCORE", cmdZRangeByScore},
    {"ZRANK", cmdZRank},
    {"ZREM", cmdZRem},
    {"ZREMRANGEBYLEX", cmdZRemRangeByLex},
    {"ZREMRANGEBYRANK", cmdZRemRangeByrank},
    {"ZREMRANGEBYSCORE", cmdZremRangeByScore},
    {"ZREVRANGE", cmdZRevRange},
    {"ZREVRANGEBYLEX", cmdZRevRangeByLex},
    {"ZREVRANGEBYSCORE", cmdZRevRangeByScore},
    {"ZREVRANK", cmdZRevRank},
    {"ZSCORE", cmdZScore},
    {"ZMSCORE", cmdZMScore},
    {"ZRANDMEMBER", cmdZRandMember},
    {"ZUNION", cmdZUnion},
    {"ZUNIONSTORE", cmdZUnionStore},
    {"ZSCAN", cmdZScan},
    {"ZPOPMAX", cmdZPopMax},
    {"ZPOPMIN", cmdZPopMin},
    {"BZPOPMAX", cmdBZPopMax},
    {"BZPOPMIN", cmdBZPopMin},
    {"ZMPOP", cmdZMPop},
    {"BZMPOP", cmdBZMPop},
};

}  // namespace

// The only function here visible outside, everything else being in the unnamed namespace. It
// registers the entry kind with the store and then each handler under its name.
void RegisterSortedSetCommands() {
  store::RegisterSortedSetEntryKind();
  for (const NamedHandler& h : kHandlers) RegisterCmd(h.name, h.handler);
}

}  // namespace kv::engine

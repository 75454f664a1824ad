// List commands: pushes, pops, positional reads and writes, insertion, removal, trimming and
// search on one key; pops and moves across keys; and their blocking forms.
#include "kv/engine/cmd_list.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "kv/engine/cmd_frame.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"
#include "kv/store/list_store.h"
#include "kv/store/number_text.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {

namespace {

namespace notify = util::notify;
using namespace cmdframe;
using store::ListStore;
using store::RedisDB;

// Both limits guard signed arithmetic: magnitude cannot negate the smallest value, and clampRange
// cannot add one to the largest.
constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();

// ---- argument checks (before the executor; every refusal fails an open MULTI) ----

bool parseTimeoutArg(Client& client, std::string_view text, Duration* out) {
  // A refusal has already been sent to the client when this returns false, so callers just return
  // and must not reply again.
  base::Result<int64_t> t = parseTimeout(text);
  if (!t.ok()) {
    refuse(client, t.error());
    return false;
  }
  *out = Duration(*t);
  return true;
}

// LEFT (the head) or RIGHT (the tail); false for any other word.
bool parseDirection(std::string_view word, bool* at_head) {
  char buf[16];
  std::string_view w = upperWord(word, buf);
  if (w == "LEFT") {
    *at_head = true;
  } else if (w == "RIGHT") {
    *at_head = false;
  } else {
    // *at_head is left as it was here; both callers turn false into a syntax error and drop the
    // state.
    return false;
  }
  return true;
}

// The magnitude of a count, the smallest integer's taken as the largest.
int64_t magnitude(int64_t v) { return v == kMinInt ? kMaxInt : (v < 0 ? -v : v); }

// ---- closures ----

// The blocking executor queues whenever a transaction is open, also inside a script.
template <typename S, WriteFn<S> F>
WriteCommand bindAttempt(CommandEnv& e, Client& client, S& state) {
  // The states passed here borrow from the handler's arguments, which is why bindWrite must be
  // told whether the closure is going to be queued.
  return bindWrite<S, F>(e, clients::GetContext(client).Txn.Started, state);
}

void notifyList(CommandEnv& e, Context& ctx, std::string_view key, std::string_view event) {
  notifyEvent(e, ctx, notify::kList, key, event);
}

// Blocking, multi-key and moving commands publish these same names, so a BLMPOP from LEFT shows up
// as "lpop" and has no event name of its own.
std::string_view popEvent(bool at_head) { return at_head ? "lpop" : "rpop"; }
std::string_view pushEvent(bool at_head) { return at_head ? "lpush" : "rpush"; }

// Several keys borrowed from the handler's arguments, or owned once the closure is queued.
struct KeyList {
  // Must stay declared before keys: members are initialised in declaration order, and the copy
  // constructor points keys at owned.
  std::vector<std::string> owned;
  std::span<const std::string> keys;
  KeyList() = default;
  // Copies from o.keys, not o.owned, so a borrowed list becomes an owned one and copying a copy
  // also works. Declaring this constructor suppresses the implicit move, so moving a state that
  // holds a KeyList copies the strings too and keys never points into another object.
  KeyList(const KeyList& o) : owned(o.keys.begin(), o.keys.end()), keys(owned) {}
  // A memberwise assignment would leave keys pointing at the strings of the right-hand side.
  KeyList& operator=(const KeyList&) = delete;
};

// ---- LPUSH, RPUSH, LPUSHX, RPUSHX ----

struct PushState {
  std::string key;
  KeyList values;
  bool at_head = false;
  // Set for the X forms: the store is then told not to create a missing key.
  bool only_existing = false;
};

// Answers false on the paths that leave the list as it was, an error or an X form on a missing
// key, and true once items are in. The blocking attempts further down use the result differently.
bool runPush(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, PushState& s) {
  auto r = ListStore(db).pushMulti(s.key, s.at_head, !s.only_existing, s.values.keys);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  // An X form on a missing key is a normal reply of 0, not an error, and it must skip the wake-up
  // and the events below.
  if (s.only_existing && !r.value.existed) {
    c.WriteInt(0);
    return false;
  }
  c.WriteInt(r.value.length);
  // Clients blocked on this key by BLPOP, BLMOVE and the like depend on this call; a command that
  // adds items without it would leave them waiting beside a non-empty list.
  ctx.Blocking.NotifyKey(s.key);
  notifyNew(e, ctx, r.events, s.key);
  notifyList(e, ctx, s.key, pushEvent(s.at_head));
  return true;
}

// Shared body of the four pushes. LPUSH k a b gives key k and values {a, b}; the store receives
// them in argument order together with the end to push at.
void cmdXpushx(CommandEnv& e, Client& client, std::string_view name, Args args, bool only_existing,
               std::string_view direction) {
  if (args.size() < 2) return wrongArgs(client, name);
  PushState s;
  s.key = std::move(args[0]);
  // Borrowed, not copied: the span covers args[1] onwards and is untouched by the move of args[0]
  // above. KeyList takes its own copy if the state is copied.
  s.values.keys = std::span<const std::string>(args.data() + 1, args.size() - 1);
  s.at_head = direction == "LEFT";
  s.only_existing = only_existing;
  e.Execute(client, name, s.key, bindWrite<PushState, runPush>(e, client, s));
}

void cmdLPush(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdXpushx(e, client, name, args, false, "LEFT");
}
void cmdRPush(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdXpushx(e, client, name, args, false, "RIGHT");
}
void cmdLPushX(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdXpushx(e, client, name, args, true, "LEFT");
}
void cmdRPushX(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdXpushx(e, client, name, args, true, "RIGHT");
}

// ---- LPOP, RPOP ----

struct PopState {
  std::string key;
  bool at_head = false;
  // Decides the shape of the reply as well as the amount: LPOP k answers with a bare item, LPOP k
  // 1 with an array of one.
  bool has_count = false;
  int64_t count = 1;
};

bool runPop(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, PopState& s) {
  ListStore lists(db);
  // A count of exactly 1 takes the single-item path below, whether typed or defaulted. Every other
  // count, 0 included, goes through popNInto.
  if (s.has_count && s.count != 1) {
    // The reply is streamed while popping: the first callback opens the array with the item count,
    // the second writes each item, so no intermediate vector is built.
    auto r = lists.popNInto(
        s.key, s.count, s.at_head, [&c](int64_t n) { c.BeginArray(n); },
        [&c](std::string_view item) { c.WriteBlob(item); });
    if (!r.ok()) {
      c.WriteError(r.status.error());
      return false;
    }
    // A missing key gives a null array, which clients can tell from the empty array of a zero
    // count.
    if (!r.value.existed) {
      c.WriteNullArray();
      return false;
    }
    // With a count of 0 nothing leaves the list, so neither event may be sent.
    if (r.value.count > 0) {
      notifyList(e, ctx, s.key, popEvent(s.at_head));
      notifyDel(e, ctx, r.events, s.key);
    }
    return true;
  }
  auto r = lists.popOne(s.key, s.at_head);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  // The null must match the form of the command: a null array if a count was typed, a plain null
  // if not.
  if (!r.value.popped) {
    if (s.has_count) {
      c.WriteNullArray();
    } else {
      c.WriteNull();
    }
    return false;
  }
  if (s.has_count) c.BeginArray(1);
  c.WriteBlob(r.value.value);
  notifyList(e, ctx, s.key, popEvent(s.at_head));
  notifyDel(e, ctx, r.events, s.key);
  return true;
}

void cmdXpop(CommandEnv& e, Client& client, std::string_view name, Args args, bool at_head) {
  if (args.empty() || args.size() > 2) return wrongArgs(client, name);
  PopState s;
  s.at_head = at_head;
  if (args.size() == 2) {
    // parseInt has already replied when it fails, hence the bare return.
    if (!parseInt(client, args[1], &s.count)) return;
    // Zero is let through on purpose; only negative counts are refused.
    if (s.count < 0) return refuse(client, errors::kIndexOutOfRange);
    s.has_count = true;
  }
  s.key = std::move(args[0]);
  // The exemption is also set for LREM and LTRIM, which like this command only take items out.
  // Pushes, inserts and moves run without it.
  e.Execute(client, name, s.key, bindWrite<PopState, runPop>(e, client, s),
            {.ExemptFromLimits = true});
}

void cmdLPop(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdXpop(e, client, name, args, true);
}
void cmdRPop(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdXpop(e, client, name, args, false);
}

// ---- LLEN, LRANGE, LINDEX ----

void runLLen(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, std::string& key) {
  // A single key is all the state this command needs, so the bound state is the string itself and
  // not a struct.
  auto r = ListStore(db).Get(key);
  if (!r.ok()) return c.WriteError(r.status.error());
  if (!r.value) {
    // A missing key counts as an empty list for the reply, yet is still reported as a key miss.
    c.WriteInt(0);
    return notifyKeyMiss(e, ctx, key);
  }
  c.WriteInt(static_cast<int64_t>(r.value->Len()));
}

void cmdLLen(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  e.Query(client, name, args[0], bindRead<std::string, runLLen>(e, client, args[0]));
}

struct RangeState {
  std::string key;
  // Kept as typed, with stop inclusive. They are resolved against the length only when the command
  // runs, since a queued command may meet a list of another length than at parse time.
  int64_t start = 0, stop = 0;
};

// Turns start and stop (negative counting from the tail) into the half-open range [start, end)
// of a list of n items; an empty range is [0, 0). LTRIM and LRANGE share it.
std::pair<int64_t, int64_t> clampRange(int64_t start, int64_t stop, int64_t n) {
  // With n = 5, a start of -2 becomes 3, and -9 becomes -4 and is raised to 0. Adding a
  // non-negative n to a negative start cannot overflow.
  if (start < 0) start = std::max<int64_t>(start + n, 0);
  // The floor is -1, not 0, because one is added next: with n = 5 a stop of -9 must end as 0, an
  // empty range, while a floor of 0 would wrongly keep the first item.
  if (stop < 0) stop = std::max<int64_t>(stop + n, -1);
  // Makes the inclusive stop exclusive. The largest integer is kept as it is, since adding one
  // would overflow; the next line cuts it to n anyway.
  int64_t end = stop == kMaxInt ? stop : stop + 1;
  end = std::min(end, n);
  start = std::min(start, n);
  // Catches crossed bounds: start 3 and stop 1 on five items give end 2, and callers computing end
  // - start would get -1. A start past the tail needs no such care: start 7 and stop 9 are both
  // cut to 5, which has length zero.
  if (end < start) return {0, 0};
  return {start, end};
}

void runLRange(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, RangeState& s) {
  auto r = ListStore(db).Get(s.key);
  if (!r.ok()) return c.WriteError(r.status.error());
  if (!r.value) {
    c.BeginArray(0);
    return notifyKeyMiss(e, ctx, s.key);
  }
  const store::ListEntry::Items& d = *r.value;
  auto [start, end] = clampRange(s.start, s.stop, static_cast<int64_t>(d.Len()));
  // The announced length has to equal the number of items the loop writes, or the client would
  // misread whatever follows. Both come from the same clamped pair.
  c.BeginArray(end - start);
  for (int64_t i = start; i < end; ++i) c.WriteBlob(d.At(static_cast<size_t>(i)).Value);
}

void cmdLRange(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  RangeState s;
  if (!parseInt(client, args[1], &s.start) || !parseInt(client, args[2], &s.stop)) return;
  s.key = std::move(args[0]);
  e.Query(client, name, s.key, bindRead<RangeState, runLRange>(e, client, s));
}

struct IndexState {
  std::string key;
  int64_t index = 0;
};

void runLIndex(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, IndexState& s) {
  auto r = ListStore(db).Index(s.key, s.index);
  if (!r.ok()) return c.WriteError(r.status.error());
  if (r.value.found) return c.WriteBlob(r.value.value);
  c.WriteNull();
  // The reply is null both for a missing key and for an index outside the list, but only the first
  // is a key miss; the store's events tell them apart.
  if (store::IsKeyMissed(r.events)) notifyKeyMiss(e, ctx, s.key);
}

void cmdLIndex(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  IndexState s;
  if (!parseInt(client, args[1], &s.index)) return;
  s.key = std::move(args[0]);
  e.Query(client, name, s.key, bindRead<IndexState, runLIndex>(e, client, s));
}

// ---- LSET, LINSERT ----

struct LSetState {
  std::string key;
  std::string value;
  int64_t index = 0;
};

// Replaces one item in place, so unlike pushes and pops it sends no event about the key being
// created or deleted.
bool runLSet(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, LSetState& s) {
  auto r = ListStore(db).Set(s.key, s.value, s.index);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  ctx.Blocking.NotifyKey(s.key);
  c.WriteOK();
  notifyList(e, ctx, s.key, "lset");
  return true;
}

void cmdLSet(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  LSetState s;
  if (!parseInt(client, args[1], &s.index)) return;
  s.key = std::move(args[0]);
  s.value = std::move(args[2]);
  e.Execute(client, name, s.key, bindWrite<LSetState, runLSet>(e, client, s));
}

struct InsertState {
  std::string key;
  // The existing item next to which value is placed; direction says on which side.
  std::string pivot;
  std::string value;
  int direction = store::kListInsertBefore;
};

bool runLInsert(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, InsertState& s) {
  auto r = ListStore(db).Insert(s.key, s.value, s.direction, s.pivot);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  c.WriteInt(r.value);
  // The store's number is replied unchanged even when it is 0 or below. Such a number means
  // nothing was inserted, so no client is woken and no event goes out.
  if (r.value <= 0) return false;
  ctx.Blocking.NotifyKey(s.key);
  notifyList(e, ctx, s.key, "linsert");
  return true;
}

void cmdLInsert(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 4) return wrongArgs(client, name);
  InsertState s;
  // The word is matched without regard to case, like LEFT and RIGHT elsewhere.
  const std::string where = absl::AsciiStrToLower(args[1]);
  if (where == "before") {
    s.direction = store::kListInsertBefore;
  } else if (where == "after") {
    s.direction = store::kListInsertAfter;
  } else {
    return refuse(client, errors::kSyntax);
  }
  s.key = std::move(args[0]);
  s.pivot = std::move(args[2]);
  s.value = std::move(args[3]);
  e.Execute(client, name, s.key, bindWrite<InsertState, runLInsert>(e, client, s));
}

// ---- LREM, LTRIM ----

struct LRemState {
  std::string key;
  std::string value;
  // The sign picks the end from which matches are removed, the magnitude how many; 0 stands for
  // all matches.
  int64_t count = 0;
};

bool runLRem(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, LRemState& s) {
  ListStore lists(db);
  // A count of 2 removes the first two matches from the head, -2 the last two from the tail.
  // RemoveBack expects a positive number, and magnitude keeps the smallest integer from
  // overflowing when negated.
  auto r = s.count >= 0 ? lists.RemoveFront(s.key, s.value, s.count)
                        : lists.RemoveBack(s.key, s.value, magnitude(s.count));
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  c.WriteInt(r.value);
  if (r.value <= 0) return false;
  notifyList(e, ctx, s.key, "lrem");
  // Removing the last item can take the key with it; the events returned by the store carry that
  // to notifyDel.
  notifyDel(e, ctx, r.events, s.key);
  return true;
}

void cmdLRem(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  LRemState s;
  if (!parseInt(client, args[1], &s.count)) return;
  s.key = std::move(args[0]);
  s.value = std::move(args[2]);
  e.Execute(client, name, s.key, bindWrite<LRemState, runLRem>(e, client, s),
            {.ExemptFromLimits = true});
}

bool runLTrim(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, RangeState& s) {
  ListStore lists(db);
  // The length is needed before trimming, because negative bounds count from the tail. Reading the
  // entry also brings up a type error before anything changes.
  auto g = lists.Get(s.key);
  if (!g.ok()) {
    c.WriteError(g.status.error());
    return false;
  }
  // Nothing to trim is still a success for the client, but not a change: no event follows.
  if (!g.value || g.value->Empty()) {
    c.WriteOK();
    return false;
  }
  auto [start, end] = clampRange(s.start, s.stop, static_cast<int64_t>(g.value->Len()));
  // Takes the half-open range to keep, not the part to cut. Crossed bounds arrive as [0, 0), which
  // keeps nothing and empties the list.
  auto r = lists.Trim(s.key, start, end);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  c.WriteOK();
  // Sent after each successful trim, even if the range covered the whole list.
  notifyList(e, ctx, s.key, "ltrim");
  notifyDel(e, ctx, r.events, s.key);
  return true;
}

void cmdLTrim(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  RangeState s;
  if (!parseInt(client, args[1], &s.start) || !parseInt(client, args[2], &s.stop)) return;
  s.key = std::move(args[0]);
  e.Execute(client, name, s.key, bindWrite<RangeState, runLTrim>(e, client, s),
            {.ExemptFromLimits = true});
}

// ---- LPOS ----

struct LPosState {
  std::string key;
  std::string element;
  int64_t rank = 1;  // its magnitude: matches skipped are rank - 1
  bool from_tail = false;
  // Chooses the reply: without COUNT a single position or null, with COUNT an array that may be
  // empty.
  bool has_count = false;
  int64_t count = 1;   // 0: no limit
  int64_t maxlen = 0;  // 0: no limit
};

void runLPos(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, LPosState& s) {
  auto r = ListStore(db).Get(s.key);
  if (!r.ok()) return c.WriteError(r.status.error());
  if (!r.value) notifyKeyMiss(e, ctx, s.key);
  // For a missing key the length is 0, so scan is 0 too and the loop that dereferences r.value is
  // never entered. The normal replies below then serve this case as well.
  const int64_t len = r.value ? static_cast<int64_t>(r.value->Len()) : 0;
  // MAXLEN bounds how many items are compared, not how many matches are returned.
  const int64_t scan = s.maxlen == 0 ? len : std::min(s.maxlen, len);
  const int64_t limit = s.has_count ? s.count : 1;
  std::vector<int64_t> found;
  if (s.has_count) {
    // Only a starting capacity, capped at 64 so that a huge COUNT on a long list does not reserve
    // memory for matches that may not exist. COUNT 1000000 on ten items reserves 10; COUNT 0 on a
    // long list reserves 16.
    found.reserve(static_cast<size_t>(std::min<int64_t>({scan, limit == 0 ? 16 : limit, 64})));
  }
  int64_t skip = s.rank - 1;
  for (int64_t k = 0; k < scan; ++k) {
    // k counts steps from the chosen end while pos is an index from the head, which is what the
    // client gets in both directions. With five items, the first step from the tail looks at
    // position 4.
    const int64_t pos = s.from_tail ? len - 1 - k : k;
    if (r.value->At(static_cast<size_t>(pos)).Value != s.element) continue;
    // Looking for a in [a, b, a, a] with RANK -2: skip starts at 1, position 3 matches and is
    // passed over, then position 2 matches and is recorded.
    if (skip > 0) {
      --skip;
      continue;
    }
    found.push_back(pos);
    if (limit != 0 && static_cast<int64_t>(found.size()) >= limit) break;
  }
  if (!s.has_count) {
    if (found.empty()) return c.WriteNull();
    return c.WriteInt(found.front());
  }
  c.BeginArray(static_cast<int64_t>(found.size()));
  for (int64_t pos : found) c.WriteInt(pos);
}

void cmdLPos(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  LPosState s;
  // Options come in word and value pairs after the key and the element, in any order.
  for (size_t i = 2; i < args.size(); i += 2) {
    char buf[16];
    std::string_view w = upperWord(args[i], buf);
    // The bounds test comes first and covers a last option without its value, so args[i + 1] below
    // is in range.
    if (i + 1 >= args.size() || (w != "RANK" && w != "COUNT" && w != "MAXLEN")) {
      return refuse(client, errors::kSyntax);
    }
    int64_t v = 0;
    if (!parseInt(client, args[i + 1], &v)) return;
    if (w == "RANK") {
      // Refusing 0 keeps rank at 1 or more, so the skip count rank - 1 never goes negative.
      if (v == 0) return refuse(client, errors::kIndexOutOfRange);
      if (v < 0) s.from_tail = true;
      // The direction is already in from_tail, so only the magnitude is kept; the smallest integer
      // becomes the largest and does not overflow.
      s.rank = magnitude(v);
    } else if (w == "COUNT") {
      if (v < 0) return refuse(client, errors::kIndexOutOfRange);
      s.has_count = true;
      s.count = v;
    } else {
      if (v < 0) return refuse(client, errors::kIndexOutOfRange);
      s.maxlen = v;
    }
  }
  s.key = std::move(args[0]);
  s.element = std::move(args[1]);
  e.Query(client, name, s.key, bindRead<LPosState, runLPos>(e, client, s));
}

// ---- BLPOP, BRPOP ----

struct BPopState {
  KeyList keys;
  bool at_head = false;
};

// One attempt of a blocking pop, which may run again when a key changes. True means a reply has
// been written and the wait is over, errors included; false means nothing was written and the
// client may go on waiting.
bool runBPop(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, BPopState& s) {
  ListStore lists(db);
  // Keys are tried in the order given and the first non-empty list wins. A key that fails with an
  // error ends the command even if a later one holds items.
  for (const std::string& key : s.keys.keys) {
    auto g = lists.Get(key);
    if (!g.ok()) {
      c.WriteError(g.status.error());
      return true;
    }
    if (!g.value || g.value->Empty()) continue;
    // Get has just shown the list to be non-empty, so the popped flag is not consulted.
    auto r = lists.popOne(key, s.at_head);
    if (!r.ok()) {
      c.WriteError(r.status.error());
      return true;
    }
    c.BeginArray(2);
    // The client may have named several keys, so the reply tells which one served it.
    c.WriteBlob(key);
    c.WriteBlob(r.value.value);
    notifyList(e, ctx, key, popEvent(s.at_head));
    notifyDel(e, ctx, r.events, key);
    return true;
  }
  return false;
}

void cmdBXpop(CommandEnv& e, Client& client, std::string_view name, Args args, bool at_head) {
  if (args.size() < 2) return wrongArgs(client, name);
  Duration timeout;
  if (!parseTimeoutArg(client, args.back(), &timeout)) return;
  BPopState s;
  // The last argument is the time-out: BLPOP a b 5 waits on a and b. The names are borrowed, so
  // args must not be moved from here.
  s.keys.keys = std::span<const std::string>(args.data(), args.size() - 1);
  s.at_head = at_head;
  // The same keys are given to the executor to wait on and to the attempt to search. The last
  // closure writes the reply for when no attempt succeeded.
  e.ExecuteBlocking(client, name, timeout, s.keys.keys,
                    bindAttempt<BPopState, runBPop>(e, client, s),
                    [](Client& c) { c.WriteNullArray(); });
}

void cmdBLPop(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdBXpop(e, client, name, args, true);
}
void cmdBRPop(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdBXpop(e, client, name, args, false);
}

// ---- LMPOP, BLMPOP ----

struct MPopState {
  KeyList keys;
  bool at_head = false;
  int64_t count = 1;
  // Changes what runMPop does when no key has a list: the plain form must reply null itself, the
  // blocking form must stay silent and leave that to the closure given to ExecuteBlocking.
  bool blocking = false;
};

bool runMPop(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, MPopState& s) {
  ListStore lists(db);
  for (const std::string& key : s.keys.keys) {
    // The outer pair and the key name are written inside the first callback, once a list has been
    // found. Written before the call, they would leave a broken reply behind for each missing key
    // passed over.
    auto r = lists.popNInto(
        key, s.count, s.at_head,
        [&c, &key](int64_t n) {
          c.BeginArray(2);
          c.WriteBlob(key);
          c.BeginArray(n);
        },
        [&c](std::string_view item) { c.WriteBlob(item); });
    if (!r.ok()) {
      c.WriteError(r.status.error());
      // In the blocking form the error is the final answer, so true ends the wait; in the plain
      // form false says nothing changed.
      return s.blocking;
    }
    if (!r.value.existed) continue;
    notifyList(e, ctx, key, popEvent(s.at_head));
    notifyDel(e, ctx, r.events, key);
    return true;
  }
  if (!s.blocking) c.WriteNull();
  return false;
}

void cmdXLMPop(CommandEnv& e, Client& client, std::string_view name, Args args, bool blocking) {
  // The shortest forms are LMPOP 1 k LEFT and the same with a time-out in front. Either way rest
  // holds at least three words, so the unsigned rest.size() - 2 below cannot wrap.
  if (args.size() < (blocking ? 4u : 3u)) return wrongArgs(client, name);
  Duration timeout{0};
  std::span<std::string> rest = args;
  if (blocking) {
    if (!parseTimeoutArg(client, args[0], &timeout)) return;
    rest = args.subspan(1);
  }
  MPopState s;
  s.blocking = blocking;
  int64_t numkeys = 0;
  std::optional<int64_t> n = store::ParseDecimalInt(rest[0]);
  if (!n || *n < 1) return refuse(client, errors::NotPositive("numkeys"));
  numkeys = *n;
  // Two words besides the keys are required, the number and the direction. For 2 a b LEFT the size
  // is 4 and 2 fits; a numkeys of 3 is refused. This also keeps rest[nk + 1] in range.
  if (static_cast<uint64_t>(numkeys) > rest.size() - 2) return refuse(client, errors::kSyntax);
  const size_t nk = static_cast<size_t>(numkeys);
  if (!parseDirection(rest[nk + 1], &s.at_head)) return refuse(client, errors::kSyntax);
  // Words left after the direction: 0 without options, 2 with COUNT. For 2 a b LEFT COUNT 10 it is
  // 6 - 2 - 2 = 2.
  const size_t after = rest.size() - nk - 2;
  if (after == 1) return refuse(client, errors::kSyntax);
  if (after >= 2) {
    char buf[16];
    if (upperWord(rest[nk + 2], buf) != "COUNT") return refuse(client, errors::kSyntax);
    std::optional<int64_t> c = store::ParseDecimalInt(rest[nk + 3]);
    if (!c || *c < 1) return refuse(client, errors::NotPositive("count"));
    // Tested after the count itself, so a bad count is reported ahead of surplus words.
    if (after > 2) return refuse(client, errors::kSyntax);
    s.count = *c;
  }
  s.keys.keys = std::span<const std::string>(rest.data() + 1, nk);
  if (blocking) {
    e.ExecuteBlocking(client, name, timeout, s.keys.keys,
                      bindAttempt<MPopState, runMPop>(e, client, s),
                      [](Client& c) { c.WriteNull(); });
  } else {
    e.Execute(client, name, s.keys.keys, bindWrite<MPopState, runMPop>(e, client, s));
  }
}

void cmdLMPop(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdXLMPop(e, client, name, args, false);
}
void cmdBLMPop(CommandEnv& e, Client& client, std::string_view name, Args args) {
  cmdXLMPop(e, client, name, args, true);
}

// ---- LMOVE, RPOPLPUSH, BLMOVE, BRPOPLPUSH ----

struct MoveState {
  std::string keys[2];  // source, destination
  bool from_head = false;
  bool to_head = false;
  bool blocking = false;
  // The keys to lock and wait on: one when source and destination are the same.
  std::span<const std::string> lockKeys() const {
    // The span points into this object, so the state has to outlive its use. Rotating a list onto
    // itself yields one key, which keeps it from being listed twice.
    return std::span<const std::string>(keys, keys[0] == keys[1] ? 1 : 2);
  }
};

// Both keys are checked, and the item is checked against the value-size limit of the push,
// before anything is popped: a refusal after the pop would lose the item.
bool runMove(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, MoveState& s) {
  const std::string& src = s.keys[0];
  const std::string& dst = s.keys[1];
  ListStore lists(db);
  auto from = lists.Get(src);
  if (!from.ok()) {
    c.WriteError(from.status.error());
    return s.blocking;
  }
  // Looked up before the source is tested for emptiness, so a destination of the wrong type is an
  // error even when there is nothing to move.
  auto to = lists.Get(dst);
  if (!to.ok()) {
    c.WriteError(to.status.error());
    return s.blocking;
  }
  if (!from.value || from.value->Empty()) {
    // No reply here: the client keeps waiting, and the closure passed by moveWith writes the null
    // if the wait runs out.
    if (s.blocking) return false;
    c.WriteNull();
    return false;
  }
  const store::ListEntry::Items& items = *from.value;
  // Refers to the item inside the list, so it is used only for the size check and not after the
  // pop below.
  const std::string& next = s.from_head ? items.At(0).Value : items.At(items.Len() - 1).Value;
  if (auto st = store::CheckValueLen(db, next.size()); !st.ok()) {
    c.WriteError(st.error());
    return s.blocking;
  }
  auto popped = s.from_head ? lists.Lpop(src) : lists.Pop(src);
  if (!popped.ok() || !popped.value.popped) {
    c.WriteError(popped.ok() ? errors::kNoSuchKey : popped.status.error());
    return true;
  }
  // Owned by this function from here on, as it is needed for the push, for putting it back and for
  // the reply.
  std::string item = std::move(popped.value.value);
  // With the same key on both sides this rotates the list: [a, b, c] moved from RIGHT to LEFT
  // becomes [c, a, b]. The true lets the push create a missing destination.
  auto pushed = lists.pushMulti(dst, s.to_head, true, std::span<const std::string>(&item, 1));
  if (!pushed.ok()) {
    // Unreachable after the checks above; should it happen, the item goes back where it was.
    (void)lists.pushMulti(src, s.from_head, true, std::span<const std::string>(&item, 1));
    c.WriteError(pushed.status.error());
    return true;
  }
  // Only the destination gained an item, so only its waiters are of interest.
  ctx.Blocking.NotifyKey(dst);
  c.WriteBlob(item);
  // Destination events go out before those of the source: RPOPLPUSH publishes "lpush" on the
  // destination, then "rpop" on the source.
  notifyNew(e, ctx, pushed.events, dst);
  notifyList(e, ctx, dst, pushEvent(s.to_head));
  notifyList(e, ctx, src, popEvent(s.from_head));
  notifyDel(e, ctx, popped.events, src);
  return true;
}

// The body of LMOVE and BLMOVE (and, with RIGHT LEFT, of RPOPLPUSH and BRPOPLPUSH): with a
// time-out text it blocks.
void moveWith(CommandEnv& e, Client& client, std::string_view name, std::string& src,
              std::string& dst, std::string_view from, std::string_view to,
              std::optional<std::string_view> timeout_text) {
  MoveState s;
  if (!parseDirection(from, &s.from_head) || !parseDirection(to, &s.to_head)) {
    return refuse(client, errors::kSyntax);
  }
  Duration timeout{0};
  // The presence of the text, not its value, selects the blocking form, so a time-out of 0 still
  // blocks.
  if (timeout_text && !parseTimeoutArg(client, *timeout_text, &timeout)) return;
  // Both keys must be in place before lockKeys is called, since it compares them and returns a
  // view of them.
  s.keys[0] = std::move(src);
  s.keys[1] = std::move(dst);
  if (timeout_text) {
    s.blocking = true;
    e.ExecuteBlocking(client, name, timeout, s.lockKeys(),
                      bindAttempt<MoveState, runMove>(e, client, s),
                      [](Client& c) { c.WriteNull(); });
  } else {
    e.Execute(client, name, s.lockKeys(), bindWrite<MoveState, runMove>(e, client, s));
  }
}

void cmdLMove(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 4) return wrongArgs(client, name);
  moveWith(e, client, name, args[0], args[1], args[2], args[3], std::nullopt);
}

void cmdRPopLPush(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  moveWith(e, client, name, args[0], args[1], "RIGHT", "LEFT", std::nullopt);
}

void cmdBLMove(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 5) return wrongArgs(client, name);
  moveWith(e, client, name, args[0], args[1], args[2], args[3], args[4]);
}

void cmdBRPopLPush(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  moveWith(e, client, name, args[0], args[1], "RIGHT", "LEFT", args[2]);
}

// The one table behind both functions below; a command missing here is neither listed nor
// registered.
constexpr NamedHandler kHandlers[] = {
    {"BLPOP", cmdBLPop},         {"BRPOP", cmdBRPop},     {"BRPOPLPUSH", cmdBRPopLPush},
    {"LINDEX", cmdLIndex},       {"LINSERT", cmdLInsert}, {"LLEN", cmdLLen},
    {"LPOP", cmdLPop},           {"LPUSH", cmdLPush},     {"LPUSHX", cmdLPushX},
    {"LRANGE", cmdLRange},       {"LREM", cmdLRem},       {"LSET", cmdLSet},
    {"LTRIM", cmdLTrim},         {"LPOS", cmdLPos},       {"RPOP", cmdRPop},
    {"RPOPLPUSH", cmdRPopLPush}, {"RPUSH", cmdRPush},     {"RPUSHX", cmdRPushX},
    {"LMOVE", cmdLMove},         {"BLMOVE", cmdBLMove},   {"LMPOP", cmdLMPop},
    {"BLMPOP", cmdBLMPop},
};

}  // namespace

// The table has static storage, so the returned span stays valid for the life of the program.
std::span<const NamedHandler> ListCommandHandlers() { return kHandlers; }

void RegisterListCommands() {
  // The list entry kind is registered ahead of the commands, so no handler becomes reachable
  // before the store knows the type it works on.
  store::RegisterListEntryKind();
  for (const NamedHandler& h : kHandlers) RegisterCmd(h.name, h.handler);
}

}  // namespace kv::engine

// The hash commands: field reads and writes (HSET ... HSCAN) and the per-field expiry family
// (HEXPIRE, HTTL, HPERSIST and their relatives, HGETDEL, HGETEX, HSETEX). Hash writes that may
// change a field's value carry the names of the hash search indexes covering the key, which
// the executor locks with the key and the store keeps current.
#include "kv/engine/cmd_hash.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "kv/engine/cmd_frame.h"
#include "kv/engine/handlers.h"
#include "kv/engine/name_walk.h"
#include "kv/errors/errors.h"
#include "kv/store/hash_store.h"
#include "kv/store/number_text.h"
#include "kv/util/glob.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {

namespace {

namespace notify = util::notify;
using namespace cmdframe;
using store::HashStore;
using store::RedisDB;

// Largest magnitude HRANDFIELD accepts for a negative count. The positive side is not compared
// with it.
constexpr int64_t kMaxRandomCount = 1000000;
// An HSCAN COUNT above this is lowered to it without an error, so COUNT 5000 walks pages of 1000.
constexpr int64_t kScanMaxCount = 1000;
constexpr int64_t kScanDefaultCount = 10;
constexpr int64_t kNanosPerSecond = 1000000000;
constexpr int64_t kNanosPerMilli = 1000000;

// Several strings borrowed from the handler's arguments, or owned once the closure is queued.
struct ArgList {
  std::vector<std::string> owned;
  std::span<const std::string> items;
  ArgList() = default;
  // Copying always takes the strings into `owned` and points `items` at them, whether the source
  // was borrowing or owning. `owned` has to stay declared before `items`, since members are
  // initialised in declaration order and `items` views `owned`. Declaring this constructor also
  // suppresses the implicit move, so moving a state struct that holds an ArgList copies the list
  // and leaves no span into another object's vector.
  ArgList(const ArgList& o) : owned(o.items.begin(), o.items.end()), items(owned) {}
  ArgList& operator=(const ArgList&) = delete;
};

// `from` must not exceed args.size(), or the unsigned subtraction wraps to a huge length. Callers
// check the argument count first. The result borrows from `args`, so it lasts only as long as they
// do.
std::span<const std::string> tail(Args args, size_t from) {
  return std::span<const std::string>(args.data() + from, args.size() - from);
}

void notifyHash(CommandEnv& e, Context& ctx, std::string_view key, std::string_view event) {
  notifyEvent(e, ctx, notify::kHash, key, event);
}

void keyMissIf(CommandEnv& e, Context& ctx, store::KeyEvents ev, std::string_view key) {
  if (store::IsKeyMissed(ev)) notifyKeyMiss(e, ctx, key);
}

// The hash search indexes covering a key: locked by the executor, refreshed by the store.
std::vector<std::string> hashIndexes(CommandEnv& e, const std::string& key) {
  // `idx` ends with this function, so the names are copied into strings of their own before they
  // are returned.
  store::KeyIndexes idx = e.Store().indexStore().IndexesOf(key);
  std::span<const std::string> names = store::HashIndexNames(idx);
  return std::vector<std::string>(names.begin(), names.end());
}

// Shared route for the hash writes that carry index names. `key` and `indexes` go to the executor
// beside the closure, and the same names also travel inside the state struct, where the store call
// in the run function reads them.
void executeHash(CommandEnv& e, Client& client, std::string_view name, const std::string& key,
                 std::span<const std::string> indexes, WriteCommand fn, bool exempt = false) {
  e.Execute(client, name, key, std::move(fn), {.ExemptFromLimits = exempt, .IndexKeys = indexes});
}

// Writes the store's error as the reply and yields false, so a run function can end with `return
// fail(...)`. It has to be called before any other part of the reply is written, because a command
// answers once.
bool fail(Client& c, const store::OpStatus& st) {
  c.WriteError(st.error());
  return false;
}

// ---- HSET, HMSET, HSETNX ----

struct PairsState {
  std::string key;
  ArgList pairs;
  std::vector<std::string> indexes;
  bool reply_ok = false;
};

bool runHSet(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, PairsState& s) {
  // The pairs stay flat, as field, value, field, value, just as they arrived. cmdHSetImpl has
  // already made sure that their number is even.
  auto r = HashStore(db).MSet(s.key, s.pairs.items, s.indexes);
  if (!r.ok()) return fail(c, r.status);
  if (s.reply_ok) {
    c.WriteOK();
  } else {
    c.WriteInt(r.value);
  }
  // The new-key event is handled before "hset", so a listener hears of the key before it hears of
  // the change to it. The HINCRBY pair keeps the same order.
  notifyNew(e, ctx, r.events, s.key);
  notifyHash(e, ctx, s.key, "hset");
  return true;
}

void cmdHSetImpl(CommandEnv& e, Client& client, std::string_view name, Args args, bool reply_ok) {
  // `args` starts at the key, so a valid call has an odd size of at least 3. "HSET h a 1 b 2"
  // gives 5 arguments: one key and two pairs. An even size means that a field has no value.
  if (args.size() < 3 || args.size() % 2 == 0) return wrongArgs(client, name);
  PairsState s;
  s.key = std::move(args[0]);
  // Only args[0] has been moved from at this point, and the span starts at args[1], so the
  // borrowed pairs are intact.
  s.pairs.items = tail(args, 1);
  s.indexes = hashIndexes(e, s.key);
  s.reply_ok = reply_ok;
  executeHash(e, client, name, s.key, s.indexes, bindWrite<PairsState, runHSet>(e, client, s));
}

void cmdHSet(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdHSetImpl(e, c, n, a, false);
}
void cmdHMSet(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdHSetImpl(e, c, n, a, true);
}

struct FieldValueState {
  std::string key;
  std::string field;
  std::string value;
  std::vector<std::string> indexes;
};

bool runHSetNx(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, FieldValueState& s) {
  // The `true` asks for a write only if the field is absent. r.value then tells whether it was
  // stored, which decides both the 1 or 0 reply and whether events are sent.
  auto r = HashStore(db).Set(s.key, s.field, s.value, true, s.indexes);
  if (!r.ok()) return fail(c, r.status);
  c.WriteInt(r.value ? 1 : 0);
  if (r.value) {
    notifyNew(e, ctx, r.events, s.key);
    notifyHash(e, ctx, s.key, "hset");
  }
  return true;
}

void cmdHSetNx(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  FieldValueState s{std::move(args[0]), std::move(args[1]), std::move(args[2]), {}};
  s.indexes = hashIndexes(e, s.key);
  executeHash(e, client, name, s.key, s.indexes,
              bindWrite<FieldValueState, runHSetNx>(e, client, s));
}

// ---- HGET, HEXISTS, HSTRLEN ----

struct FieldState {
  std::string key;
  std::string field;
};

// Chooses at compile time what runHGet replies, so HGET, HEXISTS and HSTRLEN share one lookup and
// one key-miss rule.
enum class GetReply { kValue, kExists, kLength };

template <GetReply R>
void runHGet(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, FieldState& s) {
  auto r = HashStore(db).Get(s.key, s.field);
  if (!r.ok()) return c.WriteError(r.status.error());
  if constexpr (R == GetReply::kValue) {
    // `found` separates an absent field from one holding an empty string: HGET answers null for
    // the first and an empty blob for the second. HSTRLEN answers 0 for both.
    if (r.value.found) {
      c.WriteBlob(r.value.value);
    } else {
      c.WriteNull();
    }
  } else if constexpr (R == GetReply::kExists) {
    c.WriteInt(r.value.found ? 1 : 0);
  } else {
    c.WriteInt(r.value.found ? static_cast<int64_t>(r.value.value.size()) : 0);
  }
  keyMissIf(e, ctx, r.events, s.key);
}

template <GetReply R>
void cmdHGetImpl(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  FieldState s{std::move(args[0]), std::move(args[1])};
  e.Query(client, name, s.key, bindRead<FieldState, runHGet<R>>(e, client, s));
}

// ---- HDEL ----

struct FieldsState {
  std::string key;
  ArgList fields;
  std::vector<std::string> indexes;
};

bool runHDel(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, FieldsState& s) {
  auto r = HashStore(db).Remove(s.key, s.fields.items, s.indexes);
  if (!r.ok()) return fail(c, r.status);
  c.WriteInt(r.value);
  // The field event goes first and notifyDel follows with the store's events, so the loss of the
  // key is reported after the loss of its fields. With no field removed, no "hdel" is sent and the
  // function returns false.
  if (r.value > 0) notifyHash(e, ctx, s.key, "hdel");
  notifyDel(e, ctx, r.events, s.key);
  return r.value > 0;
}

void cmdHDel(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  FieldsState s;
  s.key = std::move(args[0]);
  s.fields.items = tail(args, 1);
  s.indexes = hashIndexes(e, s.key);
  // HDEL is the one command here that passes `exempt` as true. HGETDEL also removes fields but
  // runs under the ordinary limits.
  executeHash(e, client, name, s.key, s.indexes, bindWrite<FieldsState, runHDel>(e, client, s),
              true);
}

// ---- HGETALL, HKEYS, HVALS, HLEN, HMGET ----

enum class Walk { kAll, kNames, kValues };

// ForEachField hands over the number of fields first, so the reply header can be written before
// any element. The fields are then streamed straight to the client without being gathered in a
// list.
template <Walk W>
void runHGetMulti(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, std::string& key) {
  auto r = HashStore(db).ForEachField(
      key,
      [&c](int64_t n) {
        if constexpr (W == Walk::kAll) {
          // A map header counts pairs, not elements. For a hash of 3 fields HGETALL writes
          // BeginMap(3) and then 6 blobs, while HKEYS and HVALS write BeginArray(3) and 3 blobs.
          c.BeginMap(n);
        } else {
          c.BeginArray(n);
        }
      },
      [&c](std::string_view name, std::string_view value) {
        // The two tests are independent: kAll passes both and writes name then value, while kNames
        // and kValues each pass one.
        if constexpr (W != Walk::kValues) c.WriteBlob(name);
        if constexpr (W != Walk::kNames) c.WriteBlob(value);
      });
  if (!r.ok()) return c.WriteError(r.status.error());
  keyMissIf(e, ctx, r.events, key);
}

template <Walk W>
void cmdHGetMulti(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  e.Query(client, name, args[0], bindRead<std::string, runHGetMulti<W>>(e, client, args[0]));
}

void runHLen(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, std::string& key) {
  auto r = HashStore(db).Len(key);
  if (!r.ok()) return c.WriteError(r.status.error());
  c.WriteInt(r.value);
  keyMissIf(e, ctx, r.events, key);
}

void cmdHLen(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  e.Query(client, name, args[0], bindRead<std::string, runHLen>(e, client, args[0]));
}

void runHMGet(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, FieldsState& s) {
  auto r = HashStore(db).MGet(s.key, s.fields.items);
  if (!r.ok()) return c.WriteError(r.status.error());
  c.BeginArray(static_cast<int64_t>(r.value.values.size()));
  // `values` and `found` run parallel to the requested fields, so the reply keeps the request's
  // order, with a null in each gap.
  for (size_t i = 0; i < r.value.values.size(); ++i) {
    if (r.value.found[i]) {
      c.WriteBlob(r.value.values[i]);
    } else {
      c.WriteNull();
    }
  }
  keyMissIf(e, ctx, r.events, s.key);
}

void cmdHMGet(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  FieldsState s;
  s.key = std::move(args[0]);
  s.fields.items = tail(args, 1);
  e.Query(client, name, s.key, bindRead<FieldsState, runHMGet>(e, client, s));
}

// ---- HINCRBY, HINCRBYFLOAT ----

struct IncrState {
  std::string key;
  std::string field;
  // HINCRBY fills `delta` and HINCRBYFLOAT fills `fdelta`. The other one keeps its zero and is not
  // read.
  int64_t delta = 0;
  double fdelta = 0;
  std::vector<std::string> indexes;
};

bool runHIncrBy(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, IncrState& s) {
  auto r = HashStore(db).Increment(s.key, s.field, s.delta, s.indexes);
  if (!r.ok()) return fail(c, r.status);
  c.WriteInt(r.value);
  notifyNew(e, ctx, r.events, s.key);
  notifyHash(e, ctx, s.key, "hincrby");
  return true;
}

void cmdHIncrBy(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  IncrState s;
  // The number is parsed before the index lookup, so a malformed increment ends the command
  // without reaching the store. On failure the handler just returns, with nothing more to write.
  if (!parseInt(client, args[2], &s.delta)) return;
  s.key = std::move(args[0]);
  s.field = std::move(args[1]);
  s.indexes = hashIndexes(e, s.key);
  executeHash(e, client, name, s.key, s.indexes, bindWrite<IncrState, runHIncrBy>(e, client, s));
}

bool runHIncrByFloat(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, IncrState& s) {
  auto r = HashStore(db).IncrementFloat(s.key, s.field, s.indexes, s.fdelta);
  if (!r.ok()) return fail(c, r.status);
  // The float result goes out as a blob, unlike the integer reply of HINCRBY.
  c.WriteBlob(r.value);
  notifyNew(e, ctx, r.events, s.key);
  notifyHash(e, ctx, s.key, "hincrbyfloat");
  return true;
}

void cmdHIncrByFloat(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  IncrState s;
  std::optional<double> d = store::ParseFloatText(args[2]);
  // NaN is turned away here although the text parsed as a float, because adding it would turn any
  // stored number into NaN.
  if (!d || std::isnan(*d)) return refuse(client, errors::kNotFloat);
  s.fdelta = *d;
  s.key = std::move(args[0]);
  s.field = std::move(args[1]);
  s.indexes = hashIndexes(e, s.key);
  executeHash(e, client, name, s.key, s.indexes,
              bindWrite<IncrState, runHIncrByFloat>(e, client, s));
}

// ---- HRANDFIELD ----

struct RandState {
  std::string key;
  bool has_count = false;
  int64_t count = 1;
  bool with_values = false;
};

void runHRandField(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, RandState& s) {
  // The sign of the count carries meaning: positive asks for distinct fields, negative allows
  // repeats. A count of -5 gives n = 5 with distinct false, and 5 gives n = 5 with distinct true.
  // Negating cannot overflow, because cmdHRandField has already refused anything below
  // -kMaxRandomCount. Without a count, `count` keeps its default of 1 and distinct is true.
  const int64_t n = s.count < 0 ? -s.count : s.count;
  const bool distinct = !s.has_count || s.count > 0;
  auto r = HashStore(db).RandomFields(s.key, n, distinct, s.with_values);
  if (!r.ok()) return c.WriteError(r.status.error());
  keyMissIf(e, ctx, r.events, s.key);
  const std::vector<std::string>& names = r.value.names;
  // The form without a count answers a single blob or null. With a count the reply is an array
  // even for one field or none, so "HRANDFIELD h" and "HRANDFIELD h 1" differ in shape.
  if (!s.has_count) {
    if (names.empty()) return c.WriteNull();
    return c.WriteBlob(names.front());
  }
  if (!s.with_values) {
    c.BeginArray(static_cast<int64_t>(names.size()));
    for (const std::string& f : names) c.WriteBlob(f);
    return;
  }
  // Protocol 3 clients get one two-element array per field, older ones a flat list. For 3 fields
  // the outer header is 3 with nested pairs, or 6 when flat. The header and the loop below must
  // agree on `pairs`, or the client loses its place in the stream.
  const bool pairs = c.ProtoVersion() >= 3;
  c.BeginArray(static_cast<int64_t>(pairs ? names.size() : 2 * names.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    if (pairs) c.BeginArray(2);
    c.WriteBlob(names[i]);
    c.WriteBlob(r.value.values[i]);
  }
}

void cmdHRandField(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  RandState s;
  if (args.size() >= 2) {
    if (!parseInt(client, args[1], &s.count)) return;
    s.has_count = true;
  }
  if (args.size() >= 3) {
    if (absl::AsciiStrToUpper(args[2]) != "WITHVALUES") return refuse(client, errors::kSyntax);
    s.with_values = true;
  }
  if (args.size() > 3) return refuse(client, errors::kSyntax);
  // This must stay ahead of the query, since runHRandField negates the count and relies on this
  // bound.
  if (s.count < -kMaxRandomCount) return refuse(client, errors::kTooLargeRandomCount);
  s.key = std::move(args[0]);
  e.Query(client, name, s.key, bindRead<RandState, runHRandField>(e, client, s));
}

// ---- HSCAN ----

struct ScanState {
  std::string key;
  int64_t cursor = 0;
  int64_t count = kScanDefaultCount;
  bool has_match = false;
  std::string match;
  bool no_values = false;
};

// The page's names (and values), after MATCH, under the cursor `next`.
void writeHScanPage(Client& c, HashStore& hashes, const ScanState& s, int64_t next,
                    std::vector<std::string> page) {
  // MATCH is applied after the page has been cut, so COUNT limits the names walked, not the names
  // returned. A page may come back empty with a non-zero `next`, and the client has to go on until
  // the cursor is 0.
  if (s.has_match) page = util::MatchKeys(page, s.match);
  c.BeginArray(2);
  // The cursor is sent as text, not as an integer, which is the shape SCAN-family clients expect.
  c.WriteBlob(std::to_string(next));
  // An empty page takes this branch even when values are wanted, as there is nothing to look up
  // and the reply is an empty array either way.
  if (s.no_values || page.empty()) {
    c.BeginArray(static_cast<int64_t>(page.size()));
    for (const std::string& f : page) c.WriteBlob(f);
    return;
  }
  // Values are read after the MATCH filter, so none are fetched for names that are about to be
  // dropped. The header counts names and values together: 4 names give 8.
  auto v = hashes.MGet(s.key, page);
  c.BeginArray(static_cast<int64_t>(2 * page.size()));
  for (size_t i = 0; i < page.size(); ++i) {
    c.WriteBlob(page[i]);
    c.WriteBlob(v.ok() ? v.value.values[i] : std::string());
  }
}

void runHScan(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, ScanState& s) {
  HashStore hashes(db);
  // WalkNamePage drives the scan and calls back for the full name list, the key events, a check of
  // which names in a run still exist, and the final page. The callbacks capture `hashes`, `s` and
  // the other locals by reference, so they must not be kept past the end of this function.
  WalkNamePage(
      e, c, db, ctx, s.key, s.cursor, s.count, [&] { return hashes.Keys(s.key); },
      [&](store::KeyEvents ev) { keyMissIf(e, ctx, ev, s.key); },
      [&](std::span<const std::string> run, std::vector<bool>* found) -> store::OpStatus {
        auto v = hashes.MGet(s.key, run);
        // `found` is replaced only after a good read. On an error the caller's vector is left as
        // it was and the status reports the failure.
        if (v.ok()) *found = std::move(v.value.found);
        return std::move(v.status);
      },
      [&](int64_t next, std::vector<std::string> page) {
        writeHScanPage(c, hashes, s, next, std::move(page));
      });
}

void cmdHScan(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  ScanState s;
  std::optional<int64_t> cursor = store::ParseDecimalInt(args[1]);
  if (!cursor || *cursor < 0) return refuse(client, errors::kInvalidCursor);
  s.cursor = *cursor;
  char buf[16];
  for (size_t i = 2; i < args.size(); ++i) {
    std::string_view w = upperWord(args[i], buf);
    if (w == "NOVALUES") {
      // NOVALUES is tested before the options that take a value, so it is accepted as the last
      // word. MATCH or COUNT as the last word fails the size test and ends in a syntax error.
      s.no_values = true;
    } else if ((w == "MATCH" || w == "COUNT") && i + 1 < args.size()) {
      if (w == "COUNT") {
        int64_t count = 0;
        if (!parseInt(client, args[i + 1], &count)) return;
        // Zero and negative counts fall back to the default instead of being refused: COUNT 0
        // gives 10, COUNT 50 gives 50 and COUNT 5000 gives 1000.
        s.count = count <= 0 ? kScanDefaultCount : std::min(count, kScanMaxCount);
      } else {
        s.has_match = true;
        s.match = std::move(args[i + 1]);
      }
      // Steps over the option's value, so that it is not read as an option itself.
      ++i;
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  s.key = std::move(args[0]);
  e.Query(client, name, s.key, bindRead<ScanState, runHScan>(e, client, s));
}

// ---- field lists: FIELDS numfields field ... ----

// Reads "FIELDS numfields field ..." starting at args[at] (the FIELDS word already checked):
// the numfields integer and exactly that many fields after it.
bool parseFieldList(Client& client, Args args, size_t at, const base::Error& not_integer,
                    std::span<const std::string>* fields) {
  // Besides catching a missing count, this guarantees args.size() >= at + 2, so the subtraction
  // further down cannot wrap.
  if (at + 1 >= args.size()) {
    refuse(client, errors::kMissingFields);
    return false;
  }
  std::optional<int64_t> n = store::ParseDecimalInt(args[at + 1]);
  if (!n) {
    // The caller supplies this error because the commands differ: HTTL and HGETEX report a
    // non-integer, while HEXPIRE, HPERSIST and HGETDEL use the same error as for a count that is
    // not positive.
    refuse(client, not_integer);
    return false;
  }
  if (*n <= 0) {
    refuse(client, errors::kNumFieldsNotPositive);
    return false;
  }
  // The match is exact, so the field list must end the command. For "HTTL h FIELDS 2 a b" there
  // are 5 arguments and `at` is 1, giving 5 - 1 - 2 = 2. The cast to unsigned relies on the
  // positive check just above.
  if (static_cast<uint64_t>(*n) != args.size() - at - 2) {
    refuse(client, errors::kNumFieldsMismatch);
    return false;
  }
  *fields = tail(args, at + 2);
  return true;
}

bool isFieldsWord(std::string_view w) {
  // Uses a buffer of its own, so a caller's buffer and any word it views are left untouched.
  char buf[16];
  return upperWord(w, buf) == "FIELDS";
}

void writeCodes(Client& c, const std::vector<int64_t>& codes) {
  c.BeginArray(static_cast<int64_t>(codes.size()));
  for (int64_t code : codes) c.WriteInt(code);
}

// ---- HEXPIRE, HPEXPIRE, HEXPIREAT, HPEXPIREAT ----

struct ExpireState {
  std::string key;
  ArgList fields;
  // Read together with the two flags below: `in_seconds` gives the unit and `absolute` tells a
  // point in time from a duration. The TTL commands reuse this struct for its key, fields and
  // flags, and leave `time`, `conditions` and `indexes` at their defaults.
  int64_t time = 0;
  HashStore::ExpireFlags conditions = 0;
  bool in_seconds = false;
  bool absolute = false;
  std::vector<std::string> indexes;
};

bool runHXExpire(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, ExpireState& s) {
  auto r = HashStore(db).Expire(s.key, s.fields.items, s.time, s.conditions, s.in_seconds,
                                s.absolute, s.indexes);
  if (!r.ok()) return fail(c, r.status);
  writeCodes(c, r.value.codes);
  if (store::IsKeyMissed(r.events)) {
    notifyKeyMiss(e, ctx, s.key);
    return true;
  }
  notifyHash(e, ctx, s.key, "hexpire");
  // A time that has already passed can delete fields, which is why an expiry command reports
  // "hdel" and carries index names.
  if (r.value.deleted) notifyHash(e, ctx, s.key, "hdel");
  notifyDel(e, ctx, r.events, s.key);
  return true;
}

void cmdHXExpire(CommandEnv& e, Client& client, std::string_view name, Args args, bool in_seconds,
                 bool absolute) {
  // The shortest valid form has five arguments: key, time, FIELDS, 1 and one field.
  if (args.size() < 5) return wrongArgs(client, name);
  ExpireState s;
  if (!parseInt(client, args[1], &s.time)) return;
  size_t i = 2;
  char buf[16];
  // Conditions are gathered until the FIELDS word, where `i` stays for parseFieldList. They are
  // bits, so repeating one changes nothing, and conflicts are judged after the loop, whatever the
  // order of the words.
  for (; i < args.size() && !isFieldsWord(args[i]); ++i) {
    std::string_view w = upperWord(args[i], buf);
    if (w == "NX") {
      s.conditions |= HashStore::kNX;
    } else if (w == "XX") {
      s.conditions |= HashStore::kXX;
    } else if (w == "GT") {
      s.conditions |= HashStore::kGT;
    } else if (w == "LT") {
      s.conditions |= HashStore::kLT;
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  // NX stands alone: any other bit beside it is refused, so NX with GT fails here. XX may be
  // combined with GT or with LT, but the next test refuses GT with LT.
  if ((s.conditions & HashStore::kNX) && (s.conditions & ~HashStore::kNX)) {
    return refuse(client, errors::kNXAndXXGTLT);
  }
  if ((s.conditions & HashStore::kGT) && (s.conditions & HashStore::kLT)) {
    return refuse(client, errors::kGTAndLT);
  }
  // The loop ran out of arguments without meeting FIELDS.
  if (i >= args.size()) return refuse(client, errors::kMissingFields);
  std::span<const std::string> fields;
  if (!parseFieldList(client, args, i, errors::kNumFieldsNotPositive, &fields)) return;
  s.fields.items = fields;
  s.in_seconds = in_seconds;
  s.absolute = absolute;
  s.key = std::move(args[0]);
  s.indexes = hashIndexes(e, s.key);
  executeHash(e, client, name, s.key, s.indexes, bindWrite<ExpireState, runHXExpire>(e, client, s));
}

// The four wrappers differ in two flags, seconds and absolute: HEXPIRE is (true, false), HPEXPIRE
// (false, false), HEXPIREAT (true, true) and HPEXPIREAT (false, true).
void cmdHExpire(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdHXExpire(e, c, n, a, true, false);
}
void cmdHPExpire(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdHXExpire(e, c, n, a, false, false);
}
void cmdHExpireAt(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdHXExpire(e, c, n, a, true, true);
}
void cmdHPExpireAt(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdHXExpire(e, c, n, a, false, true);
}

// ---- HTTL, HPTTL, HEXPIRETIME, HPEXPIRETIME ----

void runHXTTL(CommandEnv&, Client& c, RedisDB& db, Context&, ExpireState& s) {
  auto r = HashStore(db).TTL(s.key, s.fields.items, s.in_seconds, s.absolute);
  if (!r.ok()) return c.WriteError(r.status.error());
  writeCodes(c, r.value);
}

void cmdHXTTL(CommandEnv& e, Client& client, std::string_view name, Args args, bool in_seconds,
              bool absolute) {
  if (args.size() <= 3) return wrongArgs(client, name);
  if (!isFieldsWord(args[1])) return refuse(client, errors::kMissingFields);
  ExpireState s;
  std::span<const std::string> fields;
  if (!parseFieldList(client, args, 1, errors::kNotInteger, &fields)) return;
  s.fields.items = fields;
  s.in_seconds = in_seconds;
  s.absolute = absolute;
  s.key = std::move(args[0]);
  e.Query(client, name, s.key, bindRead<ExpireState, runHXTTL>(e, client, s));
}

// The same two flags choose the answer's form: seconds or milliseconds, and time left or the
// moment of expiry.
void cmdHTTL(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdHXTTL(e, c, n, a, true, false);
}
void cmdHPTTL(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdHXTTL(e, c, n, a, false, false);
}
void cmdHExpireTime(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdHXTTL(e, c, n, a, true, true);
}
void cmdHPExpireTime(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdHXTTL(e, c, n, a, false, true);
}

// ---- HPERSIST, HGETDEL ----

bool parseKeyFields(Client& client, std::string_view name, Args args, FieldsState* s) {
  if (args.size() <= 3) {
    wrongArgs(client, name);
    return false;
  }
  if (!isFieldsWord(args[1])) {
    refuse(client, errors::kMissingFields);
    return false;
  }
  std::span<const std::string> fields;
  if (!parseFieldList(client, args, 1, errors::kNumFieldsNotPositive, &fields)) return false;
  s->fields.items = fields;
  s->key = std::move(args[0]);
  return true;
}

bool runHPersist(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, FieldsState& s) {
  auto r = HashStore(db).Persist(s.key, s.fields.items);
  if (!r.ok()) return fail(c, r.status);
  writeCodes(c, r.value.codes);
  keyMissIf(e, ctx, r.events, s.key);
  if (r.value.removed > 0) notifyHash(e, ctx, s.key, "hpersist");
  return true;
}

void cmdHPersist(CommandEnv& e, Client& client, std::string_view name, Args args) {
  FieldsState s;
  if (!parseKeyFields(client, name, args, &s)) return;
  // Goes to the executor without index names, as dropping an expiry leaves the field's value as it
  // was.
  e.Execute(client, name, s.key, bindWrite<FieldsState, runHPersist>(e, client, s));
}

// The values read before a change, null for a field absent, expired or named before.
void writeValuesOnce(Client& c, std::span<const std::string> fields, const HashStore::Values& v) {
  absl::flat_hash_set<std::string> seen;
  c.BeginArray(static_cast<int64_t>(fields.size()));
  for (size_t i = 0; i < fields.size(); ++i) {
    // insert().second is false when the name was seen before, so "HGETDEL h FIELDS 2 a a" answers
    // the value and then null, as if the fields were deleted one after another. A single field
    // cannot repeat, so it skips the set.
    const bool first = fields.size() == 1 || seen.insert(fields[i]).second;
    if (first && v.found[i]) {
      c.WriteBlob(v.values[i]);
    } else {
      c.WriteNull();
    }
  }
}

bool runHGetDel(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, FieldsState& s) {
  HashStore hashes(db);
  // The values must be read before Remove, since they are gone afterwards. The reply waits until
  // both calls have succeeded, so that an error is never written after part of an array.
  auto got = hashes.MGet(s.key, s.fields.items);
  if (!got.ok()) return fail(c, got.status);
  auto r = hashes.Remove(s.key, s.fields.items, s.indexes);
  if (!r.ok()) return fail(c, r.status);
  writeValuesOnce(c, s.fields.items, got.value);
  if (store::IsKeyMissed(got.events | r.events)) {
    notifyKeyMiss(e, ctx, s.key);
    return false;
  }
  if (r.value > 0) {
    notifyHash(e, ctx, s.key, "hdel");
    notifyDel(e, ctx, r.events, s.key);
  }
  return r.value > 0;
}

void cmdHGetDel(CommandEnv& e, Client& client, std::string_view name, Args args) {
  FieldsState s;
  if (!parseKeyFields(client, name, args, &s)) return;
  s.indexes = hashIndexes(e, s.key);
  executeHash(e, client, name, s.key, s.indexes, bindWrite<FieldsState, runHGetDel>(e, client, s));
}

// ---- HGETEX, HSETEX ----

// The time options shared by HGETEX and HSETEX. `other` names PERSIST or KEEPTTL.
struct TimeOption {
  // `has_time` and `has_other` are never both true: parseTimeOption refuses when either is set,
  // and the PERSIST and KEEPTTL branches refuse once a time was given. The run functions rely on
  // this when they test one and then the other.
  bool has_time = false;   // EX, PX, EXAT or PXAT
  bool has_other = false;  // PERSIST (HGETEX) or KEEPTTL (HSETEX)
  // Time left from the moment of parsing, also for EXAT and PXAT. Meaningful only when `has_time`
  // is set, and zero or negative for a moment already reached.
  int64_t ttl_nanos = 0;
};

// Parses EX, PX, EXAT or PXAT at args[i] (the value at i + 1). False after a refusal.
bool parseTimeOption(Client& client, Args args, size_t i, std::string_view word, TimeOption* t) {
  if (i + 1 >= args.size() || t->has_time || t->has_other) {
    refuse(client, errors::kSyntax);
    return false;
  }
  int64_t v = 0;
  if (!parseInt(client, args[i + 1], &v)) return false;
  const bool seconds = word == "EX" || word == "EXAT";
  const __int128 unit = seconds ? kNanosPerSecond : kNanosPerMilli;
  // Widened to 128 bits because a large 64-bit count of seconds times 1,000,000,000 does not fit
  // in 64 bits. EX 10 gives 10,000,000,000 and PX 1500 gives 1,500,000,000.
  __int128 ns = static_cast<__int128>(v) * unit;
  if (word == "EX" || word == "PX") {
    // A duration must be positive, but an absolute time in the past is let through and becomes a
    // negative remainder.
    if (ns <= 0) {
      refuse(client, errors::kInvalidExpireTime);
      return false;
    }
  } else {
    ns -= store::NowNanos();
  }
  // Brings the wide result back into 64-bit range before the narrowing cast, so an enormous time
  // becomes a very distant one instead of wrapping to a negative number. The template argument is
  // spelled out because the bounds are int64_t while `ns` is wider.
  ns = std::clamp<__int128>(ns, std::numeric_limits<int64_t>::min() + 2,
                            std::numeric_limits<int64_t>::max() - 1);
  t->has_time = true;
  t->ttl_nanos = static_cast<int64_t>(ns);
  return true;
}

bool isTimeWord(std::string_view w) { return w == "EX" || w == "PX" || w == "EXAT" || w == "PXAT"; }

struct GetExState {
  std::string key;
  ArgList fields;
  TimeOption time;
  std::vector<std::string> indexes;
};

bool runHGetEx(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, GetExState& s) {
  HashStore hashes(db);
  // Read first, because an expiry already in the past deletes the fields and the reply must still
  // show their values. Nothing is written until the change has succeeded too.
  auto got = hashes.MGet(s.key, s.fields.items);
  if (!got.ok()) return fail(c, got.status);
  int64_t changed = 0;
  bool deleted = false;
  store::KeyEvents events = got.events;
  if (s.time.has_time) {
    // Expire gets whole milliseconds from now, with no conditions: EX 10 was stored as
    // 10,000,000,000 ns and is passed as 10,000.
    auto r = hashes.Expire(s.key, s.fields.items, s.time.ttl_nanos / kNanosPerMilli, 0, false,
                           false, s.indexes);
    if (!r.ok()) return fail(c, r.status);
    changed = r.value.set;
    deleted = r.value.deleted;
    events |= r.events;
  } else if (s.time.has_other) {
    auto r = hashes.Persist(s.key, s.fields.items);
    if (!r.ok()) return fail(c, r.status);
    changed = r.value.removed;
    events |= r.events;
  }
  c.BeginArray(static_cast<int64_t>(s.fields.items.size()));
  for (size_t i = 0; i < s.fields.items.size(); ++i) {
    if (got.value.found[i]) {
      c.WriteBlob(got.value.values[i]);
    } else {
      c.WriteNull();
    }
  }
  if (store::IsKeyMissed(events)) {
    notifyKeyMiss(e, ctx, s.key);
    return s.time.has_other;
  }
  if (changed > 0) notifyHash(e, ctx, s.key, s.time.has_time ? "hexpire" : "hpersist");
  if (deleted) notifyHash(e, ctx, s.key, "hdel");
  notifyDel(e, ctx, events, s.key);
  return changed > 0 || deleted || s.time.has_other;
}

void cmdHGetEx(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 4) return wrongArgs(client, name);
  GetExState s;
  char buf[16];
  for (size_t i = 1; i < args.size();) {
    std::string_view w = upperWord(args[i], buf);
    if (isTimeWord(w)) {
      if (!parseTimeOption(client, args, i, w, &s.time)) return;
      i += 2;
    } else if (w == "PERSIST") {
      // Together with the check in parseTimeOption this refuses PERSIST beside a time in either
      // order.
      if (s.time.has_time) return refuse(client, errors::kSyntax);
      s.time.has_other = true;
      ++i;
    } else if (w == "FIELDS") {
      if (args.size() - i - 1 < 2) return refuse(client, errors::kSyntax);
      std::span<const std::string> fields;
      if (!parseFieldList(client, args, i, errors::kNotInteger, &fields)) return;
      s.fields.items = fields;
      // parseFieldList has matched the count against all remaining arguments, so nothing is left
      // to parse.
      break;
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  s.key = std::move(args[0]);
  s.indexes = hashIndexes(e, s.key);
  executeHash(e, client, name, s.key, s.indexes, bindWrite<GetExState, runHGetEx>(e, client, s));
}

struct SetExState {
  std::string key;
  ArgList pairs;
  TimeOption time;
  bool fnx = false, fxx = false;
  std::vector<std::string> indexes;
};

bool runHSetEx(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, SetExState& s) {
  // Three cases: KEEPTTL passes the keep marker, a time option passes its nanoseconds, and with
  // neither the fields are written with no expiry.
  int64_t ttl = store::kHashNoExpiry;
  if (s.time.has_other) {
    ttl = store::kHashKeepTTL;
  } else if (s.time.has_time) {
    ttl = s.time.ttl_nanos;
  }
  auto r = HashStore(db).MSetOrOverwrite(s.key, s.pairs.items, s.fnx, s.fxx, ttl, s.indexes);
  if (!r.ok()) return fail(c, r.status);
  // With nothing handled the reply is 0, and no event is sent.
  const bool done = r.value.handled > 0;
  c.WriteInt(done ? 1 : 0);
  if (!done) return false;
  notifyHash(e, ctx, s.key, "hset");
  // A time already past leaves ttl at zero or below. No expiry was set then, so "hexpire" is
  // skipped, and any removal is reported by the branch below.
  if (s.time.has_time && ttl > 0) notifyHash(e, ctx, s.key, "hexpire");
  if (r.value.removed > 0) {
    notifyHash(e, ctx, s.key, "hdel");
    notifyDel(e, ctx, r.events, s.key);
  }
  return true;
}

void cmdHSetEx(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 5) return wrongArgs(client, name);
  SetExState s;
  char buf[16];
  for (size_t i = 1; i < args.size();) {
    std::string_view w = upperWord(args[i], buf);
    if (w == "FNX" || w == "FXX") {
      (w == "FNX" ? s.fnx : s.fxx) = true;
      // Tested after each flag is set, so the pair is refused in either order while repeating one
      // flag is accepted.
      if (s.fnx && s.fxx) return refuse(client, errors::kFXXAndFNX);
      ++i;
    } else if (isTimeWord(w)) {
      if (!parseTimeOption(client, args, i, w, &s.time)) return;
      i += 2;
    } else if (w == "KEEPTTL") {
      if (s.time.has_time || s.time.has_other) return refuse(client, errors::kSyntax);
      s.time.has_other = true;
      ++i;
    } else if (w == "FIELDS") {
      // At least three words must follow FIELDS: the count, one field and one value.
      if (args.size() - i - 1 < 3) return refuse(client, errors::kSyntax);
      std::optional<int64_t> n = store::ParseDecimalInt(args[i + 1]);
      if (!n) return refuse(client, errors::kNotInteger);
      if (*n <= 0) return refuse(client, errors::kNumFieldsNotPositive);
      // The count is of pairs, so twice its value must equal the words left. In "HSETEX h EX 10
      // FIELDS 2 a 1 b 2" there are 9 arguments and `i` is 3, giving 9 - 3 - 2 = 4 = 2 * 2.
      // Doubling in 128 bits keeps a huge count from overflowing.
      if (static_cast<__int128>(*n) * 2 != static_cast<__int128>(args.size() - i - 2)) {
        return refuse(client, errors::kSyntax);
      }
      s.pairs.items = tail(args, i + 2);
      break;
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  s.key = std::move(args[0]);
  s.indexes = hashIndexes(e, s.key);
  executeHash(e, client, name, s.key, s.indexes, bindWrite<SetExState, runHSetEx>(e, client, s));
}

// The single list of commands, read both by HashCommandHandlers and by RegisterHashCommands, so a
// new command needs an entry here to be reachable through either.
constexpr NamedHandler kHandlers[] = {
    {"HDEL", cmdHDel},
    {"HEXISTS", cmdHGetImpl<GetReply::kExists>},
    {"HGET", cmdHGetImpl<GetReply::kValue>},
    {"HGETALL", cmdHGetMulti<Walk::kAll>},
    {"HINCRBY", cmdHIncrBy},
    {"HINCRBYFLOAT", cmdHIncrByFloat},
    {"HKEYS", cmdHGetMulti<Walk::kNames>},
    {"HLEN", cmdHLen},
    {"HMGET", cmdHMGet},
    {"HMSET", cmdHMSet},
    {"HSCAN", cmdHScan},
    {"HSET", cmdHSet},
    {"HSETNX", cmdHSetNx},
    {"HSTRLEN", cmdHGetImpl<GetReply::kLength>},
    {"HVALS", cmdHGetMulti<Walk::kValues>},
    {"HRANDFIELD", cmdHRandField},
    {"HEXPIRE", cmdHExpire},
    {"HPEXPIRE", cmdHPExpire},
    {"HEXPIREAT", cmdHExpireAt},
    {"HPEXPIREAT", cmdHPExpireAt},
    {"HPERSIST", cmdHPersist},
    {"HEXPIRETIME", cmdHExpireTime},
    {"HPEXPIRETIME", cmdHPExpireTime},
    {"HTTL", cmdHTTL},
    {"HPTTL", cmdHPTTL},
    {"HGETDEL", cmdHGetDel},
    {"HGETEX", cmdHGetEx},
    {"HSETEX", cmdHSetEx},
};

}  // namespace

// The span stays valid for the whole run of the program, because the table has static storage.
std::span<const NamedHandler> HashCommandHandlers() { return kHandlers; }

void RegisterHashCommands() {
  // The hash entry kind and the field purger are registered with the store before any command
  // handler is.
  store::RegisterHashEntryKind();
  store::RegisterHashFieldPurger();
  for (const NamedHandler& h : kHandlers) RegisterCmd(h.name, h.handler);
}

}  // namespace kv::engine

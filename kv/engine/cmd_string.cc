// String commands: the setting commands (SET and its relatives), the reads, the counters and
// the in-place edits.
#include "kv/engine/cmd_string.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "kv/engine/cmd_frame.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"
#include "kv/shared/digest/digest.h"
#include "kv/store/attributes.h"
#include "kv/store/number_text.h"
#include "kv/store/store_frame.h"
#include "kv/store/string_store.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {

namespace {

namespace notify = util::notify;
using namespace cmdframe;
using store::KeyIndexes;
using store::kNoTTL;
using store::RedisDB;
using store::StringEntry;
using store::StringStore;

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMillisecond = 1'000'000;

// ---- argument checks (before the executor; every refusal fails an open MULTI) ----

// EX/PX and SETEX/PSETEX: an amount above 0 whose nanosecond count fits.
bool parseRelativeExpiry(Client& client, std::string_view text, int64_t unit, int64_t* ttl) {
  int64_t amount = 0;
  if (!parseInt(client, text, &amount)) return false;
  int64_t ns = 0;
  if (amount <= 0 || __builtin_mul_overflow(amount, unit, &ns)) {
    refuse(client, errors::kInvalidExpireTime);
    return false;
  }
  *ttl = ns;
  return true;
}

// EXAT/PXAT: any Unix time, as the duration from now (negative in the past). A time so far
// ahead that the duration leaves the signed 64-bit range becomes the largest value, which means
// no expiry.
bool parseAbsoluteExpiry(Client& client, std::string_view text, int64_t unit, int64_t* ttl) {
  int64_t at = 0;
  if (!parseInt(client, text, &at)) return false;
  // In 128 bits: a time whose own nanosecond count leaves the 64-bit range (past 2262) may
  // still be a duration from now that fits.
  const __int128 d = static_cast<__int128>(at) * unit - store::NowNanos();
  if (d > std::numeric_limits<int64_t>::max()) {
    *ttl = kNoTTL;
  } else if (d < std::numeric_limits<int64_t>::min()) {
    *ttl = std::numeric_limits<int64_t>::min();
  } else {
    *ttl = static_cast<int64_t>(d);
  }
  return true;
}

enum class ExpiryWord { kNone, kEX, kPX, kEXAT, kPXAT };

ExpiryWord expiryWord(std::string_view upper) {
  if (upper == "EX") return ExpiryWord::kEX;
  if (upper == "PX") return ExpiryWord::kPX;
  if (upper == "EXAT") return ExpiryWord::kEXAT;
  if (upper == "PXAT") return ExpiryWord::kPXAT;
  return ExpiryWord::kNone;
}

bool parseExpiry(Client& client, ExpiryWord w, std::string_view text, int64_t* ttl) {
  switch (w) {
    case ExpiryWord::kEX:
      return parseRelativeExpiry(client, text, kSecond, ttl);
    case ExpiryWord::kPX:
      return parseRelativeExpiry(client, text, kMillisecond, ttl);
    case ExpiryWord::kEXAT:
      return parseAbsoluteExpiry(client, text, kSecond, ttl);
    case ExpiryWord::kPXAT:
      return parseAbsoluteExpiry(client, text, kMillisecond, ttl);
    case ExpiryWord::kNone:
      break;
  }
  return false;
}

// Runs a write of one key whose documents `lock_names` may change (every name is locked with
// the key); with no names it is the plain one-key executor.
void executeWithIndexes(CommandEnv& e, Client& client, std::string_view name,
                        const std::string& key, bool exempt,
                        const std::vector<std::string>& lock_names, WriteCommand fn) {
  if (lock_names.empty()) {
    e.Execute(client, name, key, std::move(fn), {.ExemptFromLimits = exempt});
    return;
  }
  e.Execute(client, name, std::span<const std::string>(&key, 1), std::move(fn),
            {.ExemptFromLimits = exempt, .IndexKeys = lock_names});
}

// The string-index names of a key: the run of its covering indexes that string values feed.
std::vector<std::string> stringIndexesOf(CommandEnv& e, const std::string& key) {
  KeyIndexes idx = e.Store().indexStore().IndexesOf(key);
  if (idx.names.empty()) return {};
  auto run = store::StringIndexNames(idx);
  return std::vector<std::string>(run.begin(), run.end());
}

// The XXH3 64-bit digest of a value as 16 lower-case hexadecimal digits.
std::string digestHex(std::string_view value) { return shared::digest::Hex(value); }

constexpr size_t kDigestLen = 16;

// ---- SET ----

enum class Condition { kNone, kIfEq, kIfNe, kIfDeq, kIfDne };

Condition conditionWord(std::string_view upper) {
  if (upper == "IFEQ") return Condition::kIfEq;
  if (upper == "IFNE") return Condition::kIfNe;
  if (upper == "IFDEQ") return Condition::kIfDeq;
  if (upper == "IFDNE") return Condition::kIfDne;
  return Condition::kNone;
}

// Whether the condition lets the write go on; `cur` is the current string, null when absent.
bool conditionHolds(Condition c, const StringEntry* cur, const std::string& cmp) {
  switch (c) {
    case Condition::kNone:
      return true;
    case Condition::kIfEq:
      return cur != nullptr && cur->Value() == cmp;
    case Condition::kIfNe:
      return cur == nullptr || cur->Value() != cmp;
    case Condition::kIfDeq:
      return cur != nullptr && absl::EqualsIgnoreCase(digestHex(cur->Value()), cmp);
    case Condition::kIfDne:
      return cur == nullptr || !absl::EqualsIgnoreCase(digestHex(cur->Value()), cmp);
  }
  return false;
}

struct SetState {
  std::string key;
  std::string value;
  bool get = false, nx = false, xx = false, keepttl = false;
  Condition cond = Condition::kNone;
  std::string cmp;
  int64_t ttl = kNoTTL;
  KeyIndexes indexes;
};

bool runSet(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, SetState& s) {
  StringStore strings(db);
  std::shared_ptr<StringEntry> cur;
  // A plain write starts from the entry the executor found for the key, when it kept it.
  store::KnownEntry found;
  bool exists;
  if (s.get || s.cond != Condition::kNone) {
    auto r = strings.Get(s.key);
    if (!r.ok()) {
      c.WriteError(r.status.error());
      return false;
    }
    cur = std::move(r.value);
    exists = cur != nullptr;
  } else {
    // Only NX, XX and KEEPTTL ask whether the key exists; a plain SET looks it up once.
    found.entry = TakeResidentEntry(s.key);
    if (s.nx || s.xx || s.keepttl) {
      exists = found.entry ? !found.entry->isGone(store::NowNanos()) : db.Exists(s.key);
    } else {
      exists = false;
    }
  }
  // A refused write replies null, or the current value with GET.
  auto keep = [&] {
    if (s.get && cur) {
      c.WriteBlob(cur->Value());
    } else {
      c.WriteNull();
    }
    return false;
  };
  if (!conditionHolds(s.cond, cur.get(), s.cmp)) return keep();
  if (s.nx && exists) return keep();
  if (s.xx && !exists) return keep();
  int64_t ttl = s.ttl;
  if (s.keepttl && exists) ttl = db.GetTTL(s.key).first.count();
  std::string old;
  if (s.get && cur) old = cur->Value();
  auto r = strings.SetOrOverwrite(s.key, std::move(s.value), ttl, s.indexes, std::move(found));
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return true;
  }
  if (!s.get) {
    c.WriteOK();
  } else if (cur) {
    c.WriteBlob(old);
  } else {
    c.WriteNull();
  }
  notifyNew(e, ctx, r.events, s.key);
  notifyEvent(e, ctx, notify::kString, s.key, "set");
  if (ttl != kNoTTL) {
    if (store::IsKeyDeleted(r.events)) {
      notifyEvent(e, ctx, notify::kGeneric, s.key, "del");
    } else if (!s.keepttl) {
      notifyEvent(e, ctx, notify::kGeneric, s.key, "expire");
    }
  }
  return true;
}

void cmdSet(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  SetState s;
  bool has_expiry = false;
  for (size_t i = 2; i < args.size(); ++i) {
    char buf[16];
    std::string_view w = upperWord(args[i], buf);
    bool has_next = i + 1 < args.size();
    if (w == "NX") {
      s.nx = true;
    } else if (w == "XX") {
      s.xx = true;
    } else if (w == "GET") {
      s.get = true;
    } else if (ExpiryWord ew = expiryWord(w); ew != ExpiryWord::kNone) {
      if (!has_next || has_expiry || s.keepttl) return refuse(client, errors::kSyntax);
      if (!parseExpiry(client, ew, args[++i], &s.ttl)) return;
      has_expiry = true;
    } else if (w == "KEEPTTL") {
      if (has_expiry) return refuse(client, errors::kSyntax);
      s.keepttl = true;
    } else if (Condition cw = conditionWord(w); cw != Condition::kNone) {
      if (!has_next || s.cond != Condition::kNone) return refuse(client, errors::kSyntax);
      s.cond = cw;
      s.cmp = std::move(args[++i]);
      if ((cw == Condition::kIfDeq || cw == Condition::kIfDne) && s.cmp.size() != kDigestLen) {
        return refuse(client, errors::kInvalidDigest);
      }
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  if (s.nx && s.xx) return refuse(client, errors::kXXAndNX);
  if ((s.nx || s.xx) && s.cond != Condition::kNone) return refuse(client, errors::kSyntax);
  s.key = std::move(args[0]);
  s.value = std::move(args[1]);
  s.indexes = e.Store().indexStore().IndexesOf(s.key);
  std::vector<std::string> locks;
  if (!s.indexes.empty()) locks = store::IndexLockNames(s.indexes);
  executeWithIndexes(e, client, name, s.key, false, locks,
                     bindWrite<SetState, runSet>(e, client, s));
}

// ---- SETNX, SETEX, PSETEX ----

struct PutState {
  std::string key;
  std::string value;
  int64_t ttl = kNoTTL;
  KeyIndexes indexes;
};

bool runSetNX(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, PutState& s) {
  if (db.Exists(s.key)) {
    c.WriteInt(0);
    return false;
  }
  auto r = StringStore(db).SetOrOverwrite(s.key, std::move(s.value), kNoTTL, s.indexes);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return true;
  }
  c.WriteInt(1);
  notifyNew(e, ctx, r.events, s.key);
  notifyEvent(e, ctx, notify::kString, s.key, "set");
  return true;
}

bool runSetEx(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, PutState& s) {
  auto r = StringStore(db).SetOrOverwrite(s.key, std::move(s.value), s.ttl, s.indexes);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return true;
  }
  c.WriteOK();
  notifyNew(e, ctx, r.events, s.key);
  notifyEvent(e, ctx, notify::kString, s.key, "set");
  notifyEvent(e, ctx, notify::kGeneric, s.key, "expire");
  return true;
}

template <WriteFn<PutState> F>
void runPut(CommandEnv& e, Client& client, std::string_view name, PutState& s) {
  s.indexes = e.Store().indexStore().IndexesOf(s.key);
  std::vector<std::string> locks;
  if (!s.indexes.empty()) locks = store::IndexLockNames(s.indexes);
  executeWithIndexes(e, client, name, s.key, false, locks, bindWrite<PutState, F>(e, client, s));
}

void cmdSetNX(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  PutState s;
  s.key = std::move(args[0]);
  s.value = std::move(args[1]);
  runPut<runSetNX>(e, client, name, s);
}

void setExWithUnit(CommandEnv& e, Client& client, std::string_view name, Args args, int64_t unit) {
  if (args.size() != 3) return wrongArgs(client, name);
  PutState s;
  if (!parseRelativeExpiry(client, args[1], unit, &s.ttl)) return;
  s.key = std::move(args[0]);
  s.value = std::move(args[2]);
  runPut<runSetEx>(e, client, name, s);
}

void cmdSetEx(CommandEnv& e, Client& client, std::string_view name, Args args) {
  setExWithUnit(e, client, name, args, kSecond);
}

void cmdPSetEx(CommandEnv& e, Client& client, std::string_view name, Args args) {
  setExWithUnit(e, client, name, args, kMillisecond);
}

// ---- GETSET, GETDEL, GETEX ----

struct KeyValueState {
  std::string key;
  std::string value;
  std::vector<std::string> string_indexes;
};

bool runGetSet(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyValueState& s) {
  auto r = StringStore(db).GetAndSet(s.key, std::move(s.value), s.string_indexes);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  if (store::IsKeyMissed(r.events)) {
    c.WriteNull();
    notifyKeyMiss(e, ctx, s.key);
  } else {
    c.WriteBlob(r.value);
  }
  notifyNew(e, ctx, r.events, s.key);
  notifyEvent(e, ctx, notify::kString, s.key, "set");
  return true;
}

void cmdGetSet(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  KeyValueState s;
  s.key = std::move(args[0]);
  s.value = std::move(args[1]);
  s.string_indexes = stringIndexesOf(e, s.key);
  executeWithIndexes(e, client, name, s.key, false, s.string_indexes,
                     bindWrite<KeyValueState, runGetSet>(e, client, s));
}

bool runGetDel(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyValueState& s) {
  StringStore strings(db);
  auto r = strings.Get(s.key);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  if (!r.value) {
    c.WriteNull();
    notifyKeyMiss(e, ctx, s.key);
    return false;
  }
  // The entry stays readable through our reference after the key is gone.
  db.Delete(s.key);
  if (!s.string_indexes.empty()) {
    if (auto st = strings.removeFromIndexes(s.string_indexes, s.key); !st.ok()) {
      c.WriteError(st.error());
      return false;
    }
  }
  c.WriteBlob(r.value->Value());
  notifyEvent(e, ctx, notify::kGeneric, s.key, "del");
  return true;
}

void cmdGetDel(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  KeyValueState s;
  s.key = std::move(args[0]);
  s.string_indexes = stringIndexesOf(e, s.key);
  executeWithIndexes(e, client, name, s.key, false, s.string_indexes,
                     bindWrite<KeyValueState, runGetDel>(e, client, s));
}

struct GetExState {
  std::string key;
  bool persist = false;
  bool has_expiry = false;
  int64_t ttl = kNoTTL;
  std::vector<std::string> string_indexes;
};

bool runGetEx(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, GetExState& s) {
  StringStore strings(db);
  auto r = strings.Get(s.key);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  if (!r.value) {
    c.WriteNull();
    notifyKeyMiss(e, ctx, s.key);
    return false;
  }
  if (s.persist) {
    db.ClearTTL(s.key);
    notifyEvent(e, ctx, notify::kGeneric, s.key, "persist");
  } else if (s.has_expiry) {
    store::KeyEvents ev = db.SetTTL(s.key, std::chrono::nanoseconds(s.ttl));
    if (store::IsKeyDeleted(ev)) {
      if (!s.string_indexes.empty()) {
        if (auto st = strings.removeFromIndexes(s.string_indexes, s.key); !st.ok()) {
          c.WriteError(st.error());
          return true;
        }
      }
      notifyEvent(e, ctx, notify::kGeneric, s.key, "del");
    } else {
      notifyEvent(e, ctx, notify::kGeneric, s.key, "expire");
    }
  }
  c.WriteBlob(r.value->Value());
  return true;
}

void cmdGetEx(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  GetExState s;
  for (size_t i = 1; i < args.size(); ++i) {
    char buf[16];
    std::string_view w = upperWord(args[i], buf);
    if (ExpiryWord ew = expiryWord(w); ew != ExpiryWord::kNone) {
      if (i + 1 >= args.size() || s.has_expiry || s.persist) return refuse(client, errors::kSyntax);
      if (!parseExpiry(client, ew, args[++i], &s.ttl)) return;
      s.has_expiry = true;
    } else if (w == "PERSIST") {
      if (s.has_expiry) return refuse(client, errors::kSyntax);
      s.persist = true;
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  s.key = std::move(args[0]);
  s.string_indexes = stringIndexesOf(e, s.key);
  executeWithIndexes(e, client, name, s.key, false, s.string_indexes,
                     bindWrite<GetExState, runGetEx>(e, client, s));
}

// ---- MSET, MSETNX, MSETEX ----

struct MultiSetState {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  // Per-key covering indexes, present only when some key has any.
  std::vector<KeyIndexes> indexes;
  bool nx = false, xx = false, keepttl = false;
  int64_t ttl = kNoTTL;
  // Pairs whose key is given again later (see markSuperseded): bit i for pair i of a call of up
  // to 32 pairs, `superseded_more` for all pairs of a longer call.
  uint64_t superseded = 0;
  std::vector<bool> superseded_more;
  // Whether some key is given more than once without its earlier pairs marked superseded: then
  // a pair may find its key changed by an earlier one, and each pair looks its key up itself.
  bool rewrites = false;
  const KeyIndexes& IndexesOf(size_t i) const {
    static const KeyIndexes kNone;
    return indexes.empty() ? kNone : indexes[i];
  }
  bool Superseded(size_t i) const {
    if (!superseded_more.empty()) return superseded_more[i];
    return i < 32 && ((superseded >> i) & 1) != 0;
  }
  bool AnySuperseded() const { return superseded != 0 || !superseded_more.empty(); }
};

// Checks every value against the size limit before anything is written.
bool checkValues(Client& c, RedisDB& db, const MultiSetState& s) {
  for (const std::string& v : s.values) {
    if (auto st = store::CheckValueLen(db, v.size()); !st.ok()) {
      c.WriteError(st.error());
      return false;
    }
  }
  return true;
}

// A key's last (up to) seven bytes and its size in one word: equal keys have equal tips.
uint64_t KeyTip(const std::string& k) {
  uint64_t tail = 0;
  const size_t take = std::min<size_t>(k.size(), 7);
  std::memcpy(&tail, k.data() + k.size() - take, take);
  return (tail << 8) ^ static_cast<uint64_t>(k.size());
}

// A key given again later in the same call ends with its last value: the earlier pairs need
// write nothing and only announce their events (no other client sees the keys in between).
// Found on the connection's thread before the keys' locks are taken, as it depends on the
// arguments alone. Only for pairs written without an expiry and without search indexes: those
// take every pair.
// With an expiry or search indexes the repeated keys are only noted (`rewrites`).
void markSuperseded(MultiSetState& s) {
  const size_t n = s.keys.size();
  if (n <= 1) return;
  if (s.ttl != kNoTTL || s.keepttl || !s.indexes.empty()) {
    absl::flat_hash_set<std::string_view> seen;
    seen.reserve(n);
    for (const std::string& k : s.keys) {
      if (!seen.insert(k).second) {
        s.rewrites = true;
        return;
      }
    }
    return;
  }
  if (n <= 32) {
    // Keys are told apart first by their size and their last bytes (where keys of one family
    // differ): only keys alike in both are compared whole.
    std::array<uint64_t, 32> tip;
    for (size_t i = 0; i < n; ++i) tip[i] = KeyTip(s.keys[i]);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = i + 1; j < n; ++j) {
        if (tip[i] == tip[j] && s.keys[i] == s.keys[j]) {
          s.superseded |= uint64_t{1} << i;
          break;
        }
      }
    }
    return;
  }
  absl::flat_hash_set<std::string_view> later;
  std::vector<bool> marks(n);
  bool any = false;
  for (size_t i = n; i-- > 0;) {
    marks[i] = !later.insert(s.keys[i]).second;
    any = any || marks[i];
  }
  if (any) s.superseded_more = std::move(marks);
}

// Writes every pair in order; an error stops the loop and is replied (pairs before it stay).
bool writePairs(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, MultiSetState& s,
                bool with_expiry) {
  // The pairs' updates join the persistence queue as one step (the keys' locks are held).
  store::WriteGroup group(db.persistence());
  StringStore strings(db);
  // The keys a superseded pair found absent, which it announced as new.
  std::vector<std::string_view> created;
  const bool any_superseded = s.AnySuperseded();
  // One reading of the clock serves every pair: the pairs are written as of one moment.
  const int64_t now = store::NowNanos();
  // Each key is written at most once (a key given again has its earlier pairs superseded), so
  // a pair may start from the entry the executor found for its key; otherwise it looks it up.
  auto known = [&](const std::string& k) {
    return store::KnownEntry{s.rewrites ? nullptr : TakeResidentEntry(k), now};
  };
  for (size_t i = 0; i < s.keys.size(); ++i) {
    if (any_superseded && s.Superseded(i)) {
      const std::string& k = s.keys[i];
      store::KnownEntry found = known(k);
      const bool exists = found.entry ? !found.entry->isGone(now) : db.Exists(k);
      if (!exists && std::find(created.begin(), created.end(), k) == created.end()) {
        created.push_back(k);
        notifyNew(e, ctx, store::kKeyCreated, k);
      }
      notifyEvent(e, ctx, notify::kString, k, "set");
      continue;
    }
    int64_t ttl = s.ttl;
    if (s.keepttl) ttl = db.Exists(s.keys[i]) ? db.GetTTL(s.keys[i]).first.count() : kNoTTL;
    auto r = strings.SetOrOverwrite(s.keys[i], std::move(s.values[i]), ttl, s.IndexesOf(i),
                                    known(s.keys[i]));
    if (!r.ok()) {
      c.WriteError(r.status.error());
      return false;
    }
    store::KeyEvents events = r.events;
    if (std::find(created.begin(), created.end(), s.keys[i]) != created.end()) {
      events = static_cast<store::KeyEvents>(events & ~store::kKeyCreated);
    }
    notifyNew(e, ctx, events, s.keys[i]);
    notifyEvent(e, ctx, notify::kString, s.keys[i], "set");
    if (with_expiry) {
      notifyEvent(e, ctx, notify::kGeneric, s.keys[i],
                  store::IsKeyDeleted(r.events) ? "del" : "expire");
    }
  }
  return true;
}

bool runMSet(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, MultiSetState& s) {
  if (!checkValues(c, db, s)) return false;
  if (writePairs(e, c, db, ctx, s, false)) c.WriteOK();
  return true;
}

bool runMSetNX(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, MultiSetState& s) {
  for (const std::string& k : s.keys) {
    if (db.Exists(k)) {
      c.WriteInt(0);
      return false;
    }
  }
  if (!checkValues(c, db, s)) return false;
  if (writePairs(e, c, db, ctx, s, false)) c.WriteInt(1);
  return true;
}

bool runMSetEx(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, MultiSetState& s) {
  if (s.nx || s.xx) {
    for (const std::string& k : s.keys) {
      if (db.Exists(k) == s.nx) {
        c.WriteInt(0);
        return false;
      }
    }
  }
  if (!checkValues(c, db, s)) return false;
  if (writePairs(e, c, db, ctx, s, s.ttl != kNoTTL && !s.keepttl)) c.WriteInt(1);
  return true;
}

// Moves the pairs of args[from, from + 2n) into the state, computes the covering indexes and
// runs the closure under the keys' locks (and the indexes' when any key has some).
void runMultiSet(CommandEnv& e, Client& client, std::string_view name, Args args, size_t from,
                 size_t pairs, MultiSetState& s,
                 WriteCommand (*bind)(CommandEnv&, Client&, MultiSetState&)) {
  s.keys.reserve(pairs);
  s.values.reserve(pairs);
  for (size_t i = 0; i < pairs; ++i) {
    s.keys.push_back(std::move(args[from + 2 * i]));
    s.values.push_back(std::move(args[from + 2 * i + 1]));
  }
  std::vector<std::string> locks;
  store::IndexStore& catalogue = e.Store().indexStore();
  for (size_t i = 0; i < pairs; ++i) {
    KeyIndexes idx = catalogue.IndexesOf(s.keys[i]);
    if (idx.empty() && s.indexes.empty()) continue;
    if (s.indexes.empty()) s.indexes.resize(pairs);
    for (std::string& n : store::IndexLockNames(idx)) {
      if (std::find(locks.begin(), locks.end(), n) == locks.end()) locks.push_back(std::move(n));
    }
    s.indexes[i] = std::move(idx);
  }
  markSuperseded(s);
  WriteCommand fn = bind(e, client, s);
  // The keys' lookups under their locks then find their lines loaded, all misses taken at once.
  e.Store().PrefetchEntries(s.keys, true);
  if (locks.empty()) {
    e.Execute(client, name, s.keys, std::move(fn));
  } else {
    e.Execute(client, name, s.keys, std::move(fn), {.IndexKeys = locks});
  }
}

void cmdMSet(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2 || args.size() % 2 != 0) return wrongArgs(client, name);
  MultiSetState s;
  runMultiSet(e, client, name, args, 0, args.size() / 2, s, bindWrite<MultiSetState, runMSet>);
}

void cmdMSetNX(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2 || args.size() % 2 != 0) return wrongArgs(client, name);
  MultiSetState s;
  runMultiSet(e, client, name, args, 0, args.size() / 2, s, bindWrite<MultiSetState, runMSetNX>);
}

void cmdMSetEx(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  std::optional<int64_t> numkeys = store::ParseDecimalInt(args[0]);
  if (!numkeys || *numkeys < 1 || *numkeys > std::numeric_limits<int32_t>::max()) {
    return refuse(client, errors::kInvalidNumKeys);
  }
  size_t pairs = static_cast<size_t>(*numkeys);
  if (args.size() - 1 < 2 * pairs) return refuse(client, errors::kWrongKeyValuePairs);
  MultiSetState s;
  bool has_expiry = false;
  for (size_t i = 1 + 2 * pairs; i < args.size(); ++i) {
    char buf[16];
    std::string_view w = upperWord(args[i], buf);
    if (w == "NX") {
      s.nx = true;
    } else if (w == "XX") {
      s.xx = true;
    } else if (ExpiryWord ew = expiryWord(w); ew != ExpiryWord::kNone) {
      if (i + 1 >= args.size() || has_expiry || s.keepttl) return refuse(client, errors::kSyntax);
      if (!parseExpiry(client, ew, args[++i], &s.ttl)) return;
      has_expiry = true;
    } else if (w == "KEEPTTL") {
      if (has_expiry) return refuse(client, errors::kSyntax);
      s.keepttl = true;
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  if (s.nx && s.xx) return refuse(client, errors::kSyntax);
  runMultiSet(e, client, name, args, 1, pairs, s, bindWrite<MultiSetState, runMSetEx>);
}

// ---- GET, MGET, STRLEN, GETRANGE, DIGEST ----

// GET's entry: the one found resident while its key was made resident, when the engine kept it
// (TakeResidentEntry), else the keyspace's (StringStore::Get); with the same answers. A string
// without an expiry needs no clock reading to tell that it is live.
store::StoreResult<std::shared_ptr<StringEntry>> lookupForGet(RedisDB& db, const std::string& key) {
  store::EntryPtr e = TakeResidentEntry(key);
  if (!e) return StringStore(db).Get(key);
  const bool plain = e->Kind() == StringEntry::kKind && e->attributes().ExpireUnits() == 0;
  if (!plain && store::Expired(*e)) e = nullptr;
  auto l = store::LookupFound<StringEntry>(db, key, std::move(e));
  return {std::move(l.entry), l.events, std::move(l.status)};
}

void runGet(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, std::string& key) {
  auto r = lookupForGet(db, key);
  if (!r.ok()) return c.WriteError(r.status.error());
  if (!r.value) {
    c.WriteNull();
    return notifyKeyMiss(e, ctx, key);
  }
  c.WriteBlob(r.value->Value());
}

void cmdGet(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  e.Query(client, name, args[0], bindRead<std::string, runGet>(e, client, args[0]));
}

struct KeysState {
  std::vector<std::string> owned;  // set only when the closure is queued
  std::span<const std::string> keys;
  KeysState() = default;
  KeysState(const KeysState& o) : owned(o.keys.begin(), o.keys.end()), keys(owned) {}
};

void runMGet(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeysState& s) {
  StringStore strings(db);
  c.BeginArray(static_cast<int64_t>(s.keys.size()));
  for (const std::string& k : s.keys) {
    if (auto entry = strings.GetOrNull(k)) {
      c.WriteBlob(entry->Value());
    } else {
      c.WriteNull();
      notifyKeyMiss(e, ctx, k);
    }
  }
}

void cmdMGet(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  KeysState s;
  s.keys = args;
  // The keys' lookups under their read locks (which keep their writers waiting) then find
  // their lines loaded, all misses taken at once before the locks.
  if (args.size() > 1) e.Store().PrefetchEntries(s.keys);
  e.Query(client, name, s.keys, bindRead<KeysState, runMGet>(e, client, s));
}

void runStrLen(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, std::string& key) {
  auto r = StringStore(db).Get(key);
  if (!r.ok()) return c.WriteError(r.status.error());
  if (!r.value) {
    c.WriteInt(0);
    return notifyKeyMiss(e, ctx, key);
  }
  c.WriteInt(static_cast<int64_t>(r.value->Value().size()));
}

void cmdStrLen(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  e.Query(client, name, args[0], bindRead<std::string, runStrLen>(e, client, args[0]));
}

struct RangeState {
  std::string key;
  int64_t start = 0, end = 0;
};

void runGetRange(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, RangeState& s) {
  auto r = StringStore(db).Get(s.key);
  if (!r.ok()) return c.WriteError(r.status.error());
  std::string_view value;
  if (r.value) {
    value = r.value->Value();
  } else {
    notifyKeyMiss(e, ctx, s.key);
  }
  const int64_t n = static_cast<int64_t>(value.size());
  int64_t start = s.start, end = s.end;
  if (start < 0) start = std::max<int64_t>(start + n, 0);
  if (end < 0) end = std::max<int64_t>(end + n, 0);
  if (end != std::numeric_limits<int64_t>::max()) ++end;
  int64_t lo = std::min(start, n), hi = std::min(end, n);
  if (hi < lo) hi = lo;
  c.WriteBlob(value.substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo)));
}

void cmdGetRange(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  RangeState s;
  if (!parseInt(client, args[1], &s.start) || !parseInt(client, args[2], &s.end)) return;
  s.key = std::move(args[0]);
  e.Query(client, name, s.key, bindRead<RangeState, runGetRange>(e, client, s));
}

void runDigest(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, std::string& key) {
  auto r = StringStore(db).Get(key);
  if (!r.ok()) return c.WriteError(r.status.error());
  if (!r.value) {
    c.WriteNull();
    return notifyKeyMiss(e, ctx, key);
  }
  c.WriteBlob(digestHex(r.value->Value()));
}

void cmdDigest(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  e.Query(client, name, args[0], bindRead<std::string, runDigest>(e, client, args[0]));
}

// ---- INCR, DECR, INCRBY, DECRBY, INCRBYFLOAT ----

struct IncrState {
  std::string key;
  int64_t delta = 0;
  bool overflow = false;  // DECRBY of the smallest integer, whose negation does not fit
};

bool runIncr(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, IncrState& s) {
  if (s.overflow) {
    c.WriteError(errors::kOverflow);
    return false;
  }
  // The entry the executor found for the key, when it kept it: the key is not looked up again.
  auto r = StringStore(db).Increment(s.key, s.delta, store::KnownEntry{TakeResidentEntry(s.key)});
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  c.WriteInt(r.value);
  notifyNew(e, ctx, r.events, s.key);
  notifyEvent(e, ctx, notify::kString, s.key, "incrby");
  return true;
}

void incrBy(CommandEnv& e, Client& client, std::string_view name, std::string& key, int64_t delta,
            bool overflow) {
  IncrState s;
  s.key = std::move(key);
  s.delta = delta;
  s.overflow = overflow;
  e.Execute(client, name, s.key, bindWrite<IncrState, runIncr>(e, client, s));
  // The key goes back to its argument: a caller that reuses its argument strings (a script's
  // redis.call) keeps the key's buffer instead of allocating it again.
  key = std::move(s.key);
}

void cmdIncr(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  incrBy(e, client, name, args[0], 1, false);
}

void cmdDecr(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  incrBy(e, client, name, args[0], -1, false);
}

void cmdIncrBy(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  int64_t delta = 0;
  if (!parseInt(client, args[1], &delta)) return;
  incrBy(e, client, name, args[0], delta, false);
}

void cmdDecrBy(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  int64_t amount = 0;
  if (!parseInt(client, args[1], &amount)) return;
  bool overflow = amount == std::numeric_limits<int64_t>::min();
  incrBy(e, client, name, args[0], overflow ? 0 : -amount, overflow);
}

struct FloatState {
  std::string key;
  double delta = 0;
};

bool runIncrByFloat(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, FloatState& s) {
  auto r = StringStore(db).IncrementFloat(s.key, s.delta);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  c.WriteBlob(r.value);
  notifyNew(e, ctx, r.events, s.key);
  notifyEvent(e, ctx, notify::kString, s.key, "incrbyfloat");
  return true;
}

void cmdIncrByFloat(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  std::optional<double> delta = store::ParseFloatText(args[1]);
  if (!delta || std::isnan(*delta)) return refuse(client, errors::kNotFloat);
  FloatState s;
  s.key = std::move(args[0]);
  s.delta = *delta;
  e.Execute(client, name, s.key, bindWrite<FloatState, runIncrByFloat>(e, client, s));
}

// ---- APPEND, SETRANGE ----

bool runAppend(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeyValueState& s) {
  auto r = StringStore(db).Append(s.key, s.value, s.string_indexes);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return true;
  }
  c.WriteInt(static_cast<int64_t>(r.value));
  notifyNew(e, ctx, r.events, s.key);
  notifyEvent(e, ctx, notify::kString, s.key, "append");
  return true;
}

void cmdAppend(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  KeyValueState s;
  s.key = std::move(args[0]);
  s.value = std::move(args[1]);
  s.string_indexes = stringIndexesOf(e, s.key);
  executeWithIndexes(e, client, name, s.key, false, s.string_indexes,
                     bindWrite<KeyValueState, runAppend>(e, client, s));
}

struct SetRangeState {
  std::string key;
  std::string value;
  int64_t offset = 0;
  std::vector<std::string> string_indexes;
};

bool runSetRange(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, SetRangeState& s) {
  StringStore strings(db);
  auto r = strings.Get(s.key);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  int64_t needed = 0;
  if (__builtin_add_overflow(s.offset, static_cast<int64_t>(s.value.size()), &needed)) {
    needed = std::numeric_limits<int64_t>::max();
  }
  if (auto st = store::CheckValueLen(db, static_cast<size_t>(needed)); !st.ok()) {
    c.WriteError(st.error());
    return true;
  }
  std::string next = r.value ? r.value->Value() : std::string();
  if (next.size() < static_cast<size_t>(needed)) next.resize(static_cast<size_t>(needed), '\0');
  next.replace(static_cast<size_t>(s.offset), s.value.size(), s.value);
  const size_t len = next.size();
  auto w = strings.Set(s.key, std::move(next), s.string_indexes);
  if (!w.ok()) {
    c.WriteError(w.status.error());
    return true;
  }
  c.WriteInt(static_cast<int64_t>(len));
  notifyNew(e, ctx, w.events, s.key);
  notifyEvent(e, ctx, notify::kString, s.key, "setrange");
  return true;
}

void cmdSetRange(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  SetRangeState s;
  if (!parseInt(client, args[1], &s.offset)) return;
  if (s.offset < 0) return refuse(client, errors::kIndexOutOfRange);
  s.key = std::move(args[0]);
  s.value = std::move(args[2]);
  s.string_indexes = stringIndexesOf(e, s.key);
  executeWithIndexes(e, client, name, s.key, false, s.string_indexes,
                     bindWrite<SetRangeState, runSetRange>(e, client, s));
}

// ---- DELEX ----

struct DelExState {
  std::string key;
  Condition cond = Condition::kNone;
  std::string cmp;
  std::vector<std::string> string_indexes;
  KeyIndexes indexes;  // the plain form: every covering index
};

// DELEX with the key alone deletes it as DEL does: its search documents go too.
bool runDelPlain(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, DelExState& s) {
  if (!db.Exists(s.key)) {
    c.WriteInt(0);
    return false;
  }
  if (!s.indexes.empty()) {
    if (auto st = db.searchStore().DeleteDocuments(s.key, s.indexes); !st.ok()) {
      c.WriteError(st.error());
      return false;
    }
  }
  db.Delete(s.key);
  c.WriteInt(1);
  notifyEvent(e, ctx, notify::kGeneric, s.key, "del");
  return true;
}

bool runDelEx(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, DelExState& s) {
  StringStore strings(db);
  auto r = strings.Get(s.key);
  if (!r.ok()) {
    c.WriteError(r.status.error().Is(errors::kWrongType) ? errors::kConditionNeedsString
                                                         : r.status.error());
    return false;
  }
  if (!r.value) {
    c.WriteInt(0);
    notifyKeyMiss(e, ctx, s.key);
    return false;
  }
  if (!conditionHolds(s.cond, r.value.get(), s.cmp)) {
    c.WriteInt(0);
    return false;
  }
  db.Delete(s.key);
  if (!s.string_indexes.empty()) {
    if (auto st = strings.removeFromIndexes(s.string_indexes, s.key); !st.ok()) {
      c.WriteError(st.error());
      return true;
    }
  }
  c.WriteInt(1);
  notifyEvent(e, ctx, notify::kGeneric, s.key, "del");
  return true;
}

void cmdDelEx(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1 && args.size() != 3) return wrongArgs(client, name);
  DelExState s;
  if (args.size() == 1) {
    s.key = std::move(args[0]);
    s.indexes = e.Store().indexStore().IndexesOf(s.key);
    std::vector<std::string> locks;
    if (!s.indexes.empty()) locks = store::IndexLockNames(s.indexes);
    executeWithIndexes(e, client, name, s.key, true, locks,
                       bindWrite<DelExState, runDelPlain>(e, client, s));
    return;
  }
  char buf[16];
  s.cond = conditionWord(upperWord(args[1], buf));
  if (s.cond == Condition::kNone) return refuse(client, errors::kInvalidCondition);
  if ((s.cond == Condition::kIfDeq || s.cond == Condition::kIfDne) &&
      args[2].size() != kDigestLen) {
    return refuse(client, errors::kInvalidDigest);
  }
  s.key = std::move(args[0]);
  s.cmp = std::move(args[2]);
  s.string_indexes = stringIndexesOf(e, s.key);
  executeWithIndexes(e, client, name, s.key, true, s.string_indexes,
                     bindWrite<DelExState, runDelEx>(e, client, s));
}

constexpr NamedHandler kHandlers[] = {
    {"APPEND", cmdAppend},     {"DECRBY", cmdDecrBy},
    {"DECR", cmdDecr},         {"GET", cmdGet},
    {"GETRANGE", cmdGetRange}, {"SUBSTR", cmdGetRange},
    {"GETSET", cmdGetSet},     {"GETDEL", cmdGetDel},
    {"GETEX", cmdGetEx},       {"INCRBYFLOAT", cmdIncrByFloat},
    {"INCRBY", cmdIncrBy},     {"INCR", cmdIncr},
    {"MGET", cmdMGet},         {"MSET", cmdMSet},
    {"MSETEX", cmdMSetEx},     {"MSETNX", cmdMSetNX},
    {"PSETEX", cmdPSetEx},     {"SETEX", cmdSetEx},
    {"SET", cmdSet},           {"SETNX", cmdSetNX},
    {"SETRANGE", cmdSetRange}, {"STRLEN", cmdStrLen},
    {"DELEX", cmdDelEx},       {"DIGEST", cmdDigest},
};

}  // namespace

std::span<const NamedHandler> StringCommandHandlers() { return kHandlers; }

void RegisterStringCommands() {
  store::RegisterStringEntryKind();
  for (const NamedHandler& h : kHandlers) RegisterCmd(h.name, h.handler);
}

}  // namespace kv::engine

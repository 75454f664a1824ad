// The sparse array commands: reading, setting and clearing indexes, ranges and scans, ARGREP's
// value predicates, AROP's aggregations, the insert cursor (ARINSERT, ARSEEK, ARNEXT), rings
// (ARRING, ARLASTITEMS) and ARINFO. Every handler parses its arguments on the connection's
// thread, then hands one closure to a read or write executor; the closure calls ArrayStore.
#include "kv/engine/cmd_array.h"

#include <re2/re2.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "kv/engine/cmd_frame.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"
#include "kv/shared/strutil/format_float.h"
#include "kv/shared/unicode/unicode.h"
#include "kv/store/array_store.h"
#include "kv/util/glob.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {

namespace {

namespace notify = util::notify;
using namespace cmdframe;
using store::ArrayStore;
using store::RedisDB;

// The largest uint64_t, 2^64 - 1. It is not an ordinary index, so the highest one is kTop - 1;
// ARGREP uses it as the open upper bound, and ARSEEK accepts it as a position.
constexpr uint64_t kTop = ~uint64_t{0};
constexpr uint64_t kMaxRange = 1000000;
constexpr size_t kMaxPredicates = 250;
constexpr size_t kMaxRegex = 2048;

void notifyArray(CommandEnv& e, Context& ctx, std::string_view key, std::string_view event) {
  notifyEvent(e, ctx, notify::kArray, key, event);
}

// The store decides whether the lookup missed; the callers pass on its events once they know that
// the call succeeded.
void keyMissIf(CommandEnv& e, Context& ctx, store::KeyEvents ev, std::string_view key) {
  if (store::IsKeyMissed(ev)) notifyKeyMiss(e, ctx, key);
}

// An unsigned number of the reply: an integer below 2^63, else a big number.
void writeUnsigned(Client& c, uint64_t v) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    c.WriteInt(static_cast<int64_t>(v));
  } else {
    c.WriteBigNumber(std::to_string(v));
  }
}

void writeOptional(Client& c, const std::optional<std::string>& v) {
  if (v) {
    c.WriteBlob(*v);
  } else {
    c.WriteNull();
  }
}

// Decimal digits only, below 2^64 - 1 unless `whole_range`.
std::optional<uint64_t> parseU64(std::string_view s, bool whole_range = false) {
  // 2^64 - 1 has 20 digits, so longer text is refused unread, even when leading zeros would make
  // its value small.
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(ch - '0');
    // Tests for overflow before multiplying, since v * 10 + d would wrap silently. With v =
    // 1844674407370955161 the digit 5 passes and gives exactly kTop, while for 6 the quotient
    // drops to 1844674407370955160 and the number is refused.
    if (v > (kTop - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (!whole_range && v == kTop) return std::nullopt;
  return v;
}

// On false the refusal has already been handed to the client, so the caller must return without
// replying again; *out is then unchanged.
bool parseIndex(Client& c, std::string_view s, uint64_t* out) {
  auto v = parseU64(s);
  if (!v) {
    refuse(c, errors::kInvalidArrayIndex);
    return false;
  }
  *out = *v;
  return true;
}

// Takes "-" as index 0 and "+" as kTop, a value parseIndex itself refuses; other text must be an
// ordinary index.
bool parseGrepBound(Client& c, std::string_view s, uint64_t* out) {
  if (s == "-") {
    *out = 0;
    return true;
  }
  if (s == "+") {
    *out = kTop;
    return true;
  }
  return parseIndex(c, s, out);
}

// Zero is refused along with negative numbers, so a State::n of 0 can keep its meaning for Scan:
// no LIMIT was given.
bool parseLimit(Client& c, std::string_view s, uint64_t* out) {
  int64_t n = 0;
  if (!parseInt(c, s, &n)) return false;
  if (n <= 0) {
    refuse(c, errors::kIndexOutOfRange);
    return false;
  }
  *out = static_cast<uint64_t>(n);
  return true;
}

// The parsed arguments of one command, carried from the handler to its closure. Each handler gives
// the fields its own use: a and b are the two ends of a range, or a alone is an index or a cursor
// position; n is a limit, a ring size or an item count; flag is the command's option, such as REV
// or FULL.
struct State {
  std::string key;
  std::vector<uint64_t> indexes;
  std::vector<std::string> values;
  uint64_t a = 0, b = 0, n = 0;
  bool flag = false;
};

// Runs f as a write on the state's key. The state moves to the heap and the closure shares its
// ownership, so it stays valid after the handler has returned, and copies of the closure see one
// State. f writes the reply and returns whether it changed the array. The handlers that only
// remove elements or move the cursor pass `exempt`.
template <typename F>
void execArray(CommandEnv& e, Client& client, std::string_view name, State s, F f,
               bool exempt = false) {
  auto st = std::make_shared<State>(std::move(s));
  e.Execute(client, name, st->key,
            [&e, st, f](Client& c, RedisDB& db, Context& ctx) { return f(e, c, db, ctx, *st); },
            {.ExemptFromLimits = exempt});
}

// The read counterpart of execArray: same shared state, but f returns nothing, as a query has no
// change to report.
template <typename F>
void queryArray(CommandEnv& e, Client& client, std::string_view name, State s, F f) {
  auto st = std::make_shared<State>(std::move(s));
  e.Query(client, name, st->key,
          [&e, st, f](Client& c, RedisDB& db, Context& ctx) { f(e, c, db, ctx, *st); });
}

// Lets a write closure answer an error and report "nothing changed" in a single return statement.
bool fail(Client& c, const store::OpStatus& st) {
  c.WriteError(st.error());
  return false;
}

// ---- ARGET, ARMGET, ARCOUNT, ARLEN ----

void cmdArGet(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  State s{args[0]};
  if (!parseIndex(client, args[1], &s.a)) return;
  queryArray(e, client, name, std::move(s),
             [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s) {
               auto r = ArrayStore(db).Get(s.key, s.a);
               if (!r.ok()) return c.WriteError(r.status.error());
               writeOptional(c, r.value);
               keyMissIf(e, ctx, r.events, s.key);
             });
}

void cmdArMGet(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  State s{args[0]};
  // Parses all the indexes before the query is handed over, so one bad index refuses the command
  // with nothing read. The order and the duplicates of the arguments are kept.
  for (size_t i = 1; i < args.size(); ++i) {
    uint64_t v = 0;
    if (!parseIndex(client, args[i], &v)) return;
    s.indexes.push_back(v);
  }
  queryArray(e, client, name, std::move(s),
             [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s) {
               auto r = ArrayStore(db).MGet(s.key, s.indexes);
               if (!r.ok()) return c.WriteError(r.status.error());
               c.BeginArray(static_cast<int64_t>(r.value.size()));
               for (const auto& v : r.value) writeOptional(c, v);
               keyMissIf(e, ctx, r.events, s.key);
             });
}

void cmdArCount(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  queryArray(e, client, name, State{args[0]},
             [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s) {
               auto r = ArrayStore(db).Count(s.key);
               if (!r.ok()) return c.WriteError(r.status.error());
               writeUnsigned(c, r.value);
               keyMissIf(e, ctx, r.events, s.key);
             });
}

void cmdArLen(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  queryArray(e, client, name, State{args[0]},
             [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s) {
               // The resident array knows its highest index whatever its directory's form.
               auto r = ArrayStore(db).MaxIndex(s.key);
               if (!r.ok()) return c.WriteError(r.status.error());
               keyMissIf(e, ctx, r.events, s.key);
               writeUnsigned(c, r.value);
             });
}

// ---- ARSET, ARMSET, ARDEL, ARDELRANGE ----

bool runMSet(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s, const char* event) {
  // The map leaves one value for each index, the last one given, and puts the indexes in ascending
  // order. ARMSET k 5 a 2 b 5 c thus reaches the store as (2, b), (5, c).
  std::map<uint64_t, std::string> m;
  for (size_t i = 0; i < s.indexes.size(); ++i) m[s.indexes[i]] = s.values[i];
  std::vector<std::pair<uint64_t, std::string>> pairs(m.begin(), m.end());
  auto r = ArrayStore(db).MSet(s.key, pairs);
  if (!r.ok()) return fail(c, r.status);
  c.WriteInt(r.value);
  notifyNew(e, ctx, r.events, s.key);
  notifyArray(e, ctx, s.key, event);
  // A successful set counts as a change whatever number the store returned, unlike the deletes,
  // which report one only for a number above zero.
  return true;
}

void cmdArSet(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  State s{args[0]};
  uint64_t first = 0;
  if (!parseIndex(client, args[1], &first)) return;
  // At least 1, because of the arity check above, so count - 1 below cannot wrap.
  const uint64_t count = args.size() - 2;
  // The last index, first + count - 1, must not pass kTop - 1. The test subtracts instead of
  // adding because the sum could wrap to a small index. With first = kTop - 1, one value is
  // accepted; two are refused, as the second would land on kTop.
  if (first > kTop - 1 - (count - 1)) return refuse(client, errors::kInvalidArrayIndex);
  for (uint64_t i = 0; i < count; ++i) {
    s.indexes.push_back(first + i);
    s.values.push_back(args[2 + i]);
  }
  execArray(e, client, name, std::move(s),
            [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s) {
              return runMSet(e, c, db, ctx, s, "arset");
            });
}

void cmdArMSet(CommandEnv& e, Client& client, std::string_view name, Args args) {
  // The key plus whole index-value pairs makes an odd number of arguments, so an even one means an
  // index without its value.
  if (args.size() < 3 || args.size() % 2 == 0) return wrongArgs(client, name);
  State s{args[0]};
  for (size_t i = 1; i < args.size(); i += 2) {
    uint64_t v = 0;
    if (!parseIndex(client, args[i], &v)) return;
    s.indexes.push_back(v);
    s.values.push_back(args[i + 1]);
  }
  execArray(e, client, name, std::move(s),
            [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s) {
              return runMSet(e, c, db, ctx, s, "armset");
            });
}

void cmdArDel(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  State s{args[0]};
  for (size_t i = 1; i < args.size(); ++i) {
    uint64_t v = 0;
    if (!parseIndex(client, args[i], &v)) return;
    s.indexes.push_back(v);
  }
  execArray(
      e, client, name, std::move(s),
      [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s) {
        auto r = ArrayStore(db).MDel(s.key, s.indexes);
        if (!r.ok()) return fail(c, r.status);
        c.WriteInt(r.value);
        // When nothing was removed, the reply is 0, no event goes out and the closure reports no
        // change. Otherwise "ardel" comes first, and notifyDel then gets the store's events for
        // the key.
        if (r.value > 0) {
          notifyArray(e, ctx, s.key, "ardel");
          notifyDel(e, ctx, r.events, s.key);
        }
        return r.value > 0;
      },
      true);
}

void cmdArDelRange(CommandEnv& e, Client& client, std::string_view name, Args args) {
  // The key is followed by pairs of bounds, so the count must be odd, as for ARMSET.
  if (args.size() < 3 || args.size() % 2 == 0) return wrongArgs(client, name);
  State s{args[0]};
  for (size_t i = 1; i < args.size(); ++i) {
    uint64_t v = 0;
    if (!parseIndex(client, args[i], &v)) return;
    s.indexes.push_back(v);
  }
  execArray(
      e, client, name, std::move(s),
      [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s) {
        ArrayStore as(db);
        int64_t total = 0;
        store::KeyEvents ev = 0;
        // Takes the indexes two at a time and deletes range after range, adding up the removed
        // elements for a single reply.
        for (size_t i = 0; i + 1 < s.indexes.size(); i += 2) {
          auto r = as.DelRange(s.key, s.indexes[i], s.indexes[i + 1]);
          // Ranges deleted before the failing one stay deleted. The client gets only the error,
          // but the return value still tells the executor that the array changed if total is above
          // zero.
          if (!r.ok()) {
            c.WriteError(r.status.error());
            return total > 0;
          }
          total += r.value;
          // Collected over all ranges, so that what one of them did to the key is still known when
          // notifyDel runs after the loop.
          ev |= r.events;
        }
        c.WriteInt(total);
        if (total > 0) {
          notifyArray(e, ctx, s.key, "ardelrange");
          notifyDel(e, ctx, ev, s.key);
        }
        return total > 0;
      },
      true);
}

// ---- ARGETRANGE, ARSCAN ----

void cmdArGetRange(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  State s{args[0]};
  if (!parseIndex(client, args[1], &s.a) || !parseIndex(client, args[2], &s.b)) return;
  const uint64_t lo = std::min(s.a, s.b), hi = std::max(s.a, s.b);
  // The reply has an entry for each position, empty ones included, so its size depends on the
  // bounds and not on the stored elements; it is limited before anything is read. The range holds
  // hi - lo + 1 positions: 0 to 999999 is accepted with exactly kMaxRange of them, 0 to 1000000 is
  // refused. Comparing the difference avoids the + 1, which could wrap for the widest ranges.
  if (hi - lo >= kMaxRange) return refuse(client, errors::kArrayRangeTooLarge);
  queryArray(e, client, name, std::move(s),
             [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s) {
               // The bounds go in as the client gave them, not sorted, since their order sets the
               // direction; the last 0 is for no limit.
               auto r = ArrayStore(db).Scan(s.key, s.a, s.b, 0);
               if (!r.ok()) return c.WriteError(r.status.error());
               const uint64_t lo = std::min(s.a, s.b), hi = std::max(s.a, s.b);
               c.BeginArray(static_cast<int64_t>(hi - lo + 1));
               // The scan runs in the reply's own direction: walk both together.
               size_t k = 0;
               // r.value holds only existing elements, so k moves on only when the element at k is
               // the one for position i; the other positions answer null. For bounds 5 and 3 with
               // elements at 5 and 3, i runs 5, 4, 3 and the reply is value, null, value. Once k
               // reaches the end, the rest are nulls.
               for (uint64_t j = 0; j <= hi - lo; ++j) {
                 const uint64_t i = s.a <= s.b ? lo + j : hi - j;
                 if (k < r.value.size() && r.value[k].Index == i) {
                   c.WriteBlob(r.value[k++].Value);
                 } else {
                   c.WriteNull();
                 }
               }
               keyMissIf(e, ctx, r.events, s.key);
             });
}

// Without values the reply is a flat list of indexes; with them each entry is a nested array of
// two, index then value. Indexes go through writeUnsigned because they can exceed the signed
// range.
void writeElements(Client& c, const std::vector<store::ArrayElement>& els, bool with_values) {
  c.BeginArray(static_cast<int64_t>(els.size()));
  for (const auto& el : els) {
    if (!with_values) {
      writeUnsigned(c, el.Index);
      continue;
    }
    c.BeginArray(2);
    writeUnsigned(c, el.Index);
    c.WriteBlob(el.Value);
  }
}

void cmdArScan(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  // Fewer than three arguments is an arity error; a fourth without a fifth, or more than five, is
  // a syntax error, because LIMIT takes exactly one number.
  if (args.size() != 3 && args.size() != 5) return refuse(client, errors::kSyntax);
  State s{args[0]};
  if (!parseIndex(client, args[1], &s.a) || !parseIndex(client, args[2], &s.b)) return;
  if (args.size() == 5) {
    if (absl::AsciiStrToUpper(args[3]) != "LIMIT") return refuse(client, errors::kSyntax);
    if (!parseLimit(client, args[4], &s.n)) return;
  }
  queryArray(e, client, name, std::move(s),
             [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s) {
               auto r = ArrayStore(db).Scan(s.key, s.a, s.b, s.n);
               if (!r.ok()) return c.WriteError(r.status.error());
               writeElements(c, r.value, true);
               keyMissIf(e, ctx, r.events, s.key);
             });
}

// ---- ARGREP ----

using ValuePredicate = std::function<bool(std::string_view)>;

// The RE predicate, or the refusal of its expression.
base::Result<ValuePredicate> regexPredicate(const std::string& expr, bool nocase) {
  if (expr.empty()) return errors::kEmptyRegex;
  if (expr.size() > kMaxRegex) return errors::kRegexTooLong;
  // Looks for \1 to \9 before compiling, so that backreferences, which RE2 does not support, get
  // an error of their own. Stepping over each escaped character matters for an escaped backslash:
  // in \\1 the 1 is a plain digit and passes. A lone backslash at the end is left for RE2 to
  // refuse.
  for (size_t i = 0; i + 1 < expr.size(); ++i) {
    if (expr[i] != '\\') continue;
    if (expr[i + 1] >= '1' && expr[i + 1] <= '9') return errors::kBackreferences;
    ++i;  // the escaped character is not looked at
  }
  RE2::Options opts;
  // A bad expression is the client's mistake and is answered with an error, so RE2 need not write
  // it to the server's log as well.
  opts.set_log_errors(false);
  // RE2 objects cannot be copied, while a std::function needs a copyable target, hence the shared
  // pointer. The (?i) prefix turns on case folding for the whole expression; it is added after the
  // length check, so it does not count toward kMaxRegex.
  auto re = std::make_shared<RE2>(nocase ? "(?i)" + expr : expr, opts);
  if (!re->ok()) return errors::InvalidArrayRegex(base::Error(re->error()));
  // PartialMatch finds the expression anywhere in the value; to match the whole value the client
  // must anchor it with ^ and $.
  return ValuePredicate([re](std::string_view v) { return RE2::PartialMatch(v, *re); });
}

// Works in three steps: read the options, build one test for each predicate, then scan with the
// tests joined into `accept`. Everything that can be refused in the arguments, bad globs and
// regular expressions included, is refused before the query is handed over.
void cmdArGrep(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 5) return wrongArgs(client, name);
  State s{args[0]};
  if (!parseGrepBound(client, args[1], &s.a) || !parseGrepBound(client, args[2], &s.b)) return;
  struct Pred {
    std::string kind, text;
  };
  std::vector<Pred> preds;
  bool all = false, nocase = false, with_values = false;
  // Options may come in any order and be repeated. AND and OR are not operators between two
  // predicates: the last one given holds for the whole list, and OR is the default.
  for (size_t i = 3; i < args.size(); ++i) {
    const std::string w = absl::AsciiStrToUpper(args[i]);
    if (w == "EXACT" || w == "MATCH" || w == "GLOB" || w == "RE") {
      if (i + 1 >= args.size()) return refuse(client, errors::kSyntax);
      // The word after a predicate is taken as its text whatever it says, so EXACT LIMIT looks for
      // the value "LIMIT" and does not start a LIMIT option.
      preds.push_back({w, args[++i]});
    } else if (w == "AND" || w == "OR") {
      all = w == "AND";
    } else if (w == "NOCASE") {
      nocase = true;
    } else if (w == "WITHVALUES") {
      with_values = true;
    } else if (w == "LIMIT") {
      if (i + 1 >= args.size()) return refuse(client, errors::kSyntax);
      if (!parseLimit(client, args[++i], &s.n)) return;
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  if (preds.empty()) return refuse(client, errors::kSyntax);
  if (preds.size() > kMaxPredicates) return refuse(client, errors::kTooManyPredicates);
  // Captures nocase by value, and the predicates copy this lambda, because they run after the
  // handler's locals are gone. Without NOCASE it returns the text unchanged.
  auto lower = [nocase](std::string_view v) {
    return nocase ? unicode::ToLowerUtf8(v) : std::string(v);
  };
  std::vector<ValuePredicate> built;
  // Built only after the option loop, so that a NOCASE written behind a predicate applies to it
  // too. The searched text is lowered once here; each value is lowered when it is tested.
  for (const Pred& p : preds) {
    if (p.kind == "EXACT") {
      built.push_back([t = lower(p.text), lower](std::string_view v) { return lower(v) == t; });
    } else if (p.kind == "MATCH") {
      built.push_back([t = lower(p.text), lower](std::string_view v) {
        return lower(v).find(t) != std::string::npos;
      });
    } else if (p.kind == "GLOB") {
      std::optional<base::Error> err;
      util::Predicate g = util::GlobToPredicate(lower(p.text), &err);
      // Returns from the handler itself, so one bad glob refuses the whole command, even if other
      // predicates are valid.
      if (err) return refuse(client, *err);
      built.push_back([g, lower](std::string_view v) { return g(lower(v)); });
    } else {
      // Gets the text as written: lowering it would change the meaning of escapes, such as \D (not
      // a digit) into \d (a digit). NOCASE is passed along as a flag instead.
      auto re = regexPredicate(p.text, nocase);
      if (!re.ok()) return refuse(client, re.error());
      built.push_back(std::move(*re));
    }
  }
  // One loop serves both modes by stopping at the first predicate that settles the answer. With
  // AND (all = true) the first false returns false, and reaching the end returns true. With OR
  // (all = false) the first true returns true, and reaching the end returns false.
  auto accept = [built = std::move(built), all](std::string_view v) {
    for (const auto& p : built) {
      if (p(v) != all) return !all;
    }
    return all;
  };
  s.flag = with_values;
  auto st = std::make_shared<State>(std::move(s));
  e.Query(client, name, st->key, [&e, st, accept](Client& c, RedisDB& db, Context& ctx) {
    auto r = ArrayStore(db).Scan(st->key, st->a, st->b, st->n, accept);
    if (!r.ok()) return c.WriteError(r.status.error());
    keyMissIf(e, ctx, r.events, st->key);
    writeElements(c, r.value, st->flag);
  });
}

// ---- AROP ----

// A value read as a double: decimal, hexadecimal, Inf, Infinity and NaN; none when it does not
// parse whole or lies beyond the double range.
std::optional<double> arOpFloat(std::string_view v) {
  if (v.empty()) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise.
  std::string text(v);
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  const double d = std::strtod(text.c_str(), &end);
  // The whole value must be consumed: "12x" stops at the x and is refused, and so is a value with
  // a zero byte inside, where strtod stops early.
  if (end != text.c_str() + text.size()) return std::nullopt;
  // Only overflow is refused, as for "1e999". A literal "inf" sets no ERANGE and passes, and a
  // number too small for a double is kept as the tiny or zero result strtod gives.
  if (errno == ERANGE && std::isinf(d)) return std::nullopt;
  return d;
}

// Reads a value for the bitwise operations. Decimal integers are tried first because a double
// holds integers exactly only up to 2^53: 9007199254740993 would come back as 9007199254740992.
// Other numbers go through arOpFloat and lose their fraction toward zero, so "3.9" gives 3 and
// "-3.9" gives -3; infinities and NaN give none.
std::optional<int64_t> arOpInt(std::string_view v) {
  if (auto i = store::ParseDecimalInt(v)) return i;
  auto d = arOpFloat(v);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  const double t = std::trunc(*d);
  // The largest int64_t, 2^63 - 1, has no exact double; the nearest is 2^63. The upper test
  // therefore lets 2^63 itself through and the next line turns it into the maximum, since casting
  // it would be undefined. -2^63 is exact and can be cast.
  if (t < -9223372036854775808.0 || t > 9223372036854775808.0) return std::nullopt;
  if (t == 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(t);
}

void cmdArOp(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 4) return wrongArgs(client, name);
  State s{args[0]};
  if (!parseIndex(client, args[1], &s.a) || !parseIndex(client, args[2], &s.b)) return;
  const std::string op = absl::AsciiStrToUpper(args[3]);
  static const char* kOps[] = {"SUM", "MIN", "MAX", "AND", "OR", "XOR", "USED", "MATCH"};
  // An unknown operation is a syntax error whatever the argument count; only a known one has its
  // arity checked, five arguments for MATCH and four for the others.
  if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps)) {
    return refuse(client, errors::kSyntax);
  }
  if (args.size() != (op == "MATCH" ? 5u : 4u)) return wrongArgs(client, name);
  if (op == "MATCH") s.values.push_back(args[4]);
  // The closure relies on this layout: values[0] is the operation in upper case and, for MATCH,
  // values[1] is the text to compare with.
  s.values.insert(s.values.begin(), op);
  queryArray(e, client, name, std::move(s),
             [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s) {
               const std::string& op = s.values[0];
               // Unset means that no usable value has been seen, which is answered with null and
               // so differs from a real result of 0.
               std::optional<double> facc;
               std::optional<int64_t> iacc;
               int64_t count = 0;
               auto r =
                   ArrayStore(db).ScanAggregate(s.key, s.a, s.b, [&](uint64_t, std::string_view v) {
                     if (op == "USED") {
                       ++count;
                     } else if (op == "MATCH") {
                       // An exact byte comparison, with no folding of case and no reading as a
                       // number: "1" does not match "1.0".
                       if (v == s.values[1]) ++count;
                     } else if (op == "SUM" || op == "MIN" || op == "MAX") {
                       auto d = arOpFloat(v);
                       // Values that are not numbers are passed over and do not fail the command.
                       // SUM over "1", "abc", "2.5" gives 3.5.
                       if (!d) return;
                       // The first number seeds the accumulator. Starting from 0 instead would
                       // give a wrong MIN for all-positive values and a wrong MAX for all-negative
                       // ones.
                       if (!facc) {
                         facc = *d;
                       } else if (op == "SUM") {
                         *facc += *d;
                       } else if (op == "MIN") {
                         if (!(*d > *facc)) facc = *d;
                       } else if (!(*facc > *d)) {
                         facc = *d;
                       }
                     } else {
                       auto i = arOpInt(v);
                       if (!i) return;
                       // Seeded by the first integer too: an AND that started from 0 could only
                       // give 0. Over 6 and 3, AND gives 2, OR gives 7 and XOR gives 5.
                       if (!iacc) {
                         iacc = *i;
                       } else if (op == "AND") {
                         *iacc &= *i;
                       } else if (op == "OR") {
                         *iacc |= *i;
                       } else {
                         *iacc ^= *i;
                       }
                     }
                   });
               if (!r.ok()) return c.WriteError(r.status.error());
               // The counting operations answer 0 when nothing matched; the others answer null
               // when no value could be read.
               if (op == "USED" || op == "MATCH") {
                 c.WriteInt(count);
               } else if (op == "SUM" || op == "MIN" || op == "MAX") {
                 if (facc) {
                   // The double is sent as formatted text in a blob, while the bitwise results
                   // below go out as integers.
                   c.WriteBlob(shared::strutil::FormatFloat(*facc));
                 } else {
                   c.WriteNull();
                 }
               } else if (iacc) {
                 c.WriteInt(*iacc);
               } else {
                 c.WriteNull();
               }
               keyMissIf(e, ctx, r.events, s.key);
             });
}

// ---- ARINSERT, ARRING, ARSEEK, ARNEXT, ARLASTITEMS ----

void cmdArInsert(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  State s{args[0]};
  s.values.assign(args.begin() + 1, args.end());
  execArray(e, client, name, std::move(s),
            [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s) {
              auto r = ArrayStore(db).Insert(s.key, s.values);
              if (!r.ok()) return fail(c, r.status);
              // The store's answer is an unsigned index-sized number, so it may need the
              // big-number form.
              writeUnsigned(c, r.value);
              notifyNew(e, ctx, r.events, s.key);
              notifyArray(e, ctx, s.key, "arinsert");
              return true;
            });
}

void cmdArRing(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  State s{args[0]};
  int64_t size = 0;
  if (!parseInt(client, args[1], &size)) return;
  // Zero and negative sizes are refused here, which also makes the cast to unsigned below keep the
  // value.
  if (size <= 0) return refuse(client, errors::kIndexOutOfRange);
  s.n = static_cast<uint64_t>(size);
  s.values.assign(args.begin() + 2, args.end());
  execArray(e, client, name, std::move(s),
            [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s) {
              auto r = ArrayStore(db).Ring(s.key, s.n, s.values);
              if (!r.ok()) return fail(c, r.status);
              writeUnsigned(c, r.value);
              notifyNew(e, ctx, r.events, s.key);
              notifyArray(e, ctx, s.key, "arring");
              return true;
            });
}

void cmdArSeek(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  State s{args[0]};
  // The whole range is allowed, so 18446744073709551615 is accepted here although the commands
  // that take an element's index refuse it.
  auto v = parseU64(args[1], true);
  if (!v) return refuse(client, errors::kInvalidArrayIndex);
  s.a = *v;
  execArray(
      e, client, name, std::move(s),
      [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s) {
        auto r = ArrayStore(db).Seek(s.key, s.a);
        if (!r.ok()) return fail(c, r.status);
        c.WriteInt(r.value);
        // A 0 from the store means that the cursor was not set: the client still gets the 0, but
        // no event goes out and no change is reported.
        if (r.value == 0) return false;
        notifyArray(e, ctx, s.key, "arseek");
        return true;
      },
      true);
}

void cmdArNext(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  queryArray(e, client, name, State{args[0]},
             [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s) {
               auto r = ArrayStore(db).Next(s.key);
               if (!r.ok()) return c.WriteError(r.status.error());
               keyMissIf(e, ctx, r.events, s.key);
               const auto [cursor, exists] = r.value;
               // A missing key and an array whose cursor was never set both answer 0, the first
               // index. The unset marker is tested before the comparison and the addition below,
               // so it is not treated as a position.
               if (!exists || cursor == store::kArrayCursorUnset) return c.WriteInt(0);
               // The cursor is the last position used, so the next is one higher: a cursor of 4
               // answers 5. After kTop - 1 no valid index is left, and the answer is null.
               if (cursor >= kTop - 1) return c.WriteNull();
               writeUnsigned(c, cursor + 1);
             });
}

void cmdArLastItems(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2 || args.size() > 3) return wrongArgs(client, name);
  State s{args[0]};
  // This is a count and not an index, so the whole unsigned range is allowed and bad text gets the
  // not-an-integer error.
  auto n = parseU64(args[1], true);
  if (!n) return refuse(client, errors::kNotInteger);
  s.n = *n;
  if (args.size() == 3) {
    if (absl::AsciiStrToUpper(args[2]) != "REV") return refuse(client, errors::kSyntax);
    s.flag = true;
  }
  queryArray(e, client, name, std::move(s),
             [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s) {
               auto r = ArrayStore(db).LastItems(s.key, s.n, s.flag);
               if (!r.ok()) return c.WriteError(r.status.error());
               keyMissIf(e, ctx, r.events, s.key);
               c.BeginArray(static_cast<int64_t>(r.value.size()));
               for (const auto& v : r.value) writeOptional(c, v);
             });
}

// ---- ARINFO ----

void cmdArInfo(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty() || args.size() > 2) return wrongArgs(client, name);
  State s{args[0]};
  if (args.size() == 2) {
    if (absl::AsciiStrToUpper(args[1]) != "FULL") return refuse(client, errors::kSyntax);
    s.flag = true;
  }
  queryArray(e, client, name, std::move(s),
             [](CommandEnv& e, Client& c, RedisDB& db, Context& ctx, State& s) {
               auto r = ArrayStore(db).Info(s.key, s.flag);
               if (!r.ok()) return c.WriteError(r.status.error());
               // Unlike the other reads here, which answer a missing key with an ordinary reply,
               // this one reports the miss and then answers an error.
               if (!r.value.exists) {
                 keyMissIf(e, ctx, r.events, s.key);
                 return c.WriteError(errors::kNoSuchKey);
               }
               const auto& st = r.value.stats;
               // The count goes out before the entries, so it must equal the number of pairs
               // written below: seven in each reply and five more with FULL. A field added to
               // either part needs its number changed here, or the client would misread the rest
               // of the stream.
               c.BeginMap(s.flag ? 12 : 7);
               c.WriteBlob("len");
               writeUnsigned(c, r.value.len);
               c.WriteBlob("count");
               writeUnsigned(c, st.Count);
               c.WriteBlob("slice-size");
               writeUnsigned(c, st.SliceSize);
               c.WriteBlob("slices");
               c.WriteInt(st.Slices);
               c.WriteBlob("directory-size");
               c.WriteInt(st.DirectorySize);
               c.WriteBlob("super-dir-entries");
               c.WriteInt(st.SuperDirEntries);
               c.WriteBlob("next-insert-index");
               writeUnsigned(c, r.value.next);
               if (!s.flag) return;
               c.WriteBlob("dense-slices");
               c.WriteInt(st.DenseSlices);
               c.WriteBlob("sparse-slices");
               c.WriteInt(st.SparseSlices);
               c.WriteBlob("avg-dense-size");
               c.WriteDouble(st.AvgDenseSize);
               c.WriteBlob("avg-dense-fill");
               c.WriteDouble(st.AvgDenseFill);
               c.WriteBlob("avg-sparse-size");
               c.WriteDouble(st.AvgSparseSize);
             });
}

// The single list of names and handlers, read both by RegisterArrayCommands and by callers of
// ArrayCommandHandlers. A new command needs a row here to be registered.
constexpr NamedHandler kHandlers[] = {
    {"ARCOUNT", cmdArCount},         {"ARDEL", cmdArDel},
    {"ARDELRANGE", cmdArDelRange},   {"ARGET", cmdArGet},
    {"ARGETRANGE", cmdArGetRange},   {"ARGREP", cmdArGrep},
    {"ARINFO", cmdArInfo},           {"ARINSERT", cmdArInsert},
    {"ARLASTITEMS", cmdArLastItems}, {"ARLEN", cmdArLen},
    {"ARMGET", cmdArMGet},           {"ARMSET", cmdArMSet},
    {"ARNEXT", cmdArNext},           {"AROP", cmdArOp},
    {"ARRING", cmdArRing},           {"ARSCAN", cmdArScan},
    {"ARSEEK", cmdArSeek},           {"ARSET", cmdArSet},
};

}  // namespace

// The span points into a constant with static storage, so it stays valid for the life of the
// program.
std::span<const NamedHandler> ArrayCommandHandlers() { return kHandlers; }

void RegisterArrayCommands() {
  // The store's entry kind for arrays is registered ahead of the commands, so it is in place
  // before any of these handlers can be looked up by name.
  store::RegisterArrayEntryKind();
  for (const NamedHandler& h : kHandlers) RegisterCmd(h.name, h.handler);
}

}  // namespace kv::engine

// The bitmap commands: SETBIT, GETBIT, BITCOUNT, BITPOS, BITOP, BITFIELD and BITFIELD_RO. They
// treat string values as bit arrays (bit 0 the most significant bit of the first byte), work
// on a copy of the stored bytes and store results through the string store.
#include "kv/engine/cmd_bitmap.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "kv/engine/cmd_frame.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"
#include "kv/store/bits.h"
#include "kv/store/string_store.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {

namespace {

namespace notify = util::notify;
namespace bits = store::bits;
using namespace cmdframe;
using store::RedisDB;
using store::StringStore;

const base::Error kBitNotInteger("ERR bit is not an integer or out of range");
const base::Error kBitArgument("ERR The bit argument must be 1 or 0");
const base::Error kInvalidOverflow("ERR Invalid OVERFLOW type specified");
const base::Error kBitopNotSingle("ERR BITOP NOT must be called with a single source key");
// "ERR BITOP <op> must be called with at least two source keys".
base::Error bitopNeedsTwo(const std::string& op) {
  return base::Error("ERR BITOP " + op + " must be called with at least two source keys");
}

void notifyString(CommandEnv& e, Context& ctx, std::string_view key, std::string_view event) {
  notifyEvent(e, ctx, notify::kString, key, event);
}

// On failure the client already has its error reply, so callers just return. A value that passes
// is at most the int64 maximum, which is why the byte arithmetic on it in runSetBit can't
// overflow.
bool parseOffset(Client& client, std::string_view text, uint64_t* out) {
  std::optional<int64_t> v = store::ParseDecimalInt(text);
  if (!v || *v < 0) {
    refuse(client, errors::kInvalidOffset);
    return false;
  }
  *out = static_cast<uint64_t>(*v);
  return true;
}

// The names are copied into owned strings because the span doesn't own its elements and idx ends
// with this function.
std::vector<std::string> stringIndexes(CommandEnv& e, const std::string& key) {
  store::KeyIndexes idx = e.Store().indexStore().IndexesOf(key);
  std::span<const std::string> names = store::StringIndexNames(idx);
  return std::vector<std::string>(names.begin(), names.end());
}

// Turns start and end (negative from the end) into positions of a length-`total` range.
std::pair<int64_t, int64_t> normalizeRange(int64_t start, int64_t end, int64_t total) {
  // With total 10, start -3 and end -1 become 7 and 9. A start at or past total is left alone, so
  // it ends up above the capped end and the callers see an empty range. A total of 0 gives end -1,
  // which is empty too.
  if (start < 0) start = std::max<int64_t>(total + start, 0);
  if (end < 0) end = std::max<int64_t>(total + end, 0);
  if (end >= total) end = total - 1;
  return {start, end};
}

// ---- GETBIT, SETBIT ----

struct BitState {
  std::string key;
  uint64_t offset = 0;
  int value = 0;
  // Looked up once by cmdSetBit, then used both as the lock names for Execute and as the index
  // list for the store's Set.
  std::vector<std::string> indexes;
};

void runGetBit(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, BitState& s) {
  auto r = StringStore(db).Get(s.key);
  if (!r.ok()) return c.WriteError(r.status.error());
  // A missing key is answered as a zero bit, not as an error, and is still reported as a key miss.
  if (!r.value) {
    c.WriteInt(0);
    return notifyKeyMiss(e, ctx, s.key);
  }
  c.WriteInt(bits::Get(r.value->Value(), s.offset) ? 1 : 0);
}

void cmdGetBit(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  BitState s;
  if (!parseOffset(client, args[1], &s.offset)) return;
  // The key is moved out of args only after the other arguments have been parsed, and it must be
  // in place before the call below uses it.
  s.key = std::move(args[0]);
  e.Query(client, name, s.key, bindRead<BitState, runGetBit>(e, client, s));
}

// Returns true once the value has been stored, even if the bit already had the requested value,
// and false on the paths that replied with an error.
bool runSetBit(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, BitState& s) {
  StringStore strings(db);
  auto r = strings.Get(s.key);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  std::string copy = r.value ? r.value->Value() : std::string();
  const uint64_t byte = s.offset / 8;
  // Growth happens even when the bit written is 0: offset 100 on a missing key needs byte 12 and
  // so stores 13 bytes.
  if (byte >= copy.size()) {
    // The limit is tested before the resize, so an offset far beyond it is refused without
    // allocating that much memory. It is consulted only when the value has to grow.
    const uint64_t limit = db.config()->MaxValueSize;
    if (limit < byte + 1) {
      c.WriteError(
          errors::MaxValueSize(static_cast<int64_t>(limit), static_cast<int64_t>(byte + 1)));
      return false;
    }
    copy.resize(byte + 1, '\0');
  }
  // Read after the resize, so that the offset lies inside copy, and before the bit is overwritten,
  // since this is the reply.
  const int old = bits::Get(copy, s.offset) ? 1 : 0;
  bits::Set(copy, s.offset, s.value);
  auto w = strings.Set(s.key, std::move(copy), s.indexes);
  if (!w.ok()) {
    c.WriteError(w.status.error());
    return false;
  }
  c.WriteInt(old);
  notifyNew(e, ctx, w.events, s.key);
  // The event is tied to the bit flipping, not to the write: setting a bit to the value it already
  // had stores the string but sends no "setbit".
  if (old != s.value) notifyString(e, ctx, s.key, "setbit");
  return true;
}

void cmdSetBit(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 3) return wrongArgs(client, name);
  BitState s;
  if (!parseOffset(client, args[1], &s.offset)) return;
  std::optional<int64_t> v = store::ParseDecimalInt(args[2]);
  if (!v || (*v != 0 && *v != 1)) return refuse(client, kBitNotInteger);
  s.value = static_cast<int>(*v);
  s.key = std::move(args[0]);
  // This has to follow the key assignment and precede Execute, which takes the names as IndexKeys.
  s.indexes = stringIndexes(e, s.key);
  e.Execute(client, name, s.key, bindWrite<BitState, runSetBit>(e, client, s),
            {.IndexKeys = s.indexes});
}

// ---- BITCOUNT, BITPOS ----

struct RangeState {
  std::string key;
  // BITCOUNT consults has_start alone, because its parser sets it only when both ends are given.
  // BITPOS accepts a start without an end, and has_end then changes its answer for a search that
  // finds no zero bit.
  bool has_start = false, has_end = false, bit_unit = false;
  int64_t start = 0, end = 0;
  int bit = 1;
};

bool parseUnit(Client& client, std::string_view word, bool* bit_unit) {
  char buf[16];
  std::string_view w = upperWord(word, buf);
  if (w != "BYTE" && w != "BIT") {
    refuse(client, errors::kSyntax);
    return false;
  }
  *bit_unit = w == "BIT";
  return true;
}

// The range is resolved in the unit the client chose and only then turned into bits, so negative
// positions count bytes or bits as requested.
void runBitCount(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, RangeState& s) {
  auto r = StringStore(db).Get(s.key);
  if (!r.ok()) return c.WriteError(r.status.error());
  if (!r.value) {
    c.WriteInt(0);
    return notifyKeyMiss(e, ctx, s.key);
  }
  const std::string& v = r.value->Value();
  const int64_t len = static_cast<int64_t>(v.size());
  const int64_t total = s.bit_unit ? len * 8 : len;
  auto [start, end] = s.has_start ? normalizeRange(s.start, s.end, total)
                                  : std::pair<int64_t, int64_t>{0, total - 1};
  // This also covers an empty value, where the default range is 0 to -1.
  if (end < start) return c.WriteInt(0);
  if (!s.bit_unit) {
    // Both ends are inclusive, so the last byte contributes its bit 7 as well: bytes 1 to 2 become
    // bits 8 to 23.
    start *= 8;
    end = end * 8 + 7;
  }
  c.WriteInt(bits::Count(v, start, end));
}

void cmdBitCount(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  RangeState s;
  // Numbers are parsed before the argument count is checked, so a malformed start or end is
  // handled ahead of the syntax error for a start without an end or for too many arguments.
  if (args.size() >= 2 && !parseInt(client, args[1], &s.start)) return;
  if (args.size() >= 3 && !parseInt(client, args[2], &s.end)) return;
  if (args.size() == 2 || args.size() > 4) return refuse(client, errors::kSyntax);
  if (args.size() == 4 && !parseUnit(client, args[3], &s.bit_unit)) return;
  s.has_start = args.size() >= 3;
  s.key = std::move(args[0]);
  e.Query(client, name, s.key, bindRead<RangeState, runBitCount>(e, client, s));
}

// Looks for the first bit equal to s.bit inside the range and replies with its position counted
// from the start of the value, not of the range.
void runBitPos(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, RangeState& s) {
  auto r = StringStore(db).Get(s.key);
  if (!r.ok()) return c.WriteError(r.status.error());
  if (!r.value) {
    // A missing key acts as endless zeros: a 0 is found at position 0 and a 1 is never found,
    // whatever range was given.
    c.WriteInt(s.bit ? -1 : 0);
    return notifyKeyMiss(e, ctx, s.key);
  }
  const std::string& v = r.value->Value();
  const int64_t len = static_cast<int64_t>(v.size());
  const int64_t total = s.bit_unit ? len * 8 : len;
  // For an empty value the default end is -1, which normalizeRange first raises to 0 and then caps
  // back to -1, so the reply is -1 for either bit.
  auto [start, end] =
      normalizeRange(s.has_start ? s.start : 0, s.has_end ? s.end : total - 1, total);
  if (end < start) return c.WriteInt(-1);
  if (!s.bit_unit) {
    start *= 8;
    end = end * 8 + 7;
  }
  const int64_t pos = bits::Pos(v, s.bit != 0, start, end);
  // Without an explicit end the value counts as followed by zeros, so searching two 0xFF bytes for
  // a 0 gives 16, the first position past the end. With an explicit end the same search gives -1.
  if (s.bit == 0 && pos == -1 && !s.has_end) return c.WriteInt(len * 8);
  c.WriteInt(pos);
}

void cmdBitPos(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  RangeState s;
  int64_t bit = 0;
  if (!parseInt(client, args[1], &bit)) return;
  if (bit != 0 && bit != 1) return refuse(client, kBitArgument);
  s.bit = static_cast<int>(bit);
  if (args.size() >= 3) {
    if (!parseInt(client, args[2], &s.start)) return;
    s.has_start = true;
  }
  if (args.size() >= 4) {
    if (!parseInt(client, args[3], &s.end)) return;
    s.has_end = true;
  }
  // The unit is accepted only as the fifth argument, so bit_unit is never set without both start
  // and end.
  if (args.size() >= 5 && !parseUnit(client, args[4], &s.bit_unit)) return;
  if (args.size() >= 6) return refuse(client, errors::kSyntax);
  s.key = std::move(args[0]);
  e.Query(client, name, s.key, bindRead<RangeState, runBitPos>(e, client, s));
}

// ---- BITOP ----

struct BitopState {
  std::string op;
  std::vector<std::string> keys;  // destination, then the sources
};

// Bits set in exactly one source.
std::string bitopOne(const std::vector<std::string>& src) {
  if (src.size() == 1) return src[0];
  size_t n = 0;
  for (const std::string& s : src) n = std::max(n, s.size());
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    auto at = [i](const std::string& s) -> uint8_t {
      // Shorter sources read as zero bytes past their end.
      return i < s.size() ? static_cast<uint8_t>(s[i]) : 0;
    };
    uint8_t once = at(src[0]), twice = 0;
    for (size_t k = 1; k < src.size(); ++k) {
      const uint8_t b = at(src[k]);
      const uint8_t t = twice | (once & b);
      // XOR drops a bit on its second sighting, and the mask with the previous twice keeps it from
      // coming back on a third. For 0011, 0110 and 0100, once goes 0011, 0101, 0001 while twice
      // goes 0000, 0010, 0110.
      once = (once ^ b) & static_cast<uint8_t>(~twice);
      // When all eight bits have been seen twice, once is already 0 and no later source can change
      // it.
      if (t == 0xFF) break;
      twice = t;
    }
    out[i] = static_cast<char>(once);
  }
  return out;
}

// The operation name and its source count are checked here, before any key is read. Returns true
// only if the destination was stored or an existing one deleted.
bool runBitop(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, BitopState& s) {
  StringStore strings(db);
  const std::string& dest = s.keys[0];
  // A view into s.keys, which cmdBitop guarantees to hold a destination and at least one source.
  const std::span<const std::string> sources(s.keys.data() + 1, s.keys.size() - 1);
  const std::string& op = s.op;
  const bool needs_two = op == "DIFF" || op == "DIFF1" || op == "ANDOR";
  if (op == "NOT" && sources.size() != 1) {
    c.WriteError(kBitopNotSingle);
    return false;
  }
  if (needs_two && sources.size() < 2) {
    c.WriteError(bitopNeedsTwo(op));
    return false;
  }
  if (!needs_two && op != "NOT" && op != "AND" && op != "OR" && op != "XOR" && op != "ONE") {
    c.WriteError(errors::kSyntax);
    return false;
  }
  std::vector<std::string> values;
  values.reserve(sources.size());
  for (const std::string& k : sources) {
    auto r = strings.Get(k);
    if (!r.ok()) {
      c.WriteError(r.status.error());
      return false;
    }
    // A missing source takes part as an empty string and keeps its place in values, which matters
    // for the operations that treat the first source specially.
    if (!r.value) notifyKeyMiss(e, ctx, k);
    values.push_back(r.value ? r.value->Value() : std::string());
  }
  std::string result;
  if (op == "AND" || op == "OR" || op == "XOR") {
    result = values[0];
    for (size_t i = 1; i < values.size(); ++i) result = bits::RunBitOp(op, result, values[i]);
  } else if (op == "NOT") {
    result = values[0];
    bits::Not(result);
  } else if (op == "ONE") {
    result = bitopOne(values);
  } else {
    // DIFF, DIFF1 and ANDOR set the first source against the OR of all the others. With sources a,
    // b and c, y becomes b OR c, and ANDOR yields a AND y.
    std::string y;
    for (size_t i = 1; i < values.size(); ++i) y = bits::RunBitOp("OR", y, values[i]);
    result = bits::RunBitOp(op == "ANDOR" ? "AND" : op, values[0], y);
  }
  // Taken now because result is moved into the store below, while the reply still needs its
  // length.
  const int64_t len = static_cast<int64_t>(result.size());
  store::KeyIndexes idx = db.indexStore().IndexesOf(dest);
  // The result is empty when the sources are missing or empty. The destination is then removed
  // instead of being stored as an empty string.
  if (!result.empty()) {
    auto w = strings.Set(dest, std::move(result), store::StringIndexNames(idx));
    if (!w.ok()) {
      c.WriteError(w.status.error());
      return false;
    }
    c.WriteInt(len);
    notifyNew(e, ctx, w.events, dest);
    notifyString(e, ctx, dest, "set");
    return true;
  }
  // Index documents go first: if their removal fails, the command stops with the destination key
  // still in place.
  if (!idx.empty()) {
    if (auto st = db.searchStore().DeleteDocuments(dest, idx); !st.ok()) {
      c.WriteError(st.error());
      return false;
    }
  }
  const bool existed = db.Delete(dest);
  c.WriteInt(0);
  if (existed) notifyEvent(e, ctx, notify::kGeneric, dest, "del");
  // Deleting a destination that wasn't there changes nothing, so it sends no "del" event and
  // returns false.
  return existed;
}

void cmdBitop(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  BitopState s;
  s.op = absl::AsciiStrToUpper(args[0]);
  s.keys.assign(std::make_move_iterator(args.begin() + 1), std::make_move_iterator(args.end()));
  // Only the destination's indexes are looked up, since the sources are merely read. The keys must
  // already be in s.keys.
  std::vector<std::string> locks =
      store::IndexLockNames(e.Store().indexStore().IndexesOf(s.keys[0]));
  e.Execute(client, name, s.keys, bindWrite<BitopState, runBitop>(e, client, s),
            {.IndexKeys = locks});
}

// ---- BITFIELD, BITFIELD_RO ----

enum class FieldOp { kGet, kSet, kIncrBy };

struct BitfieldOp {
  FieldOp op = FieldOp::kGet;
  uint64_t bits = 0;
  bool is_signed = false;
  uint64_t offset = 0;
  // The new value for SET, the increment for INCRBY, unused for GET.
  int64_t value = 0;
  // The mode in force where the subcommand appeared, so one command can mix modes.
  int overflow = bits::kWrap;
};

struct BitfieldState {
  std::string key;
  std::vector<BitfieldOp> ops;
  // Cleared by SET, INCRBY and also OVERFLOW, so a BITFIELD with only GETs keeps it true.
  bool readonly = true;
  uint64_t highest = 0;  // the highest bit any subcommand touches
  std::vector<std::string> indexes;
};

// Accepts i1 to i64 and u1 to u63. Unsigned fields stop at 63 bits because their values travel as
// int64_t in replies and arguments.
bool parseType(std::string_view t, BitfieldOp* op) {
  if (t.size() < 2 || (t[0] != 'i' && t[0] != 'u')) return false;
  uint64_t n = 0;
  for (char ch : t.substr(1)) {
    // Testing n before each step keeps it small: it is at most 64 when multiplied, so it never
    // exceeds 649 however long the text is.
    if (ch < '0' || ch > '9' || n > 64) return false;
    n = n * 10 + static_cast<uint64_t>(ch - '0');
  }
  op->is_signed = t[0] == 'i';
  if (n == 0 || n > (op->is_signed ? 64u : 63u)) return false;
  op->bits = n;
  return true;
}

// A leading # counts in fields instead of bits: #3 with an 8-bit type is bit 24. The width is read
// from op, so parseType must have succeeded first.
bool parseFieldOffset(std::string_view t, uint64_t max_value_size, BitfieldOp* op) {
  const bool scaled = !t.empty() && t[0] == '#';
  if (scaled) t.remove_prefix(1);
  if (t.empty()) return false;
  uint64_t v = 0;
  for (char ch : t) {
    if (ch < '0' || ch > '9') return false;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, ch - '0', &v)) return false;
  }
  if (scaled && __builtin_mul_overflow(v, op->bits, &v)) return false;
  if (v / 8 >= max_value_size) return false;
  uint64_t last = 0;
  // The whole field has to fit, not just its first bit. With a limit of 1 byte, an 8-bit field at
  // offset 4 ends at bit 11, in byte 1, and is refused.
  if (__builtin_add_overflow(v, op->bits - 1, &last) || last / 8 >= max_value_size) return false;
  op->offset = v;
  return true;
}

void runBitfieldBody(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, BitfieldState& s,
                     bool* changed) {
  StringStore strings(db);
  auto r = strings.Get(s.key);
  if (!r.ok()) return c.WriteError(r.status.error());
  std::string copy = r.value ? r.value->Value() : std::string();
  // Reads past the end see zero bits, so a read-only command leaves the copy as it is; a
  // command that writes grows it to cover every field it touches, reads included.
  if (!s.readonly) bits::expandSlice(copy, static_cast<size_t>(s.highest / 8 + 1));
  const bool was_json = !s.readonly && !s.indexes.empty() && store::IsJsonObject(copy);
  c.BeginArray(static_cast<int64_t>(s.ops.size()));
  for (const BitfieldOp& op : s.ops) {
    // Reads from copy at the time of the call, so each subcommand sees the effect of the earlier
    // ones in the same command.
    auto read = [&]() -> int64_t {
      return op.is_signed
                 ? bits::GetSignedBitfield(copy, op.offset, op.bits)
                 : static_cast<int64_t>(bits::GetUnsignedBitfield(copy, op.offset, op.bits));
    };
    if (op.op == FieldOp::kGet) {
      c.WriteInt(read());
      continue;
    }
    const int64_t old = read();
    int64_t next = 0;
    bool overflowed = false;
    if (op.is_signed) {
      // SET is treated as adding 0 to the new value, which lets it share the overflow check and
      // modes of INCRBY.
      const int64_t base = op.op == FieldOp::kSet ? op.value : old;
      const int64_t incr = op.op == FieldOp::kSet ? 0 : op.value;
      auto [limit, of] = bits::CheckSignedBitfieldOverflow(base, incr, op.bits, op.overflow);
      overflowed = of;
      // The sum is done in unsigned arithmetic because signed overflow is undefined in C++.
      next = of ? limit
                : static_cast<int64_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(incr));
    } else {
      const uint64_t base =
          op.op == FieldOp::kSet ? static_cast<uint64_t>(op.value) : static_cast<uint64_t>(old);
      const int64_t incr = op.op == FieldOp::kSet ? 0 : op.value;
      auto [limit, of] = bits::CheckUnsignedBitfieldOverflow(base, incr, op.bits, op.overflow);
      overflowed = of;
      // A negative increment works through wraparound modulo 2^64: 5 plus -3 gives 2.
      next = static_cast<int64_t>(of ? limit : base + static_cast<uint64_t>(incr));
    }
    // The null takes this subcommand's slot in the reply array, the field keeps its old value and
    // the remaining subcommands still run.
    if (overflowed && op.overflow == bits::kFail) {
      c.WriteNull();
      continue;
    }
    if (next != old) {
      if (op.is_signed) {
        bits::SetSignedBitfield(copy, op.offset, op.bits, next);
      } else {
        bits::SetUnsignedBitfield(copy, op.offset, op.bits, static_cast<uint64_t>(next));
      }
      *changed = true;
    }
    // SET answers with the previous value, INCRBY with the new one.
    c.WriteInt(op.op == FieldOp::kSet ? old : next);
  }
  if (s.readonly && !r.value) notifyKeyMiss(e, ctx, s.key);
  // If no field took a new value, copy is dropped along with any zero bytes added to it, so the
  // stored value keeps its length.
  if (!*changed) return;
  auto w = strings.Set(s.key, std::move(copy), {});
  if (!w.ok()) return;
  if (was_json) {
    for (const std::string& idx : s.indexes) (void)db.searchStore().DeleteDocument(idx, s.key);
  }
  notifyNew(e, ctx, w.events, s.key);
  notifyString(e, ctx, s.key, "setbit");
}

bool runBitfield(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, BitfieldState& s) {
  bool changed = false;
  runBitfieldBody(e, c, db, ctx, s, &changed);
  return changed;
}

// cmdBitFieldImpl refuses SET and INCRBY for this command, so changed stays false and can be
// ignored.
void runBitfieldRo(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, BitfieldState& s) {
  bool changed = false;
  runBitfieldBody(e, c, db, ctx, s, &changed);
}

// All subcommands are parsed before anything runs, so a mistake in the last one means none takes
// effect. With no subcommands at all the reply is an empty array.
void cmdBitFieldImpl(CommandEnv& e, Client& client, std::string_view name, Args args,
                     bool readonly_cmd) {
  if (args.empty()) return wrongArgs(client, name);
  BitfieldState s;
  const uint64_t max_value_size = e.Store().config()->MaxValueSize;
  // Carries over from one subcommand to the next: an OVERFLOW affects only the SET and INCRBY that
  // follow it, and those before the first one wrap.
  int overflow = bits::kWrap;
  char buf[16];
  for (size_t i = 1; i < args.size();) {
    std::string_view w = upperWord(args[i], buf);
    if (w == "GET" || w == "SET" || w == "INCRBY") {
      const bool get = w == "GET";
      if (!get && readonly_cmd) return refuse(client, errors::kSyntax);
      const size_t need = get ? 2 : 3;
      // i is below args.size(), so the subtraction can't go below zero.
      if (args.size() - i - 1 < need) return refuse(client, errors::kSyntax);
      BitfieldOp op;
      op.op = get ? FieldOp::kGet : (w == "SET" ? FieldOp::kSet : FieldOp::kIncrBy);
      op.overflow = overflow;
      if (!parseType(args[i + 1], &op)) return refuse(client, errors::kInvalidBitfieldType);
      if (!parseFieldOffset(args[i + 2], max_value_size, &op)) {
        return refuse(client, errors::kInvalidOffset);
      }
      if (!get) {
        if (!parseInt(client, args[i + 3], &op.value)) return;
        s.readonly = false;
      }
      // Can't overflow, because parseFieldOffset has already computed the same sum with a check.
      // GET fields count too, so a writing command grows the value to cover them.
      s.highest = std::max(s.highest, op.offset + op.bits - 1);
      s.ops.push_back(op);
      i += need + 1;
    } else if (w == "OVERFLOW") {
      if (readonly_cmd || i + 1 >= args.size()) return refuse(client, errors::kSyntax);
      // This reuses buf, which is fine because w isn't read again in this round of the loop.
      std::string_view m = upperWord(args[i + 1], buf);
      if (m == "WRAP") {
        overflow = bits::kWrap;
      } else if (m == "SAT") {
        overflow = bits::kSat;
      } else if (m == "FAIL") {
        overflow = bits::kFail;
      } else {
        return refuse(client, kInvalidOverflow);
      }
      s.readonly = false;
      i += 2;
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  s.key = std::move(args[0]);
  if (readonly_cmd) {
    // The read-only command goes through Query, whereas a BITFIELD made only of GETs still goes
    // through Execute, just without index names.
    return e.Query(client, name, s.key, bindRead<BitfieldState, runBitfieldRo>(e, client, s));
  }
  if (!s.readonly) s.indexes = stringIndexes(e, s.key);
  e.Execute(client, name, s.key, bindWrite<BitfieldState, runBitfield>(e, client, s),
            {.IndexKeys = s.indexes});
}

void cmdBitField(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdBitFieldImpl(e, c, n, a, false);
}
void cmdBitFieldRo(CommandEnv& e, Client& c, std::string_view n, Args a) {
  cmdBitFieldImpl(e, c, n, a, true);
}

constexpr NamedHandler kHandlers[] = {
    {"BITCOUNT", cmdBitCount}, {"BITOP", cmdBitop},       {"BITPOS", cmdBitPos},
    {"GETBIT", cmdGetBit},     {"BITFIELD", cmdBitField}, {"BITFIELD_RO", cmdBitFieldRo},
    {"SETBIT", cmdSetBit},
};

}  // namespace

// The span refers to a constant table with static storage, so it stays valid for the life of the
// program.
std::span<const NamedHandler> BitmapCommandHandlers() { return kHandlers; }

void RegisterBitmapCommands() {
  store::RegisterStringEntryKind();
  for (const NamedHandler& h : kHandlers) RegisterCmd(h.name, h.handler);
}

}  // namespace kv::engine

// The vector index commands: VECTOR.CREATE, VECTOR.ADD, VECTOR.GET, VECTOR.QUERY, VECTOR.DEL,
// VECTOR.COUNT, VECTOR.INFO and VECTOR.DROP. Each names the index (a keyspace key) first. Vector
// reads and writes run their native operation with the slot lock of the index's key released
// (off-lock; the shared global hold stays), except inside a script or a transaction, where the
// lock stays held and the operations already in flight on the index are waited for first.
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "kv/engine/cmd_frame.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"
#include "kv/shared/sync/with_lock.h"
#include "kv/store/vector_entry.h"
#include "kv/store/vector_store.h"
#include "kv/vector/context.h"
#include "kv/vector/engine/ffi/vector_ffi.h"

namespace kv::engine {

namespace {

using namespace cmdframe;
using store::RedisDB;
using store::VectorStore;

// Inclusive bound on TOPK: cmdVectorQuery accepts 1 to 1000, and answers 0 or 1001 with the same
// error as a word that is no number.
constexpr uint64_t kMaxTopK = 1000;

// Decimal digits only, unsigned 64-bit.
std::optional<uint64_t> parseUnsigned(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // The digits are already checked, so what can still fail here is the range: 18446744073709551615
  // parses, one more is reported as out of range and gives nullopt. Leading zeros are harmless,
  // "007" is 7.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The whole word must be one number: "-2.5" and "1e3" parse, while "1.5x" stops before the end and
// is refused, as are a leading "+" or blank, which from_chars does not skip.
std::optional<float> parseFloat32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  float v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Little-endian binary32 values, read at any alignment.
base::Result<std::vector<float>> parseVectorFP32(std::string_view blob) {
  // The length is the only thing that can be wrong with a blob. An empty one is refused too, so a
  // successful result holds at least one value.
  if (blob.empty() || blob.size() % 4 != 0) return errors::kBadFp32BlobLength;
  std::vector<float> out(blob.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(blob.data() + 4 * i);
    // Built byte by byte, so the result does not depend on the host's byte order. The bytes 00 00
    // 80 3F give 0x3F800000, which is 1.0. Each byte is widened to unsigned first, so that the
    // shift by 24 cannot overflow a signed int.
    uint32_t bits =
        uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
    // Copies the bit pattern; a conversion by assignment would store the number 1065353216 instead
    // of 1.0, and a pointer cast would break the aliasing rules.
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

// The 6-bit value of a Base64 character, or -1 for one outside the alphabet. That includes "=",
// which decodeBase64 handles before it asks here.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with "=" padding; carriage returns and line feeds are skipped.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // Checked after the line breaks are gone, so a wrapped text may have any raw length. From here
  // on, each group of four characters is complete and the index below stays in range.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        // Padding may stand only in the third and fourth place of the last group: one data
        // character carries 6 bits, too few for a byte.
        if (!last || j < 2) return std::nullopt;
        ++pad;
        v[j] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = base64Value(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, the first one highest. "AACA" has the values 0, 0, 2, 0, so
    // n is 0x000080 and the bytes are 00 00 80; "Pw==" has 15 and 48, so n is 0x3F0000 and, with
    // two pads, only 3F is kept. Together "AACAPw==" is the binary32 value 1.0.
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// Two refusals are possible: text that is not Base64, and text that decodes to a length that is
// not a positive multiple of 4. Empty text decodes to an empty string and gets the second.
base::Result<std::vector<float>> parseVectorBase64(std::string_view text) {
  std::optional<std::string> raw = decodeBase64(text);
  if (!raw) return errors::kBadBase64Vector;
  return parseVectorFP32(*raw);
}

// Parses one vector form starting at args[i] (the form word); advances i past it. Writes the
// refusal itself and returns false on a bad form. `values_last_is_syntax`: VALUES as the last
// argument is a syntax error (VECTOR.QUERY) rather than a wrong argument count.
bool parseVectorForm(Client& client, std::string_view name, Args args, size_t& i,
                     std::string_view word, bool values_last_is_syntax, std::vector<float>& out) {
  const size_t n = args.size();
  // Every form needs at least one argument after its word. This also keeps args[i + 1] below in
  // range.
  if (i + 1 >= n) {
    if (word == "VALUES" && values_last_is_syntax) {
      refuse(client, errors::kSyntax);
    } else {
      wrongArgs(client, name);
    }
    return false;
  }
  if (word == "VALUES") {
    std::optional<uint64_t> count = parseUnsigned(args[i + 1]);
    if (!count || *count == 0) {
      refuse(client, errors::kNotInteger);
      return false;
    }
    // Compare with what is left before reserving anything: a short command cannot ask for an
    // unbounded vector.
    size_t left = n - (i + 2);
    // For the arguments v a VALUES 2 1 2, i is 2 and n is 6, so 2 values are left and a count of 3
    // is refused. Arguments beyond the count are left for the caller's loop, which reads them as
    // options.
    if (*count > left) {
      refuse(client, errors::kSyntax);
      return false;
    }
    out.clear();
    out.reserve(static_cast<size_t>(*count));
    for (size_t j = 0; j < *count; ++j) {
      std::optional<float> f = parseFloat32(args[i + 2 + j]);
      if (!f) {
        refuse(client, errors::kNotFloat);
        return false;
      }
      out.push_back(*f);
    }
    // Steps over the word, the count and the values: in the example i goes from 2 to 6, the end of
    // the arguments.
    i += 2 + static_cast<size_t>(*count);
    return true;
  }
  // Any word other than VALUES and FP32 is taken as Base64 here, so callers must have passed it
  // through isVectorForm first.
  base::Result<std::vector<float>> v =
      word == "FP32" ? parseVectorFP32(args[i + 1]) : parseVectorBase64(args[i + 1]);
  if (!v.ok()) {
    refuse(client, v.error());
    return false;
  }
  out = std::move(*v);
  i += 2;
  return true;
}

// Compares exactly, so the word must already be upper-cased by optionWord.
bool isVectorForm(std::string_view w) { return w == "VALUES" || w == "FP32" || w == "BASE64-FP32"; }

// Upper-cases option words; longer words are never options.
std::string_view optionWord(std::string_view w, char (&buf)[16]) { return upperWord(w, buf); }

// True while the lock belongs to more than this one command. Releasing it then would let other
// clients in between the steps of a transaction or script. EXEC calls Txn.Stop only after its
// queued commands have run, so Started still holds while they do.
bool inLock(const Context& ctx) { return ctx.Txn.Started || ctx.Script.Nested; }

// Runs fn with the slot lock of the index's key released (and taken back on every way out):
// other commands on the index, DROP included, may run meanwhile, and the reference and the
// shared offLockOps hold taken by Begin keep the native index alive. The global hold stays
// taken, so whole-server operations wait for fn. With no lock of the command to release, fn
// runs under the lock.
template <typename F>
auto offLock(CommandEnv& e, Context& ctx, const std::string& key, bool write, F&& fn) {
  if (ctx.Exec.Locker == nullptr) return fn();
  // Names the same slot the command already holds, so `write` must match the command's own mode:
  // runVectorWrite passes true under Execute, runVectorRead false under Query.
  shared::sync::locks::SlotLock slot = e.KeySlotLocks(std::span<const std::string>(&key, 1), write);
  return shared::sync::WithoutLock(slot, std::forward<F>(fn));
}

// ---- VECTOR.CREATE ----

struct CreateState {
  std::string key;
  vector::Options opts;
  bool exists_ok = false;
};

void cmdVectorCreate(CommandEnv& e, Client& client, std::string_view name, Args args) {
  // The key plus the two mandatory pairs, DIM and METRIC, make five; args does not include the
  // command's name.
  if (args.size() < 5) return wrongArgs(client, name);
  // Shared with the closure below, which can outlive this call: inside MULTI it is queued and runs
  // at EXEC.
  auto st = std::make_shared<CreateState>();
  st->key = args[0];
  bool have_dim = false, have_metric = false;
  const uint64_t max_dim = vector_max_dimension();
  for (size_t i = 1; i < args.size();) {
    char buf[16];
    std::string_view w = optionWord(args[i], buf);
    if (w == "DIM" || w == "METRIC") {
      if (i + 1 >= args.size()) return wrongArgs(client, name);
      if (w == "DIM") {
        std::optional<uint64_t> d = parseUnsigned(args[i + 1]);
        // A dimension of zero or above the native library's maximum gets the same reply as a word
        // that is no number.
        if (!d || *d == 0 || *d > max_dim) return refuse(client, errors::kNotInteger);
        st->opts.Dimension = *d;
        have_dim = true;
      } else {
        char mbuf[16];
        std::string_view m = optionWord(args[i + 1], mbuf);
        if (m == "COSINE") {
          st->opts.Metric = vector::kMetricCosine;
        } else if (m == "EUCLIDEAN") {
          st->opts.Metric = vector::kMetricEuclidean;
        } else if (m == "DOT") {
          st->opts.Metric = vector::kMetricDot;
        } else {
          return refuse(client, errors::kSyntax);
        }
        have_metric = true;
      }
      i += 2;
    } else if (w == "EXISTSOK") {
      st->exists_ok = true;
      ++i;
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  // The count check above does not prove that both are there: "v DIM 2 DIM 4" has five arguments
  // but no metric. A repeated option is not an error; the last one wins.
  if (!have_dim || !have_metric) return refuse(client, errors::kSyntax);
  e.Execute(client, name, st->key, [st](Client& c, RedisDB& db, Context&) {
    base::Result<bool> r = db.vectorStore().CreateIndex(st->key, st->opts, st->exists_ok);
    if (!r.ok()) {
      c.WriteError(r.error());
      return false;
    }
    c.WriteInt(*r ? 1 : 0);
    return true;
  });
}

// ---- VECTOR.ADD, VECTOR.DEL ----

struct WriteState {
  std::string key;
  std::string id;
  std::vector<float> vec;
  // Chooses Upsert or Delete in runVectorWrite. VECTOR.DEL leaves it false and `vec` empty.
  bool is_add = false;
};

// Shared by ADD and DEL: begins the write under the key's lock, runs the native operation with or
// without that lock, and lets FinishWrite decide under the lock whether it counted. Returns false
// whenever the reply is an error.
bool runVectorWrite(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, const WriteState& st) {
  VectorStore& vs = db.vectorStore();
  const bool in_lock = inLock(ctx);
  // Has to come before BeginWrite, whose own hold on the index the drain would otherwise wait for.
  if (in_lock) vs.DrainOffLockOps(st.key);
  base::Result<store::VectorWrite> w = vs.BeginWrite(st.key);
  if (!w.ok()) {
    c.WriteError(w.error());
    return false;
  }
  if (!in_lock) w->RunsOffLock();
  auto op = [&]() -> base::Result<bool> {
    return st.is_add ? w->Upsert(st.id, st.vec) : w->Delete(st.id);
  };
  base::Result<bool> r = in_lock ? op() : offLock(e, ctx, st.key, true, op);
  base::Status op_err = r.ok() ? base::Ok() : base::Status(r.error());
  // Called even when the operation failed, so that a begun write is always finished. A native
  // success is not yet a success for the client: if the index was dropped while the lock was
  // released, the error comes from here.
  base::Status fin = vs.FinishWrite(*w, op_err);
  if (!fin.ok()) {
    c.WriteError(fin.error());
    return false;
  }
  // Reading *r relies on FinishWrite returning an error whenever it was handed one.
  c.WriteInt(*r ? 1 : 0);
  return true;
}

void cmdVectorAdd(CommandEnv& e, Client& client, std::string_view name, Args args) {
  // The shortest form is key, id, form word and one blob.
  if (args.size() < 4) return wrongArgs(client, name);
  if (args[1].empty()) return refuse(client, errors::kEmptyVectorId);
  auto st = std::make_shared<WriteState>();
  st->key = args[0];
  st->id = args[1];
  st->is_add = true;
  bool have_vec = false;
  for (size_t i = 2; i < args.size();) {
    char buf[16];
    std::string_view w = optionWord(args[i], buf);
    // Exactly one vector is accepted and nothing else may follow it, so a word left over after the
    // counted values ends here too.
    if (!isVectorForm(w) || have_vec) return refuse(client, errors::kSyntax);
    // parseVectorForm has already replied and, on success, moved i past the form. The index's
    // dimension is not known at this point; the vector goes to Upsert with the length it was
    // given.
    if (!parseVectorForm(client, name, args, i, w, false, st->vec)) return;
    have_vec = true;
  }
  if (!have_vec) return refuse(client, errors::kSyntax);
  e.Execute(client, name, st->key, [&e, st](Client& c, RedisDB& db, Context& ctx) {
    return runVectorWrite(e, c, db, ctx, *st);
  });
}

void cmdVectorDel(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  if (args[1].empty()) return refuse(client, errors::kEmptyVectorId);
  auto st = std::make_shared<WriteState>();
  st->key = args[0];
  st->id = args[1];
  e.Execute(client, name, st->key, [&e, st](Client& c, RedisDB& db, Context& ctx) {
    return runVectorWrite(e, c, db, ctx, *st);
  });
}

// ---- VECTOR.GET, VECTOR.QUERY ----

struct ReadState {
  std::string key;
  std::string id;          // GET
  std::vector<float> vec;  // QUERY
  uint64_t top_k = 0;
  // Stays in force when VECTOR.QUERY has no PROFILE option.
  vector::QueryProfile profile = vector::kProfileBalanced;
  bool is_query = false;
};

void writeReadResult(Client& c, const ReadState& st, const store::VectorReadResult& r) {
  if (!st.is_query) {
    // Only GET has a "not found" reply. A query without hits answers an empty array instead.
    if (!r.Found) return c.WriteNullArray();
    c.BeginArray(static_cast<int64_t>(r.Values.size()));
    for (float f : r.Values) c.WriteDouble(static_cast<double>(f));
    return;
  }
  c.BeginArray(static_cast<int64_t>(r.Hits.size()));
  for (const store::VectorHit& h : r.Hits) {
    c.BeginArray(2);
    c.WriteInline(h.Id);
    c.WriteDouble(static_cast<double>(h.Score));
  }
}

// Shared by GET and QUERY. The reply is held back until FinishRead confirms that the index read is
// still the one under this key; otherwise the read is repeated once, with the lock held.
void runVectorRead(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, const ReadState& st) {
  VectorStore& vs = db.vectorStore();
  const bool in_lock = inLock(ctx);
  if (in_lock) vs.DrainOffLockOps(st.key);
  // Takes the read as a parameter because it may run twice, on the first read and on the repeated
  // one.
  auto op = [&st](store::VectorRead& r) {
    return st.is_query ? r.Query(st.vec, st.top_k, st.profile) : r.Get(st.id);
  };
  base::Result<store::VectorRead> r = vs.BeginRead(st.key);
  if (!r.ok()) return c.WriteError(r.error());
  base::Status op_err = in_lock ? op(*r) : offLock(e, ctx, st.key, false, [&] { return op(*r); });
  store::VectorFinish fin = vs.FinishRead(*r, op_err);
  if (!fin.Err.ok()) return c.WriteError(fin.Err.error());
  if (!fin.Same) {
    // Here the lock was never released, so loading and reading again would have nothing new to
    // find.
    if (in_lock) return c.WriteError(errors::IndexNotFound(st.key));
    // The index was replaced, evicted or reloaded meanwhile: load it again and read under the
    // lock this time.
    if (base::Status ld = e.EnsureKeyIsLoaded(st.key, true); !ld.ok()) {
      return c.WriteError(ld.error());
    }
    // A new read is needed, since the first one refers to the index that was replaced. If "v" was
    // dropped and created again during a GET, the answer comes from the new, empty index: a null
    // array.
    base::Result<store::VectorRead> again = vs.BeginRead(st.key);
    if (!again.ok()) return c.WriteError(again.error());
    // Called directly, not through offLock, so no other command can replace the index during this
    // second attempt and one repetition is enough.
    base::Status err2 = op(*again);
    fin = vs.FinishRead(*again, err2);
    if (!fin.Err.ok()) return c.WriteError(fin.Err.error());
    if (!fin.Same) return c.WriteError(errors::IndexNotFound(st.key));
  }
  writeReadResult(c, st, fin.Result);
}

void cmdVectorGet(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 2) return wrongArgs(client, name);
  if (args[1].empty()) return refuse(client, errors::kEmptyVectorId);
  auto st = std::make_shared<ReadState>();
  st->key = args[0];
  st->id = args[1];
  e.Query(client, name, st->key,
          [&e, st](Client& c, RedisDB& db, Context& ctx) { runVectorRead(e, c, db, ctx, *st); });
}

void cmdVectorQuery(CommandEnv& e, Client& client, std::string_view name, Args args) {
  // The shortest form is key, TOPK, its number, form word and one blob. The options may come in
  // any order.
  if (args.size() < 5) return wrongArgs(client, name);
  auto st = std::make_shared<ReadState>();
  st->key = args[0];
  st->is_query = true;
  bool have_topk = false, have_vec = false;
  for (size_t i = 1; i < args.size();) {
    char buf[16];
    std::string_view w = optionWord(args[i], buf);
    if (w == "TOPK" || w == "PROFILE") {
      if (i + 1 >= args.size()) return wrongArgs(client, name);
      if (w == "TOPK") {
        std::optional<uint64_t> k = parseUnsigned(args[i + 1]);
        if (!k || *k == 0 || *k > kMaxTopK) return refuse(client, errors::kNotInteger);
        st->top_k = *k;
        have_topk = true;
      } else {
        char pbuf[16];
        std::string_view p = optionWord(args[i + 1], pbuf);
        if (p == "FAST") {
          st->profile = vector::kProfileFast;
        } else if (p == "BALANCED") {
          st->profile = vector::kProfileBalanced;
        } else if (p == "PRECISE") {
          st->profile = vector::kProfilePrecise;
        } else {
          return refuse(client, errors::kSyntax);
        }
      }
      i += 2;
    } else if (isVectorForm(w)) {
      // A second vector is refused, whereas a repeated TOPK or PROFILE replaces the earlier one.
      if (have_vec) return refuse(client, errors::kSyntax);
      if (!parseVectorForm(client, name, args, i, w, true, st->vec)) return;
      have_vec = true;
    } else {
      return refuse(client, errors::kSyntax);
    }
  }
  // "v TOPK 1 TOPK 2" passes the count check without a vector and is refused here.
  if (!have_topk || !have_vec) return refuse(client, errors::kSyntax);
  e.Query(client, name, st->key,
          [&e, st](Client& c, RedisDB& db, Context& ctx) { runVectorRead(e, c, db, ctx, *st); });
}

// ---- VECTOR.COUNT, VECTOR.INFO, VECTOR.DROP ----

std::string_view metricName(vector::Metric m) {
  // The reverse of the METRIC words in cmdVectorCreate; a metric added there needs its name here,
  // or VECTOR.INFO reports it as UNKNOWN.
  switch (m) {
    case vector::kMetricCosine:
      return "COSINE";
    case vector::kMetricEuclidean:
      return "EUCLIDEAN";
    case vector::kMetricDot:
      return "DOT";
    default:
      return "UNKNOWN";
  }
}

void cmdVectorCount(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  std::string key = args[0];
  e.Query(client, name, key, [key](Client& c, RedisDB& db, Context& ctx) {
    // Outside a transaction or script the count does not wait: with one vector stored and the ADD
    // of a second still in the native index, it answers 1.
    if (inLock(ctx)) db.vectorStore().DrainOffLockOps(key);
    base::Result<uint64_t> n = db.vectorStore().Count(key);
    if (!n.ok()) return c.WriteError(n.error());
    c.WriteInt(static_cast<int64_t>(*n));
  });
}

void cmdVectorInfo(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  std::string key = args[0];
  e.Query(client, name, key, [key](Client& c, RedisDB& db, Context& ctx) {
    if (inLock(ctx)) db.vectorStore().DrainOffLockOps(key);
    auto info = db.vectorStore().Info(key);
    if (!info.ok()) return c.WriteError(info.error());
    // Two layers: an error is a failed look-up, an empty optional means there is no index to
    // describe, which is answered with null.
    if (!info->has_value()) return c.WriteNull();
    // The number of key and value pairs, which must match the pairs written below or the client
    // misreads the rest of the reply.
    c.BeginMap(2);
    c.WriteInline("dimension");
    c.WriteInt(static_cast<int64_t>((*info)->Dimension));
    c.WriteInline("metric");
    c.WriteInline(metricName((*info)->Metric));
  });
}

void cmdVectorDrop(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  std::string key = args[0];
  // Unlike the other commands, DROP does not drain the operations in flight. An ADD inside the
  // index keeps it open through its own reference, and fails in FinishWrite once it has the lock
  // again.
  e.Execute(client, name, key, [key](Client& c, RedisDB& db, Context&) {
    base::Result<bool> r = db.vectorStore().DropIndex(key);
    if (!r.ok()) {
      c.WriteError(r.error());
      return false;
    }
    c.WriteInt(*r ? 1 : 0);
    return true;
  });
}

// A handler is reachable only through its row here, as registration walks this table.
constexpr NamedHandler kHandlers[] = {
    {"VECTOR.CREATE", cmdVectorCreate}, {"VECTOR.ADD", cmdVectorAdd},
    {"VECTOR.GET", cmdVectorGet},       {"VECTOR.QUERY", cmdVectorQuery},
    {"VECTOR.DEL", cmdVectorDel},       {"VECTOR.COUNT", cmdVectorCount},
    {"VECTOR.INFO", cmdVectorInfo},     {"VECTOR.DROP", cmdVectorDrop},
};

}  // namespace

void RegisterVectorCommands() {
  store::RegisterVectorEntryKind();
  for (const NamedHandler& h : kHandlers) RegisterCmd(h.name, h.handler);
}

}  // namespace kv::engine

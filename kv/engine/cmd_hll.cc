// The HyperLogLog commands PFADD, PFCOUNT and PFMERGE. A HyperLogLog lives in an ordinary
// string key in the layout of kv/store/hyperloglog.h; the handlers work on a copy and store
// the new bytes through the string store.
#include "kv/engine/cmd_hll.h"

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kv/engine/cmd_frame.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"
#include "kv/store/hyperloglog.h"
#include "kv/store/string_store.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {

namespace {

namespace notify = util::notify;
using namespace cmdframe;
using store::HllHdr;
using store::RedisDB;
using store::StringStore;

// Answers for a string whose bytes are not a HyperLogLog; errors from the store itself are passed
// on with their own text.
const base::Error kNotHll("WRONGTYPE Key is not a valid HyperLogLog string value");

// The HyperLogLog of a key: none for a missing key; false after an error reply.
bool load(Client& c, StringStore& strings, const std::string& key, std::optional<HllHdr>* out,
          bool* missing) {
  auto r = strings.Get(key);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  *missing = !r.value;
  // Success with *out left untouched, so callers must pass in an empty optional for each key.
  if (!r.value) return true;
  HllHdr h = HllHdr::From(r.value->Value());
  // From accepts the bytes without reporting a failure, so this check keeps an ordinary string
  // value from reaching Add, Count or Merge.
  if (!h.IsValid()) {
    c.WriteError(kNotHll);
    return false;
  }
  *out = std::move(h);
  return true;
}

// Shared by the three commands. For PFCOUNT all entries are keys; for PFMERGE the first is the
// destination and the rest are sources. The handlers check the argument count first, so keys[0]
// exists.
struct KeysState {
  std::vector<std::string> keys;  // PFADD: the key, then the elements
};

// Returns true only after a Set, as the other two write functions here do; error and no-change
// paths return false.
bool runPfAdd(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeysState& s) {
  StringStore strings(db);
  const std::string& key = s.keys[0];
  std::optional<HllHdr> h;
  bool missing = false;
  if (!load(c, strings, key, &h, &missing)) return false;
  if (!h) h.emplace();
  bool grew = false;
  for (size_t i = 1; i < s.keys.size(); ++i) {
    auto r = h->Add(s.keys[i]);
    // Leaving here discards the copy, so elements added before the failure never reach the stored
    // value.
    if (!r.ok()) {
      c.WriteError(r.error());
      return false;
    }
    // Add is called before grew is consulted, so the remaining elements are still added once one
    // has returned 1. Folding the call into the right side of the || would skip them.
    grew = grew || *r == 1;
  }
  // Nothing changed in the copy, so there is no write and no event.
  if (!grew) {
    c.WriteInt(0);
    return false;
  }
  auto w = strings.Set(key, h->Bytes(), {});
  c.WriteInt(1);
  notifyNew(e, ctx, w.events, key);
  notifyEvent(e, ctx, notify::kString, key, "pfadd");
  return true;
}

void cmdPfAdd(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  KeysState s;
  // The strings may be moved out of args, so only s.keys is to be read from here on.
  s.keys.assign(std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  const std::string key = s.keys[0];
  e.Execute(client, name, key, bindWrite<KeysState, runPfAdd>(e, client, s));
}

// Counts a single key, and may write although it is a count: a cached cardinality is answered
// directly, otherwise the new one is computed and stored.
bool runPfCountOne(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeysState& s) {
  StringStore strings(db);
  const std::string& key = s.keys[0];
  std::optional<HllHdr> h;
  bool missing = false;
  if (!load(c, strings, key, &h, &missing)) return false;
  if (missing) {
    c.WriteInt(0);
    notifyKeyMiss(e, ctx, key);
    return false;
  }
  if (h->IsCached()) {
    c.WriteInt(static_cast<int64_t>(h->CachedCount()));
    return false;
  }
  // Count must come before Bytes, because it puts the fresh cardinality into h, and those are the
  // bytes stored below.
  auto n = h->Count();
  if (!n.ok()) {
    c.WriteError(n.error());
    return false;
  }
  // The fresh cardinality is kept, so the next count answers from the cache.
  (void)strings.Set(key, h->Bytes(), {});
  c.WriteInt(*n);
  return true;
}

// Counts the union of several keys in a temporary value that is never stored, which is why this
// can run as a read. Missing keys are reported as misses and skipped. A key that fails to load
// ends the command, though misses before it have been notified already.
void runPfCountMany(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeysState& s) {
  StringStore strings(db);
  std::vector<HllHdr> values;
  values.reserve(s.keys.size());
  for (const std::string& key : s.keys) {
    std::optional<HllHdr> h;
    bool missing = false;
    if (!load(c, strings, key, &h, &missing)) return;
    if (missing) {
      notifyKeyMiss(e, ctx, key);
      continue;
    }
    values.push_back(std::move(*h));
  }
  HllHdr tmp;
  if (auto st = tmp.Merge(values); !st.ok()) return c.WriteError(st.error());
  auto n = tmp.Count();
  if (!n.ok()) return c.WriteError(n.error());
  c.WriteInt(*n);
}

void cmdPfCount(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  KeysState s;
  s.keys.assign(std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  if (s.keys.size() == 1) {
    const std::string key = s.keys[0];
    // One key goes through Execute with a write binding because the count may be stored back;
    // several keys go through Query below.
    return e.Execute(client, name, key, bindWrite<KeysState, runPfCountOne>(e, client, s),
                     {.ExemptFromLimits = true});
  }
  e.Query(client, name, s.keys, bindRead<KeysState, runPfCountMany>(e, client, s));
}

// Loads the destination and all sources before the Set, so a bad source leaves the destination as
// it was. Missing sources are skipped without a miss event.
bool runPfMerge(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, KeysState& s) {
  StringStore strings(db);
  const std::string& dest = s.keys[0];
  std::optional<HllHdr> h;
  bool missing = false;
  if (!load(c, strings, dest, &h, &missing)) return false;
  // A missing destination starts out empty; an existing one keeps its own contents in the union.
  if (!h) h.emplace();
  std::vector<HllHdr> sources;
  sources.reserve(s.keys.size() - 1);
  for (size_t i = 1; i < s.keys.size(); ++i) {
    std::optional<HllHdr> src;
    bool gone = false;
    if (!load(c, strings, s.keys[i], &src, &gone)) return false;
    if (src) sources.push_back(std::move(*src));
  }
  if (auto st = h->Merge(sources); !st.ok()) {
    c.WriteError(st.error());
    return false;
  }
  // Unlike PFADD, this stores and notifies even if the sources added nothing new. The event is
  // named pfadd here too.
  auto w = strings.Set(dest, h->Bytes(), {});
  c.WriteOK();
  notifyNew(e, ctx, w.events, dest);
  notifyEvent(e, ctx, notify::kString, dest, "pfadd");
  return true;
}

void cmdPfMerge(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  KeysState s;
  s.keys.assign(std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  e.Execute(client, name, s.keys, bindWrite<KeysState, runPfMerge>(e, client, s));
}

// The one table behind both functions below. It has static storage, so the returned span stays
// valid.
constexpr NamedHandler kHandlers[] = {
    {"PFADD", cmdPfAdd},
    {"PFCOUNT", cmdPfCount},
    {"PFMERGE", cmdPfMerge},
};

}  // namespace

std::span<const NamedHandler> HyperLogLogCommandHandlers() { return kHandlers; }

void RegisterHyperLogLogCommands() {
  // The values are plain string entries, so this entry kind is what the commands need.
  store::RegisterStringEntryKind();
  for (const NamedHandler& h : kHandlers) RegisterCmd(h.name, h.handler);
}

}  // namespace kv::engine

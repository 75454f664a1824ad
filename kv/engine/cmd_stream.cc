// The stream commands: appending and trimming (XADD, XTRIM, XDEL, XDELEX), ranges (XRANGE,
// XREVRANGE), reads that may wait (XREAD) and the reports (XLEN, XINFO). The consumer-group
// commands are in cmd_stream_groups.cc; the pieces both use are declared in cmd_stream_shared.h.
//
// Recent entries come from the stream's cache; older ones are read by range from storage with
// the key locks released for the read (except inside scripts and transactions, whose locks
// belong to an enclosing scope), after the key's queued writes have reached storage.
#include "kv/engine/cmd_stream.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "kv/disk/database.h"
#include "kv/engine/cmd_frame.h"
#include "kv/engine/cmd_stream_shared.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"
#include "kv/store/number_text.h"
#include "kv/store/stream_store.h"
#include "kv/store/stream_text.h"
#include "kv/util/notify/notify.h"

namespace kv::engine {

namespace {

namespace notify = util::notify;
using namespace cmdframe;
using namespace streamcmd;
using disk::FieldLoadOptions;
using store::RedisDB;
using store::StreamReadEntry;
using store::StreamStore;

const base::Error kRepeatedXReadKeys("ERR Repeating same keys in XREAD is not allowed");
const base::Error kLimitWithoutApprox(
    "ERR syntax error, LIMIT cannot be used without the special ~ option");
const base::Error kNotPositiveCount("ERR Number of fields must be a positive integer");

}  // namespace

// ---- shared pieces (cmd_stream_shared.h) ----

namespace streamcmd {

// The search index bound to a stream key, empty when none.
std::string streamIndexOf(CommandEnv& e, const std::string& key) {
  return e.Store().indexStore().IndexesOf(key).stream;
}

ExecOptions withIndex(const std::string& index) {
  ExecOptions o;
  if (!index.empty()) o.IndexKeys = std::span<const std::string>(&index, 1);
  return o;
}

void notifyStream(CommandEnv& e, Context& ctx, std::string_view key, std::string_view event) {
  notifyEvent(e, ctx, notify::kStream, key, event);
}

std::string_view word(std::string_view arg, char (&buf)[16]) { return upperWord(arg, buf); }

// A stream id of a client as a disk id (a missing sequence taken as `default_seq`).
bool parseDiskId(Client& client, std::string_view text, uint64_t default_seq, std::string* out) {
  auto id = store::ParseStreamId(text, default_seq);
  if (!id.ok()) {
    refuse(client, id.error());
    return false;
  }
  *out = store::FormatDiskStreamId(*id);
  return true;
}

bool parseCompleteDiskId(Client& client, std::string_view text, std::string* out) {
  auto id = store::ParseCompleteStreamId(text);
  if (!id.ok()) {
    refuse(client, id.error());
    return false;
  }
  *out = store::FormatDiskStreamId(*id);
  return true;
}

bool locksHeld(const Context& ctx) { return ctx.Script.Nested || ctx.Txn.Started; }

// Reads stored entry fields of a stream by range, the key locks released for the read.
base::Result<std::vector<record::RecordField>> loadStored(CommandEnv& e, Context& ctx, RedisDB& db,
                                                          const std::string& key,
                                                          const FieldLoadOptions& opts) {
  const bool held = locksHeld(ctx);
  const std::string entries = store::StreamEntriesKey(key);
  // The entries key's updates written with the stream key's are covered by the stream key's
  // mark alone; others have their own.
  e.WaitKeyWritten(key, held ? nullptr : ctx.Exec.Locker);
  e.WaitKeyWritten(entries, held ? nullptr : ctx.Exec.Locker);
  shared::sync::locks::Locker* l = held ? nullptr : ctx.Exec.Locker;
  if (l) l->Unlock();
  auto r = db.view().LoadFields(entries, opts);
  if (l) l->Lock();
  if (!r.ok()) return r.error();
  return std::move(r->fields);
}

base::Result<ReadList> xReadRange(CommandEnv& e, Context& ctx, RedisDB& db, const std::string& key,
                                  const FieldLoadOptions& opts) {
  ZV_ASSIGN_OR_RETURN(std::vector<record::RecordField> fields, loadStored(e, ctx, db, key, opts));
  ReadList out;
  out.reserve(fields.size());
  for (record::RecordField& f : fields) {
    ZV_ASSIGN_OR_RETURN(std::string id, store::DiskStreamIdToResponseStreamId(f.k));
    ZV_ASSIGN_OR_RETURN(std::vector<std::string> strings, store::StreamValueToFields(f.v));
    out.push_back(StreamReadEntry{
        std::move(id), std::make_shared<const std::vector<std::string>>(std::move(strings))});
  }
  return out;
}

base::Result<std::vector<std::string>> loadStoredNames(CommandEnv& e, Context& ctx, RedisDB& db,
                                                       const std::string& key, std::string start,
                                                       std::string end, int64_t count) {
  FieldLoadOptions o;
  o.Start = std::move(start);
  o.End = std::move(end);
  o.MaxCount = count == kMaxInt ? 0 : count;
  o.NoValues = true;
  ZV_ASSIGN_OR_RETURN(std::vector<record::RecordField> fields, loadStored(e, ctx, db, key, o));
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (record::RecordField& f : fields) names.push_back(std::move(f.k));
  return names;
}

// The entries from start to end (empty: no end), ascending: from the cache when it covers the
// range, else from storage.
base::Result<ReadList> xRange(CommandEnv& e, Client& /*c*/, RedisDB& db, Context& ctx,
                              const std::string& key, const std::string& start,
                              const std::string& end, int64_t count) {
  StreamStore ss(db);
  const int64_t budget = kReadBudget;
  bool complete = false;
  auto cached = ss.GetCachedEntries(key, start, end, count, budget, &complete);
  if (!cached.ok()) return cached.status.error();
  if (complete) return std::move(cached.value);
  auto top = ss.LastWrittenId(key);
  if (!top.ok()) return top.status.error();
  if (top.value == store::kNoStreamId || start > top.value || count < 0) return ReadList{};
  FieldLoadOptions o;
  o.Start = start;
  o.End = end;
  o.MaxCount = count;
  o.MaxSize = budget;
  return xReadRange(e, ctx, db, key, o);
}

// The first entry at or after a disk id, or none.
base::Result<std::optional<StreamReadEntry>> readEntry(CommandEnv& e, Client& /*c*/, RedisDB& db,
                                                       Context& ctx, const std::string& key,
                                                       const std::string& from) {
  StreamStore ss(db);
  bool complete = false;
  auto cached = ss.GetCachedEntries(key, from, "", 1, kReadBudget, &complete);
  if (!cached.ok()) return cached.status.error();
  ReadList list;
  if (complete) {
    list = std::move(cached.value);
  } else {
    FieldLoadOptions o;
    o.Start = from;
    o.MaxCount = 1;
    o.MaxSize = kReadBudget;
    ZV_ASSIGN_OR_RETURN(list, xReadRange(e, ctx, db, key, o));
  }
  if (list.empty()) return std::optional<StreamReadEntry>();
  return std::optional<StreamReadEntry>(std::move(list.front()));
}

// ---- replies ----

void writeEntry(Client& c, const StreamReadEntry& entry) {
  c.BeginArray(2);
  c.WriteBlob(entry.Id);
  if (!entry.Value) {
    c.WriteNull();
    return;
  }
  c.BeginArray(static_cast<int64_t>(entry.Value->size()));
  for (const std::string& s : *entry.Value) c.WriteBlob(s);
}

void writeEntries(Client& c, const ReadList& entries) {
  c.BeginArray(static_cast<int64_t>(entries.size()));
  for (const StreamReadEntry& en : entries) writeEntry(c, en);
}

void writeIds(Client& c, const ReadList& entries) {
  c.BeginArray(static_cast<int64_t>(entries.size()));
  for (const StreamReadEntry& en : entries) c.WriteBlob(en.Id);
}

// Keys in request order with their results (present: the key has a result).
void writeReadResp(Client& c, const std::vector<std::string>& keys,
                   const std::vector<std::optional<ReadList>>& results) {
  int64_t n = 0;
  for (const auto& r : results) n += r.has_value();
  const bool resp3 = c.ProtoVersion() >= 3;
  if (resp3) {
    c.BeginMap(n);
  } else {
    c.BeginArray(n);
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (!results[i]) continue;
    if (!resp3) c.BeginArray(2);
    c.WriteBlob(keys[i]);
    writeEntries(c, *results[i]);
  }
}

// KEEPREF, DELREF or ACKED; 0 for another word.
int strategyOf(std::string_view w) {
  if (w == "KEEPREF") return store::kStreamKeepRef;
  if (w == "DELREF") return store::kStreamDelRef;
  if (w == "ACKED") return store::kStreamAcked;
  return 0;
}

// Reads "[strategy] IDS numids id ..." from args[from] on. false after a refusal.
bool parseIdsBlock(Client& client, Args args, size_t from, int* strategy,
                   std::vector<std::string>* ids, bool* given) {
  bool strategy_given = false;
  char buf[16];
  for (size_t i = from; i < args.size();) {
    std::string_view w = word(args[i], buf);
    if (w == "IDS") {
      if (i + 1 >= args.size()) {
        refuse(client, errors::kSyntax);
        return false;
      }
      std::optional<int64_t> n = store::ParseDecimalInt(args[i + 1]);
      if (!n) {
        refuse(client, errors::kNotInteger);
        return false;
      }
      if (*n <= 0) {
        refuse(client, kNotPositiveCount);
        return false;
      }
      if (static_cast<uint64_t>(*n) > args.size() - i - 2) {
        refuse(client, errors::kSyntax);
        return false;
      }
      ids->assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                  args.begin() + static_cast<std::ptrdiff_t>(i) + 2 + *n);
      *given = true;
      i += 2 + static_cast<size_t>(*n);
    } else if (int st = strategyOf(w); st != 0) {
      if (strategy_given) {
        refuse(client, errors::kSyntax);
        return false;
      }
      strategy_given = true;
      *strategy = st;
      ++i;
    } else {
      refuse(client, errors::kSyntax);
      return false;
    }
  }
  return true;
}

// Two distinct keys in a list, or the first repeated one.
bool hasRepeatedKey(const std::vector<std::string>& keys) {
  std::set<std::string_view> seen;
  for (const std::string& k : keys) {
    if (!seen.insert(k).second) return true;
  }
  return false;
}

}  // namespace streamcmd

namespace {

// ---- trimming ----

struct TrimArgs {
  bool maxlen = false;
  int64_t threshold = -1;
  std::string minid;  // the greatest id MINID removes
  int64_t limit = kMaxInt;
  bool exact = true;
};

// Reads the trim options from args[*i] on; *i ends at the first other word.
std::optional<base::Error> parseTrimArgs(Args args, size_t* i, TrimArgs* t) {
  *t = TrimArgs{};
  bool limit_given = false;
  char buf[16];
  while (*i < args.size()) {
    std::string_view w = word(args[*i], buf);
    if (w == "LIMIT") {
      if (*i + 1 >= args.size()) return errors::kSyntax;
      std::optional<int64_t> v = store::ParseDecimalInt(args[*i + 1]);
      if (!v || *v < 0) return errors::kSyntax;
      if (*v != 0) t->limit = *v;
      limit_given = true;
      *i += 2;
    } else if (w == "MINID" || w == "MAXLEN") {
      size_t at = *i + 1;
      if (at >= args.size()) return errors::kSyntax;
      if (args[at] == "=" || args[at] == "~") {
        t->exact = args[at] == "=";
        ++at;
        if (at >= args.size()) return errors::kSyntax;
      }
      if (w == "MINID") {
        auto prev = store::PreviousDiskStreamId(args[at], 0);
        if (!prev.ok()) return prev.error();
        t->minid = std::move(*prev);
      } else {
        std::optional<int64_t> v = store::ParseDecimalInt(args[at]);
        if (!v) return errors::kNotInteger;
        if (*v < 0) return errors::kSyntax;
        t->threshold = *v;
        t->maxlen = true;
      }
      *i = at + 1;
    } else {
      break;
    }
  }
  if (limit_given && t->exact) return kLimitWithoutApprox;
  return std::nullopt;
}

uint64_t deletionsOf(StreamStore& ss, const std::string& key) {
  auto got = ss.Get(key);
  return got.ok() && got.value != nullptr ? got.value->deletions : 0;
}

// Removes the oldest entries as the trim options say; returns how many went. `owed`: an add
// of the same step whose meta head was left to the trim (XADD with trim options); it is written
// here before the key's lock is let go, or by the deletion, which writes the head itself.
base::Result<int64_t> xTrim(CommandEnv& e, RedisDB& db, Context& ctx, const std::string& key,
                            const TrimArgs& t, int strategy, const std::string& index,
                            store::StreamStore::PreparedFields* owed = nullptr) {
  // T is the newest id ever written and C the last id trimmed: the walk starts just after C,
  // so entries an earlier trim removed are never read again.
  // One look at the stream gives T, C and the first round's length.
  StreamStore ss(db);
  auto got = ss.Get(key);
  if (!got.ok()) return got.status.error();
  if (got.value == nullptr) return int64_t{0};
  char top_id[store::kDiskStreamIdLen];
  store::PutDiskStreamId(top_id, got.value->lastWriteTime, got.value->lastWriteSequence);
  const std::string_view T(top_id, sizeof(top_id));
  std::string C(got.value->lastTrimmed.view());
  ZV_ASSIGN_OR_RETURN(std::string S, store::NextDiskStreamId(C, 0));
  int64_t removed = 0;
  int64_t limit = t.limit;
  int64_t first_len = got.value->len;
  // Each round removes at most M entries from S up to E (empty: no end) and measures again,
  // because a round reading from storage lets go of the key lock and the stream may change.
  for (;;) {
    int64_t N = first_len;
    if (N < 0) {
      auto len = ss.Len(key);
      if (!len.ok()) return len.status.error();
      N = len.value;
    }
    first_len = -1;
    int64_t M = 0;
    std::string E;
    // How far this round may go: MAXLEN counts entries over the threshold, MINID bounds the
    // ids. An approximate trim ("~") leaves small excesses alone rather than trim a few entries
    // on every append.
    if (t.maxlen) {
      const int64_t L = t.threshold;
      if (!t.exact && L != 0) {
        // N - L, never L + 100: a threshold near the largest count must not wrap around.
        if (N <= L || N - L <= 100) break;
      } else if (N <= L) {
        break;
      }
      M = std::min(N - L, limit);
    } else {
      const std::string& B = t.minid;
      if (!t.exact && B < T && N <= 100) break;
      if (B <= C) break;
      M = limit;
      E = B;
    }
    // The cache holds the whole range: delete in memory, and this is the last round.
    bool complete = false;
    auto ids = ss.GetCachedIds(key, S, E, M, &complete);
    if (!ids.ok()) return ids.status.error();
    if (complete) {
      if (ids.value.empty()) break;
      auto d = ss.Delete(key, ids.value, true, false, strategy, index);
      if (!d.ok()) return d.status.error();
      if (owed) owed->head_owed.reset();  // the deletion wrote the head
      return removed + d.value.deleted;
    }
    // A trim by count removes the oldest entries, which the cache never holds once the stream
    // is longer than the cache: the ids an earlier trim read ahead serve while they last.
    std::vector<std::string> names;
    if (E.empty()) {
      auto ahead = ss.StoredAhead(key, M);
      if (!ahead.ok()) return ahead.status.error();
      names = std::move(ahead.value);
    }
    const bool ahead = !names.empty();
    if (!ahead) {
      // Otherwise read the ids from storage (the lock released), then make sure the key is
      // still resident and nobody trimmed it or deleted from it meanwhile before deleting what
      // was read. What this step owes the stream's stored form is written before the lock goes.
      // A trim by count reads ahead of what it removes, for the next trims.
      if (owed) ss.SettleMetaHead(key, *owed);
      const uint64_t deletions = deletionsOf(ss, key);
      const int64_t read = E.empty() ? std::max<int64_t>(M, store::StreamStore::kStoredAhead) : M;
      ZV_ASSIGN_OR_RETURN(names, loadStoredNames(e, ctx, db, key, S, E, read));
      if (names.empty()) break;
      ZV_RETURN_IF_ERROR(e.EnsureKeyIsLoaded(key, true));
      if (!ss.entry(key).entry) break;
      auto c2 = ss.LastTrimmedId(key);
      if (!c2.ok()) return c2.status.error();
      if (c2.value != C || deletionsOf(ss, key) != deletions) {
        // Another trim or deletion ran while the lock was released: resume after the last
        // trimmed position.
        C = c2.value;
        ZV_ASSIGN_OR_RETURN(S, store::NextDiskStreamId(C, 0));
        continue;
      }
    }
    std::vector<std::string> rest;
    if (static_cast<int64_t>(names.size()) > M) {
      rest.assign(std::make_move_iterator(names.begin() + M), std::make_move_iterator(names.end()));
      names.resize(static_cast<size_t>(M));
    }
    auto d = ss.Delete(key, names, true, false, strategy, index);
    if (!d.ok()) return d.status.error();
    if (ahead && owed) owed->head_owed.reset();  // the deletion wrote the head
    if (!rest.empty()) ss.KeepStoredAhead(key, rest);
    // LIMIT caps the entries removed across all rounds, not per round.
    removed += d.value.deleted;
    limit -= d.value.deleted;
    if (names.back() == E || limit <= 0) return removed;
    ZV_ASSIGN_OR_RETURN(S, store::NextDiskStreamId(names.back(), 0));
    auto c3 = ss.LastTrimmedId(key);
    if (!c3.ok()) return c3.status.error();
    C = c3.value;
  }
  return removed;
}

// ---- deleting named entries ----

void matchAndDelete(StreamStore& ss, const std::string& key, const std::vector<std::string>& ids,
                    const std::vector<std::string>& present, int strategy, const std::string& index,
                    DeleteResults* results, int64_t* deleted, std::optional<base::Error>* err) {
  std::vector<std::string> found;
  for (const std::string& id : ids) {
    if (std::binary_search(present.begin(), present.end(), id)) found.push_back(id);
  }
  if (found.empty()) return;
  auto d = ss.Delete(key, found, false, true, strategy, index);
  if (!d.ok()) {
    *err = d.status.error();
    return;
  }
  for (const auto& [id, code] : d.value.results) (*results)[id] = code;
  *deleted += d.value.deleted;
}

}  // namespace

// `ids`: disk ids, ascending. Ids the stream does not hold get -1.
base::Result<int64_t> streamcmd::xDel(CommandEnv& e, RedisDB& db, Context& ctx,
                                      const std::string& key, const std::vector<std::string>& ids,
                                      int strategy, const std::string& index,
                                      DeleteResults* results) {
  StreamStore ss(db);
  int64_t deleted = 0;
  std::optional<base::Error> err;
  auto finish = [&]() -> base::Result<int64_t> {
    for (const std::string& id : ids) results->try_emplace(id, -1);
    if (err) return *err;
    return deleted;
  };
  std::string F = ids.front();
  const std::string& L = ids.back();
  bool complete = false;
  auto cached = ss.GetCachedIds(key, F, L, 0, &complete);
  if (!cached.ok()) return cached.status.error();
  if (complete) {
    matchAndDelete(ss, key, ids, cached.value, strategy, index, results, &deleted, &err);
    return finish();
  }
  for (;;) {
    ZV_ASSIGN_OR_RETURN(std::vector<std::string> names, loadStoredNames(e, ctx, db, key, F, L, 0));
    ZV_RETURN_IF_ERROR(e.EnsureKeyIsLoaded(key, true));
    if (names.empty()) return finish();
    if (!ss.entry(key).entry) return finish();
    matchAndDelete(ss, key, ids, names, strategy, index, results, &deleted, &err);
    if (err || !(L > names.back())) return finish();
    ZV_ASSIGN_OR_RETURN(F, store::NextDiskStreamId(names.back(), 0));
  }
}

namespace {

// ---- XADD ----

struct XAddState {
  std::string key;
  std::string id;
  // Shared and encoded before the key's lock is taken.
  store::StreamStore::PreparedFields fields;
  bool nomkstream = false;
  int strategy = store::kStreamKeepRef;
  bool trim = false;
  TrimArgs trimArgs;
  std::string index;
};

// The stream whose meta head and entries added the adds of this thread's open run still owe
// (BeginStreamAddRun). Trivial thread-locals: the hold of every key's lock touches them.
struct OwedStreamAdds {
  RedisDB* db = nullptr;
  std::string key;
  std::shared_ptr<store::StreamEntry> entry;
};
thread_local bool tl_add_run_open = false;
thread_local OwedStreamAdds* tl_owed_adds = nullptr;

OwedStreamAdds& owedAdds() {
  if (tl_owed_adds == nullptr) {
    thread_local OwedStreamAdds owed;
    tl_owed_adds = &owed;
  }
  return *tl_owed_adds;
}

void settleOwedAdds() {
  OwedStreamAdds* o = tl_owed_adds;
  if (o == nullptr || !o->entry) return;
  // Nothing the run does removes the stream: its adds are all it runs, under the key's lock.
  StreamStore(*o->db).SettleAdded(o->key, *o->entry);
  o->entry.reset();
}

bool runXAdd(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, XAddState& s) {
  StreamStore ss(db);
  auto l = ss.entry(s.key);
  if (!l.status.ok()) {
    c.WriteError(l.status.error());
    return false;
  }
  if (s.nomkstream && !l.entry) {
    c.WriteNull();
    return false;
  }
  const store::Config* cfg = db.config();
  // The reply's id is written into the thread's own string: an id of 16 characters or more
  // would otherwise be allocated (and freed) under the key's lock on every add.
  thread_local std::string reply;
  s.fields.reply = &reply;
  // A trim in the same step writes the meta head again: the add leaves it to the trim. In a
  // run of adds under one hold, the run writes the head and entries added once, at its end; an
  // add that trims goes on as on its own (its storage reads let go of the lock).
  const bool in_run = tl_add_run_open && !s.trim;
  s.fields.defer_head = s.trim;
  s.fields.defer_added = in_run;
  // The add takes over the lookup of a stream found here: it is looked up (and its use
  // recorded) once.
  auto r = ss.Add(s.key, s.id, s.fields, cfg->StreamCacheCap, cfg->MaxEntrySize, s.index, &l);
  if (s.fields.head_owed) {
    if (in_run) {
      OwedStreamAdds& owed = owedAdds();
      if (owed.entry != s.fields.head_owed) {
        settleOwedAdds();
        owed.db = &db;
        owed.key = s.key;
        owed.entry = std::move(s.fields.head_owed);
      }
      s.fields.head_owed.reset();
    } else if (tl_owed_adds != nullptr && tl_owed_adds->entry == s.fields.head_owed) {
      // A trimming add in the run wrote the stream's entries added, and its head is written
      // below, before its trim may let go of the lock: that covers the adds before it.
      tl_owed_adds->entry.reset();
    }
  }
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  ctx.Blocking.NotifyKey(s.key);
  notifyNew(e, ctx, r.events, s.key);
  notifyStream(e, ctx, s.key, "xadd");
  int64_t trimmed = 0;
  if (s.trim) {
    auto t = xTrim(e, db, ctx, s.key, s.trimArgs, s.strategy, s.index, &s.fields);
    // Nothing trimmed (or the trim failed before deleting): the add's head is written now.
    ss.SettleMetaHead(s.key, s.fields);
    if (!t.ok()) {
      c.WriteError(t.error());
      return true;
    }
    trimmed = *t;
  }
  c.WriteBlob(reply);
  if (trimmed > 0) notifyStream(e, ctx, s.key, "xtrim");
  return true;
}

void cmdStreamXAdd(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  XAddState s;
  s.key = args[0];
  bool strategy_given = false;
  size_t i = 1;
  char buf[16];
  while (i < args.size()) {
    std::string_view w = word(args[i], buf);
    if (w == "NOMKSTREAM") {
      s.nomkstream = true;
      ++i;
    } else if (int st = strategyOf(w); st != 0) {
      if (strategy_given) return refuse(client, errors::kSyntax);
      strategy_given = true;
      s.strategy = st;
      ++i;
    } else if (w == "MAXLEN" || w == "MINID" || w == "LIMIT") {
      if (auto err = parseTrimArgs(args, &i, &s.trimArgs)) return refuse(client, *err);
      s.trim = true;
    } else {
      break;
    }
  }
  // An entry is a list of field and value pairs: an odd count could not be written as pairs
  // when the stream is dumped, so it is refused like a missing value.
  if (args.size() - i < 3 || (args.size() - i - 1) % 2 != 0) return wrongArgs(client, name);
  s.id = args[i];
  std::vector<std::string> fields(
      std::make_move_iterator(args.begin() + static_cast<std::ptrdiff_t>(i) + 1),
      std::make_move_iterator(args.end()));
  // The fields are shared, and a long entry value encoded, before the key's lock.
  store::StreamStore::PrepareRecords(s.fields, std::move(fields), e.Store().persistence());
  s.index = streamIndexOf(e, s.key);
  Context& ctx = clients::GetContext(client);
  if (queued(ctx)) {
    // The state moves into the queued closure (a copy would copy an encoded value), and the
    // add's place in the queue is marked when it queued: EXEC runs consecutive adds as a run.
    auto owned = std::make_shared<XAddState>(std::move(s));
    // The closure keeps the state (and the key and index the executor is given) alive while
    // the executor runs; read here before, as a refused add frees it on the way out.
    const XAddState& q = *owned;
    // An add under a search index locks the index too, and runs on its own (as in a hold).
    const bool plain = q.index.empty();
    const size_t before = ctx.Txn.Commands.size();
    e.Execute(client, name, q.key, bindOwnedWrite<XAddState, runXAdd>(e, std::move(owned)),
              withIndex(q.index));
    if (plain && ctx.Txn.Commands.size() == before + 1) {
      ctx.Txn.StreamAdds.push_back(static_cast<uint32_t>(before));
    }
    return;
  }
  const std::string index = s.index;
  e.Execute(client, name, s.key, bindWrite<XAddState, runXAdd>(e, client, s), withIndex(index));
}

}  // namespace

void BeginStreamAddRun() { tl_add_run_open = true; }

void SettleStreamAddRun() {
  tl_add_run_open = false;
  settleOwedAdds();
}

namespace {

// ---- XLEN ----

void runXLen(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, std::string& key) {
  auto r = StreamStore(db).Len(key);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return;
  }
  if (store::IsKeyMissed(r.events)) notifyKeyMiss(e, ctx, key);
  c.WriteInt(r.value);
}

void cmdStreamXLen(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() != 1) return wrongArgs(client, name);
  e.Query(client, name, args[0], bindRead<std::string, runXLen>(e, client, args[0]));
}

// ---- XTRIM ----

struct XTrimState {
  std::string key;
  TrimArgs trimArgs;
  int strategy = store::kStreamKeepRef;
  std::string index;
};

bool runXTrim(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, XTrimState& s) {
  auto t = xTrim(e, db, ctx, s.key, s.trimArgs, s.strategy, s.index);
  if (!t.ok()) {
    c.WriteError(t.error());
    return false;
  }
  c.WriteInt(*t);
  if (*t > 0) notifyStream(e, ctx, s.key, "xtrim");
  return *t > 0;
}

void cmdStreamXTrim(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  XTrimState s;
  s.key = args[0];
  bool strategy_given = false;
  size_t i = 1;
  char buf[16];
  while (i < args.size()) {
    std::string_view w = word(args[i], buf);
    if (int st = strategyOf(w); st != 0) {
      if (strategy_given) return refuse(client, errors::kSyntax);
      strategy_given = true;
      s.strategy = st;
      ++i;
    } else if (w == "MAXLEN" || w == "MINID" || w == "LIMIT") {
      TrimArgs t;
      if (auto err = parseTrimArgs(args, &i, &t)) return refuse(client, *err);
      s.trimArgs = std::move(t);
    } else {
      break;
    }
  }
  if (s.trimArgs.threshold == -1 && s.trimArgs.minid.empty()) {
    return refuse(client, errors::kSyntax);
  }
  s.index = streamIndexOf(e, s.key);
  const std::string index = s.index;
  e.Execute(client, name, s.key, bindWrite<XTrimState, runXTrim>(e, client, s), withIndex(index));
}

// ---- XDEL, XDELEX ----

struct XDelState {
  std::string key;
  std::vector<std::string> ids;  // disk ids, in request order
  int strategy = store::kStreamKeepRef;
  bool extended = false;  // XDELEX: one code per id
  std::string index;
};

bool runXDel(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, XDelState& s) {
  StreamStore ss(db);
  auto l = ss.entry(s.key, true);
  if (!l.status.ok()) {
    c.WriteError(l.status.error());
    return false;
  }
  if (!l.entry) {
    if (s.extended) {
      c.BeginArray(static_cast<int64_t>(s.ids.size()));
      for (size_t i = 0; i < s.ids.size(); ++i) c.WriteInt(-1);
    } else {
      c.WriteInt(0);
    }
    return false;
  }
  std::vector<std::string> sorted = s.ids;
  std::sort(sorted.begin(), sorted.end());
  DeleteResults results;
  auto r = xDel(e, db, ctx, s.key, sorted, s.strategy, s.index, &results);
  if (!r.ok()) {
    c.WriteError(r.error());
    return false;
  }
  if (s.extended) {
    c.BeginArray(static_cast<int64_t>(s.ids.size()));
    for (const std::string& id : s.ids) {
      auto it = results.find(id);
      c.WriteInt(it == results.end() ? -1 : it->second);
    }
  } else {
    c.WriteInt(*r);
  }
  if (*r > 0) notifyStream(e, ctx, s.key, "xdel");
  return *r > 0;
}

void runDelete(CommandEnv& e, Client& client, std::string_view name, XDelState& s) {
  s.index = streamIndexOf(e, s.key);
  const std::string index = s.index;
  e.Execute(client, name, s.key, bindWrite<XDelState, runXDel>(e, client, s), withIndex(index));
}

void cmdStreamXDel(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  XDelState s;
  s.key = args[0];
  for (size_t i = 1; i < args.size(); ++i) {
    std::string id;
    if (!parseDiskId(client, args[i], 0, &id)) return;
    s.ids.push_back(std::move(id));
  }
  runDelete(e, client, name, s);
}

void cmdStreamXDelEx(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 4) return wrongArgs(client, name);
  XDelState s;
  s.key = args[0];
  s.extended = true;
  std::vector<std::string> texts;
  bool given = false;
  if (!parseIdsBlock(client, args, 1, &s.strategy, &texts, &given)) return;
  if (!given) return refuse(client, errors::kSyntax);
  for (const std::string& t : texts) {
    std::string id;
    if (!parseDiskId(client, t, 0, &id)) return;
    s.ids.push_back(std::move(id));
  }
  runDelete(e, client, name, s);
}

// ---- XRANGE, XREVRANGE ----

struct RangeState {
  std::string key;
  std::string lo, hi;  // disk bounds; hi empty: no end
  int64_t count = kDefaultReadCount;
};

void runXRange(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, RangeState& s) {
  auto r = xRange(e, c, db, ctx, s.key, s.lo, s.hi, s.count);
  if (!r.ok()) {
    c.WriteError(r.error());
    return;
  }
  writeEntries(c, *r);
}

void runXRevRange(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, RangeState& s) {
  StreamStore ss(db);
  const int64_t budget = kReadBudget;
  bool complete = false;
  auto cached = ss.GetCachedEntriesRev(s.key, s.lo, s.hi, s.count, budget, &complete);
  if (!cached.ok()) {
    c.WriteError(cached.status.error());
    return;
  }
  if (complete) return writeEntries(c, cached.value);
  auto top = ss.LastWrittenId(s.key);
  if (!top.ok()) {
    c.WriteError(top.status.error());
    return;
  }
  if (top.value == store::kNoStreamId || s.lo > top.value || s.count < 0) {
    return writeEntries(c, {});
  }
  FieldLoadOptions o;
  o.Start = s.hi;
  o.End = s.lo;
  o.MaxCount = s.count;
  o.MaxSize = budget;
  o.Reverse = true;
  auto r = xReadRange(e, ctx, db, s.key, o);
  if (!r.ok()) {
    c.WriteError(r.error());
    return;
  }
  writeEntries(c, *r);
}

// A range bound: "-" / "+" words, "(" exclusive ids, plain ids.
bool parseLowBound(Client& client, std::string_view text, std::string* out) {
  if (text == "-") {
    *out = std::string(store::kNoStreamId);
    return true;
  }
  if (!text.empty() && text[0] == '(') {
    auto r = store::NextDiskStreamId(text.substr(1), 0);
    if (!r.ok()) {
      refuse(client, r.error());
      return false;
    }
    *out = std::move(*r);
    return true;
  }
  return parseDiskId(client, text, 0, out);
}

bool parseHighBound(Client& client, std::string_view text, bool reverse, std::string* out) {
  if (text == "+") {
    *out = reverse ? store::FormatDiskStreamId(kMaxSeq, kMaxSeq) : std::string();
    return true;
  }
  if (!text.empty() && text[0] == '(') {
    auto r = store::PreviousDiskStreamId(text.substr(1), kMaxSeq);
    if (!r.ok()) {
      refuse(client, r.error());
      return false;
    }
    *out = std::move(*r);
    return true;
  }
  return parseDiskId(client, text, kMaxSeq, out);
}

bool parseRangeCount(Client& client, Args args, int64_t* count) {
  if (args.size() < 5) return true;
  char buf[16];
  if (word(args[3], buf) != "COUNT") {
    refuse(client, errors::kSyntax);
    return false;
  }
  return parseInt(client, args[4], count);
}

void cmdStreamXRange(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  RangeState s;
  s.key = args[0];
  if (!parseLowBound(client, args[1], &s.lo) || !parseHighBound(client, args[2], false, &s.hi) ||
      !parseRangeCount(client, args, &s.count)) {
    return;
  }
  e.Query(client, name, s.key, bindRead<RangeState, runXRange>(e, client, s));
}

void cmdStreamXRevRange(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  RangeState s;
  s.key = args[0];
  if (!parseHighBound(client, args[1], true, &s.hi) || !parseLowBound(client, args[2], &s.lo) ||
      !parseRangeCount(client, args, &s.count)) {
    return;
  }
  e.Query(client, name, s.key, bindRead<RangeState, runXRevRange>(e, client, s));
}

// ---- XREAD ----

struct XReadState {
  std::vector<std::string> keys;
  std::vector<std::string> ids;  // "$", "+" or a disk id
  int64_t count = kDefaultReadCount;
  bool resolved = false;  // "$" replaced by the keys' top ids
};

// One attempt: true when it wrote a reply (entries or an error).
bool xReadAttempt(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, XReadState& s) {
  // The first attempt fixes what "$" means: the top id of each stream at the time of the call,
  // so a blocked XREAD later wakes for entries added after it began and not for older ones.
  StreamStore ss(db);
  if (!s.resolved) {
    for (const std::string& k : s.keys) {
      if (!db.Exists(k)) notifyKeyMiss(e, ctx, k);
    }
    auto tops = ss.LastWrittenIds(s.keys);
    if (!tops.ok()) {
      c.WriteError(tops.status.error());
      return true;
    }
    for (size_t i = 0; i < s.ids.size(); ++i) {
      if (s.ids[i] != "$") continue;
      s.ids[i] = tops.value[i] == store::kNoStreamId ? store::ZeroDiskStreamId() : tops.value[i];
    }
    s.resolved = true;
  }
  auto tops = ss.LastWrittenIds(s.keys);
  if (!tops.ok()) {
    c.WriteError(tops.status.error());
    return true;
  }
  // Serve each stream from its cache where the cache covers the range, and mark the rest for
  // a read from storage: storage reads release the locks, so they come after the cache pass
  // and once per stream.
  const std::vector<std::string>& T = tops.value;
  const int64_t budget = kReadBudget;
  std::vector<std::optional<ReadList>> results(s.keys.size());
  std::vector<bool> need_disk(s.keys.size(), false);
  bool any_new = false, any_disk = false;
  for (size_t i = 0; i < s.keys.size(); ++i) {
    const std::string& k = s.keys[i];
    const std::string& id = s.ids[i];
    bool complete = false;
    // "+" asks for the newest entry only, which may be older than the top id when the top
    // entry was deleted.
    if (id == "+") {
      any_new = true;
      auto r = ss.GetCachedEntries(k, T[i], "", 1, budget, &complete);
      if (!r.ok()) {
        c.WriteError(r.status.error());
        return true;
      }
      if (complete && r.value.empty() && T[i] != store::kNoStreamId) {
        // The top item is gone: the newest entry present, when the cache can tell.
        r = ss.GetCachedEntriesRev(k, store::kNoStreamId, T[i], 1, budget, &complete);
        if (!r.ok()) {
          c.WriteError(r.status.error());
          return true;
        }
        if (complete && r.value.empty()) continue;
      }
      if (complete && !r.value.empty()) {
        results[i] = std::move(r.value);
      } else if (T[i] != store::kNoStreamId) {
        need_disk[i] = any_disk = true;
      }
      continue;
    }
    // Nothing newer than the caller's id: this stream adds nothing to the reply.
    if (T[i] <= id) continue;
    any_new = true;
    auto start = store::NextDiskStreamId(id, 0);
    if (!start.ok()) {
      c.WriteError(start.error());
      return true;
    }
    auto r = ss.GetCachedEntries(k, *start, "", s.count, budget, &complete);
    if (!r.ok()) {
      c.WriteError(r.status.error());
      return true;
    }
    if (complete) {
      if (!r.value.empty()) results[i] = std::move(r.value);
    } else {
      need_disk[i] = any_disk = true;
    }
  }
  // No stream has anything newer: the caller blocks (or answers nil) without touching storage.
  if (!any_new) return false;
  for (size_t i = 0; any_disk && i < s.keys.size(); ++i) {
    if (!need_disk[i]) continue;
    FieldLoadOptions o;
    o.MaxSize = budget;
    if (s.ids[i] == "+") {
      o.Start = T[i];
      o.MaxCount = 1;
      o.Reverse = true;
    } else {
      auto start = store::NextDiskStreamId(s.ids[i], 0);
      if (!start.ok()) {
        c.WriteError(start.error());
        return true;
      }
      o.Start = std::move(*start);
      o.MaxCount = s.count < 0 ? 0 : s.count;
    }
    auto r = xReadRange(e, ctx, db, s.keys[i], o);
    if (!r.ok()) {
      c.WriteError(r.error());
      return true;
    }
    if (!r->empty()) results[i] = std::move(*r);
  }
  // Entries may have gone between the top ids and the reads (trimmed or deleted): only a reply
  // with at least one entry ends the wait.
  bool any = false;
  for (const auto& r : results) any = any || r.has_value();
  if (!any) return false;
  writeReadResp(c, s.keys, results);
  return true;
}

void runXReadOnce(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, XReadState& s) {
  if (!xReadAttempt(e, c, db, ctx, s)) c.WriteNull();
}

void cmdStreamXRead(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  XReadState s;
  Duration timeout(-1);
  size_t i = 0;
  char buf[16];
  for (; i < args.size(); i += 2) {
    std::string_view w = word(args[i], buf);
    if (w != "BLOCK" && w != "COUNT") break;
    if (i + 1 >= args.size()) return wrongArgs(client, name);
    if (w == "BLOCK") {
      auto t = parseTimeoutMs(args[i + 1]);
      if (!t.ok()) return refuse(client, t.error());
      timeout = Duration(*t);
    } else {
      std::optional<int64_t> v = store::ParseDecimalInt(args[i + 1]);
      if (!v) return client.WriteError(errors::kNotInteger);
      s.count = *v;
    }
  }
  if (args.size() - i <= 2) return wrongArgs(client, name);
  if (word(args[i], buf) != "STREAMS") return refuse(client, errors::kSyntax);
  ++i;
  const size_t rest = args.size() - i;
  if (rest % 2 != 0) return refuse(client, kUnbalancedStreams);
  const size_t n = rest / 2;
  s.keys.assign(args.begin() + static_cast<std::ptrdiff_t>(i),
                args.begin() + static_cast<std::ptrdiff_t>(i + n));
  if (hasRepeatedKey(s.keys)) return client.WriteError(kRepeatedXReadKeys);
  for (size_t k = 0; k < n; ++k) {
    const std::string& id = args[i + n + k];
    if (id == "$" || id == "+") {
      s.ids.push_back(id);
      continue;
    }
    std::string disk;
    if (!parseDiskId(client, id, 0, &disk)) return;
    s.ids.push_back(std::move(disk));
  }
  Context& ctx = clients::GetContext(client);
  if (timeout.count() < 0 || ctx.Script.Nested || ctx.Txn.Started) {
    e.Query(client, name, s.keys, bindRead<XReadState, runXReadOnce>(e, client, s));
    return;
  }
  // Waits on the keys' notifications, the attempt keeping its resolved positions.
  auto state = std::make_shared<XReadState>(std::move(s));
  const std::vector<std::string> keys = state->keys;
  e.ExecuteBlocking(
      client, name, timeout, keys,
      [&e, state](Client& c, RedisDB& db, Context& cx) {
        return xReadAttempt(e, c, db, cx, *state);
      },
      [](Client& c) { c.WriteNull(); });
}

// ---- XINFO ----

struct XInfoState {
  std::string key, group;
  bool full = false;
  int64_t count = 10;
};

void writeOptionalInt(Client& c, int64_t v) {
  if (v == -1) {
    c.WriteNull();
  } else {
    c.WriteInt(v);
  }
}

void writeOptionalEntry(Client& c, const std::optional<StreamReadEntry>& en) {
  if (en) {
    writeEntry(c, *en);
  } else {
    c.WriteNull();
  }
}

void runXInfoConsumers(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, XInfoState& s) {
  if (!db.Exists(s.key)) notifyKeyMiss(e, ctx, s.key);
  auto r = StreamStore(db).InfoConsumers(s.key, s.group);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return;
  }
  c.BeginArray(static_cast<int64_t>(r.value.size()));
  for (const store::ConsumerInfo& ci : r.value) {
    c.BeginMap(3);
    c.WriteBlob("name");
    c.WriteBlob(ci.Name);
    c.WriteBlob("pending");
    c.WriteInt(ci.PelCount);
    c.WriteBlob("idle");
    c.WriteInt(ci.IdleMs);
  }
}

void runXInfoGroups(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, XInfoState& s) {
  if (!db.Exists(s.key)) notifyKeyMiss(e, ctx, s.key);
  auto r = StreamStore(db).InfoGroups(s.key);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return;
  }
  c.BeginArray(static_cast<int64_t>(r.value.size()));
  for (const store::GroupInfo& g : r.value) {
    c.BeginMap(6);
    c.WriteBlob("name");
    c.WriteBlob(g.Name);
    c.WriteBlob("consumers");
    c.WriteInt(g.ConsumersCount);
    c.WriteBlob("pending");
    c.WriteInt(g.PelCount);
    c.WriteBlob("last-delivered-id");
    c.WriteBlob(g.LastDeliveredId);
    c.WriteBlob("entries-read");
    writeOptionalInt(c, g.EntriesRead);
    c.WriteBlob("lag");
    writeOptionalInt(c, g.Lag);
  }
}

void writeStreamHead(Client& c, const store::StreamInfo& info) {
  c.WriteBlob("length");
  c.WriteInt(info.Length);
  c.WriteBlob("radix-tree-keys");
  c.WriteInt(0);
  c.WriteBlob("radix-tree-nodes");
  c.WriteInt(0);
  c.WriteBlob("last-generated-id");
  c.WriteBlob(info.LastGeneratedId);
  c.WriteBlob("max-deleted-entry-id");
  c.WriteBlob(info.MaxDeletedEntryId);
  c.WriteBlob("entries-added");
  c.WriteInt(info.EntriesAdded);
}

void writeGroupFull(Client& c, const store::GroupInfo& g,
                    const std::vector<store::StreamPendingExtendedEntry>& pel) {
  c.BeginMap(7);
  c.WriteBlob("name");
  c.WriteBlob(g.Name);
  c.WriteBlob("last-delivered-id");
  c.WriteBlob(g.LastDeliveredId);
  c.WriteBlob("entries-read");
  writeOptionalInt(c, g.EntriesRead);
  c.WriteBlob("lag");
  writeOptionalInt(c, g.Lag);
  c.WriteBlob("pel-count");
  c.WriteInt(g.PelCount);
  c.WriteBlob("pending");
  c.BeginArray(static_cast<int64_t>(pel.size()));
  for (const store::StreamPendingExtendedEntry& p : pel) {
    c.BeginArray(4);
    c.WriteBlob(p.Id);
    c.WriteBlob(p.Consumer);
    c.WriteInt(p.LastDelivery);
    c.WriteInt(p.Deliveries);
  }
  c.WriteBlob("consumers");
  c.BeginArray(static_cast<int64_t>(g.Consumers.size()));
  for (const store::ConsumerInfo& ci : g.Consumers) {
    c.BeginMap(5);
    c.WriteBlob("name");
    c.WriteBlob(ci.Name);
    c.WriteBlob("seen-time");
    c.WriteInt(ci.SeenTime);
    c.WriteBlob("active-time");
    c.WriteInt(ci.ActiveTime);
    c.WriteBlob("pel-count");
    c.WriteInt(ci.PelCount);
    c.WriteBlob("pending");
    int64_t mine = 0;
    for (const auto& p : pel) mine += p.Consumer == ci.Name;
    c.BeginArray(mine);
    for (const auto& p : pel) {
      if (p.Consumer != ci.Name) continue;
      c.BeginArray(3);
      c.WriteBlob(p.Id);
      c.WriteInt(p.LastDelivery);
      c.WriteInt(p.Deliveries);
    }
  }
}

void runXInfoStream(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, XInfoState& s) {
  StreamStore ss(db);
  if (!db.Exists(s.key)) notifyKeyMiss(e, ctx, s.key);
  auto info = ss.InfoStream(s.key);
  if (!info.ok()) {
    c.WriteError(info.status.error());
    return;
  }
  if (!s.full) {
    // The entry at the last written id first: a read from storage lets the key's lock go, and
    // the stream may leave memory meanwhile, so the top id is read before any such read (after
    // one it found no stream in memory, and the last entry read from 0-0 on).
    auto top = ss.LastWrittenId(s.key);
    if (!top.ok()) {
      c.WriteError(top.status.error());
      return;
    }
    auto last = readEntry(e, c, db, ctx, s.key, top.value);
    if (!last.ok()) {
      c.WriteError(last.error());
      return;
    }
    auto first = readEntry(e, c, db, ctx, s.key, store::ZeroDiskStreamId());
    if (!first.ok()) {
      c.WriteError(first.error());
      return;
    }
    c.BeginMap(9);
    writeStreamHead(c, info.value);
    c.WriteBlob("groups");
    c.WriteInt(static_cast<int64_t>(info.value.Groups.size()));
    c.WriteBlob("first-entry");
    writeOptionalEntry(c, *first);
    c.WriteBlob("last-entry");
    writeOptionalEntry(c, *last);
    return;
  }
  std::vector<std::vector<store::StreamPendingExtendedEntry>> pels;
  for (const store::GroupInfo& g : info.value.Groups) {
    auto p = ss.PendingExtended(s.key, g.Name, "", "-", "+", 1000, 0);
    if (!p.ok()) {
      c.WriteError(p.status.error());
      return;
    }
    pels.push_back(std::move(p.value));
  }
  auto entries = xRange(e, c, db, ctx, s.key, std::string(store::kNoStreamId), "", s.count);
  if (!entries.ok()) {
    c.WriteError(entries.error());
    return;
  }
  c.BeginMap(8);
  writeStreamHead(c, info.value);
  c.WriteBlob("entries");
  writeEntries(c, *entries);
  c.WriteBlob("groups");
  c.BeginArray(static_cast<int64_t>(info.value.Groups.size()));
  for (size_t i = 0; i < info.value.Groups.size(); ++i) {
    writeGroupFull(c, info.value.Groups[i], pels[i]);
  }
}

void cmdStreamXInfo(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.empty()) return wrongArgs(client, name);
  char buf[16];
  std::string_view sub = word(args[0], buf);
  XInfoState s;
  if (sub == "CONSUMERS") {
    if (args.size() < 3) return wrongArgs(client, name);
    s.key = args[1];
    s.group = args[2];
    e.Query(client, name, s.key, bindRead<XInfoState, runXInfoConsumers>(e, client, s));
  } else if (sub == "GROUPS") {
    if (args.size() < 2) return wrongArgs(client, name);
    s.key = args[1];
    e.Query(client, name, s.key, bindRead<XInfoState, runXInfoGroups>(e, client, s));
  } else if (sub == "STREAM") {
    if (args.size() < 2) return wrongArgs(client, name);
    s.key = args[1];
    if (args.size() > 2) {
      char b2[16];
      if (word(args[2], b2) != "FULL") return refuse(client, errors::kSyntax);
      s.full = true;
      if (args.size() == 5 && word(args[3], b2) == "COUNT") {
        std::optional<int64_t> v = store::ParseDecimalInt(args[4]);
        if (!v) return client.WriteError(errors::kNotInteger);
        s.count = *v == 0 ? kDefaultReadCount : *v;
      } else if (args.size() != 3) {
        return refuse(client, errors::kSyntax);
      }
    }
    e.Query(client, name, s.key, bindRead<XInfoState, runXInfoStream>(e, client, s));
  } else {
    refuse(client, errors::kSyntax);
  }
}

const NamedHandler kHandlers[] = {
    {"XADD", cmdStreamXAdd},           {"XDEL", cmdStreamXDel},     {"XINFO", cmdStreamXInfo},
    {"XLEN", cmdStreamXLen},           {"XRANGE", cmdStreamXRange}, {"XREAD", cmdStreamXRead},
    {"XREVRANGE", cmdStreamXRevRange}, {"XTRIM", cmdStreamXTrim},   {"XDELEX", cmdStreamXDelEx},
};

}  // namespace

base::Result<std::vector<rdb::StreamEntry>> StreamEntriesForDump(CommandEnv& e, Client& /*c*/,
                                                                 RedisDB& db, Context& ctx,
                                                                 const std::string& key,
                                                                 uint64_t length) {
  const int64_t budget = kReadBudget;
  const std::string from = store::ZeroDiskStreamId();
  bool complete = false;
  auto cached = StreamStore(db).GetCachedEntries(key, from, "", 0, 0, &complete);
  if (!cached.ok()) return cached.status.error();
  std::vector<rdb::StreamEntry> out;
  if (complete && cached.value.size() == length) {
    for (const StreamReadEntry& en : cached.value) {
      ZV_ASSIGN_OR_RETURN(store::StreamId id, store::ParseCompleteStreamId(en.Id));
      out.push_back(
          rdb::StreamEntry{{id.ms, id.seq}, en.Value ? *en.Value : std::vector<std::string>{}});
    }
    return out;
  }
  FieldLoadOptions o;
  o.Start = from;
  o.MaxSize = budget;
  ZV_ASSIGN_OR_RETURN(std::vector<record::RecordField> fields, loadStored(e, ctx, db, key, o));
  int64_t size = 0;
  for (record::RecordField& f : fields) {
    store::StreamId id;
    if (!store::DecodeDiskStreamId(f.k, &id)) {
      std::string_view rest(f.k);
      if (!rest.empty()) rest.remove_prefix(1);
      ZV_ASSIGN_OR_RETURN(id, store::ParseCompleteStreamId(rest));
    }
    ZV_ASSIGN_OR_RETURN(std::vector<std::string> strings, store::StreamValueToFields(f.v));
    out.push_back(rdb::StreamEntry{{id.ms, id.seq}, std::move(strings)});
    size += static_cast<int64_t>(f.k.size() + f.v.size());
  }
  // The read stops at the size limit, so the stored size beyond it is unknown: the figure
  // given is the bytes read.
  if (out.size() != length) return errors::MaxRequestSize(budget, size);
  return out;
}

void RegisterStreamCommands() {
  store::RegisterStreamEntryKind();
  for (const NamedHandler& h : kHandlers) RegisterCmd(h.name, h.handler);
  RegisterStreamGroupCommands();
}

}  // namespace kv::engine

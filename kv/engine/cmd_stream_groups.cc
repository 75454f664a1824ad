// The consumer-group commands of streams: reads through a group (XREADGROUP, which may wait),
// group and consumer management (XGROUP), acknowledgement (XACK, XACKDEL), claims (XCLAIM,
// XAUTOCLAIM) and the pending-entries report (XPENDING). They share the stream commands' reads
// and replies (cmd_stream_shared.h).
#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// The reply code matches each list to its key by name and moves it into place, so a key may appear
// only once in a request.
const base::Error kRepeatedXReadGroupKeys("ERR Repeating same keys in XREADGROUP is not allowed");
// XCLAIM claims by ID and JUSTID only; the reply to the pending-entry options is part of the
// protocol, so clients get a clear refusal rather than a claim that ignores what they asked.
const base::Error kClaimOptionsRefused(
    "IDLE,TIME,RETRYCOUNT,FORCE,LASTID options are not implemented");

// ---- XREADGROUP ----

struct XReadGroupState {
  std::string group, consumer;
  std::vector<std::string> keys;
  std::vector<std::string> ids;  // ">" or a disk id
  // Stays at the default unless COUNT is given; a negative COUNT is turned into 0 before anything
  // is read.
  int64_t count = kDefaultReadCount;
  // Passed on negated to UpdateGroup, so NOACK asks for the delivery without the pending record
  // that a later XACK would clear.
  bool noack = false;
};

// The new entries of a key after the group's position P (top id W).
base::Result<ReadList> xReadGroupFromDisk(CommandEnv& e, Client& /*c*/, RedisDB& db, Context& ctx,
                                          const std::string& key, const std::string& group,
                                          std::string P, const std::string& W, int64_t count) {
  StreamStore ss(db);
  const int64_t budget = kReadBudget;
  // Disk ids are compared here as plain strings. W is the top id as it stood when the attempt
  // began and is not refreshed, so it only decides whether another pass is worth making.
  while (W > P) {
    // P itself was already delivered, so the range starts at the id right after it: a position of
    // 5-3 reads from 5-4.
    ZV_ASSIGN_OR_RETURN(std::string start, store::NextDiskStreamId(P, 0));
    bool complete = false;
    // The cached answer counts only when `complete` comes back true; otherwise it is dropped and
    // the range is read through xReadRange with the same count and budget.
    auto cached = ss.GetCachedEntries(key, start, "", count, budget, &complete);
    if (!cached.ok()) return cached.status.error();
    if (complete) return std::move(cached.value);
    FieldLoadOptions o;
    o.Start = std::move(start);
    o.MaxCount = count;
    o.MaxSize = budget;
    ZV_ASSIGN_OR_RETURN(ReadList list, xReadRange(e, ctx, db, key, o));
    // The key has to be loaded again before the group's position is checked, because the read
    // above may have let go of the lock.
    ZV_RETURN_IF_ERROR(e.EnsureKeyIsLoaded(key, true));
    auto again = ss.LastDeliveredId(key, group);
    if (!again.ok()) return again.status.error();
    // Another consumer of the group may have taken entries while the lock was released.
    if (again.value == P) return list;
    // The list just read is dropped and the read starts over from the new position, so no entry
    // goes to two consumers. With P at 5-0 and W at 9-0, a group moved on to 7-0 is read again
    // from 7-1, while one moved on to 9-0 ends the loop.
    P = std::move(again.value);
  }
  // Reached when the group's position has caught up with W, for instance because other consumers
  // took everything in the meantime. It is no error: the caller leaves the key out of the
  // delivery.
  return ReadList{};
}

// One attempt: true when it wrote a reply (entries or an error).
bool xReadGroupAttempt(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, XReadGroupState& s) {
  StreamStore ss(db);
  for (const std::string& k : s.keys) {
    if (!db.Exists(k)) notifyKeyMiss(e, ctx, k);
  }
  // Both `tops` and `positions` line up with s.keys by index, and the loops below depend on that.
  auto tops = ss.LastWrittenIds(s.keys);
  if (!tops.ok()) {
    // An error counts as a reply, so the attempt returns true and a blocked client is not left
    // waiting on it.
    c.WriteError(tops.status.error());
    return true;
  }
  auto positions = ss.LastDeliveredIds(s.keys, s.group);
  if (!positions.ok()) {
    c.WriteError(positions.status.error());
    return true;
  }
  // A ">" stream has something only past the group's last delivered id; an explicit id reads
  // the consumer's own pending history, which always answers (possibly empty). With neither,
  // the caller blocks without reading anything.
  bool anything = false;
  // With a top of 9-0 and a position of 9-0, a ">" stream has nothing to give; once 9-1 is added
  // it has. One stream with something to give is enough to go on for all of them.
  for (size_t i = 0; i < s.keys.size(); ++i) {
    if (s.ids[i] != ">" || tops.value[i] > positions.value[i]) anything = true;
  }
  // Nothing has been written to the client at this point. The caller chooses between nil (a
  // script) and waiting (a blocking read), so a reply must not be started before this line.
  if (!anything) return false;
  const int64_t count = s.count < 0 ? 0 : s.count;
  // Collect every stream's entries first and record them in the group in one update, so that
  // the pending lists and last delivered ids change together or not at all.
  store::StreamDeliveries delivered;
  // Names the keys whose lists come from the consumer's own pending entries, so that UpdateGroup
  // can tell them from keys with newly delivered ones.
  std::set<std::string> history;
  for (size_t i = 0; i < s.keys.size(); ++i) {
    const std::string& k = s.keys[i];
    if (s.ids[i] == ">") {
      // A stream with no last written id has nothing to read, so it is skipped before any range is
      // built.
      if (tops.value[i] == store::kNoStreamId) continue;
      auto r =
          xReadGroupFromDisk(e, c, db, ctx, k, s.group, positions.value[i], tops.value[i], count);
      if (!r.ok()) {
        c.WriteError(r.error());
        return true;
      }
      // An empty list is left out, so a stream whose new entries were taken by others does not
      // show up in the reply.
      if (!r->empty()) delivered.emplace_back(k, std::move(*r));
      continue;
    }
    // An explicit id is exclusive: a consumer that asks with 5-3 gets its pending entries from 5-4
    // on, and so can page by passing the last id it saw.
    auto start = store::NextDiskStreamId(s.ids[i], 0);
    if (!start.ok()) {
      c.WriteError(start.error());
      return true;
    }
    auto r = ss.ReadPendingEntriesList(k, s.group, s.consumer, *start, count);
    if (!r.ok()) {
      c.WriteError(r.status.error());
      return true;
    }
    // Unlike the ">" case, the list is added even when empty. That keeps `delivered` from being
    // empty, so a history read is answered at once and does not block.
    delivered.emplace_back(k, std::move(r.value));
    history.insert(k);
  }
  // The reply is written only after this update succeeds, so a client is never handed entries that
  // the group failed to record.
  auto u =
      ss.UpdateGroup(s.group, s.consumer, !s.noack, delivered, history, db.config()->StreamPELSize);
  if (!u.ok()) {
    c.WriteError(u.status.error());
    return true;
  }
  // The reply lists the streams in request order, whatever order they were read in.
  if (delivered.empty()) return false;
  // A slot without a value marks a key that delivered nothing, which differs from a slot holding
  // an empty history list.
  std::vector<std::optional<ReadList>> results(s.keys.size());
  for (auto& [k, list] : delivered) {
    for (size_t i = 0; i < s.keys.size(); ++i) {
      // Moving is sound because keys are unique in the request: each list finds exactly one slot.
      if (s.keys[i] == k) results[i] = std::move(list);
    }
  }
  writeReadResp(c, s.keys, results);
  return true;
}

// Used for scripts, which get a single attempt: an attempt that wrote nothing becomes a nil reply,
// so the script still gets an answer.
bool runXReadGroupOnce(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, XReadGroupState& s) {
  if (xReadGroupAttempt(e, c, db, ctx, s)) return true;
  c.WriteNull();
  return false;
}

// Parses the whole request before anything runs, then picks one of two ways to run it: a single
// attempt inside a script, or attempts repeated by ExecuteBlocking elsewhere.
void cmdStreamXReadGroup(CommandEnv& e, Client& client, std::string_view name, Args args) {
  XReadGroupState s;
  // Stays at -1 when BLOCK is absent and is handed to ExecuteBlocking as it is.
  Duration timeout(-1);
  bool have_group = false;
  size_t i = 0;
  char buf[16];
  // The options come before STREAMS in any order; every option word has five letters, so
  // other words are not upper-cased at all.
  while (i < args.size()) {
    std::string_view w = args[i].size() == 5 ? word(args[i], buf) : std::string_view();
    if (w == "GROUP") {
      if (i + 2 >= args.size()) return wrongArgs(client, name);
      s.group = args[i + 1];
      s.consumer = args[i + 2];
      have_group = true;
      i += 3;
    } else if (w == "COUNT" || w == "BLOCK") {
      if (i + 1 >= args.size()) return wrongArgs(client, name);
      if (w == "COUNT") {
        // parseInt is given the client so that it can report a bad number itself; that is why a
        // false result just returns here.
        if (!parseInt(client, args[i + 1], &s.count)) return;
      } else {
        auto t = parseTimeoutMs(args[i + 1]);
        if (!t.ok()) return refuse(client, t.error());
        timeout = Duration(*t);
      }
      i += 2;
    } else if (w == "NOACK") {
      s.noack = true;
      ++i;
    } else {
      // The first word that is no option ends the loop. It has to be STREAMS, which is checked
      // once the group and the argument count are known to be present.
      break;
    }
  }
  // STREAMS is followed by n keys and then n ids; ">" stays as it is, other ids become disk ids
  // once here rather than on each attempt of a blocked read.
  if (!have_group) return refuse(client, errors::kSyntax);
  // STREAMS needs at least one key and one id after it, so three arguments must remain. The check
  // also guards the read of args[i] on the next line. The subtraction cannot wrap, since the loop
  // never moves i past the end.
  if (args.size() - i <= 2) return wrongArgs(client, name);
  if (word(args[i], buf) != "STREAMS") return refuse(client, errors::kSyntax);
  ++i;
  const size_t rest = args.size() - i;
  // Keys and ids come in equal numbers, so an odd rest cannot be split.
  if (rest % 2 != 0) return client.WriteError(kUnbalancedStreams);
  const size_t n = rest / 2;
  s.keys.assign(args.begin() + static_cast<std::ptrdiff_t>(i),
                args.begin() + static_cast<std::ptrdiff_t>(i + n));
  if (hasRepeatedKey(s.keys)) return client.WriteError(kRepeatedXReadGroupKeys);
  // Key k pairs with the id n places further on. For STREAMS a b > 5-0 the rest is 4 and n is 2,
  // so a reads new entries and b reads its history after 5-0.
  for (size_t k = 0; k < n; ++k) {
    const std::string& id = args[i + n + k];
    if (id == ">") {
      s.ids.push_back(id);
      continue;
    }
    std::string disk;
    // An id without a sequence part gets 0. As with parseInt, a failure has been reported by the
    // time this returns.
    if (!parseDiskId(client, id, 0, &disk)) return;
    s.ids.push_back(std::move(disk));
  }
  // A script cannot wait: it reads once and gets nil when nothing is there. Elsewhere the read
  // may block, so its state moves to the heap to outlive this frame across the attempts.
  Context& ctx = clients::GetContext(client);
  if (ctx.Script.Nested) {
    e.Execute(client, name, s.keys, bindWrite<XReadGroupState, runXReadGroupOnce>(e, client, s));
    return;
  }
  auto state = std::make_shared<XReadGroupState>(std::move(s));
  const std::vector<std::string> keys = state->keys;
  e.ExecuteBlocking(
      client, name, timeout, keys,
      [&e, state](Client& c, RedisDB& db, Context& cx) {
        // Each attempt works on the same shared state and reads tops and positions afresh, so
        // xReadGroupAttempt must leave the request's keys, ids and count as they were parsed.
        return xReadGroupAttempt(e, c, db, cx, *state);
      },
      [](Client& c) { c.WriteNull(); });
}

// ---- XGROUP ----

struct XGroupState {
  // `id` holds either a disk id or the literal "$", which CREATE can only resolve once it runs.
  std::string key, group, id, consumer;
  bool mkstream = false;
};

// "$" is resolved here and not in the parser, so that it means the newest entry at the time the
// group is created.
bool runXGroupCreate(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, XGroupState& s) {
  StreamStore ss(db);
  auto top = ss.LastWrittenId(s.key);
  if (!top.ok()) {
    c.WriteError(top.status.error());
    return false;
  }
  std::string id = s.id;
  // A stream without a last id gives the zero id, so whatever is added to it later counts as new
  // for the group.
  if (id == "$") id = top.value == store::kNoStreamId ? store::ZeroDiskStreamId() : top.value;
  auto r = ss.CreateGroup(s.key, s.group, std::move(id), s.mkstream);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    // A create that fails may still have made the key, so the result follows the events and not
    // the error alone.
    return store::IsKeyCreated(r.events);
  }
  c.WriteOK();
  // The event for a new key goes out before the one for the group, so listeners learn of the key
  // first.
  notifyNew(e, ctx, r.events, s.key);
  notifyStream(e, ctx, s.key, "xgroup-create");
  return true;
}

bool runXGroupSetId(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, XGroupState& s) {
  auto r = StreamStore(db).GroupSetId(s.key, s.group, s.id);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  c.WriteOK();
  notifyStream(e, ctx, s.key, "xgroup-setid");
  return true;
}

bool runXGroupDestroy(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, XGroupState& s) {
  auto r = StreamStore(db).DestroyGroup(s.key, s.group);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  c.WriteInt(r.value);
  // A value of 1 means a group was removed. For 0 the client gets the number, but no event is sent
  // and the return value reports no change.
  if (r.value == 1) notifyStream(e, ctx, s.key, "xgroup-destroy");
  return r.value == 1;
}

bool runXGroupCreateConsumer(CommandEnv& e, Client& c, RedisDB&, Context& ctx, XGroupState& s) {
  c.WriteInt(1);
  notifyStream(e, ctx, s.key, "xgroup-createconsumer");
  return false;
}

bool runXGroupDelConsumer(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, XGroupState& s) {
  auto r = StreamStore(db).DelConsumer(s.key, s.group, s.consumer);
  if (r.value.second) notifyStream(e, ctx, s.key, "xgroup-delconsumer");
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  // The result is a pair: `first` is the number to reply with, `second` tells whether the call
  // changed anything.
  c.WriteInt(r.value.first);
  return r.value.second;
}

// Every subcommand takes a key and a group, hence the minimum of three arguments. Arguments are
// copied into the state and checked here, and the chosen run function does the work on the store.
void cmdStreamXGroup(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  char buf[16];
  std::string_view sub = word(args[0], buf);
  XGroupState s;
  s.key = args[1];
  s.group = args[2];
  if (sub == "CREATE" || sub == "SETID") {
    if (args.size() < 4) return wrongArgs(client, name);
    // "$" is no id that parseDiskId should see, so it is kept as text.
    if (args[3] == "$") {
      s.id = "$";
    } else if (!parseDiskId(client, args[3], 0, &s.id)) {
      return;
    }
    if (sub == "SETID") {
      e.Execute(client, name, s.key, bindWrite<XGroupState, runXGroupSetId>(e, client, s));
      return;
    }
    for (size_t i = 4; i < args.size(); ++i) {
      // A buffer of its own leaves `sub` intact, which may still point into `buf`.
      char b2[16];
      if (word(args[i], b2) != "MKSTREAM") return refuse(client, errors::kSyntax);
      s.mkstream = true;
    }
    e.Execute(client, name, s.key, bindWrite<XGroupState, runXGroupCreate>(e, client, s));
  } else if (sub == "DESTROY") {
    e.Execute(client, name, s.key, bindWrite<XGroupState, runXGroupDestroy>(e, client, s));
  } else if (sub == "CREATECONSUMER") {
    ExecOptions o;
    o.ExemptFromLimits = true;
    e.Execute(client, name, s.key, bindWrite<XGroupState, runXGroupCreateConsumer>(e, client, s),
              o);
  } else if (sub == "DELCONSUMER") {
    if (args.size() < 4) return wrongArgs(client, name);
    s.consumer = args[3];
    e.Execute(client, name, s.key, bindWrite<XGroupState, runXGroupDelConsumer>(e, client, s));
  } else {
    refuse(client, errors::kSyntax);
  }
}

// ---- XACK, XACKDEL ----

struct XAckState {
  std::string key, group;
  std::vector<std::string> ids;  // disk ids, request order
  bool del = false;              // XACKDEL
  // Set by parseIdsBlock for XACKDEL; plain XACK never reads it.
  bool idsGiven = false;
  int strategy = store::kStreamKeepRef;
  std::string index;
};

// Serves both commands. XACK replies with one count; XACKDEL also deletes what was acknowledged
// and replies with one number per requested id, in request order.
bool runXAck(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, XAckState& s) {
  StreamStore ss(db);
  if (s.del && !s.idsGiven) {
    c.WriteInt(0);
    return false;
  }
  // Looked up before Ack, because the reply for a missing key depends on it: XACKDEL answers early
  // below, and XACK reports a key miss after its count.
  auto l = ss.entry(s.key, true);
  if (!l.status.ok()) {
    c.WriteError(l.status.error());
    return false;
  }
  // With no stream, each id gets -1: a request for two ids is answered with [-1, -1].
  if (!l.entry && s.del) {
    c.BeginArray(static_cast<int64_t>(s.ids.size()));
    for (size_t i = 0; i < s.ids.size(); ++i) c.WriteInt(-1);
    return false;
  }
  // The result holds the ids that were really acknowledged, which may be fewer than requested.
  // Only these go on to be deleted.
  auto r = ss.Ack(s.key, s.group, s.ids);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  if (!s.del) {
    c.WriteInt(static_cast<int64_t>(r.value.size()));
    if (!l.entry) notifyKeyMiss(e, ctx, s.key);
    return !r.value.empty();
  }
  DeleteResults results;
  int64_t deleted = 0;
  if (!r.value.empty()) {
    std::vector<std::string> acked = r.value;
    // Sorted on a copy, so xDel gets the ids in ascending order whatever order the client used.
    std::sort(acked.begin(), acked.end());
    auto d = xDel(e, db, ctx, s.key, acked, s.strategy, s.index, &results);
    if (!d.ok()) {
      c.WriteError(d.error());
      return false;
    }
    deleted = *d;
  }
  const std::set<std::string> acked(r.value.begin(), r.value.end());
  c.BeginArray(static_cast<int64_t>(s.ids.size()));
  for (const std::string& id : s.ids) {
    auto it = results.find(id);
    // An id gets its result from xDel only if it was acknowledged by this call; otherwise it gets
    // -1. If only the second of two ids was pending, the reply is -1 followed by the second id's
    // result.
    c.WriteInt(acked.contains(id) && it != results.end() ? it->second : -1);
  }
  if (deleted > 0) notifyStream(e, ctx, s.key, "xdel");
  return true;
}

// All ids are parsed before the command runs, so one bad id refuses the request with nothing
// acknowledged.
void cmdStreamXAck(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  XAckState s;
  s.key = args[0];
  s.group = args[1];
  for (size_t i = 2; i < args.size(); ++i) {
    std::string id;
    if (!parseCompleteDiskId(client, args[i], &id)) return;
    s.ids.push_back(std::move(id));
  }
  e.Execute(client, name, s.key, bindWrite<XAckState, runXAck>(e, client, s));
}

void cmdStreamXAckDel(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 3) return wrongArgs(client, name);
  XAckState s;
  s.key = args[0];
  s.group = args[1];
  s.del = true;
  std::vector<std::string> texts;
  if (!parseIdsBlock(client, args, 2, &s.strategy, &texts, &s.idsGiven)) return;
  for (const std::string& t : texts) {
    std::string id;
    if (!parseCompleteDiskId(client, t, &id)) return;
    s.ids.push_back(std::move(id));
  }
  // The index name travels twice: in the state, where xDel uses it, and in the options given to
  // Execute.
  s.index = streamIndexOf(e, s.key);
  const std::string index = s.index;
  e.Execute(client, name, s.key, bindWrite<XAckState, runXAck>(e, client, s), withIndex(index));
}

// ---- XCLAIM, XAUTOCLAIM ----

struct XClaimState {
  // Shared by both claim commands: `ids` is filled by XCLAIM, while `start` and `count` matter
  // only when autoClaim is set.
  std::string key, group, consumer;
  int64_t minIdle = 0;
  bool justId = false;
  std::vector<std::string> ids;  // XCLAIM
  std::string start;             // XAUTOCLAIM: "-" or a disk id
  int64_t count = 100;
  bool autoClaim = false;
};

// The two commands differ in the store call and in the reply. XAUTOCLAIM wraps its claims in an
// array of cursor, claimed and deleted; XCLAIM sends the claimed list alone.
bool runXClaim(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, XClaimState& s) {
  StreamStore ss(db);
  if (!db.Exists(s.key)) notifyKeyMiss(e, ctx, s.key);
  auto r = s.autoClaim
               ? ss.AutoClaim(s.key, s.group, s.consumer, s.minIdle, s.count, s.start, s.justId)
               : ss.Claim(s.key, s.group, s.consumer, s.minIdle, s.justId, s.ids);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return false;
  }
  if (s.autoClaim) {
    c.BeginArray(3);
    c.WriteBlob(r.value.cursor);
  }
  if (s.justId) {
    writeIds(c, r.value.claimed);
  } else {
    writeEntries(c, r.value.claimed);
  }
  if (s.autoClaim) writeIds(c, r.value.deleted);
  // Entries dropped from the pending list count as a change too, so the result can be true with
  // nothing claimed, even for XCLAIM, whose reply does not mention them.
  return !r.value.claimed.empty() || !r.value.deleted.empty();
}

void cmdStreamXClaim(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 5) return wrongArgs(client, name);
  XClaimState s;
  s.key = args[0];
  s.group = args[1];
  s.consumer = args[2];
  if (!parseInt(client, args[3], &s.minIdle)) return;
  size_t i = 4;
  // The ids have no count in front, so they run up to the first argument that is not a complete
  // id. In 5-1 5-2 JUSTID, two ids are taken and the options start at JUSTID.
  for (; i < args.size(); ++i) {
    auto id = store::ParseCompleteStreamId(args[i]);
    if (!id.ok()) break;
    s.ids.push_back(store::FormatDiskStreamId(*id));
  }
  char buf[16];
  for (; i < args.size(); ++i) {
    std::string_view w = word(args[i], buf);
    if (w == "JUSTID") {
      s.justId = true;
    } else if (w == "IDLE" || w == "TIME" || w == "RETRYCOUNT" || w == "FORCE" || w == "LASTID") {
      // Refused while parsing, so no entry changes owner when one of these options is present.
      return refuse(client, kClaimOptionsRefused);
    } else {
      break;
    }
  }
  e.Execute(client, name, s.key, bindWrite<XClaimState, runXClaim>(e, client, s));
}

void cmdStreamXAutoClaim(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 5) return wrongArgs(client, name);
  XClaimState s;
  s.autoClaim = true;
  s.key = args[0];
  s.group = args[1];
  s.consumer = args[2];
  if (!parseInt(client, args[3], &s.minIdle)) return;
  // "-" is passed through for AutoClaim to handle as the lowest start; anything else becomes a
  // disk id, with sequence 0 if none was given.
  if (args[4] == "-") {
    s.start = "-";
  } else if (!parseDiskId(client, args[4], 0, &s.start)) {
    return;
  }
  char buf[16];
  for (size_t i = 5; i < args.size(); ++i) {
    std::string_view w = word(args[i], buf);
    if (w == "COUNT") {
      if (i + 1 >= args.size()) return refuse(client, errors::kSyntax);
      if (!parseInt(client, args[i + 1], &s.count)) return;
      // Steps over the number; the loop's own increment steps over the word COUNT.
      ++i;
    } else if (w == "JUSTID") {
      s.justId = true;
    } else {
      break;
    }
  }
  e.Execute(client, name, s.key, bindWrite<XClaimState, runXClaim>(e, client, s));
}

// ---- XPENDING ----

struct XPendingState {
  std::string key, group, consumer;
  bool extended = false;
  // Once parsed, both ends are inclusive: an exclusive bound has already been moved by one id.
  std::string start = "-", end = "+";
  int64_t count = 0;
  int64_t minIdle = 0;
};

// Answers in one of two shapes: a row for each pending entry in the extended form, or a single
// four-part summary.
void runXPending(CommandEnv& e, Client& c, RedisDB& db, Context& ctx, XPendingState& s) {
  StreamStore ss(db);
  if (!db.Exists(s.key)) notifyKeyMiss(e, ctx, s.key);
  if (s.extended) {
    auto r = ss.PendingExtended(s.key, s.group, s.consumer, s.start, s.end, s.count, s.minIdle);
    if (!r.ok()) {
      c.WriteError(r.status.error());
      return;
    }
    c.BeginArray(static_cast<int64_t>(r.value.size()));
    for (const store::StreamPendingExtendedEntry& p : r.value) {
      c.BeginArray(4);
      c.WriteBlob(p.Id);
      c.WriteBlob(p.Consumer);
      c.WriteInt(p.IdleMs);
      c.WriteInt(p.Deliveries);
    }
    return;
  }
  auto r = ss.PendingSummary(s.key, s.group);
  if (!r.ok()) {
    c.WriteError(r.status.error());
    return;
  }
  c.BeginArray(4);
  c.WriteInt(r.value.total);
  // With nothing pending, three nils fill the places of first id, last id and consumers, so the
  // summary still has four elements.
  if (r.value.total == 0) {
    c.WriteNull();
    c.WriteNull();
    c.WriteNull();
    return;
  }
  c.WriteBlob(r.value.first);
  c.WriteBlob(r.value.last);
  c.BeginArray(static_cast<int64_t>(r.value.consumers.size()));
  for (const auto& [name, n] : r.value.consumers) {
    c.BeginArray(2);
    c.WriteBlob(name);
    // The protocol sends each consumer's count as text here, unlike the total above, which is an
    // integer.
    c.WriteBlob(store::FormatDecimalInt(n));
  }
}

void cmdStreamXPending(CommandEnv& e, Client& client, std::string_view name, Args args) {
  if (args.size() < 2) return wrongArgs(client, name);
  XPendingState s;
  s.key = args[0];
  s.group = args[1];
  // Any argument past the group selects the extended form, which then needs start, end and count,
  // with IDLE allowed only in front of them.
  if (args.size() > 2) {
    s.extended = true;
    size_t i = 2;
    char buf[16];
    if (word(args[i], buf) == "IDLE") {
      if (i + 1 >= args.size()) return wrongArgs(client, name);
      if (!parseInt(client, args[i + 1], &s.minIdle)) return;
      i += 2;
    }
    if (args.size() - i < 3) return wrongArgs(client, name);
    const std::string& start = args[i];
    const std::string& end = args[i + 1];
    if (start != "-") {
      if (!start.empty() && start[0] == '(') {
        // "(" makes the bound exclusive, so "(5-3" as a start becomes 5-4. As an end it goes the
        // other way, to 5-2.
        auto r = store::NextDiskStreamId(std::string_view(start).substr(1), 0);
        if (!r.ok()) return refuse(client, r.error());
        s.start = std::move(*r);
      } else if (!parseDiskId(client, start, 0, &s.start)) {
        return;
      }
    }
    if (end != "+") {
      if (!end.empty() && end[0] == '(') {
        auto r = store::PreviousDiskStreamId(std::string_view(end).substr(1), kMaxSeq);
        if (!r.ok()) return refuse(client, r.error());
        s.end = std::move(*r);
      } else if (!parseDiskId(client, end, kMaxSeq, &s.end)) {
        return;
      }
    }
    if (!parseInt(client, args[i + 2], &s.count)) return;
    // Left empty when the client names no consumer.
    if (args.size() > i + 3) s.consumer = args[i + 3];
  }
  // This is the one command here that runs through Query and bindRead; its run function returns
  // nothing because it has no change to report.
  e.Query(client, name, s.key, bindRead<XPendingState, runXPending>(e, client, s));
}

const NamedHandler kGroupHandlers[] = {
    {"XACK", cmdStreamXAck},         {"XAUTOCLAIM", cmdStreamXAutoClaim},
    {"XCLAIM", cmdStreamXClaim},     {"XGROUP", cmdStreamXGroup},
    {"XPENDING", cmdStreamXPending}, {"XREADGROUP", cmdStreamXReadGroup},
    {"XACKDEL", cmdStreamXAckDel},
};

}  // namespace

// The table and its handlers are private to this file, so the commands become reachable only
// through this call.
void streamcmd::RegisterStreamGroupCommands() {
  for (const NamedHandler& h : kGroupHandlers) RegisterCmd(h.name, h.handler);
}

}  // namespace kv::engine

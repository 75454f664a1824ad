#include "service/partition/partition.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "service/namespace/keys.h"
#include "service/proto/task.pb.h"
#include "service/util/keyhash/key_hash.h"
#include "service/util/lua/flow_scripts.h"
#include "service/util/random/random.h"
#include "service/util/sync/end_of_batch.h"
#include "service/util/sync/thread_pool.h"

namespace zolvex::partition {

namespace {

// One command's arguments, each moved or copied in once: a braced list would copy every text
// again out of the list, a message's record and a task's bytes among them.
template <class... A>
std::vector<std::string> Args(A&&... args) {
  std::vector<std::string> out;
  out.reserve(sizeof...(args));
  (out.emplace_back(std::forward<A>(args)), ...);
  return out;
}

std::string Pad4(int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(n));
  return buf;
}

base::Result<std::string> WakerBytes(std::string_view user, std::string_view key) {
  proto::Task t;
  t.set_userid(std::string(user));
  t.set_flowcontrolkey(std::string(key));
  auto b = proto::Marshal(t);
  if (!b.ok()) return b.error().Wrap("failed to marshal task");
  return b;
}

const char* ReplyTypeName(redis::Reply::Type t) {
  switch (t) {
    case redis::Reply::Type::kNil:
      return "<nil>";
    case redis::Reply::Type::kStatus:
      return "string";
    case redis::Reply::Type::kError:
      return "error";
    case redis::Reply::Type::kInteger:
      return "int64";
    case redis::Reply::Type::kString:
      return "string";
    case redis::Reply::Type::kArray:
      return "[]interface {}";
  }
  return "unknown";
}

// Decodes one member of a script's list reply: a task's bytes.
base::Status DecodeTaskMember(const redis::Reply& m, proto::Task* task) {
  if (m.type != redis::Reply::Type::kString) {
    std::string shown = m.type == redis::Reply::Type::kInteger ? std::to_string(m.integer) : m.str;
    return base::Error("invalid member type -> " + shown + ": " + ReplyTypeName(m.type));
  }
  return proto::Unmarshal(m.str, task);
}

// Passes each member of a script's list reply to fn, in order.
base::Status ForEachMember(const redis::Cmd& cmd, const TaskCallback& fn) {
  if (cmd.Err()) return *cmd.Err();
  const redis::Reply& r = cmd.Value();
  if (r.type != redis::Reply::Type::kArray) {
    return base::Error(std::string("invalid type: ") + ReplyTypeName(r.type));
  }
  for (const redis::Reply& m : r.elements) {
    proto::Task task;
    ZV_RETURN_IF_ERROR(DecodeTaskMember(m, &task));
    fn(m.str, task);
  }
  return base::Ok();
}

base::Result<int64_t> ParseInt(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    return base::Error("strconv.ParseInt: parsing \"" + s + "\": invalid syntax");
  }
  return v;
}

}  // namespace

std::string WaitSpillKey(std::string_view wait_list) {
  std::string rest(wait_list.substr(std::min(wait_list.size(), ns::kWaitListPrefix.size())));
  return "zolvex:partition:waitspill:" + rest;
}

std::string WaitSpillList(std::string_view wait_list, int64_t n) {
  return WaitSpillKey(wait_list) + ":" + std::to_string(n);
}

std::vector<std::string> GlobalRoomKeys(std::string_view user, int64_t partition_count) {
  std::vector<std::string> keys = {ns::ParallelismMaxKey(user, ns::kUnboundFlowControlKey),
                                   ns::ParallelismCountKey(user, ns::kUnboundFlowControlKey),
                                   std::string(ns::kGlobalWakerKey)};
  for (int64_t i = 0; i < std::max<int64_t>(partition_count, 1); ++i) {
    keys.push_back(ns::WakerKey(i));
  }
  return keys;
}

std::shared_ptr<Partition> Partition::New(std::string database_id, int64_t sequence,
                                          int64_t partition_count, std::shared_ptr<Client> client,
                                          std::shared_ptr<util::sync::WakerGroup> wakers,
                                          ReadySetLayout layout) {
  std::shared_ptr<Partition> p(new Partition());
  p->wakers_ = wakers != nullptr ? std::move(wakers)
                                 : std::make_shared<util::sync::WakerGroup>(
                                       static_cast<size_t>(std::max<int64_t>(partition_count, 1)));
  p->id_ = database_id + ":" + Pad4(sequence);
  p->database_id_ = std::move(database_id);
  p->sequence_ = sequence;
  p->sorted_set_key_ = ns::PartitionKey(sequence);
  p->waker_set_key_ = ns::WakerKey(sequence);
  p->pel_key_ = ns::PelKey(sequence);
  p->client_ = std::move(client);
  p->partition_count_ = partition_count;
  p->schedule_sorted_set_key_ = ns::PartitionScheduleKey(sequence);
  p->schedule_pel_key_ = ns::PelScheduleKey(sequence);
  p->layout_ = layout;
  p->layout_.ReadySetCapacity = std::max<int64_t>(p->layout_.ReadySetCapacity, 0);
  p->layout_.OverflowSets = std::max<int64_t>(p->layout_.OverflowSets, 1);
  p->layout_.WaitListCapacity = std::max<int64_t>(p->layout_.WaitListCapacity, 1);
  p->layout_.OverflowTurn = std::max<int64_t>(p->layout_.OverflowTurn, 1);
  // Processes (and restarts) sharing the partition begin their turns on different sets.
  p->first_turn_ = util::random::Uint64n(static_cast<uint64_t>(p->layout_.OverflowSets));
  p->overflow_index_key_ = p->sorted_set_key_ + ":overflow";
  for (int64_t i = 0; i < p->layout_.OverflowSets; ++i) {
    p->overflow_keys_.push_back(p->overflow_index_key_ + ":" + std::to_string(i));
  }
  p->acks_ = std::make_shared<AckQueue>();
  return p;
}

std::vector<std::string> Partition::ReadySetKeys() const {
  std::vector<std::string> keys;
  keys.reserve(overflow_keys_.size() + 1);
  keys.push_back(sorted_set_key_);
  keys.insert(keys.end(), overflow_keys_.begin(), overflow_keys_.end());
  return keys;
}

namespace {

base::Result<std::string> Outcome(const redis::Cmd& c) {
  if (c.Err()) return *c.Err();
  return c.Value().str;
}

}  // namespace

Partition::StoreOutcome Partition::insert(const Context& in_ctx, const proto::Task& task,
                                          const std::string* message_key,
                                          const std::string* message_bytes,
                                          const Companions* with) {
  StoreOutcome out;
  auto b = proto::Marshal(task);
  if (!b.ok()) {
    out.task = b.error();
    return out;
  }
  const Context ctx = with != nullptr ? redisutil::WithNoRetryWhenOutcomeUnknown(in_ctx) : in_ctx;
  const size_t before = with != nullptr ? with->before.size() : 0;
  std::optional<SpilledInsert> spilled;
  std::vector<std::vector<std::string>> cmds;
  Grouped layout;
  if (const std::string* set = groupedSet(message_key != nullptr)) {
    cmds = groupedInsert(*set, *b, task.notbefore(), message_key ? *message_key : std::string(),
                         message_bytes ? *message_bytes : std::string(),
                         with != nullptr ? *with : Companions{}, &layout);
  } else {
    const std::string* spill = nullptr;
    if (message_key != nullptr) {
      spill = &turnSet();
    } else {
      // A task already held stays where it is: the script looks in the set named for it.
      auto held = heldOverflowSet(ctx, *b);
      if (!held.ok()) {
        out.task = held.error().Wrap("failed to insert task");
        return out;
      }
      spill = *held != nullptr ? *held : &overflowSetFor(*b);
    }
    spilled = spilledInsert(*b, *spill, task.notbefore(), message_key, message_bytes, with);
    cmds = std::move(spilled->cmds);
  }
  redis::Pipeliner p = client_->GroupTxPipeline();
  std::vector<const redis::Cmd*> sent;
  for (auto& args : cmds) sent.push_back(p.Do(std::move(args)));
  base::Status st = p.Exec(ctx);
  out = spilled ? spilledOutcome(ctx, *spilled, sent, before, std::move(st))
                : groupedOutcome(sent, layout, std::move(st));
  notifyDue(task.notbefore(), out);
  return out;
}

base::Result<const std::string*> Partition::heldOverflowSet(const Context& ctx,
                                                            const std::string& task_bytes) {
  redis::Pipeliner p = client_->Pipeline();
  std::vector<const redis::Cmd*> scores;
  scores.reserve(overflow_keys_.size());
  for (const std::string& key : overflow_keys_) {
    scores.push_back(p.Do({"ZSCORE", key, task_bytes}));
  }
  (void)p.Exec(ctx);  // nil replies fail it too: each reply is read below
  for (size_t i = 0; i < scores.size(); ++i) {
    const redis::Cmd& c = *scores[i];
    if (!c.Err()) return &overflow_keys_[i];
    // A key of another kind holds no task; the placing script tells that error if it matters.
    if (c.Err()->Is(redis::Nil()) || c.Value().type == redis::Reply::Type::kError) continue;
    return c.Err()->Wrap("failed to look for the task in the overflow sets");
  }
  return nullptr;
}

Partition::SpilledInsert Partition::spilledInsert(const std::string& task_bytes,
                                                  const std::string& spill, int64_t due,
                                                  const std::string* message_key,
                                                  const std::string* message_bytes,
                                                  const Companions* with) const {
  SpilledInsert in;
  in.keys = {sorted_set_key_, spill, overflow_index_key_};
  in.args = {std::to_string(due), task_bytes, std::to_string(layout_.ReadySetCapacity)};
  if (message_key != nullptr) {
    in.keys.push_back(*message_key);
    in.args.push_back(*message_bytes);
  }
  // The placing script takes no companions: they go first, in the same grouped transaction
  // (it runs them in order, so nobody sees the task before them), and the script runs after
  // them whatever their outcomes. Concurrent inserts share one exchange, so their scripts
  // do not queue one by one for the ready set's locks.
  if (with != nullptr) {
    for (const auto& cmd : with->before) in.cmds.push_back(cmd);
    for (const auto& cmd : with->after) in.cmds.push_back(cmd);
  }
  std::vector<std::string> argv = {"EVALSHA", lua::InsertTaskScript().Hash(),
                                   std::to_string(in.keys.size())};
  argv.insert(argv.end(), in.keys.begin(), in.keys.end());
  argv.insert(argv.end(), in.args.begin(), in.args.end());
  in.cmds.push_back(std::move(argv));
  return in;
}

Partition::StoreOutcome Partition::spilledOutcome(const Context& ctx, const SpilledInsert& in,
                                                  std::span<const redis::Cmd* const> cmds,
                                                  size_t before, base::Status st) {
  StoreOutcome out;
  for (size_t i = 0; i + 1 < cmds.size(); ++i) {
    (i < before ? out.before : out.after).push_back(Outcome(*cmds[i]));
  }
  redis::Cmd c = *cmds.back();
  // A failed exchange (or a transaction that did not run) fails every command; a companion's
  // own error reply is its own outcome alone.
  if (!st.ok() && std::none_of(cmds.begin(), cmds.end(), [](auto* x) { return x->Err(); })) {
    out.message = st.error();
    out.task = st.error().Wrap("failed to insert task");
    return out;
  }
  if (lua::Script::Lost(c)) {
    // A server that lost the script: once more.
    c = lua::InsertTaskScript().Run(ctx, *client_, in.keys, in.args);
  }
  const redis::Reply& r = c.Value();
  if (c.Err()) {
    out.message = *c.Err();
    out.task = c.Err()->Wrap("failed to insert task");
  } else if (r.type != redis::Reply::Type::kArray || r.elements.size() < 2) {
    base::Error e(std::string("invalid type: ") + ReplyTypeName(r.type));
    out.message = e;
    out.task = e.Wrap("failed to insert task");
  } else {
    if (!r.elements[0].str.empty()) out.message = base::Error(r.elements[0].str);
    if (!r.elements[1].str.empty()) {
      out.task = base::Error(r.elements[1].str).Wrap("failed to insert task");
    }
    if (r.elements.size() == 4) {
      seen_ready_.store(r.elements[2].integer, std::memory_order_relaxed);
      seen_spilled_.store(r.elements[3].integer, std::memory_order_relaxed);
    }
  }
  return out;
}

const std::string& Partition::overflowSetFor(const std::string& task_bytes) const {
  return overflow_keys_[util::KeyHash(task_bytes) % static_cast<uint64_t>(overflow_keys_.size())];
}

const std::string& Partition::turnSet() const {
  const uint64_t turn = turn_inserts_.fetch_add(1, std::memory_order_relaxed) /
                        static_cast<uint64_t>(layout_.OverflowTurn);
  return overflow_keys_[(first_turn_ + turn) % overflow_keys_.size()];
}

const std::string* Partition::groupedSet(bool new_task) const {
  const int64_t ready_seen = seen_ready_.load(std::memory_order_relaxed);
  if (ready_seen < 0) return nullptr;
  // Well below the capacity the task can only belong in the ready set, unless a set it may
  // already be in holds spilled tasks.
  if (ready_seen + layout_.Margin < layout_.ReadySetCapacity &&
      (new_task || seen_spilled_.load(std::memory_order_relaxed) == 0)) {
    return &sorted_set_key_;
  }
  // A full ready set takes nothing new: the script would put a task no set holds into its
  // overflow set, and so does the transaction. A ready set emptied meanwhile below its capacity
  // only makes this task wait in an overflow set, which the polls merge in score order alike,
  // until the next reading of the sizes hands the filling back to the script.
  if (new_task && ready_seen >= layout_.ReadySetCapacity) return &turnSet();
  return nullptr;
}

std::vector<std::vector<std::string>> Partition::groupedInsert(
    const std::string& set, std::string task_bytes, int64_t due, std::string message_key,
    std::string message_bytes, Companions with, Grouped* layout) const {
  std::vector<std::vector<std::string>> cmds;
  cmds.reserve(6 + with.before.size() + with.after.size());
  layout->before = with.before.size();
  layout->with_message = !message_key.empty();
  layout->indexed = set != sorted_set_key_;
  for (auto& c : with.before) cmds.push_back(std::move(c));
  if (!message_key.empty())
    cmds.push_back(Args("SET", std::move(message_key), std::move(message_bytes)));
  std::string score = std::to_string(due);
  // An overflow set is indexed by its earliest task, as the placing script keeps it.
  if (layout->indexed) {
    cmds.push_back(Args("ZADD", set, score, std::move(task_bytes)));
    cmds.push_back(Args("ZADD", overflow_index_key_, "LT", std::move(score), set));
  } else {
    cmds.push_back(Args("ZADD", set, std::move(score), std::move(task_bytes)));
  }
  for (auto& c : with.after) cmds.push_back(std::move(c));
  // The sizes go with one insert in `SizesEvery()`: the others are counted by the margin.
  layout->sizes = grouped_inserts_.fetch_add(1, std::memory_order_relaxed) % SizesEvery() == 0;
  if (layout->sizes) {
    cmds.push_back({"ZCARD", sorted_set_key_});
    cmds.push_back({"ZCARD", overflow_index_key_});
  }
  return cmds;
}

size_t Partition::SizesEvery() const {
  // Inserts between two readings of the sizes may fill the ready set past what was seen: a
  // 64th of the margin (a margin of 1000 reads the sizes with every 15th insert), never more
  // than 16, and every insert for a margin below 128.
  return static_cast<size_t>(std::clamp<int64_t>(layout_.Margin / 64, 1, 16));
}

Partition::StoreOutcome Partition::groupedOutcome(std::span<const redis::Cmd* const> cmds,
                                                  const Grouped& layout, base::Status st) {
  StoreOutcome out;
  const bool sizes = layout.sizes;
  out.before.reserve(layout.before);
  out.after.reserve(cmds.size() - layout.before);
  size_t i = 0;
  for (; i < layout.before; ++i) out.before.push_back(Outcome(*cmds[i]));
  const redis::Cmd* set = layout.with_message ? cmds[i++] : nullptr;
  const redis::Cmd* add = cmds[i++];
  const redis::Cmd* index = layout.indexed ? cmds[i++] : nullptr;
  // The two sizes close the commands when this insert reads them.
  const size_t after_end = sizes ? cmds.size() - 2 : cmds.size();
  for (; i < after_end; ++i) out.after.push_back(Outcome(*cmds[i]));
  const redis::Cmd* ready = sizes ? cmds[i] : nullptr;
  const redis::Cmd* spilled = sizes ? cmds[i + 1] : nullptr;
  if (set != nullptr && set->Err()) out.message = *set->Err();
  // A task its overflow index does not name would wait unseen: that fails the insert too.
  if (add->Err()) {
    out.task = add->Err()->Wrap("failed to insert task");
  } else if (index != nullptr && index->Err()) {
    out.task = index->Err()->Wrap("failed to insert task");
  }
  // A failed exchange (or a transaction that did not run) fails every command, the record and
  // the task among them; a companion's own error reply is its own outcome alone.
  if (!st.ok() && std::none_of(cmds.begin(), cmds.end(), [](auto* c) { return c->Err(); })) {
    out.message = st.error();
    out.task = st.error().Wrap("failed to insert task");
  }
  if (sizes) {
    if (auto n = ready->Int(); n.ok()) seen_ready_.store(*n, std::memory_order_relaxed);
    if (auto n = spilled->Int(); n.ok()) seen_spilled_.store(*n, std::memory_order_relaxed);
  }
  return out;
}

void Partition::notifyDue(int64_t due, const StoreOutcome& out) const {
  if (!out.message.ok() || !out.task.ok()) return;
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  if (due <= now_ms) ReadyWaker().Notify();
}

void Partition::InsertWithMessageAsync(const Context& in_ctx, const proto::Task& task,
                                       std::string message_key, std::string message_bytes,
                                       Companions with, StoreDone done) {
  auto b = proto::Marshal(task);
  if (!b.ok()) {
    StoreOutcome out;
    out.task = b.error();
    done(std::move(out));
    return;
  }
  // As InsertWithMessage with companions: the exchange is tried once.
  const Context ctx = redisutil::WithNoRetryWhenOutcomeUnknown(in_ctx);
  const size_t before = with.before.size();
  const int64_t due = task.notbefore();
  // Where the placing script inserts, its keys and arguments stay for a second run should the
  // server have lost it.
  std::shared_ptr<SpilledInsert> spilled;
  std::vector<std::vector<std::string>> cmds;
  Grouped layout;
  if (const std::string* set = groupedSet(true)) {
    cmds = groupedInsert(*set, std::move(*b), due, std::move(message_key), std::move(message_bytes),
                         std::move(with), &layout);
  } else {
    spilled = std::make_shared<SpilledInsert>(
        spilledInsert(*b, turnSet(), due, &message_key, &message_bytes, &with));
    cmds = std::move(spilled->cmds);
  }
  client_->GroupTxAsync(ctx, std::move(cmds),
                        [this, ctx, spilled, before, due, layout, done = std::move(done)](
                            base::Status st, std::vector<redis::Cmd>& c) {
                          std::vector<const redis::Cmd*> sent;
                          sent.reserve(c.size());
                          for (const redis::Cmd& cmd : c) sent.push_back(&cmd);
                          StoreOutcome out =
                              spilled ? spilledOutcome(ctx, *spilled, sent, before, std::move(st))
                                      : groupedOutcome(sent, layout, std::move(st));
                          notifyDue(due, out);
                          done(std::move(out));
                        });
}

base::Status Partition::Insert(const Context& ctx, const proto::Task& task) {
  return insert(ctx, task, nullptr, nullptr, nullptr).task;
}

Partition::StoreOutcome Partition::InsertWithMessage(const Context& ctx, const proto::Task& task,
                                                     const std::string& message_key,
                                                     const std::string& message_bytes,
                                                     const Companions* with) {
  return insert(ctx, task, &message_key, &message_bytes, with);
}

base::Result<bool> Partition::InsertSchedule(const Context& ctx, int64_t time_ms,
                                             const proto::Task& task) {
  ZV_ASSIGN_OR_RETURN(std::string b, proto::Marshal(task));
  redis::Cmd c = client_->Do(ctx, {"ZADD", schedule_sorted_set_key_, std::to_string(time_ms), b});
  ZV_ASSIGN_OR_RETURN(int64_t n, c.Int());
  return n == 1;
}

namespace {

// At most this many tasks per claim, so that one claim names a bounded number of keys and holds
// their locks briefly; a poll for more runs claims one after another while each takes all it
// may.
constexpr int64_t kMaxClaim = 128;
// Claims in a row that leave something due for want of a named key, at most.
constexpr int kClaimRetries = 3;
// Wait lists whose heads the next survey reads, at most.
constexpr size_t kRecentLists = 64;
// A claim names the message keys of at most this many more tasks per user and source (the due
// tasks, each wait list) than the user's global parallelism has room for when the claim is
// prepared: the others cannot be taken (acknowledgements that free room meanwhile are what the
// spare covers), and every key named costs the claim a lookup. A task beyond it is left for the
// next claim, or taken without its record, which the attempt then reads.
constexpr int64_t kClaimSpare = 16;
// The global limit where none is stored (as the scripts take it).
constexpr int64_t kDefaultGlobalLimit = 1000;

// A surveyed figure (a limit or a count): `absent` when the key is missing, none when it does
// not read as an integer.
std::optional<int64_t> SurveyedFigure(const redis::Reply& r, int64_t absent) {
  if (r.type == redis::Reply::Type::kNil) return absent;
  if (r.type != redis::Reply::Type::kString) return std::nullopt;
  auto v = ParseInt(r.str);
  if (!v.ok()) return std::nullopt;
  return *v;
}

// Whether the survey's figures show that no user of `global_wakers` (waker records) has global
// room left. Not when a waker does not decode or a user's figures were not surveyed or do not
// read: the claim then finds out itself.
bool NoGlobalRoom(const std::vector<std::string>& global_wakers,
                  const std::map<std::string, const redis::Reply*>& surveyed_rooms) {
  for (const std::string& b : global_wakers) {
    proto::Task t;
    if (!proto::Unmarshal(b, &t).ok()) return false;
    auto at = surveyed_rooms.find(t.userid());
    if (at == surveyed_rooms.end()) return false;
    auto limit = SurveyedFigure(at->second->elements[0], kDefaultGlobalLimit);
    auto count = SurveyedFigure(at->second->elements[1], 0);
    if (!limit || !count || std::abs(*limit) > *count) return false;
  }
  return true;
}

// Appends to `out` the eight texts the claim reads a task by in place of decoding its bytes
// (see ForEachReadyTaskScript): only for a delivery task whose bytes are exactly the encoding of
// its fields (nothing unknown, repeated or written in a longer form than needed), so that
// decoding them in the script would read those very fields, and whose numbers it reads as
// they are here (not negative). False, with nothing appended, for any other task.
bool AddClaimFacts(const std::string& bytes, const proto::Task& t, std::vector<std::string>* out) {
  if (!t.scheduleid().empty() || !t.waiterid().empty()) return false;
  if (!t.GetReflection()->GetUnknownFields(t).empty() || t.ByteSizeLong() != bytes.size()) {
    return false;
  }
  if (t.globalparallelism() < 0 || t.rate() < 0 || t.period() < 0 || t.parallelism() < 0) {
    return false;
  }
  auto number = [](int32_t v) { return v == 0 ? std::string() : std::to_string(v); };
  out->push_back(bytes);
  out->push_back(t.userid());
  out->push_back(t.messageid());
  out->push_back(t.flowcontrolkey());
  out->push_back(number(t.globalparallelism()));
  out->push_back(number(t.rate()));
  out->push_back(number(t.period()));
  out->push_back(number(t.parallelism()));
  return true;
}

base::Result<std::vector<std::string>> Members(const redis::Reply& r) {
  if (r.type != redis::Reply::Type::kArray) {
    return base::Error(std::string("invalid type: ") + ReplyTypeName(r.type));
  }
  std::vector<std::string> out;
  out.reserve(r.elements.size());
  for (const redis::Reply& m : r.elements) out.push_back(m.str);
  return out;
}

// The tasks of a list of task bytes each followed by its score.
base::Result<std::vector<std::string>> TasksOfScored(const redis::Reply& r) {
  if (r.type != redis::Reply::Type::kArray || r.elements.size() % 2 != 0) {
    return base::Error(std::string("invalid type: ") + ReplyTypeName(r.type));
  }
  std::vector<std::string> out;
  out.reserve(r.elements.size() / 2);
  for (size_t i = 0; i < r.elements.size(); i += 2) out.push_back(r.elements[i].str);
  return out;
}

}  // namespace

base::Status Partition::ForEachReadyTask(const Context& ctx, int64_t limit,
                                         const TaskCallback& fn) {
  return ForEachReadyTaskWithRecord(
      ctx, limit,
      [&fn](const std::string& bytes, const proto::Task& task, std::string) { fn(bytes, task); });
}

base::Status Partition::ForEachReadyTaskWithRecord(const Context& ctx, int64_t limit,
                                                   const TaskWithRecordCallback& fn,
                                                   const std::function<void()>& claimed) {
  int retries = 0;
  while (limit > 0) {
    const int64_t n = std::min(limit, kMaxClaim);
    int64_t left = n;
    auto again_or = claimReady(ctx, n, fn, &left);
    if (claimed && left < n) claimed();
    ZV_ASSIGN_OR_RETURN(bool again, std::move(again_or));
    limit -= n - left;
    if (again) {
      if (++retries > kClaimRetries) break;
    } else if (left > 0) {
      break;  // all that is due and allowed is taken
    }
  }
  return base::Ok();
}

base::Result<bool> Partition::claimReady(const Context& ctx, int64_t n,
                                         const TaskWithRecordCallback& fn, int64_t* left) {
  // 1. What is due: the wakers and tasks a claim of n may take.
  //    The overflow sets are named only while one is due (see name_overflow_).
  bool with_overflow = name_overflow_.load(std::memory_order_relaxed);
  std::vector<std::string> survey_keys = {sorted_set_key_, waker_set_key_, overflow_index_key_,
                                          std::string(ns::kGlobalWakerKey)};
  if (with_overflow) {
    survey_keys.insert(survey_keys.end(), overflow_keys_.begin(), overflow_keys_.end());
  }
  // The wait lists the last claim reached: the survey reads their heads too.
  // And the global limits and counters of the users it reached: the claim needs no other read
  // first when it reaches the same users and lists again.
  std::vector<std::string> hinted;
  std::vector<std::string> hinted_users;
  std::vector<std::string> hinted_list_users;
  {
    std::lock_guard lock(lists_mu_);
    hinted = recent_lists_;
    hinted_users = recent_users_;
    hinted_list_users = recent_list_users_;
  }
  for (const std::string& l : hinted) {
    survey_keys.push_back(l);
    survey_keys.push_back(WaitSpillKey(l));
  }
  for (const std::string& u : hinted_users) {
    survey_keys.push_back(ns::ParallelismMaxKey(u, ns::kUnboundFlowControlKey));
    survey_keys.push_back(ns::ParallelismCountKey(u, ns::kUnboundFlowControlKey));
  }
  // Each wait list's user, by its place among the users surveyed: the survey reads no more of
  // the list's heads than the claim may name (see add_message below).
  std::vector<std::string> survey_args = {std::to_string(n), "", std::to_string(hinted.size()),
                                          std::to_string(kClaimSpare)};
  for (size_t i = 0; i < hinted.size(); ++i) {
    size_t at = 0;
    if (i < hinted_list_users.size()) {
      auto u = std::find(hinted_users.begin(), hinted_users.end(), hinted_list_users[i]);
      if (u != hinted_users.end()) at = static_cast<size_t>(u - hinted_users.begin()) + 1;
    }
    survey_args.push_back(std::to_string(at));
  }
  auto survey = [&] {
    survey_args[1] = std::to_string(with_overflow ? overflow_keys_.size() : 0);
    return lua::ReadyTaskSurveyScript().Run(ctx, *client_, survey_keys, survey_args);
  };
  auto spilled = [](const redis::Cmd& c) {
    const redis::Reply& r = c.Value();
    return !c.Err() && r.type == redis::Reply::Type::kArray && r.elements.size() == 7 &&
           r.elements[6].integer == 1;
  };
  redis::Cmd s = survey();
  if (!with_overflow && spilled(s)) {
    with_overflow = true;
    survey_keys.insert(survey_keys.begin() + 4, overflow_keys_.begin(), overflow_keys_.end());
    s = survey();
  }
  if (s.Err()) return *s.Err();
  name_overflow_.store(with_overflow && spilled(s), std::memory_order_relaxed);
  const redis::Reply& sr = s.Value();
  if (sr.type != redis::Reply::Type::kArray || sr.elements.size() != 7 ||
      sr.elements[3].elements.size() != hinted.size() ||
      sr.elements[4].elements.size() != hinted.size() ||
      sr.elements[5].elements.size() != hinted_users.size()) {
    return base::Error(std::string("invalid type: ") + ReplyTypeName(sr.type));
  }
  std::map<std::string, const redis::Reply*> surveyed_rooms;
  for (size_t i = 0; i < hinted_users.size(); ++i) {
    const redis::Reply& r = sr.elements[5].elements[i];
    if (r.type == redis::Reply::Type::kArray && r.elements.size() == 2) {
      surveyed_rooms[hinted_users[i]] = &r;
    }
  }
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> global_wakers, Members(sr.elements[0]));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> wakers, Members(sr.elements[1]));
  ZV_ASSIGN_OR_RETURN(std::vector<std::string> due, TasksOfScored(sr.elements[2]));
  // Tasks wait for room (their wakers are set): the acknowledgement that frees it should find a
  // poll at once. Also set below when the claim parks due tasks.
  waiting_.store(!global_wakers.empty() || !wakers.empty(), std::memory_order_relaxed);
  if (global_wakers.empty() && wakers.empty() && due.empty()) return false;
  if (wakers.empty() && due.empty() && NoGlobalRoom(global_wakers, surveyed_rooms)) {
    // Only users without global room wait: a claim could take none of their tasks. The
    // acknowledgement that frees room wakes the next poll (or hands the room on itself).
    return false;
  }

  // 2. The keys they reach: each user's global limit, counter and lists, each flow-control key's
  //    limits, counters and wait list, and the messages at the heads of those wait lists and of
  //    the due tasks (a task a claim puts on a wait list may come off it in the same claim), as
  //    many of them per user and source as the user's global room allows, with a spare.
  std::set<std::string> users;
  std::set<std::pair<std::string, std::string>> flows;
  // "<user>\n<message id>" and whether its cancel marker is named too: a task at the head of a
  // wait list leaves it without its record only by dropping that marker; a due task is taken or
  // parked, and needs only its record.
  std::map<std::string, bool> messages;
  for (const std::string& b : global_wakers) {
    proto::Task t;
    ZV_RETURN_IF_ERROR(proto::Unmarshal(b, &t));
    users.insert(t.userid());
  }
  for (const std::string& b : wakers) {
    proto::Task t;
    ZV_RETURN_IF_ERROR(proto::Unmarshal(b, &t));
    users.insert(t.userid());
    flows.emplace(t.userid(), t.flowcontrolkey());
  }
  std::vector<proto::Task> due_tasks(due.size());
  for (size_t i = 0; i < due.size(); ++i) {
    ZV_RETURN_IF_ERROR(proto::Unmarshal(due[i], &due_tasks[i]));
    const proto::Task& t = due_tasks[i];
    if (!t.scheduleid().empty() || !t.waiterid().empty()) continue;
    users.insert(t.userid());
    if (!t.flowcontrolkey().empty()) flows.emplace(t.userid(), t.flowcontrolkey());
  }
  std::vector<std::string> lists;
  std::vector<std::string> list_users;  // each list's user
  for (const std::string& u : users) {
    lists.push_back(ns::UnboundWaitList(u));
    list_users.push_back(u);
  }
  for (const auto& [u, k] : flows) {
    lists.push_back(ns::FlowControlWaitList(sequence_, u, k));
    list_users.push_back(u);
  }
  const std::set<std::string> surveyed(hinted.begin(), hinted.end());
  // The heads of each list: from the survey, or read now with each user's global limit and count.
  std::vector<const redis::Reply*> list_heads;
  std::map<std::string, int64_t> budget;
  redis::Pipeliner p = client_->Pipeline();
  std::vector<std::pair<const std::string*, redis::Cmd*>> reads;
  std::vector<std::pair<const std::string*, redis::Cmd*>> spill_reads;
  for (const std::string& l : lists) {
    if (surveyed.count(l) == 0) {
      reads.emplace_back(&l, p.Do({"LRANGE", l, "0", std::to_string(n - 1)}));
      spill_reads.emplace_back(&l, p.Do({"HMGET", WaitSpillKey(l), "head", "tail"}));
    }
  }
  std::vector<std::pair<redis::Cmd*, redis::Cmd*>> rooms;
  for (const std::string& u : users) {
    if (surveyed_rooms.count(u) > 0) {
      rooms.emplace_back(nullptr, nullptr);
      continue;
    }
    rooms.emplace_back(p.Do({"GET", ns::ParallelismMaxKey(u, ns::kUnboundFlowControlKey)}),
                       p.Do({"GET", ns::ParallelismCountKey(u, ns::kUnboundFlowControlKey)}));
  }
  if (!reads.empty() ||
      std::any_of(rooms.begin(), rooms.end(), [](const auto& r) { return r.first != nullptr; })) {
    // Each command's own error is what counts (a missing figure answers nil).
    (void)p.Exec(ctx);
    for (const auto& [l, h] : reads) {
      if (h->Err()) return *h->Err();
    }
    for (const auto& [l, h] : spill_reads) {
      if (h->Err()) return *h->Err();
    }
  }
  // Each wait list's spill keys the claim may reach: the hash, the first list and the one after
  // it (to refill from), the last list and the one after it (to park in). Without a spill, its
  // first two lists.
  std::vector<std::string> spill_keys;
  auto add_spill = [&](const std::string& list, const redis::Reply& numbers) {
    int64_t head = 1, tail = 1;
    if (numbers.type == redis::Reply::Type::kArray && numbers.elements.size() == 2 &&
        numbers.elements[0].type == redis::Reply::Type::kString &&
        numbers.elements[1].type == redis::Reply::Type::kString) {
      auto h = ParseInt(numbers.elements[0].str);
      auto t = ParseInt(numbers.elements[1].str);
      if (h.ok() && t.ok() && *h >= 1 && *t >= *h) head = *h, tail = *t;
    }
    spill_keys.push_back(WaitSpillKey(list));
    for (int64_t i : std::set<int64_t>{head, head + 1, tail, tail + 1}) {
      spill_keys.push_back(WaitSpillList(list, i));
    }
  };
  for (size_t i = 0; i < hinted.size(); ++i) add_spill(hinted[i], sr.elements[4].elements[i]);
  for (const auto& [l, h] : spill_reads) add_spill(*l, h->Value());
  auto figure = [](const redis::Cmd* c, int64_t absent) -> std::optional<int64_t> {
    if (c->Err()) {
      if (c->Err()->Is(redis::Nil())) return absent;
      return std::nullopt;
    }
    auto v = ParseInt(c->Value().str);
    if (!v.ok()) return std::nullopt;
    return *v;
  };
  {
    size_t i = 0;
    for (const std::string& u : users) {
      // An unreadable figure leaves as many of the user's tasks named as the claim may take.
      int64_t room = n;
      std::optional<int64_t> limit, count;
      if (rooms[i].first == nullptr) {
        const redis::Reply& r = *surveyed_rooms.at(u);
        limit = SurveyedFigure(r.elements[0], kDefaultGlobalLimit);
        count = SurveyedFigure(r.elements[1], 0);
      } else {
        limit = figure(rooms[i].first, kDefaultGlobalLimit);
        count = figure(rooms[i].second, 0);
      }
      if (limit && count) room = std::max<int64_t>(0, std::abs(*limit) - *count);
      budget[u] = std::min<int64_t>(room, n) + kClaimSpare;
      ++i;
    }
  }
  std::map<std::string, int64_t> named;  // per source: "<source>\n<user>"
  // Whether the task's message key is named.
  auto add_message = [&](const std::string& source, const proto::Task& t) {
    if (!t.scheduleid().empty() || !t.waiterid().empty()) return false;
    auto b = budget.find(t.userid());
    if (b == budget.end()) return false;
    int64_t& used = named[source + "\n" + t.userid()];
    if (used >= b->second) return false;
    ++used;
    bool& marker = messages[t.userid() + "\n" + t.messageid()];
    marker = marker || !source.empty();
    return true;
  };
  // The claim decodes every due task it looks at, and the heads of the wait lists it takes
  // from: the ones decoded here go with it, so that it finds them by their bytes instead.
  std::vector<std::string> facts;
  int64_t fact_count = 0;
  auto add_facts = [&](const std::string& bytes, const proto::Task& t) {
    if (AddClaimFacts(bytes, t, &facts)) ++fact_count;
  };
  for (size_t i = 0; i < due.size(); ++i) {
    add_message("", due_tasks[i]);
    add_facts(due[i], due_tasks[i]);
  }
  auto add_heads = [&](const std::string& list, const redis::Reply& heads) {
    for (const redis::Reply& m : heads.elements) {
      proto::Task t;
      // A head that does not decode stops the claim at it.
      if (proto::Unmarshal(m.str, &t).ok() && add_message(list, t)) add_facts(m.str, t);
    }
  };
  for (size_t i = 0; i < hinted.size(); ++i) add_heads(hinted[i], sr.elements[3].elements[i]);
  for (const auto& [l, h] : reads) add_heads(*l, h->Value());
  {
    std::lock_guard lock(lists_mu_);
    recent_lists_ = lists;
    if (recent_lists_.size() > kRecentLists) recent_lists_.resize(kRecentLists);
    recent_list_users_ = list_users;
    if (recent_list_users_.size() > kRecentLists) recent_list_users_.resize(kRecentLists);
    recent_users_.assign(users.begin(), users.end());
    if (recent_users_.size() > kRecentLists) recent_users_.resize(kRecentLists);
  }
  std::vector<std::string> keys = {sorted_set_key_,
                                   pel_key_,
                                   waker_set_key_,
                                   overflow_index_key_,
                                   std::string(ns::kGlobalWakerKey),
                                   std::string(ns::kAssertKey)};
  for (int64_t i = 0; i < std::max<int64_t>(partition_count_, 1); ++i) {
    keys.push_back(ns::WakerKey(i));
  }
  if (with_overflow) keys.insert(keys.end(), overflow_keys_.begin(), overflow_keys_.end());
  for (const std::string& u : users) {
    for (std::string k : {ns::ParallelismMaxKey(u, ns::kUnboundFlowControlKey),
                          ns::ParallelismCountKey(u, ns::kUnboundFlowControlKey),
                          ns::GlobalWaitersKey(u), ns::UnboundWaitList(u),
                          ns::FlowControlsWithWaitLists(u), ns::FlowControlRegistryKey(u)}) {
      keys.push_back(std::move(k));
    }
  }
  for (const auto& [u, k] : flows) {
    for (std::string key :
         {ns::RateMaxKey(u, k), ns::RatePeriodKey(u, k), ns::RateCountKey(u, k),
          ns::RatePeriodStartKey(u, k), ns::ParallelismMaxKey(u, k), ns::ParallelismCountKey(u, k),
          ns::FlowControlPausedStateKey(u, k), ns::FlowControlWaitList(sequence_, u, k)}) {
      keys.push_back(std::move(key));
    }
  }
  keys.insert(keys.end(), spill_keys.begin(), spill_keys.end());
  for (const auto& [m, marker] : messages) {
    const size_t at = m.find('\n');
    const std::string_view u(m.data(), at), id(m.data() + at + 1, m.size() - at - 1);
    keys.push_back(ns::MessageKey(u, id));
    if (marker) keys.push_back(ns::CanceledMessageKey(u, id));
  }

  // 3. The claim, under those keys' locks.
  std::vector<std::string> args = {
      std::to_string(n), std::to_string(sequence_), std::to_string(partition_count_),
      std::to_string(layout_.WaitListCapacity), std::to_string(fact_count)};
  args.reserve(args.size() + facts.size());
  for (std::string& f : facts) args.push_back(std::move(f));
  redis::Cmd c = lua::ForEachReadyTaskScript().Run(ctx, *client_, keys, args);
  if (c.Err()) return *c.Err();
  const redis::Reply& r = c.Value();
  if (r.type != redis::Reply::Type::kArray || r.elements.size() % 2 != 1 ||
      r.elements[0].type != redis::Reply::Type::kInteger) {
    return base::Error(std::string("invalid type: ") + ReplyTypeName(r.type));
  }
  const bool again = r.elements[0].integer == 1;

  int64_t taken = 0;
  for (size_t i = 1; i + 1 < r.elements.size(); i += 2) {
    const redis::Reply& m = r.elements[i];
    proto::Task task;
    ZV_RETURN_IF_ERROR(DecodeTaskMember(m, &task));
    fn(m.str, task, r.elements[i + 1].str);
    ++taken;
  }
  // A due task not taken was parked on a wait list (or left for the next claim).
  if (taken < static_cast<int64_t>(due.size())) waiting_.store(true, std::memory_order_relaxed);
  *left = n - taken;
  return again;
}

base::Status Partition::ForEachReadyScheduleTask(const Context& ctx, int64_t limit,
                                                 const TaskCallback& fn) {
  redis::Cmd c = lua::ForEachReadyScheduleTaskScript().Run(
      ctx, *client_, {schedule_sorted_set_key_, schedule_pel_key_}, {std::to_string(limit)});
  return ForEachMember(c, fn);
}

// Acknowledgements queued while a script run is in flight. The caller that finds no run in
// flight sends the queued ones (its own among them) and hands the outcomes out; the others wait,
// each on its own signal, or, when they asked not to wait, return at once. A run wakes the
// waiting callers it answered and runs the callbacks of those that did not wait (on a pool
// thread when its sender goes on, so that the next run need not wait for them); then its sender
// goes on with the next run while the queue's front did not wait (or its own acknowledgement is
// still queued), else it wakes the front one to send it. So no caller that waits is kept sending
// the acknowledgements of others, and no acknowledgement waits without a sender. Besides the run
// in flight, a caller that does not wait sends a second one once kSecondRunAt acknowledgements
// are queued (a caller that waits sends only while no run is in flight); of two senders, the one
// that finds fewer than that queued when its run ends leaves them to the other.
struct Partition::AckItem {
  AckItem(const Context& c, const std::string* b, const proto::Task* t, bool del,
          const Companions* w, std::vector<base::Result<std::string>>* wo)
      : ctx(c), bytes(b), task(t), delete_message(del), with(w), with_out(wo) {}
  Context ctx;
  const std::string* bytes;
  const proto::Task* task;
  bool delete_message;
  const Companions* with;
  std::vector<base::Result<std::string>>* with_out;
  bool done = false;
  // The run's hand-off gave all the room it freed straight on: there is nothing for a poll.
  bool handed_on = false;
  std::optional<base::Error> err;
  std::vector<int64_t> out;
  std::condition_variable cv;
  // An acknowledgement that does not wait owns what it sends and is told through `callback`.
  std::function<void(AckItem&)> callback;
  std::string own_bytes;
  proto::Task own_task;
  Companions own_with;
  std::vector<base::Result<std::string>> own_with_out;
};

namespace {

// At most this many tasks per script run, so that one run holds the server's lock briefly.
constexpr size_t kMaxAckBatch = 256;
// A second run goes out beside the one in flight once this many acknowledgements wait for it.
// The two take turns at the server's locks of the keys they share, and the round trip, the
// building of the command and the telling of one run overlap the other's: under a steady flow
// a run no longer waits for the one before to come back. Fewer than this wait for the run in
// flight, so that runs stay about as large as before.
constexpr size_t kSecondRunAt = 16;

}  // namespace

struct Partition::AckQueue {
  std::mutex mu;
  std::deque<AckItem*> pending;
  // Runs in flight: one, or two while enough acknowledgements wait (see kSecondRunAt).
  int senders = 0;
  // Whether a caller that does not wait sends what is queued now.
  bool MaySend() const {
    return senders == 0 || (senders == 1 && pending.size() >= kSecondRunAt);
  }
};

void Partition::flushAcks(std::unique_lock<std::mutex>& lock, AckItem* me) {
  AckQueue& q = *acks_;
  ++q.senders;
  for (;;) {
    // The other run's sender may have taken what was left while this one told its callers.
    if (q.pending.empty()) {
      --q.senders;
      return;
    }
    std::vector<AckItem*> batch;
    while (!q.pending.empty() && batch.size() < kMaxAckBatch) {
      batch.push_back(q.pending.front());
      q.pending.pop_front();
    }
    lock.unlock();
    std::vector<std::string> handed;
    std::shared_ptr<HandOff> handoff;
    int64_t reserved = 0;
    try {
      sendAcks(batch.front()->ctx, batch, &handed, &handoff, &reserved);
    } catch (const std::exception& e) {
      // The waiters must never be left behind a run that will not end.
      for (auto* it : batch) it->err = base::Error(std::string("failed to ack task: ") + e.what());
    }
    // What the run did not hand on is free again for the next one.
    if (const auto n = static_cast<int64_t>(handed.size()); reserved > n) {
      std::lock_guard hl(handoff_mu_);
      handoff_reserved_ -= reserved - n;
      reserved = n;
    }
    // The room the run freed all went to the tasks it handed on when each task it acknowledged
    // held global room alone (no flow-control key) and as many were handed on as it removed.
    size_t removed = 0;
    bool unbound = true;
    for (const auto* it : batch) {
      if (!it->err && !it->out.empty()) removed += static_cast<size_t>(it->out[0] == 1);
      unbound = unbound && it->task->flowcontrolkey().empty();
    }
    const bool handed_on = unbound && !handed.empty() && handed.size() >= removed;
    std::vector<AckItem*> told;
    lock.lock();
    for (auto* it : batch) {
      it->handed_on = handed_on;
      it->done = true;
      if (it->callback) {
        told.push_back(it);
      } else if (it != me) {
        it->cv.notify_one();
      }
    }
    // With another run in flight, a few acknowledgements left are that run's to send.
    const bool go_on =
        !q.pending.empty() &&
        ((me != nullptr && !me->done) || (static_cast<bool>(q.pending.front()->callback) &&
                                          (q.senders == 1 || q.pending.size() >= kSecondRunAt)));
    if (!go_on) {
      --q.senders;
      if (!q.pending.empty()) q.pending.front()->cv.notify_one();
    }
    lock.unlock();
    // While more acknowledgements wait, the next run goes out first and the outcomes of this
    // one are handed out beside it, on a pool thread: a run's callers and the tasks it handed on
    // take a while, and the queue would wait for them.
    if (go_on && (!told.empty() || !handed.empty())) {
      util::sync::ThreadPool::Shared().Submit(
          [self = shared_from_this(), told = std::move(told), handed = std::move(handed),
           handoff = std::move(handoff),
           reserved]() mutable { self->tellAcks(told, std::move(handed), handoff, reserved); });
    } else {
      tellAcks(told, std::move(handed), handoff, reserved);
    }
    lock.lock();
    if (!go_on) return;
  }
}

void Partition::tellAcks(const std::vector<AckItem*>& told, std::vector<std::string> handed,
                         const std::shared_ptr<HandOff>& handoff, int64_t reserved) {
  for (auto* it : told) {
    std::unique_ptr<AckItem> owned(it);
    owned->callback(*owned);
  }
  // After the callbacks, which give back the acknowledged tasks' own hold on the executor.
  if (!handed.empty() && handoff != nullptr) handoff->take(std::move(handed));
  if (reserved > 0) {
    std::lock_guard hl(handoff_mu_);
    handoff_reserved_ -= reserved;
  }
}

base::Result<std::vector<int64_t>> Partition::ack(
    const Context& ctx, const std::string& bytes, const proto::Task& task, bool delete_message,
    const Companions* with, std::vector<base::Result<std::string>>* with_out) {
  AckQueue& q = *acks_;
  AckItem me(ctx, &bytes, &task, delete_message, with, with_out);
  std::unique_lock lock(q.mu);
  q.pending.push_back(&me);
  while (!me.done) {
    if (q.senders > 0) {
      me.cv.wait(lock);
      continue;
    }
    flushAcks(lock, &me);
  }
  if (me.err) return *me.err;
  return std::move(me.out);
}

void Partition::AckAsync(const Context& ctx, std::string bytes, proto::Task task,
                         bool delete_message, Companions with, AckCallback done) {
  auto owned = std::make_unique<AckItem>(ctx, nullptr, nullptr, delete_message, nullptr, nullptr);
  AckItem* it = owned.get();
  it->own_bytes = std::move(bytes);
  it->own_task = std::move(task);
  it->own_with = std::move(with);
  it->bytes = &it->own_bytes;
  it->task = &it->own_task;
  if (!it->own_with.before.empty()) {
    it->with = &it->own_with;
    it->with_out = &it->own_with_out;
  }
  std::shared_ptr<util::sync::WakerGroup> wakers = wakers_;
  it->callback = [wakers, done = std::move(done)](AckItem& item) {
    if (item.err) {
      done(*item.err, std::move(item.own_with_out));
      return;
    }
    if (!item.out.empty() && item.out[0] == 1 && !item.handed_on) wakers->NotifyAll();
    done(std::move(item.out), std::move(item.own_with_out));
  };
  AckQueue& q = *acks_;
  std::unique_lock lock(q.mu);
  q.pending.push_back(owned.release());  // the queue's sender deletes it once it is told
  if (!q.MaySend()) return;
  // A batch's acknowledgements go together at its end.
  if (util::sync::EndOfBatch::Defer(this,
                                    [self = shared_from_this()] { self->sendQueuedAcks(); })) {
    return;
  }
  flushAcks(lock, nullptr);
}

void Partition::sendQueuedAcks() {
  AckQueue& q = *acks_;
  std::unique_lock lock(q.mu);
  if (!q.pending.empty() && q.MaySend()) flushAcks(lock, nullptr);
}

void Partition::SetHandOff(std::shared_ptr<HandOff> h) {
  std::lock_guard lock(handoff_mu_);
  handoff_ = std::move(h);
}

void Partition::ClearHandOff(const std::shared_ptr<HandOff>& h) {
  std::lock_guard lock(handoff_mu_);
  if (handoff_ == h) handoff_ = nullptr;
}

namespace {

// Tasks one acknowledgement run hands on, at most.
constexpr int64_t kMaxHandOff = 256;

}  // namespace

void Partition::sendAcks(const Context& ctx, const std::vector<AckItem*>& batch,
                         std::vector<std::string>* handed, std::shared_ptr<HandOff>* handoff,
                         int64_t* reserved) {
  auto fail_all = [&](const base::Error& e) {
    for (auto* it : batch) it->err = e;
  };
  int64_t hand_off = 0;
  {
    // A run may start while the sender of the one before is still handing its tasks on: they
    // have not taken their executor permits yet, so the room that run asked for is not offered
    // again until they have.
    std::lock_guard lock(handoff_mu_);
    *handoff = handoff_;
    if (*handoff != nullptr) {
      hand_off = std::clamp<int64_t>((*handoff)->room() - handoff_reserved_, 0, kMaxHandOff);
      handoff_reserved_ += hand_off;
      *reserved = hand_off;
    }
  }
  // A run that hands tasks on is never repeated by the client: a second run would take more.
  // Nor is a pipeline with the callers' own writes (they need not be idempotent).
  const Context once = redisutil::WithNoRetryWhenOutcomeUnknown(ctx);
  // The script run (`argv`: EVALSHA, the digest, the keys and the arguments); with the callers'
  // own writes, if any, in a pipeline of their own sent once (they need not be idempotent) from
  // a pool thread while this one runs the script: the server takes the two on two connections
  // side by side, so that the run lasts about as long as the longer of them, not both, and the
  // acknowledgements queued behind it wait that much less. The writes of callers that do not
  // wait are theirs to give: they are moved into the pipeline, not copied.
  auto run = [&](const lua::Script& script, std::vector<std::string> argv) -> redis::Cmd {
    bool companions = false;
    for (const auto* it : batch) companions |= it->with != nullptr && !it->with->before.empty();
    if (!companions) return script.Run(hand_off > 0 ? once : ctx, *client_, std::move(argv));
    redis::Pipeliner p = client_->Pipeline();
    std::vector<std::pair<AckItem*, std::vector<redis::Cmd*>>> sent;
    // Increments of one hash field (such as the day's delivered counter of each outcome) go as
    // one HINCRBY by their sum, at the first one's place; each caller is told its outcome. A
    // batch holds a few such fields at most: they are looked up in turn.
    std::vector<std::pair<std::vector<std::string>, int64_t>> counters;
    auto is_counter = [](const std::vector<std::string>& a) {
      return a.size() == 4 && a[0] == "HINCRBY";
    };
    auto counter_of = [&](const std::vector<std::string>& a) -> size_t {
      for (size_t i = 0; i < counters.size(); ++i) {
        if (counters[i].first[1] == a[1] && counters[i].first[2] == a[2]) return i;
      }
      return counters.size();
    };
    bool summed = true;
    for (const auto* it : batch) {
      if (it->with == nullptr) continue;
      for (const auto& a : it->with->before) {
        if (!is_counter(a)) continue;
        auto by = ParseInt(a[3]);
        if (!by.ok()) {
          summed = false;  // the server tells what is wrong with it, in its own place
          break;
        }
        const size_t at = counter_of(a);
        if (at == counters.size()) {
          counters.emplace_back(a, *by);
        } else if (__builtin_add_overflow(counters[at].second, *by, &counters[at].second)) {
          summed = false;  // a sum past 64 bits: every increment goes as it came
          break;
        }
      }
      if (!summed) break;
    }
    if (!summed) counters.clear();
    std::vector<redis::Cmd*> counter_cmds(counters.size(), nullptr);
    for (auto* it : batch) {
      if (it->with == nullptr) continue;
      // Only an acknowledgement that does not wait owns its writes (see AckAsync).
      const bool owned = it->with == &it->own_with;
      auto& cmds = sent.emplace_back(it, std::vector<redis::Cmd*>()).second;
      cmds.reserve(it->with->before.size());
      for (size_t j = 0; j < it->with->before.size(); ++j) {
        const auto& a = it->with->before[j];
        const size_t at = is_counter(a) ? counter_of(a) : counters.size();
        if (at == counters.size()) {
          cmds.push_back(owned ? p.Do(std::move(it->own_with.before[j])) : p.Do(a));
          continue;
        }
        redis::Cmd*& merged = counter_cmds[at];
        if (merged == nullptr) {
          std::vector<std::string> args = std::move(counters[at].first);
          args[3] = std::to_string(counters[at].second);
          merged = p.Do(std::move(args));
          // Later increments of the field still find it by its key and field.
          counters[at].first = merged->Args();
        }
        cmds.push_back(merged);
      }
    }
    // Waited for on the way out, whatever way that is: the pool's job reads `p` and `side`.
    struct Side {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      ~Side() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return done; });
      }
    } side;
    util::sync::ThreadPool::Shared().Submit([&p, &side, once] {
      (void)p.Exec(once);
      std::lock_guard lock(side.mu);
      side.done = true;
      side.cv.notify_one();  // under the lock: `side` lives on the waiting thread's stack
    });
    redis::Cmd eval = script.Run(hand_off > 0 ? once : ctx, *client_, std::move(argv));
    {
      std::unique_lock lock(side.mu);
      side.cv.wait(lock, [&] { return side.done; });
    }
    for (auto& [it, cmds] : sent) {
      for (const redis::Cmd* c : cmds) {
        if (it->with_out != nullptr) it->with_out->push_back(Outcome(*c));
      }
    }
    return eval;
  };
  if (batch.size() == 1 && hand_off <= 0) {
    // One task: the single-task script, whose reply for a kept message is one integer.
    const AckItem& it = *batch[0];
    const proto::Task& t = *it.task;
    std::vector<std::string> keys = {
        pel_key_, waker_set_key_,
        it.delete_message ? ns::MessageKey(t.userid(), t.messageid()) : "",
        it.delete_message ? ns::CanceledMessageKey(t.userid(), t.messageid()) : "",
        ns::GlobalWaitersKey(t.userid())};
    addAckKeys(t, &keys);
    std::vector<std::string> argv = lua::AckScript().Command(keys.size());
    argv.reserve(argv.size() + keys.size() + 5);
    for (std::string& k : keys) argv.push_back(std::move(k));
    for (std::string a : {*it.bytes, t.userid(), t.flowcontrolkey(), std::to_string(sequence_),
                          std::to_string(partition_count_)}) {
      argv.push_back(std::move(a));
    }
    redis::Cmd c = run(lua::AckScript(), std::move(argv));
    if (c.Err()) return fail_all(*c.Err());
    const redis::Reply& r = c.Value();
    if (!it.delete_message) {
      auto n = c.Int();
      if (!n.ok()) return fail_all(n.error());
      batch[0]->out = {*n, 0, 0};
      return;
    }
    if (r.type != redis::Reply::Type::kArray || r.elements.size() != 3) {
      return fail_all(base::Error(std::string("invalid type: ") + ReplyTypeName(r.type)));
    }
    for (const auto& e : r.elements) batch[0]->out.push_back(e.integer);
    return;
  }
  // The run's command line. Its keys are the PEL and the waker set, then every other key the
  // run reaches, each named once: the keys of a user (or of a flow-control key) that several
  // tasks share are made for the first of them only.
  auto command = [&](int64_t hand_off) {
    std::vector<std::string> keys = {pel_key_, waker_set_key_, std::string(ns::kAssertKey)};
    std::vector<std::string> args;
    args.reserve(3 + 6 * batch.size());
    args.push_back(std::to_string(sequence_));
    args.push_back(std::to_string(partition_count_));
    // The users met so far, each with its global waiters' key, and the flow-control keys.
    std::vector<std::pair<std::string_view, std::string>> users;
    std::vector<std::pair<std::string_view, std::string_view>> flows;
    for (const auto* it : batch) {
      const proto::Task& t = *it->task;
      auto u = std::find_if(users.begin(), users.end(),
                            [&](const auto& e) { return e.first == t.userid(); });
      if (u == users.end()) {
        users.emplace_back(t.userid(), ns::GlobalWaitersKey(t.userid()));
        u = users.end() - 1;
        keys.push_back(u->second);
        for (std::string& k : GlobalRoomKeys(t.userid(), partition_count_)) {
          keys.push_back(std::move(k));
        }
        if (hand_off > 0) {
          std::string wait_list = ns::UnboundWaitList(t.userid());
          keys.push_back(WaitSpillKey(wait_list));
          keys.push_back(std::move(wait_list));
          keys.push_back(ns::FlowControlsWithWaitLists(t.userid()));
        }
      }
      if (!t.flowcontrolkey().empty() &&
          std::find(flows.begin(), flows.end(),
                    std::pair<std::string_view, std::string_view>(
                        t.userid(), t.flowcontrolkey())) == flows.end()) {
        flows.emplace_back(t.userid(), t.flowcontrolkey());
        keys.push_back(ns::ParallelismCountKey(t.userid(), t.flowcontrolkey()));
        keys.push_back(ns::FlowControlWaitList(sequence_, t.userid(), t.flowcontrolkey()));
      }
      args.push_back(*it->bytes);
      args.push_back(t.userid());
      args.push_back(t.flowcontrolkey());
      if (it->delete_message) {
        args.push_back(ns::MessageKey(t.userid(), t.messageid()));
        args.push_back(ns::CanceledMessageKey(t.userid(), t.messageid()));
        keys.push_back(args[args.size() - 2]);
        keys.push_back(args.back());
      } else {
        args.emplace_back();
        args.emplace_back();
      }
      args.push_back(u->second);
    }
    if (hand_off > 0) args.push_back(std::to_string(hand_off));
    std::sort(keys.begin() + 2, keys.end());
    keys.erase(std::unique(keys.begin() + 2, keys.end()), keys.end());
    std::vector<std::string> argv = lua::AckManyScript().Command(keys.size());
    argv.reserve(argv.size() + keys.size() + args.size());
    for (std::string& k : keys) argv.push_back(std::move(k));
    for (std::string& a : args) argv.push_back(std::move(a));
    return argv;
  };
  redis::Cmd c = run(lua::AckManyScript(), command(hand_off));
  bool lost = false;
  if (hand_off > 0 && c.Err() && redisutil::IsUnknownOutcomeError(*c.Err())) {
    // The run may have handed tasks on that nobody got: they wait in the PEL for the next
    // restart cycle. The acknowledgements alone are safe to repeat.
    lost = true;
    hand_off = 0;
    c = lua::AckManyScript().Run(ctx, *client_, command(0));
  }
  if (lost && (*handoff)->lost) (*handoff)->lost();
  if (c.Err()) return fail_all(*c.Err());
  const redis::Reply& r = c.Value();
  const size_t figures = 3 * batch.size();
  if (r.type != redis::Reply::Type::kArray || r.elements.size() < figures ||
      r.elements.size() > figures + static_cast<size_t>(std::max<int64_t>(hand_off, 0))) {
    if (hand_off > 0 && (*handoff)->lost) (*handoff)->lost();
    return fail_all(base::Error(std::string("invalid type: ") + ReplyTypeName(r.type)));
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i]->out = {r.elements[3 * i].integer, r.elements[3 * i + 1].integer,
                     r.elements[3 * i + 2].integer};
  }
  for (size_t i = figures; i < r.elements.size(); ++i) handed->push_back(r.elements[i].str);
}

void Partition::addAckKeys(const proto::Task& t, std::vector<std::string>* keys) const {
  if (!t.flowcontrolkey().empty()) {
    keys->push_back(ns::ParallelismCountKey(t.userid(), t.flowcontrolkey()));
    keys->push_back(ns::FlowControlWaitList(sequence_, t.userid(), t.flowcontrolkey()));
  }
  keys->push_back(std::string(ns::kAssertKey));
  for (std::string& k : GlobalRoomKeys(t.userid(), partition_count_)) {
    keys->push_back(std::move(k));
  }
}

base::Result<bool> Partition::Ack(const Context& ctx, const std::string& bytes,
                                  const proto::Task& task) {
  ZV_ASSIGN_OR_RETURN(std::vector<int64_t> out, ack(ctx, bytes, task, false));
  if (out[0] == 1) wakers_->NotifyAll();
  return out[0] == 1;
}

base::Result<std::vector<int64_t>> Partition::AckAndDeleteMessage(
    const Context& ctx, const std::string& bytes, const proto::Task& task, const Companions* with,
    std::vector<base::Result<std::string>>* with_out) {
  ZV_ASSIGN_OR_RETURN(std::vector<int64_t> out, ack(ctx, bytes, task, true, with, with_out));
  if (out[0] == 1) wakers_->NotifyAll();
  return out;
}

base::Result<bool> Partition::AckScheduleOrWaiter(const Context& ctx, const std::string& bytes,
                                                  bool is_schedule) {
  redis::Cmd c = client_->Do(ctx, {"HDEL", is_schedule ? schedule_pel_key_ : pel_key_, bytes});
  ZV_ASSIGN_OR_RETURN(int64_t n, c.Int());
  return n == 1;
}

base::Result<int64_t> Partition::MovePendingEntryList(const Context& ctx) {
  ZV_ASSIGN_OR_RETURN(int64_t moved,
                      lua::MovePendingEntryListScript()
                          .Run(ctx, *client_, {pel_key_, waker_set_key_, sorted_set_key_},
                               {std::to_string(sequence_)})
                          .Int());
  // A worker starting on the partition also rebuilds the overflow index from the sets
  // themselves, so that no overflow set is ever left unread.
  std::vector<std::string> keys = {overflow_index_key_};
  keys.insert(keys.end(), overflow_keys_.begin(), overflow_keys_.end());
  redis::Cmd c = lua::ReindexOverflowScript().Run(ctx, *client_, keys, {});
  if (c.Err()) return c.Err()->Wrap("failed to index the overflow sets");
  return moved;
}

base::Result<int64_t> Partition::MovePendingScheduleEntryList(const Context& ctx) {
  return lua::MovePendingScheduleEntryListScript()
      .Run(ctx, *client_, {schedule_sorted_set_key_, schedule_pel_key_}, {})
      .Int();
}

base::Result<int64_t> Partition::Size(const Context& ctx) {
  redis::Pipeliner p = client_->Pipeline();
  std::vector<redis::Cmd*> cards;
  for (const std::string& key : ReadySetKeys()) cards.push_back(p.Do({"ZCARD", key}));
  base::Status st = p.Exec(ctx);
  int64_t total = 0;
  for (redis::Cmd* c : cards) {
    auto n = c->Int();
    if (!n.ok()) return n.error().Wrap("failed to get partition size");
    total += *n;
  }
  if (!st.ok()) return st.error().Wrap("failed to get partition size");
  return total;
}

int64_t Partition::SetSize(std::string_view key) {
  auto n = client_->Do(util::context::Background(), {"ZCARD", std::string(key)}).Int();
  return n.ok() ? *n : -1;
}

base::Result<int64_t> WaitListLength(const Context& ctx, Client& client,
                                     std::string_view wait_list) {
  redis::Pipeliner p = client.Pipeline();
  redis::Cmd* len = p.Do({"LLEN", std::string(wait_list)});
  redis::Cmd* spilled = p.Do({"HGET", WaitSpillKey(wait_list), "count"});
  (void)p.Exec(ctx);
  ZV_ASSIGN_OR_RETURN(int64_t n, len->Int());
  if (spilled->Err()) {
    if (spilled->Err()->Is(redis::Nil())) return n;
    return *spilled->Err();
  }
  ZV_ASSIGN_OR_RETURN(int64_t more, ParseInt(spilled->Value().str));
  return n + more;
}

base::Result<int64_t> Partition::WaitListSize(const Context& ctx, std::string_view user,
                                              std::string_view flow_control_key) {
  auto n =
      WaitListLength(ctx, *client_, ns::FlowControlWaitList(sequence_, user, flow_control_key));
  if (!n.ok()) return n.error().Wrap("failed to get wait list size");
  return n;
}

namespace {
std::string WakerSetFor(const Partition& p, std::string_view key) {
  return key == ns::kUnboundFlowControlKey ? std::string(ns::kGlobalWakerKey) : p.WakerSetKey();
}

// `keys`, then the limits and counters of flow-control key `key` that pinning and unpinning set.
std::vector<std::string> WithRateKeys(std::vector<std::string> keys, std::string_view user,
                                      std::string_view key) {
  for (std::string k :
       {ns::ParallelismMaxKey(user, key), ns::RateMaxKey(user, key), ns::RatePeriodKey(user, key),
        ns::RatePeriodStartKey(user, key), ns::RateCountKey(user, key)}) {
    keys.push_back(std::move(k));
  }
  return keys;
}
}  // namespace

base::Result<int64_t> Partition::AddWakerTask(const Context& ctx, std::string_view user,
                                              std::string_view key, int64_t score,
                                              bool only_if_absent) {
  ZV_ASSIGN_OR_RETURN(std::string w, WakerBytes(user, key));
  std::vector<std::string> args = {"ZADD", WakerSetFor(*this, key)};
  if (only_if_absent) args.push_back("NX");
  args.push_back(std::to_string(score));
  args.push_back(std::move(w));
  return client_->Do(ctx, std::move(args)).Int();
}

base::Result<int64_t> Partition::RemoveWakerTask(const Context& ctx, std::string_view user,
                                                 std::string_view key) {
  ZV_ASSIGN_OR_RETURN(std::string w, WakerBytes(user, key));
  return client_->Do(ctx, {"ZREM", WakerSetFor(*this, key), w}).Int();
}

base::Status Partition::ResetFlowControlRate(const Context& ctx, std::string_view user,
                                             std::string_view key) {
  redis::Cmd c = lua::ResetFlowControlRateScript().Run(
      ctx, *client_,
      {sorted_set_key_, WakerSetFor(*this, key), ns::RatePeriodStartKey(user, key),
       ns::RateCountKey(user, key)},
      {std::string(user), std::string(key)});
  if (c.Err()) return c.Err()->Wrap("failed to reset flow control");
  return base::Ok();
}

base::Status Partition::PauseFlowControl(const Context& ctx, std::string_view user,
                                         std::string_view key) {
  redis::Cmd c = lua::PauseFlowControlScript().Run(
      ctx, *client_, {ns::FlowControlPausedStateKey(user, key), ns::GlobalWaitersKey(user)},
      {std::string(key)});
  if (c.Err()) return c.Err()->Wrap("failed to pause flow control");
  return base::Ok();
}

base::Status Partition::ResumeFlowControl(const Context& ctx, std::string_view user,
                                          std::string_view key) {
  auto w = WakerBytes(user, key);
  if (!w.ok()) return w.error().Wrap("failed to resume flow control");
  redis::Cmd c = lua::ResumeFlowControlScript().Run(
      ctx, *client_, {ns::FlowControlPausedStateKey(user, key), WakerSetFor(*this, key)}, {*w});
  if (c.Err()) return c.Err()->Wrap("failed to resume flow control");
  return base::Ok();
}

base::Status Partition::PinFlowControl(const Context& ctx, std::string_view user,
                                       std::string_view key, int64_t parallelism, int64_t rate,
                                       int64_t period) {
  redis::Cmd c = lua::PinFlowControlScript().Run(
      ctx, *client_, WithRateKeys({WakerSetFor(*this, key)}, user, key),
      {std::string(user), std::string(key), std::to_string(parallelism), std::to_string(rate),
       std::to_string(period)});
  if (c.Err()) return c.Err()->Wrap("failed to pin flow control");
  return base::Ok();
}

base::Status Partition::UnpinFlowControl(const Context& ctx, std::string_view user,
                                         std::string_view key, bool unpin_parallelism,
                                         bool unpin_rate) {
  redis::Cmd c = lua::UnpinFlowControlScript().Run(
      ctx, *client_, WithRateKeys({WakerSetFor(*this, key)}, user, key),
      {std::string(user), std::string(key), unpin_parallelism ? "1" : "0", unpin_rate ? "1" : "0"});
  if (c.Err()) return c.Err()->Wrap("failed to unpin flow control");
  return base::Ok();
}

namespace {
base::Result<int64_t> GetInt(const Context& ctx, Client& client, std::string key) {
  auto t = client.Do(ctx, {"GET", std::move(key)}).Text();
  if (!t.ok()) return t.error();
  return ParseInt(*t);
}
}  // namespace

base::Result<int64_t> Partition::Parallelism(const Context& ctx, std::string_view u,
                                             std::string_view k) {
  return GetInt(ctx, *client_, ns::ParallelismMaxKey(u, k));
}
base::Result<int64_t> Partition::ParallelismCounter(const Context& ctx, std::string_view u,
                                                    std::string_view k) {
  return GetInt(ctx, *client_, ns::ParallelismCountKey(u, k));
}
base::Result<int64_t> Partition::Rate(const Context& ctx, std::string_view u, std::string_view k) {
  return GetInt(ctx, *client_, ns::RateMaxKey(u, k));
}
base::Result<int64_t> Partition::Timestamp(const Context& ctx, std::string_view u,
                                           std::string_view k) {
  return GetInt(ctx, *client_, ns::RatePeriodStartKey(u, k));
}
base::Result<int64_t> Partition::Period(const Context& ctx, std::string_view u,
                                        std::string_view k) {
  return GetInt(ctx, *client_, ns::RatePeriodKey(u, k));
}
base::Result<int64_t> Partition::RateCounter(const Context& ctx, std::string_view u,
                                             std::string_view k) {
  return GetInt(ctx, *client_, ns::RateCountKey(u, k));
}

base::Result<std::vector<std::string>> Partition::GlobalWaiters(const Context& ctx,
                                                                std::string_view user) {
  return client_->Do(ctx, {"ZRANGE", ns::GlobalWaitersKey(user), "0", "-1"}).Texts();
}

base::Result<std::string> Partition::RepairFlowControlWaker(const Context& ctx, std::string_view u,
                                                            std::string_view k) {
  // The unbound list has a fixed partition of its own; every other key's list is here.
  std::string wait_list = k == ns::kUnboundFlowControlKey
                              ? ns::UnboundWaitList(u)
                              : ns::FlowControlWaitList(sequence_, u, k);
  return lua::RepairFlowControlWakerScript()
      .Run(ctx, *client_,
           {wait_list, WakerSetFor(*this, k), ns::ParallelismCountKey(u, k),
            ns::FlowControlPausedStateKey(u, k), ns::GlobalWaitersKey(u),
            ns::ParallelismMaxKey(u, k), ns::ParallelismCountKey(u, "$"),
            ns::ParallelismMaxKey(u, "$"), ns::RateCountKey(u, k), ns::RateMaxKey(u, k),
            ns::RatePeriodKey(u, k), ns::RatePeriodStartKey(u, k)},
           {std::string(u), std::string(k)})
      .Text();
}

}  // namespace zolvex::partition

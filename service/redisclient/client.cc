#include "service/redisclient/client.h"

#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <thread>

#include "absl/strings/ascii.h"
#include "service/util/sync/end_of_batch.h"

namespace zolvex::redis {

using Clock = std::chrono::steady_clock;

namespace {
// An idle connection unused this long is dropped rather than reused.
constexpr auto kMaxIdleTime = std::chrono::minutes(30);

void SetAll(std::span<Cmd* const> cmds, const base::Error& e) {
  for (Cmd* c : cmds) {
    if (!c->Err()) c->SetErr(e);
  }
}
}  // namespace

base::Status FirstError(std::span<Cmd* const> cmds) {
  for (Cmd* c : cmds) {
    if (c->Err()) return *c->Err();
  }
  return base::Ok();
}

// ---- Pipeliner ----

Cmd* Pipeliner::Do(std::vector<std::string> args) {
  cmds_.push_back(std::make_unique<Cmd>(std::move(args)));
  return cmds_.back().get();
}

base::Status Pipeliner::Exec(const Context& ctx) {
  std::vector<Cmd*> batch;
  for (size_t i = sent_; i < cmds_.size(); ++i) batch.push_back(cmds_[i].get());
  sent_ = cmds_.size();
  if (batch.empty()) return base::Ok();
  return (*run_)(ctx, batch);
}

// ---- Client ----

// The callers of GroupTxPipeline: a caller finding fewer than two groups under way sends the
// transactions of those waiting (its own among them) as one; the others wait for their
// outcomes, and the first still waiting when a group is done sends the next. A caller alone
// goes at once, so nothing waits for company; under load a group holds whatever arrived
// during the exchanges before it. Transactions of GroupTxAsync wait in the same queue without
// a thread: the client's sender threads (one per group under way) send a group whenever one
// of them is at the front, fewer than two groups are under way and a sender is free.
//
// The queue and the count of groups under way are guarded by `mu`; each member's outcome and
// wake-up by its own `mu`, so the members of a group that is done wake one by one on their
// own lock instead of all queueing for the group's.
struct ReturnedCmds;

struct Client::TxMember {
  // The caller's commands, their arguments moved in: the caller may go (its context ended)
  // before its answer. A caller that gets its answer takes the arguments back.
  std::vector<Cmd> cmds;
  size_t bytes = 0;
  Clock::time_point deadline;
  bool taken = false;  // in the group being sent; guarded by TxGroup::mu
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;   // outcomes in `cmds`; guarded by mu
  bool poked = false;  // may send the next group; guarded by mu
  // A member of GroupTxAsync: nobody waits on `cv`; `on_done` gets the outcome. Set before
  // the member is queued, `async` never changes: anyone may read it.
  bool async = false;
  TxDone on_done;
  Context ctx;
  // Where an asynchronous member's commands go once its outcome was handed on: back to the
  // thread that made their arguments (see ReturnedCmds).
  std::shared_ptr<ReturnedCmds> origin;
};

struct Client::TxGroup {
  using Member = TxMember;
  std::mutex mu;
  int sending = 0;  // groups under way
  std::deque<std::shared_ptr<Member>> waiting;
  std::atomic<uint64_t> grouped{0};
  std::condition_variable senders;  // the sender threads wait here
  bool stop = false;                // the sender threads end once nothing waits
  // The client was destroyed by a callback on one of its sender threads (the callback held the
  // client's last owner): that thread, no longer joined, frees the group and ends.
  bool orphaned = false;

  // Wakes a member waiting for its outcome (done) or for its turn to send.
  static void Wake(Member& m, bool done) {
    {
      std::lock_guard l(m.mu);
      (done ? m.done : m.poked) = true;
    }
    m.cv.notify_one();
  }
  // Has the next group sent: by the member at the front or, for an asynchronous one, by a
  // sender thread.
  void Poke(Member& m) {
    if (m.async) {
      senders.notify_one();
    } else {
      Wake(m, false);
    }
  }
};

namespace {
// A group holds at most this many transactions and about this many bytes of commands.
constexpr size_t kMaxGroupMembers = 32;
constexpr size_t kMaxGroupBytes = 1 << 20;
// Groups under way at once: the next one forms while the server works on one.
constexpr int kMaxGroupsSent = 2;
// Threads sending the asynchronous members' groups: one per group under way. A sender hands a
// finished group's members their outcomes before it sends again, and what queued meanwhile
// goes out as one group: a spare thread sent it at once as a small group, each exchange costing
// the server, the sender and the serving threads their wake-ups (CPU per stored publish 0.85-0.95
// of two spare threads, at the same publish rate and p50).
constexpr int kSenderThreads = kMaxGroupsSent;
// A waiting caller checks its own context at least this often.
constexpr auto kGroupSlice = std::chrono::milliseconds(100);

// Whether the server refused to run the transaction because a command did not queue.
template <typename Members>
bool QueueRefused(const Members& batch) {
  for (const auto& m : batch) {
    for (const Cmd& c : m->cmds) {
      if (c.Err() && c.Err()->ToString().find("EXECABORT") != std::string::npos) return true;
    }
  }
  return false;
}

// What a finished asynchronous transaction's first pass through the hooks answers (its
// outcome); a repeated attempt is sent again. One per thread, saved around nested passes.
struct AsyncReplay {
  base::Status outcome = base::Ok();
  bool used = false;
};
thread_local AsyncReplay* t_replay = nullptr;
// On a sender thread, where the callbacks it ran go to be dropped once it no longer uses the
// client: dropping one may destroy the client.
thread_local std::vector<Client::TxDone>* t_spent = nullptr;
}  // namespace

// The commands of a thread's asynchronous transactions, handed back by the sender threads once
// their outcomes went on, to be let go on the thread that made their arguments at its next
// GroupTxAsync: freed on a sender thread, which allocates none of them, every argument was a
// cross-thread free (an eighth of a sender's time), and the thread that made them refilled
// from the allocator's shared lists what its own frees would have given it. Past a bound the
// sender frees them itself, so that a thread that stopped sending holds little.
struct ReturnedCmds {
  std::mutex mu;
  std::vector<std::vector<Cmd>> cmds;  // guarded by mu
  std::atomic<bool> any{false};
};

namespace {
// Members' commands a thread's mailbox holds at most.
constexpr size_t kMaxReturnedMembers = 256;
// The calling thread's mailbox, made at its first asynchronous transaction.
thread_local std::shared_ptr<ReturnedCmds> t_returned;

// Lets go here what the sender threads handed back to this thread.
void FreeReturned(ReturnedCmds& r) {
  if (!r.any.load(std::memory_order_acquire)) return;
  std::vector<std::vector<Cmd>> spent;
  {
    std::lock_guard l(r.mu);
    spent.swap(r.cmds);
    r.any.store(false, std::memory_order_relaxed);
  }
}

// Hands the spent commands of a group's asynchronous members back to their threads, one lock
// taken per thread. The replies, made on this side, are let go here.
template <typename Members>
void HandBack(Members& members) {
  std::vector<std::pair<ReturnedCmds*, std::vector<std::vector<Cmd>>>> by_thread;
  for (auto& m : members) {
    if (m->origin == nullptr) continue;
    for (Cmd& c : m->cmds) c.Reset();
    auto it = std::find_if(by_thread.begin(), by_thread.end(),
                           [&](const auto& t) { return t.first == m->origin.get(); });
    if (it == by_thread.end()) {
      by_thread.emplace_back(m->origin.get(), std::vector<std::vector<Cmd>>{});
      it = std::prev(by_thread.end());
    }
    it->second.push_back(std::move(m->cmds));
  }
  for (auto& [r, cmds] : by_thread) {
    std::lock_guard l(r->mu);
    if (r->cmds.size() + cmds.size() > kMaxReturnedMembers) continue;  // freed here
    for (auto& c : cmds) r->cmds.push_back(std::move(c));
    r->any.store(true, std::memory_order_release);
  }
}
}  // namespace

Client::Client(Options opts) : opts_(std::move(opts)), group_(std::make_unique<TxGroup>()) {
  size_ = opts_.PoolSize > 0
              ? opts_.PoolSize
              : 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < opts_.SharedConns; ++i)
    shared_.push_back(std::make_unique<SharedConn>(opts_));
  rebuildChains();
}

bool Shareable(std::span<Cmd* const> cmds) {
  static constexpr std::string_view kOwnConnection[] = {
      "BLPOP",      "BRPOP",       "BLMOVE",       "BRPOPLPUSH",   "BZPOPMIN",  "BZPOPMAX",
      "BLMPOP",     "BZMPOP",      "WAIT",         "WAITAOF",      "SUBSCRIBE", "PSUBSCRIBE",
      "SSUBSCRIBE", "UNSUBSCRIBE", "PUNSUBSCRIBE", "SUNSUBSCRIBE", "MONITOR",   "WATCH",
      "UNWATCH",    "MULTI",       "EXEC",         "DISCARD",      "SELECT",    "AUTH",
      "HELLO",      "CLIENT",      "RESET",        "QUIT",         "SYNC",      "PSYNC",
      "DEBUG",      "READONLY",    "READWRITE"};
  constexpr size_t kLongestName = 12;
  // For each length of name, the first letters of the listed names of that length (and of
  // XREAD and XREADGROUP): most commands are told apart by these two alone, without a look
  // at the list.
  static constexpr auto kFirstLetters = [] {
    std::array<uint32_t, kLongestName + 1> m{};
    for (std::string_view own : kOwnConnection) m[own.size()] |= 1u << (own[0] - 'A');
    m[5] |= 1u << ('X' - 'A');
    m[10] |= 1u << ('X' - 'A');
    return m;
  }();
  for (Cmd* c : cmds) {
    std::string_view name = c->Name();
    // Every name of the list is at most 12 letters: a longer one is a command of its own.
    if (name.empty() || name.size() > kLongestName) continue;
    const unsigned char first = absl::ascii_toupper(static_cast<unsigned char>(name[0]));
    if (first < 'A' || first > 'Z' || (kFirstLetters[name.size()] & (1u << (first - 'A'))) == 0) {
      continue;
    }
    char upper[kLongestName];
    for (size_t i = 0; i < name.size(); ++i) {
      upper[i] = absl::ascii_toupper(static_cast<unsigned char>(name[i]));
    }
    const std::string_view n(upper, name.size());
    for (std::string_view own : kOwnConnection) {
      if (n == own) return false;
    }
    if (n == "XREAD" || n == "XREADGROUP") {
      for (const std::string& a : c->Args()) {
        if (a.size() == 5 && strncasecmp(a.data(), "BLOCK", 5) == 0) return false;
      }
    }
  }
  return true;
}

Client::~Client() {
  Close();
  {
    std::lock_guard l(group_->mu);
    group_->stop = true;
  }
  group_->senders.notify_all();
  std::thread* self = nullptr;
  for (std::thread& t : senders_) {
    if (t.get_id() == std::this_thread::get_id()) {
      self = &t;
    } else {
      t.join();
    }
  }
  if (self != nullptr) {
    // Destroyed by a callback on a sender thread: the others have sent what was left; this one
    // goes on to its loop's end, where it frees the group.
    self->detach();
    TxGroup* g = group_.release();
    std::lock_guard l(g->mu);
    g->orphaned = true;
  }
}

void Client::AddHook(std::shared_ptr<Hook> hook) {
  hooks_.push_back(std::move(hook));
  rebuildChains();
}

void Client::rebuildChains() {
  ProcessFn process = [this](const Context& ctx, Cmd& cmd) {
    Cmd* one = &cmd;
    return roundTrip(ctx, std::span<Cmd* const>(&one, 1), false, nullptr);
  };
  PipelineFn pipeline = [this](const Context& ctx, std::span<Cmd* const> cmds) {
    return roundTrip(ctx, cmds, false, nullptr);
  };
  PipelineFn tx = [this](const Context& ctx, std::span<Cmd* const> cmds) {
    return roundTrip(ctx, cmds, true, nullptr);
  };
  PipelineFn group = [this](const Context& ctx, std::span<Cmd* const> cmds) {
    return groupTx(ctx, cmds);
  };
  PipelineFn group_done = [this](const Context& ctx, std::span<Cmd* const> cmds) {
    if (t_replay != nullptr && !t_replay->used) {
      t_replay->used = true;
      return t_replay->outcome;
    }
    return groupTx(ctx, cmds);
  };
  for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) {
    process = (*it)->ProcessHook(std::move(process));
    pipeline = (*it)->ProcessPipelineHook(std::move(pipeline));
    tx = (*it)->ProcessPipelineHook(std::move(tx));
    group = (*it)->ProcessPipelineHook(std::move(group));
    group_done = (*it)->ProcessPipelineHook(std::move(group_done));
  }
  process_ = std::move(process);
  pipeline_ = std::move(pipeline);
  tx_pipeline_ = std::move(tx);
  group_tx_pipeline_ = std::move(group);
  group_tx_done_ = std::move(group_done);
}

base::Status Client::groupTx(const Context& ctx, std::span<Cmd* const> cmds) {
  if (shared_.empty() || !Shareable(cmds)) return roundTrip(ctx, cmds, true, nullptr);
  for (Cmd* c : cmds) c->Reset();
  if (auto err = ctx.Err()) {
    SetAll(cmds, *err);
    return *err;
  }
  using Member = TxGroup::Member;
  auto me = std::make_shared<Member>();
  me->cmds.reserve(cmds.size());
  for (Cmd* c : cmds) {
    for (const std::string& a : c->Args()) me->bytes += a.size();
    me->cmds.emplace_back(c->TakeArgs());
  }
  me->deadline = ctx.Bound(Clock::time_point::max());

  TxGroup& g = *group_;
  std::unique_lock l(g.mu);
  g.waiting.push_back(me);
  for (;;) {
    if (g.sending < kMaxGroupsSent) {
      // This caller sends the group: those waiting first, up to the bounds. Its own commands
      // are among them, unless a sender before took them.
      sendGroup(l);
    } else {
      l.unlock();
    }
    {
      // One wait on its own lock: woken with its outcome it is done; poked, past a slice or at
      // its deadline it looks at the group again.
      std::unique_lock ml(me->mu);
      if (!me->done && !me->poked) {
        auto now = Clock::now();
        if (now < me->deadline && !ctx.Done()) {
          me->cv.wait_until(ml, std::min(me->deadline, now + kGroupSlice));
        }
      }
      if (me->done) break;
      me->poked = false;
    }
    l.lock();
    if (!ctx.Done()) continue;  // its turn to send, or to wait again
    // Its context ended: it leaves the queue, or leaves its outcome to nobody. Arguments still
    // its own go back to its commands; those of a group under way keep only the name.
    const bool taken = me->taken;
    if (!taken) {
      std::erase(g.waiting, me);
      if (g.sending < kMaxGroupsSent && !g.waiting.empty()) g.Poke(*g.waiting.front());
    }
    std::vector<std::string> names;
    if (taken) {
      for (const Cmd& c : me->cmds) names.emplace_back(c.Name());
    }
    l.unlock();
    base::Error e = *ctx.Err();
    for (size_t i = 0; i < cmds.size(); ++i) {
      cmds[i]->SetArgs(taken ? std::vector<std::string>{std::move(names[i])}
                             : me->cmds[i].TakeArgs());
    }
    SetAll(cmds, e);
    return e;
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    Cmd& from = me->cmds[i];
    cmds[i]->SetArgs(from.TakeArgs());
    cmds[i]->SetReply(from.TakeReply());
    if (from.Err()) cmds[i]->SetErr(*from.Err());
  }
  return FirstError(cmds);
}

void Client::sendGroup(std::unique_lock<std::mutex>& l) {
  using Member = TxGroup::Member;
  TxGroup& g = *group_;
  ++g.sending;
  std::vector<std::shared_ptr<Member>> batch;
  // Asynchronous members whose context ended while they waited: they fail alone.
  std::vector<std::shared_ptr<Member>> ended;
  size_t bytes = 0;
  while (!g.waiting.empty() && batch.size() < kMaxGroupMembers &&
         (batch.empty() || bytes + g.waiting.front()->bytes <= kMaxGroupBytes)) {
    std::shared_ptr<Member> m = std::move(g.waiting.front());
    g.waiting.pop_front();
    if (m->async && m->ctx.Done()) {
      ended.push_back(std::move(m));
      continue;
    }
    bytes += m->bytes;
    m->taken = true;
    batch.push_back(std::move(m));
  }
  l.unlock();
  if (!batch.empty()) {
    // The exchange belongs to every member: it ends by the latest of their deadlines, not
    // when the sender's own context is cancelled.
    Clock::time_point until = Clock::time_point::min();
    std::vector<Cmd*> all;
    for (auto& m : batch) {
      until = std::max(until, m->deadline);
      for (Cmd& c : m->cmds) all.push_back(&c);
    }
    auto [ectx, cancel] = until == Clock::time_point::max()
                              ? util::context::WithCancel(util::context::Background())
                              : util::context::WithDeadline(util::context::Background(), until);
    // Every member's commands were found shareable as it joined.
    (void)roundTrip(ectx, all, true, nullptr, true);
    if (batch.size() > 1) g.grouped.fetch_add(batch.size(), std::memory_order_relaxed);
    if (batch.size() > 1 && QueueRefused(batch)) {
      // Nothing of the group ran: each transaction again on its own, for its own outcome.
      for (auto& m : batch) {
        std::vector<Cmd*> own;
        for (Cmd& c : m->cmds) own.push_back(&c);
        (void)roundTrip(ectx, own, true, nullptr, true);
      }
    }
    cancel();
  }
  std::shared_ptr<Member> next;
  l.lock();
  --g.sending;
  if (!g.waiting.empty()) next = g.waiting.front();
  l.unlock();
  // The next group goes out while this one's members take their outcomes.
  if (next) g.Poke(*next);
  // batch keeps the members alive; each learns its outcome under its own lock. What the
  // asynchronous members' callbacks hand on to other threads (their answers) goes at the end,
  // together: one wake-up of each thread they go to for the whole group.
  {
    util::sync::EndOfBatch handed_on;
    for (auto& m : batch) {
      if (m->async) {
        finishAsync(*m);
      } else {
        TxGroup::Wake(*m, true);
      }
    }
    for (auto& m : ended) {
      for (Cmd& c : m->cmds) {
        if (!c.Err()) c.SetErr(*m->ctx.Err());
      }
      finishAsync(*m);
    }
  }
  // Once the answers are on their way. Only asynchronous members have an origin: a waiting
  // caller takes its commands' arguments back itself.
  HandBack(batch);
  HandBack(ended);
}

void Client::finishAsync(TxMember& m) {
  std::vector<Cmd*> cmds;
  cmds.reserve(m.cmds.size());
  for (Cmd& c : m.cmds) cmds.push_back(&c);
  AsyncReplay replay{FirstError(cmds)};
  AsyncReplay* outer = std::exchange(t_replay, &replay);
  base::Status st = group_tx_done_(m.ctx, cmds);
  t_replay = outer;
  TxDone done = std::move(m.on_done);
  done(std::move(st), m.cmds);
  if (t_spent != nullptr) t_spent->push_back(std::move(done));
}

void Client::senderLoop() {
  pthread_setname_np(pthread_self(), "zv-tx-send");
  TxGroup& g = *group_;
  std::vector<TxDone> spent;
  std::unique_lock l(g.mu);
  for (;;) {
    g.senders.wait(l, [&] {
      return (!g.waiting.empty() && g.sending < kMaxGroupsSent) || (g.stop && g.waiting.empty());
    });
    if (g.waiting.empty()) return;  // stopped, and nothing is left to send
    t_spent = &spent;
    sendGroup(l);
    t_spent = nullptr;
    spent.clear();  // may destroy the client: nothing of it is used from here on but `g`
    l.lock();
    if (g.orphaned) {
      l.unlock();
      delete &g;
      return;
    }
  }
}

void Client::GroupTxAsync(const Context& ctx, std::vector<std::vector<std::string>> cmds,
                          TxDone done) {
  std::vector<Cmd> own;
  own.reserve(cmds.size());
  for (auto& args : cmds) own.emplace_back(std::move(args));
  std::vector<Cmd*> ptrs;
  ptrs.reserve(own.size());
  for (Cmd& c : own) ptrs.push_back(&c);
  if (shared_.empty() || !Shareable(ptrs) || ctx.Done()) {
    base::Status st = group_tx_pipeline_(ctx, ptrs);
    done(std::move(st), own);
    return;
  }
  std::call_once(senders_started_, [this] {
    for (int i = 0; i < kSenderThreads; ++i) senders_.emplace_back([this] { senderLoop(); });
  });
  auto me = std::make_shared<TxMember>();
  for (const Cmd& c : own) {
    for (const std::string& a : c.Args()) me->bytes += a.size();
  }
  me->cmds = std::move(own);
  me->deadline = ctx.Bound(Clock::time_point::max());
  me->async = true;
  me->on_done = std::move(done);
  me->ctx = ctx;
  if (t_returned == nullptr) {
    t_returned = std::make_shared<ReturnedCmds>();
  } else {
    FreeReturned(*t_returned);
  }
  me->origin = t_returned;
  TxGroup& g = *group_;
  bool wake = false;
  {
    std::lock_guard l(g.mu);
    g.waiting.push_back(std::move(me));
    wake = g.sending < kMaxGroupsSent;
  }
  if (wake) g.senders.notify_one();
}

Cmd Client::Do(const Context& ctx, std::vector<std::string> args) {
  Cmd cmd(std::move(args));
  (void)process_(ctx, cmd);  // the outcome is in the command
  return cmd;
}

void Client::Close() {
  shut_.store(true);
  for (auto& sc : shared_) sc->Reset(ClientClosed());
  std::deque<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    drop.swap(idle_);
    open_ -= static_cast<int>(drop.size());
  }
  cv_.notify_all();
}

bool Client::Closed() const {
  std::lock_guard<std::mutex> l(mu_);
  return closed_;
}

PoolStats Client::Stats() const {
  uint32_t shared_open = 0;
  for (const auto& sc : shared_) shared_open += sc->Open() ? 1 : 0;
  std::lock_guard<std::mutex> l(mu_);
  PoolStats s = stats_;
  s.TotalConns = static_cast<uint32_t>(open_) + shared_open;
  s.IdleConns = static_cast<uint32_t>(idle_.size());
  s.GroupedTxs = group_->grouped.load(std::memory_order_relaxed);
  return s;
}

base::Result<std::unique_ptr<Conn>> Client::get(const Context& ctx) {
  auto wait_until = ctx.Bound(Clock::now() + opts_.ReadTimeout + std::chrono::seconds(1));
  std::unique_lock<std::mutex> l(mu_);
  while (true) {
    if (closed_) return ClientClosed();
    while (!idle_.empty()) {
      std::unique_ptr<Conn> c = std::move(idle_.back());
      idle_.pop_back();
      auto idle_for = Clock::now() - c->LastUsed();
      if (idle_for > kMaxIdleTime ||
          (idle_for > Conn::kCheckIdleAfter && PeerClosedOrUnexpected(c->Fd()))) {
        --open_;
        ++stats_.StaleConns;
        l.unlock();
        c.reset();
        l.lock();
        continue;
      }
      ++stats_.Hits;
      return c;
    }
    if (open_ < size_) {
      ++open_;
      ++stats_.Misses;
      l.unlock();
      auto c = Conn::Dial(opts_, ctx);
      if (!c.ok()) {
        l.lock();
        --open_;
        l.unlock();
        cv_.notify_one();
      }
      return c;
    }
    if (auto err = ctx.Err()) return *err;
    // Wake at least every 100 ms so that a context cancelled meanwhile is noticed.
    auto slice = std::min(wait_until, Clock::now() + std::chrono::milliseconds(100));
    cv_.wait_until(l, slice);
    if (Clock::now() >= wait_until) {
      ++stats_.Timeouts;
      if (auto err = ctx.Err()) return *err;
      return base::Error("redis: connection pool timeout");
    }
  }
}

void Client::put(std::unique_ptr<Conn> c) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (c->Bad() || closed_) {
      --open_;
    } else {
      idle_.push_back(std::move(c));
    }
  }
  cv_.notify_one();
  // A dropped connection is freed here, outside the lock (c is null when it was kept).
}

base::Status Client::roundTrip(const Context& ctx, std::span<Cmd* const> cmds, bool multi,
                               Conn* sticky, bool shareable) {
  for (Cmd* c : cmds) c->Reset();
  Cmd begin({"MULTI"}), end({"EXEC"});
  std::vector<Cmd*> framed;
  std::span<Cmd* const> wire = cmds;
  if (multi) {
    framed.reserve(cmds.size() + 2);
    framed.push_back(&begin);
    framed.insert(framed.end(), cmds.begin(), cmds.end());
    framed.push_back(&end);
    wire = framed;
  }
  base::Status st = base::Ok();
  if (sticky != nullptr) {
    st = sticky->RoundTrip(ctx, wire);
  } else if (!shared_.empty() && (shareable || Shareable(cmds))) {
    if (shut_.load(std::memory_order_relaxed)) {
      SetAll(cmds, ClientClosed());
      return ClientClosed();
    }
    // The least busy connection: callers spread over all of them, so that one slow command
    // holds up as few others as possible.
    SharedConn* best = shared_[0].get();
    for (auto& sc : shared_) {
      if (sc->InFlight() < best->InFlight()) best = sc.get();
    }
    st = best->RoundTrip(ctx, wire);
  } else {
    auto got = get(ctx);
    if (!got.ok()) {
      SetAll(cmds, got.error());
      return got.error();
    }
    std::unique_ptr<Conn> owned = std::move(*got);
    st = owned->RoundTrip(ctx, wire);
    put(std::move(owned));
  }
  if (st.ok() && multi) {
    if (begin.Err()) {
      SetAll(cmds, *begin.Err());
    } else if (end.Err()) {
      // EXEC answers nil when a watched key changed, or EXECABORT when queuing failed (the
      // commands that failed to queue keep their own errors).
      base::Error e = end.Err()->Is(Nil()) ? TxFailed() : *end.Err();
      for (Cmd* c : cmds) {
        if (!c->Err()) c->SetErr(e);
      }
    } else {
      // The EXEC reply is this exchange's own: its elements move to their commands.
      Reply r = end.TakeReply();
      if (r.type != Reply::Type::kArray || r.elements.size() != cmds.size()) {
        SetAll(cmds, base::Error("redis: unexpected EXEC reply"));
      } else {
        for (size_t i = 0; i < cmds.size(); ++i) cmds[i]->SetReply(std::move(r.elements[i]));
      }
    }
  }
  if (!st.ok()) {
    SetAll(cmds, st.error());
    return st;
  }
  return FirstError(cmds);
}

base::Status Client::Watch(const Context& ctx, const std::function<base::Status(Tx&)>& fn,
                           std::vector<std::string> keys) {
  auto got = get(ctx);
  if (!got.ok()) return got.error();
  std::unique_ptr<Conn> conn = std::move(*got);
  base::Status result = base::Ok();
  {
    Tx tx(*this, *conn);
    if (!keys.empty()) {
      keys.insert(keys.begin(), "WATCH");
      Cmd w = tx.Do(ctx, std::move(keys));
      result = w.Status();
    }
    if (result.ok()) result = fn(tx);
  }
  if (!conn->Bad()) {
    Cmd unwatch({"UNWATCH"});
    Cmd* p = &unwatch;
    (void)conn->RoundTrip(ctx, std::span<Cmd* const>(&p, 1));  // a failure marks it bad
  }
  put(std::move(conn));
  return result;
}

// ---- Tx ----

Tx::Tx(Client& c, Conn& conn) : c_(c), conn_(conn) {
  ProcessFn process = [this](const Context& ctx, Cmd& cmd) {
    Cmd* one = &cmd;
    return c_.roundTrip(ctx, std::span<Cmd* const>(&one, 1), false, &conn_);
  };
  PipelineFn tx = [this](const Context& ctx, std::span<Cmd* const> cmds) {
    return c_.roundTrip(ctx, cmds, true, &conn_);
  };
  for (auto it = c_.hooks_.rbegin(); it != c_.hooks_.rend(); ++it) {
    process = (*it)->ProcessHook(std::move(process));
    tx = (*it)->ProcessPipelineHook(std::move(tx));
  }
  process_ = std::move(process);
  tx_pipeline_ = std::move(tx);
}

Cmd Tx::Do(const Context& ctx, std::vector<std::string> args) {
  Cmd cmd(std::move(args));
  (void)process_(ctx, cmd);  // the outcome is in the command
  return cmd;
}

}  // namespace zolvex::redis

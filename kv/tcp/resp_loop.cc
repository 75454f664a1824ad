// The RESP connection loop: the next request or batch, serving it, the read mode, latency,
// and the one write of the replies.
#include <algorithm>
#include <array>
#include <deque>
#include <thread>

#include "kv/clients/context.h"
#include "kv/commands/table.h"
#include "kv/shared/sync/deferred_hand_off.h"
#include "kv/tcp/net_client.h"
#include "kv/tcp/server.h"
#include "kv/tcp/server_internal.h"

namespace kv::tcp {

using namespace std::chrono_literals;
using namespace internal;
using shared::protocol::Reader;

void Server::HandleLoop(NetClient& c, Reader& reader) {
  struct Exit {
    Server* s;
    NetClient& c;
    ~Exit() {
      s->TerminateAsyncRequestReader(c);
      c.RunCloseHooks();
    }
  } exit{this, c};
  // Pushes this connection's own commands queue for it are never waited for (see SendPush).
  clients::ServingScope serving(c);
  struct DropOverflow {
    ~DropOverflow() { clients::OwnOverflow().clear(); }
  } drop_overflow;

  if (stopping_.load()) return;
  // The connection's two requests (the one served and the one read behind it), reused with
  // their arguments' storage for every request it sends.
  shared::protocol::Request req;
  shared::protocol::Request ahead;
  std::vector<shared::protocol::Request> run;
  for (;;) {
    if (auto err = ReadNextRequest(c, reader, req)) {
      OnClientReadError(c, req.size, *err);  // read errors end the connection
      return;
    }
    c.processStart.store(UnixNanos());
    Turn turn;
    turn.start = Clock::now();
    if (!RateLimitClient(c)) {
      c.MarkReplyEnd();
      WriteResponse(c, 1);
      return;
    }
    clients::Context& ctx = clients::GetContext(c);
    // In async mode the reading thread owns the reader: requests are taken one at a time.
    if (c.async.load() || ctx.Async.PubSubEnabled || ctx.Async.MonitorEnabled ||
        !reader.HoldsRequestBytes()) {
      ServeOne(c, req, turn);
    } else if (!ServeBatch(c, reader, req, ahead, run, turn)) {
      return;
    }
    if (!SwitchReadMode(c, reader)) return;
    PauseIfBlacklisted(c);
    rate_limiter_->TakeN(ctx.Script.ResetCount());
    opts_.WaitCmds(ctx);
    RecordLatency(c, turn);
    bool ok = true;
    if (c.ResponseSize() > 0 || !c.ReplyEnds().empty()) {
      WriteResponseFunc(c, static_cast<int64_t>(std::max<size_t>(c.ReplyEnds().size(), 1)), &ok);
    }
    if (!ok || c.Closed()) return;
  }
}

std::optional<base::Error> Server::ReadNextRequest(NetClient& c, Reader& reader,
                                                   shared::protocol::Request& req) {
  if (c.async.load()) return TakeAsyncRequest(c, req);
  EnsureHasBandwidth(c);
  c.readStart.store(UnixNanos());
  c.conn().SetReadDeadline(conn_max_idle_ == std::chrono::nanoseconds::max()
                               ? kNoDeadline
                               : Clock::now() + conn_max_idle_);
  const bool authed = c.Context() != nullptr && c.Context()->Auth.Authenticated;
  auto st =
      shared::protocol::ReadRequest(reader, c.MaxRequestSize(), authed, &commands::Canonical, &req);
  c.conn().SetReadDeadline(kNoDeadline);
  if (!st.ok()) return st.error();
  return std::nullopt;
}

std::optional<base::Error> Server::TakeAsyncRequest(NetClient& c, shared::protocol::Request& req) {
  // Delivers pushes until the reading thread hands over a request (or fails). Pushes that the
  // connection's own commands left beyond the room in its queue go out first, after the queue's.
  if (!clients::OwnOverflow().empty()) {
    if (auto err = DeliverQueuedPushes(c)) {
      req.args.clear();
      req.size = 0;
      return err;
    }
  }
  AsyncRequest ar;
  for (;;) {
    AsyncRequest got;
    auto t = c.mailbox->TryTake(&got);
    if (t == AsyncMailbox::Take::kRequest) {
      ar = std::move(got);
      // The pushes queued by now go out before the request is served: a connection that keeps
      // sending requests would otherwise leave its queue to fill, and a command publishing to
      // its own connection would then wait for room that only this thread can make, holding
      // up every other publisher to it as well.
      if (auto err = DeliverQueuedPushes(c)) {
        ar.err = std::move(err);
        ar.size = 0;
      }
      break;
    }
    if (t == AsyncMailbox::Take::kClosed) {
      ar.err = shared::protocol::ErrEOF();
      break;
    }
    auto& ctx = clients::GetContext(c);
    std::shared_ptr<clients::PushQueue> q = ctx.Async.RespCh;
    if (!q) {
      if (c.mailbox->WaitTake(&got) == AsyncMailbox::Take::kRequest) {
        ar = std::move(got);
      } else {
        ar.err = shared::protocol::ErrEOF();
      }
      break;
    }
    clients::PushFunc fn;
    auto st = q->ReceiveUntil(&fn, clients::kNoDeadline, c.mailbox->WakeToken());
    if (st != shared::chans::RecvStatus::kOk) {
      if (st == shared::chans::RecvStatus::kClosed) {
        if (c.mailbox->WaitTake(&got) == AsyncMailbox::Take::kRequest) {
          ar = std::move(got);
        } else {
          ar.err = shared::protocol::ErrEOF();
        }
        break;
      }
      continue;  // woken: a request is waiting
    }
    if (auto err = DeliverPush(c, fn)) {
      ar.err = std::move(err);
      ar.size = 0;
      break;
    }
  }
  if (ar.err) ar.args.clear();
  req.args = std::move(ar.args);
  req.size = ar.size;
  return ar.err;
}

std::optional<base::Error> Server::DeliverQueuedPushes(NetClient& c) {
  std::deque<clients::PushFunc>& overflow = clients::OwnOverflow();
  std::shared_ptr<clients::PushQueue> q = clients::GetContext(c).Async.RespCh;
  if (!q) {
    overflow.clear();  // the subscription or monitor they were for has ended
    return std::nullopt;
  }
  for (size_t n = q->Len(); n > 0; --n) {
    std::optional<clients::PushFunc> fn = q->TryReceive();
    if (!fn) break;
    if (auto err = DeliverPush(c, *fn)) return err;
  }
  while (!overflow.empty()) {
    clients::PushFunc fn = std::move(overflow.front());
    overflow.pop_front();
    if (auto err = DeliverPush(c, fn)) return err;
  }
  return std::nullopt;
}

std::optional<base::Error> Server::DeliverPush(NetClient& c, clients::PushFunc& fn) {
  fn(c);
  c.MarkReplyEnd();
  c.conn().SetWriteDeadline(Clock::now() + kPushWriteTimeout);
  const size_t n = c.ResponseSize();
  auto w = c.conn().Write(c.Buffer());
  c.EndBatch();
  c.ReplyEnds().clear();
  if (!w.ok()) return w.error();
  daily_out_.fetch_add(n);
  bandwidth_->TakeOrDebt(static_cast<int64_t>(n));
  // A push may end the connection (its subscriptions were taken away).
  if (c.Closed()) return shared::protocol::ErrEOF();
  return std::nullopt;
}

namespace {
// The requests behind the one a batch is dispatching, offered to its command (see
// clients::Followers): the batch's own steps for looking ahead, taking a request and ending a
// reply.
template <typename PeekFn, typename ReadyFn, typename TakeFn, typename EndFn>
class FollowersOf final : public clients::Followers {
 public:
  FollowersOf(PeekFn& peek, ReadyFn& ready, TakeFn& take, EndFn& end_reply)
      : peek_(peek), ready_(ready), take_(take), end_reply_(end_reply) {}
  bool Peek(std::string_view* name, clients::Args* args) override { return peek_(name, args); }
  bool PeekReady(std::string_view* name, clients::Args* args) override {
    return ready_(name, args);
  }
  void Take() override { take_(); }
  void EndReply() override { end_reply_(); }

 private:
  PeekFn& peek_;
  ReadyFn& ready_;
  TakeFn& take_;
  EndFn& end_reply_;
};
}  // namespace

namespace {
// The keys of a run read ahead (ServeBatch), kept with their storage for the thread's next run.
std::array<std::string, 16>& RunKeys() {
  static thread_local std::array<std::string, 16> keys;
  return keys;
}

// The flags of the commands a batch never lets leave their hand-off for later: those that may
// wait for something other than their keys' locks (blocking commands, waits for replicas or for
// writes, walks of the keyspace that wait for the queue to be written), administrative and
// keyspace-wide ones, and the families whose commands may hand work to other threads.
constexpr uint64_t kHandOffNowFlags =
    (uint64_t{1} << commands::FlagBlocking) | (uint64_t{1} << commands::FlagConnection) |
    (uint64_t{1} << commands::FlagKeyspace) | (uint64_t{1} << commands::FlagWholeKeyspace) |
    (uint64_t{1} << commands::FlagAdmin) | (uint64_t{1} << commands::FlagDangerous) |
    (uint64_t{1} << commands::FlagSearchFamily) | (uint64_t{1} << commands::FlagVectorFamily);

// Whether a request of a batch may leave the hand-off of what it numbered to the end of the
// batch (DeferredHandOff): a data command that runs on its own connection's behalf alone (no
// script or transaction, which may run other connections' work in their holds) and waits for
// nothing but its keys' locks.
bool MayLeaveHandOff(commands::Command cmd) {
  const commands::CommandType t = cmd.Type();
  return (t == commands::CommandType::kWrite || t == commands::CommandType::kRead) &&
         (cmd.Word() & kHandOffNowFlags) == 0;
}
}  // namespace

void Server::ServeOne(NetClient& c, shared::protocol::Request& req, Turn& turn) {
  // The reader gave the command name in its canonical (upper-case) form.
  auto cmd = ProcessRequest(c, req.args[0], clients::Args(req.args).subspan(1), req.size);
  c.MarkReplyEnd();
  turn.readonly = cmd.Readonly();
  turn.simple = opts_.IsSimpleCmd(c, cmd);
}

bool Server::ServeBatch(NetClient& c, Reader& reader, shared::protocol::Request& req,
                        shared::protocol::Request& ahead,
                        std::vector<shared::protocol::Request>& run, Turn& turn) {
  clients::Context& ctx = clients::GetContext(c);
  int64_t so_far = 0;
  // Once a request's reply is in: replies beyond the size limit are written out early. A failed
  // write ends the connection, as after a whole batch: the requests still buffered are not run
  // for a client that is gone.
  bool write_failed = false;
  auto on_response = [&] {
    ++so_far;
    c.MarkReplyEnd();
    rate_limiter_->TakeN(ctx.Script.ResetCount());
    if (static_cast<int64_t>(c.ResponseSize()) >= c.MaxRequestSize()) {
      bool ok;
      turn.excluded += WriteResponseFunc(c, so_far, &ok);
      so_far = 0;
      if (!ok) write_failed = true;
    }
  };
  // The batch's bytes, requests and tokens (the first request took its token already) are
  // charged to the shared counters and limiters together, every kChargeEvery requests and at
  // the end of the batch, instead of once per request.
  constexpr int64_t kChargeEvery = 64;
  int64_t pending_bytes = 0, pending_requests = 0, pending_tokens = 0;
  auto charge = [&] {
    if (pending_requests == 0) return;
    // The limiters may make the thread wait: what the batch left to do is done first.
    shared::sync::DeferredHandOff::Flush();
    daily_in_.fetch_add(static_cast<uint64_t>(pending_bytes));
    pipeline_requests_.fetch_add(static_cast<uint64_t>(pending_requests));
    bandwidth_->TakeN(pending_bytes);
    rate_limiter_->TakeN(pending_tokens);
    pending_bytes = pending_requests = pending_tokens = 0;
  };
  // Time spent waiting for the rest of a request is not service time.
  int64_t read_wait_ns = 0;
  reader.SetWaitClock(&read_wait_ns);
  struct StopWaitClock {
    Reader& r;
    ~StopWaitClock() { r.SetWaitClock(nullptr); }
  } stop_wait_clock{reader};
  // The next request, read ahead when a command looked at what follows it; or the error that
  // reading it ended in, answered where the loop would have read it.
  bool more_taken = false;
  std::optional<base::Error> ahead_err;
  bool have_ahead = false;
  int64_t err_size = 0;
  auto may_go_on = [&] {
    return reader.HoldsRequestBytes() && !ctx.Async.PubSubEnabled && !ctx.Async.MonitorEnabled &&
           !c.Closed();
  };
  auto read_next = [&](shared::protocol::Request* into) -> std::optional<base::Error> {
    auto st = shared::protocol::ReadRequest(reader, c.MaxRequestSize(), ctx.Auth.Authenticated,
                                            &commands::Canonical, into);
    if (!st.ok()) return st.error();
    return std::nullopt;
  };
  auto account = [&](const shared::protocol::Request& r, commands::Command cmd) {
    turn.readonly = turn.readonly && cmd.Readonly();
    turn.simple = turn.simple && opts_.IsSimpleCmd(c, cmd);
    pending_bytes += r.size;
    ++pending_requests;
  };
  // The run read ahead behind the request being served: run[run_at, run_end) repeat its command
  // on its key, the first request read that does not is `ahead`.
  size_t run_at = 0, run_end = 0;
  // Whether the request peeked last is the run's next one (or else `ahead`).
  bool peeked_run = false;
  auto ready = [&](std::string_view* name, clients::Args* args) {
    if (run_at == run_end) return false;
    peeked_run = true;
    *name = run[run_at].args[0];
    *args = clients::Args(run[run_at].args).subspan(1);
    return true;
  };
  auto peek = [&](std::string_view* name, clients::Args* args) {
    if (ready(name, args)) return true;
    peeked_run = false;
    if (!have_ahead) {
      if (ahead_err || write_failed || !may_go_on()) return false;
      ahead_err = read_next(&ahead);
      if (ahead_err) {
        err_size = ahead.size;
        return false;
      }
      have_ahead = true;
    }
    *name = ahead.args[0];
    *args = clients::Args(ahead.args).subspan(1);
    return true;
  };
  auto take = [&] {
    more_taken = true;
    ++pending_tokens;
    ++turn.count;
    if (peeked_run) {
      const shared::protocol::Request& r = run[run_at++];
      account(r, commands::Lookup(r.args[0]));
      return;
    }
    have_ahead = false;
    account(ahead, commands::Lookup(ahead.args[0]));
  };
  // Before a request whose command runs the same command's requests on its key under one hold
  // of the key's lock: the requests of such commands buffered behind it are read now, while no
  // lock is held (the rest of one may be waited for, as the batch would before answering), and
  // the keys they write, where they are not the request's own, are fetched together: their
  // misses overlap, and each request's lookups under its lock find them in the caches. The
  // requests of a command read ahead only for its keys (Dispatcher::ReadsAhead: scripts) are
  // read the same way while they repeat its command, and run one by one after it.
  constexpr size_t kMaxRun = 16;
  std::array<std::string, kMaxRun>& run_keys = RunKeys();
  using ReadAhead = clients::Dispatcher::ReadAhead;
  auto read_run = [&] {
    run_at = run_end = 0;
    if (req.args.size() < 2) return;
    const clients::Dispatcher& d = *opts_.Dispatcher;
    const bool followers = d.RunsSameKeyFollowers(req.args[0]);
    const ReadAhead kind = followers ? ReadAhead::kWrites : d.ReadsAhead(req.args[0]);
    if (kind == ReadAhead::kNone) return;
    // A request's keys: a follower's first argument, or what the dispatcher names.
    std::array<std::string_view, kMaxRun> named;
    auto keys_of = [&](shared::protocol::Request& r) -> std::span<std::string_view> {
      if (followers) {
        named[0] = r.args[1];
        return std::span<std::string_view>(named.data(), 1);
      }
      return std::span<std::string_view>(
          named.data(), d.AheadKeys(r.args[0], clients::Args(r.args).subspan(1), named));
    };
    auto same_kind = [&](const shared::protocol::Request& r) {
      if (r.args.size() < 2) return false;
      return followers ? d.RunsSameKeyFollowers(r.args[0]) : r.args[0] == req.args[0];
    };
    size_t keys = 0;
    // The first key of the request before, whose lines that request fetches or has fetched (in
    // its arguments' storage, which the reads into the other requests leave where it is).
    std::string_view last;
    if (std::span<std::string_view> own = keys_of(req); !own.empty()) last = own[0];
    while (run_end < kMaxRun && may_go_on()) {
      if (run.size() <= run_end) run.emplace_back();
      shared::protocol::Request& r = run[run_end];
      ahead_err = read_next(&r);
      if (ahead_err) {
        err_size = r.size;
        break;
      }
      if (!same_kind(r)) {
        std::swap(ahead, r);
        have_ahead = true;
        break;
      }
      std::span<std::string_view> ks = keys_of(r);
      for (size_t i = 0; i < ks.size() && keys < kMaxRun; ++i) {
        if (i == 0 && ks[0] == last) continue;
        run_keys[keys++].assign(ks[i]);
      }
      if (!ks.empty()) last = ks[0];
      ++run_end;
    }
    if (keys == 0) return;
    const std::span<const std::string> fetched(run_keys.data(), keys);
    if (kind == ReadAhead::kReads) {
      opts_.Dispatcher->PrefetchReadKeys(fetched);
    } else {
      opts_.Dispatcher->PrefetchKeys(fetched);
    }
  };
  // A taken request's reply may end on another thread, in the hold that runs it: it is only
  // marked there, and the batch writes early (past the size limit) once its command returns.
  // Its script's commands are charged to the limiter with the batch's other tokens, once the
  // command returns: the limiter may sleep, which under the hold (the global lock, or the
  // keys' locks) would stop every command waiting for it, and its reading of the clock and
  // its shared counter are work the hold need not do.
  auto end_reply = [&] {
    ++so_far;
    c.MarkReplyEnd();
    pending_tokens += ctx.Script.ResetCount();
  };
  FollowersOf followers(peek, ready, take, end_reply);
  // The batch's steps move into the persistence queue together, once, before any of its replies
  // is written (and before the thread waits for anything).
  shared::sync::DeferredHandOff::Batch hand_off;
  for (;;) {
    commands::Command cmd;
    hand_off.Allow(MayLeaveHandOff(commands::Lookup(req.args[0])));
    if (run_at == run_end && !have_ahead && !ahead_err) read_run();
    {
      // The reply is accounted for even when the command throws (the panic handler goes on).
      struct Respond {
        decltype(on_response)& fn;
        ~Respond() { fn(); }
      } respond{on_response};
      clients::Followers::Offered offered(&followers);
      cmd = opts_.Dispatcher->Dispatch(c, req.args[0], clients::Args(req.args).subspan(1));
    }
    account(req, cmd);
    // Every refused authentication counts, pipelined or not; the pause comes once per batch.
    HandleBlacklist(c);
    if (write_failed) {
      charge();
      return false;
    }
    if (c.Closed() || ctx.Async.PubSubEnabled || ctx.Async.MonitorEnabled) break;
    if (run_at == run_end && !have_ahead && !ahead_err && !may_go_on()) break;
    if (pending_requests >= kChargeEvery || more_taken) charge();
    more_taken = false;
    if (run_at != run_end) {
      // The run's requests that its first one left go one by one.
      std::swap(req, run[run_at++]);
    } else if (have_ahead) {
      std::swap(req, ahead);
      have_ahead = false;
    } else {
      if (!ahead_err) {
        ahead_err = read_next(&req);
        err_size = req.size;
      }
      if (ahead_err) {
        // Answer what ran, then the failed request.
        charge();
        PauseIfBlacklisted(c);
        if (c.ResponseSize() > 0) WriteResponse(c, so_far > 0 ? so_far : 1);
        OnClientReadError(c, err_size, *ahead_err);
        return false;
      }
    }
    ++pending_tokens;
    ++turn.count;
  }
  charge();
  turn.excluded += std::chrono::nanoseconds(read_wait_ns);
  return true;
}

bool Server::SwitchReadMode(NetClient& c, Reader& reader) {
  clients::Context& ctx = clients::GetContext(c);
  const bool push_mode = ctx.Async.PubSubEnabled || ctx.Async.MonitorEnabled;
  if (!c.async.load() && push_mode) {
    c.conn().SetReadDeadline(kNoDeadline);
    EnableAsyncReadMode(c, reader);
  } else if (c.async.load() && !push_mode) {
    if (!DisableAsyncReadMode(c)) return false;
    if (ctx.Async.PubSubEnabled || ctx.Async.MonitorEnabled) {
      c.conn().SetReadDeadline(kNoDeadline);
      EnableAsyncReadMode(c, reader);
    }
  }
  return true;
}

void Server::RecordLatency(NetClient& c, Turn& turn) {
  clients::Context& ctx = clients::GetContext(c);
  if (!ctx.Auth.Authenticated) return;
  turn.excluded += ctx.Blocking.ResetDuration();
  auto latency = Clock::now() - turn.start - turn.excluded;
  if (latency < 0ns) latency = 0ns;
  (turn.readonly ? r_hist_ : w_hist_)->TryRecordDurations(latency, turn.count);
  if (turn.simple) s_hist_->TryRecordDurations(latency, turn.count);
}

commands::Command Server::ProcessRequest(NetClient& c, std::string_view name, clients::Args args,
                                         int64_t size) {
  daily_in_.fetch_add(static_cast<uint64_t>(size));
  bandwidth_->TakeN(size);
  auto cmd = opts_.Dispatcher->Dispatch(c, name, args);
  HandleBlacklist(c);
  return cmd;
}

bool Server::WriteResponse(NetClient& c, int64_t count) {
  (void)count;
  c.conn().SetWriteDeadline(Clock::now() + kWriteTimeout);
  // Each reply of the batch is answered: one whose size is above the client's request-size
  // limit is replaced by the limit error, unless the batch carries an error reply, so a
  // pipelining client always reads one reply per request.
  std::string_view buf = c.Buffer();
  auto& ends = c.ReplyEnds();
  if (ends.empty() || ends.back() != buf.size()) ends.push_back(buf.size());
  const int64_t limit = c.MaxRequestSize();
  const bool pass_all =
      c.LastErr.has_value() || static_cast<int64_t>(buf.size() / ends.size()) <= limit;
  base::Result<size_t> w = size_t{0};
  size_t written = 0;
  if (pass_all) {
    w = c.conn().Write(buf);
    if (w.ok()) written = *w;
  } else {
    std::string out;
    size_t start = 0;
    for (size_t end : ends) {
      const size_t n = end - start;
      if (static_cast<int64_t>(n) > limit) {
        out += "-" + errors::MaxRequestSize(limit, static_cast<int64_t>(n)).ToString() + "\r\n";
        over_size_requests_.fetch_add(1);
      } else {
        out.append(buf.substr(start, n));
      }
      start = end;
      if (out.size() >= 1 << 20) {
        w = c.conn().Write(out);
        if (!w.ok()) break;
        written += *w;
        out.clear();
      }
    }
    if (w.ok() && !out.empty()) {
      w = c.conn().Write(out);
      if (w.ok()) written += *w;
    }
  }
  c.EndBatch();
  ends.clear();
  if (w.ok()) {
    daily_out_.fetch_add(written);
    bandwidth_->TakeOrDebt(static_cast<int64_t>(written));
    return true;
  }
  const auto& e = w.error();
  if (e.Is(ErrBrokenPipe())) {
    LogDebug("client broken pipe client=" + c.conn().RemoteAddr());
  } else if (c.Closed()) {
    LogDebug("client is closed client=" + c.conn().RemoteAddr());
  } else {
    ErrLog("client flush error client=" + c.conn().RemoteAddr() + " error=" + e.ToString());
  }
  return false;
}

std::chrono::nanoseconds Server::WriteResponseFunc(NetClient& c, int64_t count, bool* ok) {
  const auto start = Clock::now();
  *ok = WriteResponse(c, count);
  const auto elapsed = Clock::now() - start;
  if (!*ok) return elapsed;
  // The slowest write of the current hour is logged when above 10 ms.
  const int64_t hour = UnixSeconds() / 3600;
  const auto ns = static_cast<uint64_t>(elapsed.count());
  if (max_response_hour_.exchange(hour) != hour) max_response_latency_.store(0);
  uint64_t cur = max_response_latency_.load();
  while (ns > cur && !max_response_latency_.compare_exchange_weak(cur, ns)) {
  }
  if (ns > cur && elapsed > 10ms) {
    LogInfo("Max write response latency within the last hour " +
            std::to_string(elapsed.count() / 1000) + "us");
  }
  return elapsed;
}

bool Server::RateLimitClient(NetClient& c) {
  if (rate_limiter_->Take()) return true;
  SuspendTask(1s);
  c.WriteError(errors::Suspended(rate_limiter_->Max()));
  return false;
}

void Server::EnsureHasBandwidth(NetClient& c) {
  bandwidth_->WaitUntilAvailable([&] { return stopping_.load() || !c.CheckAlive(); });
}

bool Server::SuspendTask(std::chrono::nanoseconds d) {
  if (d <= 500ms) {
    std::this_thread::sleep_for(d);
    return true;
  }
  const int64_t slices = d / 500ms;
  for (int64_t i = 0; i < slices; ++i) {
    if (stopping_.load()) return false;
    std::this_thread::sleep_for(500ms);
  }
  return true;
}
}  // namespace kv::tcp

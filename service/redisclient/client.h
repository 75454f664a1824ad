// Client is the service's connection to one key-value server: a pool of connections, the
// hooks that wrap every command and pipeline, plain and MULTI/EXEC pipelines, and WATCH
// sessions on a connection of their own. Commands that answer without waiting on other clients
// share a few pipelined connections (SharedConn), so the server sees a handful of connections
// however many threads call.
//
// Hooks: each hook wraps the next step; the first hook added is the outermost, so it sees a
// command's final outcome while the last one sees every single attempt. Add hooks before the
// client is used.
//
// Thread safety: a Client is shared by every thread of the process; its methods may be called
// concurrently. A Pipeliner and a Tx belong to the thread that made them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "service/redisclient/conn.h"
#include "service/redisclient/reply.h"
#include "service/redisclient/shared_conn.h"
#include "service/util/context/context.h"

namespace zolvex::redis {

using util::context::Context;

// One step of command processing: runs the command and sets its outcome; returns its error.
using ProcessFn = std::function<base::Status(const Context&, Cmd&)>;
// One step of pipeline processing: runs the commands; returns the first error.
using PipelineFn = std::function<base::Status(const Context&, std::span<Cmd* const>)>;

class Hook {
 public:
  virtual ~Hook() = default;
  virtual ProcessFn ProcessHook(ProcessFn next) { return next; }
  virtual PipelineFn ProcessPipelineHook(PipelineFn next) { return next; }
};

class Client;
class Tx;

// Commands queued and sent together. From Client::Pipeline (sent as they are), TxPipeline
// (inside MULTI/EXEC) or Tx::TxPipeline (MULTI/EXEC on a WATCH session's connection).
class Pipeliner {
 public:
  Pipeliner(Pipeliner&&) = default;
  // Queues a command; the pointer stays valid for the pipeliner's life.
  Cmd* Do(std::vector<std::string> args);
  // Sends the queued commands; returns the first error of the exchange or of a command (Nil()
  // for a nil reply). The queue is emptied; the commands keep their outcomes.
  base::Status Exec(const Context& ctx);
  size_t Len() const { return cmds_.size() - sent_; }
  const std::vector<std::unique_ptr<Cmd>>& Cmds() const { return cmds_; }

 private:
  friend class Client;
  friend class Tx;
  Pipeliner(const PipelineFn* run) : run_(run) {}
  const PipelineFn* run_;
  std::vector<std::unique_ptr<Cmd>> cmds_;
  size_t sent_ = 0;
};

struct PoolStats {
  uint64_t Hits = 0, Misses = 0, Timeouts = 0;
  uint32_t TotalConns = 0, IdleConns = 0, StaleConns = 0;
  // GroupTxPipeline transactions that went out in one exchange with others.
  uint64_t GroupedTxs = 0;
};

class Client {
 public:
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void AddHook(std::shared_ptr<Hook> hook);

  // Runs one command through the hooks; the returned command holds the outcome.
  Cmd Do(const Context& ctx, std::vector<std::string> args);
  base::Status Process(const Context& ctx, Cmd& cmd) { return process_(ctx, cmd); }
  Pipeliner Pipeline() { return Pipeliner(&pipeline_); }
  Pipeliner TxPipeline() { return Pipeliner(&tx_pipeline_); }
  // A MULTI/EXEC pipeline that callers sending one at the same moment share: their commands go
  // out in one transaction (each caller's commands in its own order, the callers one after
  // another), so a burst of small transactions on the same keys costs the server one exchange
  // and one round of key locks. Each caller gets its own commands' outcomes; a failure of the
  // shared exchange is every one's. Only for commands that always queue (known commands of the
  // right arity, never MULTI, WATCH or a blocking one): a transaction the server refuses to
  // queue is sent again caller by caller, so that only its own caller sees the refusal.
  Pipeliner GroupTxPipeline() { return Pipeliner(&group_tx_pipeline_); }
  // The outcome of GroupTxAsync: the first error, as Exec returns it, and the commands with
  // their outcomes (the arguments given back).
  using TxDone = std::function<void(base::Status, std::vector<Cmd>&)>;
  // A GroupTxPipeline transaction that does not wait: the commands join the next group and
  // `done` runs once that group's exchange ended, on the thread that sent it (one of the
  // client's two sender threads, or a caller of GroupTxPipeline); it must not block for long,
  // and it may take from the commands but not keep a hold on them: once it returned, they go
  // back to the calling thread, to be let go there at its next GroupTxAsync.
  // The hooks see the transaction then, as they see an Exec; an attempt they repeat is sent
  // again on that thread, as GroupTxPipeline sends it, and holds the thread meanwhile (so a
  // context that ends retries, such as redisutil::WithNoRetryWhenOutcomeUnknown's, suits it). A
  // context that ended before its group went out fails this transaction alone. Commands
  // GroupTxPipeline would not group (and every command on a client without shared connections) are
  // sent here, synchronously, and `done` runs before GroupTxAsync returns.
  void GroupTxAsync(const Context& ctx, std::vector<std::vector<std::string>> cmds, TxDone done);
  // WATCHes the keys on a connection of its own and runs fn with it; the connection goes back
  // to the pool (or is dropped when broken) when fn returns.
  base::Status Watch(const Context& ctx, const std::function<base::Status(Tx&)>& fn,
                     std::vector<std::string> keys);

  // After Close every call fails with ClientClosed(); idle connections are released.
  void Close();
  bool Closed() const;
  const Options& Opts() const { return opts_; }
  PoolStats Stats() const;

 private:
  friend class Tx;
  // ---- pool ----
  base::Result<std::unique_ptr<Conn>> get(const Context& ctx);
  void put(std::unique_ptr<Conn> c);
  // `shareable`: the caller knows the commands may go over a shared connection.
  base::Status roundTrip(const Context& ctx, std::span<Cmd* const> cmds, bool multi, Conn* sticky,
                         bool shareable = false);
  // GroupTxPipeline's step under the hooks: joins the callers waiting to send.
  base::Status groupTx(const Context& ctx, std::span<Cmd* const> cmds);
  struct TxGroup;
  struct TxMember;
  // Sends one group of the waiting transactions and hands each its outcome. REQUIRES: `l`
  // holds the group's lock and fewer than the most groups are under way; returns with it
  // released.
  void sendGroup(std::unique_lock<std::mutex>& l);
  // Hands an asynchronous member its outcome through the hooks.
  void finishAsync(TxMember& m);
  void senderLoop();
  void rebuildChains();

  Options opts_;
  std::vector<std::shared_ptr<Hook>> hooks_;
  ProcessFn process_;
  PipelineFn pipeline_;
  PipelineFn tx_pipeline_;
  PipelineFn group_tx_pipeline_;
  // The hooks around a finished asynchronous transaction (see GroupTxAsync).
  PipelineFn group_tx_done_;

  std::unique_ptr<TxGroup> group_;
  std::once_flag senders_started_;
  std::vector<std::thread> senders_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  int size_ = 0;
  bool closed_ = false;
  PoolStats stats_;
  // Commands that never wait on other clients go over a few connections shared by every caller
  // (see SharedConn); blocking reads and WATCH sessions take a pooled connection of their own.
  std::vector<std::unique_ptr<SharedConn>> shared_;
  std::atomic<bool> shut_{false};
};

// Whether the commands may go over a shared connection: none of them waits for other clients
// (blocking pops and reads, WAIT), changes the connection's state (AUTH, SELECT, CLIENT, WATCH,
// MULTI, subscriptions) or takes the connection over (MONITOR).
bool Shareable(std::span<Cmd* const> cmds);

// A WATCH session: commands run on one connection, through the client's hooks, and its
// MULTI/EXEC pipeline fails with TxFailed() when a watched key changed.
class Tx {
 public:
  Cmd Do(const Context& ctx, std::vector<std::string> args);
  Pipeliner TxPipeline() { return Pipeliner(&tx_pipeline_); }

 private:
  friend class Client;
  Tx(Client& c, Conn& conn);
  Client& c_;
  Conn& conn_;
  ProcessFn process_;
  PipelineFn tx_pipeline_;
};

// Wraps a multi-command exchange for MULTI/EXEC: the wire list around the caller's commands.
base::Status FirstError(std::span<Cmd* const> cmds);

}  // namespace zolvex::redis

// SharedConn is one connection to a key-value server used by many threads at once. Each caller
// writes its commands as one block, in the order of a queue of callers waiting for replies;
// the server answers a connection's commands in order, so the replies come back in that queue's
// order. Whichever caller is waiting first reads the socket for everyone: it hands each reply to
// its caller (one wake-up for that caller only) and, once its own replies are in, hands the
// reading on to the next caller still waiting. No thread exists only to read, and callers that
// write while the server is busy get their commands read by the server in one batch.
//
// Only commands that answer without waiting for other clients may be sent here: a blocking read
// or a WATCH session would hold up every caller behind it (the client sends those on a
// connection of its own).
//
// A caller whose context ends stops waiting at once; its replies are still read and dropped, so
// the connection stays usable. A failed exchange (network, time-out, a reply out of step) fails
// every caller of that connection, and the next call dials a new one.
//
// Internally synchronised: RoundTrip may be called from any number of threads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>

#include "base/result.h"
#include "service/redisclient/conn.h"
#include "service/redisclient/reply.h"
#include "service/util/context/context.h"

namespace zolvex::redis {

class SharedConn {
 public:
  explicit SharedConn(const Options& opts) : opts_(opts) {}
  ~SharedConn();
  SharedConn(const SharedConn&) = delete;
  SharedConn& operator=(const SharedConn&) = delete;

  // Sends the commands and waits for their replies, which go into the commands. Returns the
  // failure of the exchange; error replies of the server stay in their commands.
  base::Status RoundTrip(const util::context::Context& ctx, std::span<Cmd* const> cmds);

  // Fails every caller waiting with `why` and drops the connection; a later call dials again.
  void Reset(const base::Error& why);
  // Callers queued on the connection now (for choosing the least busy one).
  int InFlight() const { return in_flight_.load(std::memory_order_relaxed); }
  bool Open() const;

 private:
  struct Link;
  struct Waiter;

  const Options& opts_;
  mutable std::mutex write_mu_;  // orders the queue with the bytes on the wire
  std::shared_ptr<Link> link_;   // guarded by write_mu_
  std::atomic<int> in_flight_{0};
};

}  // namespace zolvex::redis

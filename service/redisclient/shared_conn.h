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
// the connection stays usable. A caller that finds only such callers ahead, owing more than a
// few hundred replies, drops the connection and dials a new one rather than read them all. A writer
// whose bytes do not fit in the socket reads the replies itself while nobody else does (the server
// stops reading until its replies are taken); if its context ends with part of its block on the
// wire, the connection is dropped. A failed exchange (network, time-out, a reply out of step) fails
// every caller of that connection, and the next call dials a new one.
//
// Internally synchronised: RoundTrip may be called from any number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "service/redisclient/conn.h"
#include "service/redisclient/reply.h"
#include "service/util/context/context.h"

namespace zolvex::redis {

struct WireBlock;

// A mutex whose waiters may give up after a time-out, with the capability attributes, and its
// scoped holder (which may adopt a lock taken with try_lock_for). Built on a condition variable
// rather than std::timed_mutex, whose timed wait the thread sanitizer does not follow.
class ZV_CAPABILITY("mutex") TimedMutex {
 public:
  void lock() ZV_ACQUIRE() {
    std::unique_lock l(mu_);
    free_.wait(l, [&] { return !held_; });
    held_ = true;
  }
  bool try_lock_for(std::chrono::nanoseconds d) ZV_TRY_ACQUIRE(true) {
    std::unique_lock l(mu_);
    if (!free_.wait_for(l, d, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() ZV_RELEASE() {
    {
      std::lock_guard l(mu_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;
};

class ZV_SCOPED_CAPABILITY TimedLock {
 public:
  explicit TimedLock(TimedMutex& mu) ZV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  TimedLock(TimedMutex& mu, std::adopt_lock_t) ZV_REQUIRES(mu) : mu_(mu) {}
  ~TimedLock() ZV_RELEASE() { mu_.unlock(); }
  TimedLock(const TimedLock&) = delete;
  TimedLock& operator=(const TimedLock&) = delete;

 private:
  TimedMutex& mu_;
};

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

  // Writes the block `wire` on `link` (where `self` is queued) without blocking: a full socket
  // makes the writer read replies when nobody else does, and the caller's context or the write
  // time-out ends it; a block cut short drops the connection. REQUIRES: write_mu_ held.
  base::Status Write(const util::context::Context& ctx, Link& link,
                     const std::shared_ptr<Waiter>& self, WireBlock& wire) ZV_REQUIRES(write_mu_);

  // The waiter of an exchange of `n` commands: the one the thread kept, else a new one.
  static std::shared_ptr<Waiter> TakeWaiter(size_t n);
  // Keeps `w`, done and held nowhere else, for the thread's next exchange.
  static void KeepWaiter(std::shared_ptr<Waiter> w);
  static std::shared_ptr<Waiter>& SpareWaiter();

  // Fails every caller of `link` with `e` and lets it go; the next call dials again.
  base::Status Drop(Link& link, base::Error e) ZV_REQUIRES(write_mu_);

  const Options& opts_;
  mutable TimedMutex write_mu_;  // orders the queue with the bytes on the wire
  std::shared_ptr<Link> link_ ZV_GUARDED_BY(write_mu_);
  std::atomic<int> in_flight_{0};
};

}  // namespace zolvex::redis

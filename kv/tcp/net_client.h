// NetClient: the client object of one RESP connection: the byte-buffer client that handlers
// write replies into, plus the connection and the flags other threads read or set (the
// connection map's eviction and closing, the liveness probe). Owned by the connection's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "kv/clients/byte_buffer_client.h"
#include "kv/shared/netutil/netutil.h"
#include "kv/tcp/conn.h"

namespace kv::tcp {

class Server;

// One result of the async reading thread.
struct AsyncRequest {
  std::vector<std::string> args;
  int64_t size = 0;
  std::optional<base::Error> err;
};

// Hand-over from the async reading thread to the loop: the reader waits until the loop took its
// request (no buffering). A put also stops `wake`, so a loop waiting on its push queue returns.
class AsyncMailbox {
 public:
  enum class Take { kRequest, kEmpty, kClosed };

  // Reader side: waits until the loop took the request or the mailbox closed.
  void Put(AsyncRequest r) {
    base::MutexLock g(mu_);
    pending_ = std::move(r);
    wake_.request_stop();
    cv_.notify_all();
    cv_.wait(mu_, [&]() ZV_REQUIRES(mu_) { return !pending_ || closed_; });
  }
  void Close() {
    base::MutexLock g(mu_);
    closed_ = true;
    wake_.request_stop();
    cv_.notify_all();
  }
  // Loop side.
  Take TryTake(AsyncRequest* out) {
    base::MutexLock g(mu_);
    return TakeLocked(out);
  }
  Take WaitTake(AsyncRequest* out) {
    base::MutexLock g(mu_);
    cv_.wait(mu_, [&]() ZV_REQUIRES(mu_) { return pending_ || closed_; });
    return TakeLocked(out);
  }
  // A token stopped once a request is waiting (or the mailbox closed).
  std::stop_token WakeToken() {
    base::MutexLock g(mu_);
    return wake_.get_token();
  }

 private:
  Take TakeLocked(AsyncRequest* out) ZV_REQUIRES(mu_) {
    if (pending_) {
      *out = std::move(*pending_);
      pending_.reset();
      if (!closed_) wake_ = std::stop_source();
      cv_.notify_all();
      return Take::kRequest;
    }
    return closed_ ? Take::kClosed : Take::kEmpty;
  }
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::optional<AsyncRequest> pending_ ZV_GUARDED_BY(mu_);
  bool closed_ ZV_GUARDED_BY(mu_) = false;
  std::stop_source wake_ ZV_GUARDED_BY(mu_);
};

class NetClient final : public clients::ByteBufferClient {
 public:
  // The client carries its connection's real addresses from the start, so that nothing a peer
  // sends (__PRAGMA__ CLIENTSETADDR only fills in a placeholder) can change the address that
  // throttling, audit entries and CLIENT LIST see.
  NetClient(Conn* conn, int64_t max_req_size) : conn_(conn) {
    SetMaxRequestSize(max_req_size);
    SetAddr(conn->RemoteAddr());
    SetLAddr(conn->LocalAddr());
  }

  bool CheckAlive() override {
    return !closed_.load() && shared::netutil::CheckAlive(conn_->NativeFd()).ok();
  }
  // Whether the peer went away, even with requests of it still unread.
  bool PeerGone() {
    return closed_.load() || shared::netutil::PeerHungUp(conn_->NativeFd()) || !CheckAlive();
  }
  void Close() override { closed_.store(true); }
  bool Closed() const { return closed_.load(); }
  // A refused request sets the flag; a successful AUTH clears it again.
  void Blacklist(bool failed) override { blacklisted_ = failed; }
  bool Blacklisted() const { return blacklisted_; }

  Conn& conn() { return *conn_; }
  const Conn& conn() const { return *conn_; }

  // Buffer offsets where each reply of the current batch ends (for the reply-size cap).
  void MarkReplyEnd() { reply_ends_.push_back(ResponseSize()); }
  std::vector<size_t>& ReplyEnds() { return reply_ends_; }

  std::atomic<int64_t> readStart{0};
  std::atomic<int64_t> processStart{0};
  std::atomic<bool> async{false};
  std::atomic<bool> evicted{false};
  // Set while the connection's thread pauses an unauthenticated client for its address's
  // refused requests: the connection map evicts such a client first.
  std::atomic<bool> pausedUnauthenticated{false};
  // The longest pause the current batch's refused requests asked for (connection thread only).
  std::chrono::nanoseconds pendingPause{0};
  std::unique_ptr<AsyncMailbox> mailbox;
  std::jthread async_reader;

 private:
  Conn* conn_;
  std::atomic<bool> closed_{false};
  bool blacklisted_ = false;
  std::vector<size_t> reply_ends_;
};

}  // namespace kv::tcp

// Conn: one network connection as the server's connection code uses it, with blocking reads and
// writes bounded by deadlines. Implementations: a plain TCP socket (TcpConn), a TLS session over
// another connection (tls.h), and a connection whose first reads replay bytes already consumed
// (ReplayConn). A Conn is a protocol ByteSource and ByteSink, so the request reader reads from
// it directly.
//
// One thread reads and one writes at a time. SetReadDeadline, Close and the liveness probe may
// be called from any thread: a changed deadline or a close wakes a read blocked on the socket.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kv/shared/protocol/io.h"

namespace kv::tcp {

using Clock = std::chrono::steady_clock;
// The zero time point stands for "no deadline".
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline{};
// A deadline in the past: makes a pending read fail at once.
inline const Deadline kPastDeadline = Deadline{} + std::chrono::nanoseconds(1);

// Sentinel errors of connections (compared with Error::Is).
const base::Error& ErrTimeout();          // "i/o timeout": a deadline passed
const base::Error& ErrConnReset();        // "connection reset by peer"
const base::Error& ErrBrokenPipe();       // "broken pipe"
const base::Error& ErrClosed();           // "use of closed network connection"
const base::Error& ErrTlsRecordHeader();  // the peer did not speak TLS
// End of stream is kv::shared::protocol::ErrEOF().

class Conn : public shared::protocol::ByteSource, public shared::protocol::ByteSink {
 public:
  ~Conn() override = default;
  base::Result<size_t> Read(char* dst, size_t n) override = 0;
  base::Result<size_t> Write(std::string_view data) override = 0;
  virtual void Close() = 0;
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  // The socket beneath (-1 when none): the liveness probe peeks at it.
  virtual int NativeFd() const = 0;
  // For plain TCP connections: closing resets the connection at once.
  virtual void SetLingerZero() {}
  virtual bool IsTls() const { return false; }
};

// A plain TCP socket; owns the descriptor.
class TcpConn final : public Conn {
 public:
  // Longest a blocked read sleeps before it looks at its deadline again (see Read).
  static constexpr int64_t kRecvSliceNanos = 500'000'000;

  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  base::Result<size_t> Read(char* dst, size_t n) override;
  base::Result<size_t> Write(std::string_view data) override;
  void Close() override;
  void SetReadDeadline(Deadline d) override;
  void SetWriteDeadline(Deadline d) override;
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  int NativeFd() const override { return fd_; }
  void SetLingerZero() override;

 private:
  // Waits until the socket is ready for `events` or the deadline passes.
  base::Status Wait(short events, const std::atomic<int64_t>& deadline);
  void Wake();

  int fd_;
  int wake_fd_;  // eventfd that deadline changes and Close signal
  std::atomic<bool> closed_{false};
  std::atomic<int> pollers_{0};            // threads blocked in Wait: only they need waking
  std::atomic<int64_t> read_deadline_{0};  // steady-clock nanoseconds, 0: none
  std::atomic<int64_t> write_deadline_{0};
  std::string remote_;
  std::string local_;
};

// Reads first yield `prefix`, then come from `inner`; everything else goes to `inner`.
class ReplayConn final : public Conn {
 public:
  ReplayConn(std::string prefix, Conn* inner) : prefix_(std::move(prefix)), inner_(inner) {}

  base::Result<size_t> Read(char* dst, size_t n) override;
  base::Result<size_t> Write(std::string_view data) override { return inner_->Write(data); }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  int NativeFd() const override { return inner_->NativeFd(); }
  void SetLingerZero() override { inner_->SetLingerZero(); }
  bool IsTls() const override { return inner_->IsTls(); }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  Conn* inner_;
};

// Reads exactly n bytes.
base::Status ReadFull(Conn& c, char* dst, size_t n);

}  // namespace kv::tcp

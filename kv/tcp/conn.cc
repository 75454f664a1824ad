#include "kv/tcp/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kv/shared/netutil/netutil.h"
#include "kv/shared/sync/deferred_hand_off.h"

namespace kv::tcp {

namespace {
const base::Error* Make(const char* text) { return new base::Error(text); }

int64_t ToNanos(Deadline d) {
  if (d == kNoDeadline) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d.time_since_epoch()).count();
}

std::string SockAddr(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "0.0.0.0:0";
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return shared::netutil::JoinHostPort(host, port);
}

base::Error FromErrno(int e) {
  if (e == ECONNRESET) return ErrConnReset();
  if (e == EPIPE) return ErrBrokenPipe();
  return base::Error(std::strerror(e));
}
}  // namespace

const base::Error& ErrTimeout() {
  static const base::Error* e = Make("i/o timeout");
  return *e;
}
const base::Error& ErrConnReset() {
  static const base::Error* e = Make("connection reset by peer");
  return *e;
}
const base::Error& ErrBrokenPipe() {
  static const base::Error* e = Make("broken pipe");
  return *e;
}
const base::Error& ErrClosed() {
  static const base::Error* e = Make("use of closed network connection");
  return *e;
}
const base::Error& ErrTlsRecordHeader() {
  static const base::Error* e = Make("tls: first record does not look like a TLS handshake");
  return *e;
}

TcpConn::TcpConn(int fd) : fd_(fd), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  remote_ = SockAddr(fd, true);
  local_ = SockAddr(fd, false);
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
  // Long waits for a request block in the kernel on the socket itself, one slice at a time.
  timeval slice{};
  slice.tv_usec = static_cast<suseconds_t>(kRecvSliceNanos / 1000);
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
}

TcpConn::~TcpConn() {
  Close();
  ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void TcpConn::Wake() {
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  // Fails only when the counter is already at its limit: the waiter is woken then all the same.
  (void)!::write(wake_fd_, &one, sizeof one);
}

void TcpConn::Close() {
  if (closed_.exchange(true)) return;
  // The descriptor stays open until destruction, so that a thread blocked on it never meets a
  // reused number; shutting it down ends the peer's connection and wakes every waiter.
  ::shutdown(fd_, SHUT_RDWR);
  Wake();
}

// A waiter registers before it reads the deadline, and a setter stores before it looks for
// waiters, so either the waiter sees the new deadline or the setter wakes it. The common case,
// the connection's own thread setting the deadline of its next read, costs no system call.
void TcpConn::SetReadDeadline(Deadline d) {
  read_deadline_.store(ToNanos(d));
  if (pollers_.load() > 0) Wake();
}

void TcpConn::SetWriteDeadline(Deadline d) {
  write_deadline_.store(ToNanos(d));
  if (pollers_.load() > 0) Wake();
}

void TcpConn::SetLingerZero() {
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

base::Status TcpConn::Wait(short events, const std::atomic<int64_t>& deadline) {
  pollers_.fetch_add(1);
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { n.fetch_sub(1); }
  } leave{pollers_};
  for (;;) {
    if (closed_.load()) return ErrClosed();
    int64_t dl = deadline.load();
    int timeout = -1;
    if (dl != 0) {
      int64_t now = ToNanos(Clock::now());
      if (now >= dl) return ErrTimeout();
      timeout = static_cast<int>(std::min<int64_t>((dl - now + 999'999) / 1'000'000, 1 << 30));
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FromErrno(errno);
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      // Resets the counter; a read that finds it reset already has nothing to do.
      (void)!::read(wake_fd_, &v, sizeof v);
    }
    if (fds[0].revents != 0) return base::Ok();
  }
}

base::Result<size_t> TcpConn::Read(char* dst, size_t n) {
  // Without a deadline, or with one further away than a slice (the idle time-out), the read
  // blocks in the kernel on the socket alone, which costs one system call per request instead of
  // a failed read, a poll and a read. It wakes at least once per slice to look at the deadline
  // again, so a deadline moved closer by another thread takes effect within a slice; Close
  // shuts the socket down, which ends the read at once. Nearer deadlines take the precise path
  // below, a poll on the socket and the wake-up descriptor.
  // The thread may wait here for its client: what a pipelined batch left to do is done first.
  shared::sync::DeferredHandOff::Flush();
  for (;;) {
    if (closed_.load()) return ErrClosed();
    const int64_t dl = read_deadline_.load();
    if (dl != 0 && dl - ToNanos(Clock::now()) <= kRecvSliceNanos) break;
    ssize_t r = ::recv(fd_, dst, n, 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      if (closed_.load()) return ErrClosed();
      return shared::protocol::ErrEOF();
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (closed_.load()) return ErrClosed();
    return FromErrno(errno);
  }
  for (;;) {
    ssize_t r = ::recv(fd_, dst, n, MSG_DONTWAIT);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      if (closed_.load()) return ErrClosed();
      return shared::protocol::ErrEOF();
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load()) return ErrClosed();
      return FromErrno(errno);
    }
    auto st = Wait(POLLIN, read_deadline_);
    if (!st.ok()) return st.error();
  }
}

base::Result<size_t> TcpConn::Write(std::string_view data) {
  // Nothing a reply acknowledges is left undone once it is on its way to the client.
  shared::sync::DeferredHandOff::Flush();
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return ErrClosed();
    ssize_t w = ::send(fd_, data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return FromErrno(errno);
    auto st = Wait(POLLOUT, write_deadline_);
    if (!st.ok()) return st.error();
  }
  return done;
}

base::Result<size_t> ReplayConn::Read(char* dst, size_t n) {
  if (pos_ < prefix_.size()) {
    size_t k = std::min(n, prefix_.size() - pos_);
    std::memcpy(dst, prefix_.data() + pos_, k);
    pos_ += k;
    if (pos_ == prefix_.size()) {
      prefix_.clear();
      prefix_.shrink_to_fit();
      pos_ = 0;
    }
    return k;
  }
  return inner_->Read(dst, n);
}

base::Status ReadFull(Conn& c, char* dst, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(dst + got, n - got);
    if (!r.ok()) return r.error();
    got += *r;
  }
  return base::Ok();
}

}  // namespace kv::tcp

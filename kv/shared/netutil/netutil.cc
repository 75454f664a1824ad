/*
 * Opens TCP listeners, lets a blocked Accept be woken by Close, and probes connections. Listen
 * claims a fixed port in a process-wide table and then has ListenAddr resolve, bind and listen;
 * the resulting Listener owns the descriptor. CloseListener stops the listener and gives the claim
 * back. A closed flag and a wake pipe carry the news of a Close to threads waiting in Accept or
 * WaitClosed.
 */
#include "kv/shared/netutil/netutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

namespace kv::shared::netutil {

namespace {

std::mutex ports_mu;
// Hold ports_mu for each access, since the set has no locking of its own.
std::set<int>& Ports() {
  static auto* ports = new std::set<int>();
  return *ports;
}

base::Status BindPort(int port) {
  std::lock_guard<std::mutex> g(ports_mu);
  // insert reports false in second when the port is already there, so check and claim are one step
  // under the lock.
  if (!Ports().insert(port).second) return base::Error(std::string(kAddressInUse));
  return base::Ok();
}

void ReleasePort(int port) {
  std::lock_guard<std::mutex> g(ports_mu);
  Ports().erase(port);
}

// Takes the error number as an argument so that callers can save errno before a clean-up call
// changes it.
base::Error Errno(const std::string& what, int err) {
  return base::Error(what + ": " + std::strerror(err));
}

std::string AddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return JoinHostPort(host, port);
}

}  // namespace

// Accept attaches this shared error to descriptor and memory shortages, which sets them apart from
// other failures.
const base::Error& ErrAcceptResources() {
  static const base::Error* e = new base::Error("out of resources");
  return *e;
}

base::Result<uint64_t> RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return Errno("getrlimit", errno);
  // A process may raise its soft limit up to the hard one without privileges. When they are equal
  // already, nothing is set and the current limit is returned.
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) != 0) return Errno("setrlimit", errno);
    lim = want;
  }
  return static_cast<uint64_t>(lim.rlim_cur);
}

const base::Error& ErrListenerClosed() {
  static const base::Error* e = new base::Error("use of closed network connection");
  return *e;
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  std::string out;
  // An IPv6 address contains colons, so brackets keep the port apart: "::1" and 6379 give
  // "[::1]:6379".
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

// Splits at the port colon and removes IPv6 brackets: "[::1]:80" gives "::1" and "80". On false
// the outputs are untouched. The port is not checked for digits and may be empty, as in "host:".
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    // The closing bracket must be followed directly by a colon, so "[::1]" and "[::1]80" are
    // refused.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return false;
    }
    *host = std::string(addr.substr(1, close - 1));
    *port = std::string(addr.substr(close + 2));
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  // More than one colon without brackets is ambiguous: "::1:80" could be an address alone or an
  // address with a port.
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;
  *host = std::string(addr.substr(0, colon));
  *port = std::string(addr.substr(colon + 1));
  return true;
}

struct Listener::State {
  // Atomic because Close may run on one thread while others wait in Accept or WaitClosed.
  std::atomic<bool> closed{false};
};

Listener::Listener(int fd, std::string address, int port)
    : fd_(fd), address_(std::move(address)), port_(port), state_(std::make_unique<State>()) {
  // Without a pipe both ends are -1, and the other methods test for that and manage without it.
  // Non-blocking mode keeps the write in Close from hanging.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

// Closes the descriptors, so no thread may still be inside Accept or WaitClosed by now.
Listener::~Listener() {
  (void)Close();  // idempotent and cannot fail in a way the destructor could act on
  ::close(fd_);
  if (wake_[0] >= 0) ::close(wake_[0]);
  if (wake_[1] >= 0) ::close(wake_[1]);
}

bool Listener::Closed() const { return state_->closed.load(); }

base::Status Listener::Close() {
  // Only the first caller gets past the exchange. The flag is set before the wake-up, so a woken
  // thread finds it true.
  if (state_->closed.exchange(true)) return base::Ok();
  // Nobody reads the byte back, so the pipe stays readable and wakes every waiting thread, along
  // with those that poll later.
  if (wake_[1] >= 0) {
    char b = 1;
    // Only a full pipe refuses the byte, and a full pipe wakes Accept already.
    (void)!::write(wake_[1], &b, 1);
  }
  // Shutting a listening socket down stops it listening; the descriptor itself is closed by the
  // destructor, so that an Accept racing with Close never touches a reused descriptor.
  ::shutdown(fd_, SHUT_RDWR);
  return base::Ok();
}

base::Result<int> Listener::Accept() {
  for (;;) {
    if (state_->closed.load()) return ErrListenerClosed();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Waits without a time limit for a connection or the wake pipe. With no pipe, the shutdown in
    // Close has to end the wait.
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    // Checked again because Close may have been what ended the poll; a closed listener takes no
    // further connection.
    if (state_->closed.load()) return ErrListenerClosed();
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("accept", errno);
    }
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The caller owns the returned descriptor and has to close it.
    if (c >= 0) return c;
    const int e = errno;
    // The connection went away or the call was interrupted; the listener itself still works, so
    // wait for the next one.
    if (e == EINTR || e == EAGAIN || e == ECONNABORTED) continue;
    // A Close between the poll and accept4 makes accept4 fail; report that as a closed listener
    // and not as a system error.
    if (state_->closed.load()) return ErrListenerClosed();
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      return base::Error("accept: " + std::string(std::strerror(e)), ErrAcceptResources());
    }
    return Errno("accept", e);
  }
}

// A sleep that Close can cut short; the result tells whether the listener is closed. Without the
// pipe it sleeps the full time.
bool Listener::WaitClosed(std::chrono::milliseconds d) {
  if (state_->closed.load()) return true;
  pollfd p{wake_[0], POLLIN, 0};
  if (wake_[0] >= 0) {
    (void)::poll(&p, 1, static_cast<int>(d.count()));  // woken early by Close, or timed out
  } else {
    std::this_thread::sleep_for(d);
  }
  return state_->closed.load();
}

base::Result<std::unique_ptr<Listener>> ListenAddr(std::string_view network,
                                                   std::string_view address,
                                                   int64_t defer_accept_secs) {
  if (defer_accept_secs < 0) {
    return base::Error("tcp defer accept must be greater than or equal to 0");
  }
  std::string host, port;
  if (!SplitHostPort(address, &host, &port)) {
    return base::Error("listen " + std::string(network) + " " + std::string(address) +
                       ": missing port in address");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // With AI_PASSIVE a null host means the wildcard address, so ":6379" listens on all interfaces.
  // AI_NUMERICSERV refuses service names such as "http" as the port.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return base::Error("listen " + std::string(network) + " " + std::string(address) + ": " +
                       gai_strerror(rc));
  }
  // Frees the address list on each return path below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  const std::string prefix = "listen " + std::string(network) + " " + std::string(address);
  // Uses the first address the resolver returned.
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) return Errno(prefix + ": socket", errno);
  // SO_REUSEADDR only: a restarted server binds again past connections in TIME_WAIT. Never
  // SO_REUSEPORT, which would let any other process of the same user bind the port too and
  // take a share of the new connections.
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    // Saved before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return Errno(prefix + ": setsockopt", e);
  }
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
    int e = errno;
    ::close(fd);
    return Errno(prefix + ": bind", e);
  }
  if (::listen(fd, 1024) != 0) {
    int e = errno;
    ::close(fd);
    return Errno(prefix + ": listen", e);
  }
  // Asks the kernel for the address actually bound: with port 0 requested, this is where the
  // chosen port becomes known.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::string text = AddrText(ss);
  int bound = 0;
  if (ss.ss_family == AF_INET) bound = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) bound = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return std::unique_ptr<Listener>(new Listener(fd, std::move(text), bound));
}

base::Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view host,
                                               int64_t port, int64_t defer_accept_secs) {
  const std::string address = JoinHostPort(host, port);
  // Port 0 is not claimed, as its real number is unknown until after the bind. A fixed port is
  // claimed first, so a second Listen on it in this process fails before it opens a socket.
  if (port != 0) {
    auto claimed = BindPort(static_cast<int>(port));
    if (!claimed.ok()) {
      return claimed.error().Wrap("listen " + std::string(network) + " " + address);
    }
  }
  auto l = ListenAddr(network, address, defer_accept_secs);
  // Drops the claim after a failure, or later attempts on this port would be refused as in use.
  if (!l.ok() && port != 0) ReleasePort(static_cast<int>(port));
  return l;
}

base::Status CloseListener(Listener& listener) {
  int port = listener.Port();
  auto st = listener.Close();
  // The claim is given back here and not in Listener::Close or the destructor, so a listener made
  // by Listen should be closed through this function.
  if (port != 0) ReleasePort(port);
  return st;
}

bool PortClaimed(int port) {
  std::lock_guard<std::mutex> g(ports_mu);
  // Tells only about claims made in this process; a port held by another program is not in the
  // table.
  return Ports().count(port) > 0;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // On success the caller owns the descriptor; -1 stands for any failure.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

bool PeerHungUp(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  // A zero timeout makes this a check that never waits.
  if (::poll(&p, 1, 0) <= 0) return false;
  // POLLHUP and POLLERR are reported without being asked for. POLLRDHUP appears once the peer has
  // closed its sending side, even if unread data remains.
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

base::Status CheckAlive(int fd) {
  if (fd < 0) return base::Ok();
  char b;
  // Peeking leaves the byte for the real reader, and MSG_DONTWAIT returns at once on an idle
  // connection. End of stream shows only after the data before it has been read.
  ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return base::Error("EOF");
  if (n < 0) {
    // No data waiting means the connection is open but quiet.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Ok();
    return Errno("peek", errno);
  }
  return base::Ok();
}

}  // namespace kv::shared::netutil

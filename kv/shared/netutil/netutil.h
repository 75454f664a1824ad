// Listening sockets of the key-value servers of one process, and a liveness probe of a
// connection's peer that reads no data.
//
// Listening sockets are opened with SO_REUSEADDR but never SO_REUSEPORT, so no other process
// can bind a port a server listens on. The process also keeps its own set of the ports it has
// claimed, so that two servers of one process fail early and clearly on a shared port. Port 0
// (the system chooses) is never claimed. Every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::shared::netutil {

inline constexpr std::string_view kAddressInUse = "bind: address already in use";

// "host:port", the host in square brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, int64_t port);
// Splits "host:port" ("[v6]:port"); false when it cannot.
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port);

// A listening TCP socket. Close is idempotent and may be called from another thread than the
// one blocked in Accept, which then fails.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection: its socket descriptor (the caller owns it). A shortage of
  // descriptors, buffers or memory fails with an error that Is ErrAcceptResources: transient,
  // the caller backs off and accepts again.
  base::Result<int> Accept();
  // Sleeps up to `d`, returning early (true) once the listener is closed.
  bool WaitClosed(std::chrono::milliseconds d);
  // The bound address ("127.0.0.1:6379"), and its port.
  const std::string& Address() const { return address_; }
  int Port() const { return port_; }
  base::Status Close();
  bool Closed() const;

 private:
  friend base::Result<std::unique_ptr<Listener>> ListenAddr(std::string_view, std::string_view,
                                                            int64_t);
  Listener(int fd, std::string address, int port);
  int fd_;
  int wake_[2];  // a pipe that Close writes to so that a blocked Accept returns
  std::string address_;
  int port_;
  struct State;
  std::unique_ptr<State> state_;
};

// The closed-listener error that Accept returns after Close.
const base::Error& ErrListenerClosed();
// The cause of Accept's transient failures (EMFILE, ENFILE, ENOBUFS, ENOMEM).
const base::Error& ErrAcceptResources();

// Raises the soft limit of open descriptors to the hard limit; answers the new soft limit.
base::Result<uint64_t> RaiseOpenFileLimit();

// Opens a listener on host:port, claiming the port (see above). A claimed port fails with
// "listen tcp <addr>: bind: address already in use".
base::Result<std::unique_ptr<Listener>> Listen(std::string_view network, std::string_view host,
                                               int64_t port, int64_t defer_accept_secs);
// Opens a listener on an address text; a negative deferred-accept time fails.
base::Result<std::unique_ptr<Listener>> ListenAddr(std::string_view network,
                                                   std::string_view address,
                                                   int64_t defer_accept_secs);
// Closes the listener and releases its port from the claimed set.
base::Status CloseListener(Listener& listener);

// Whether the port is claimed by this process (for tests).
bool PortClaimed(int port);
// A blocking TCP socket connected to 127.0.0.1:port, or -1 (for tests).
int ConnectLoopback(int port);

// Peeks one byte of the socket without waiting: no error while the peer is connected (data
// pending or not), the end-of-stream error once it has closed and everything was read.
base::Status CheckAlive(int fd);
// Whether the peer has shut its side down (or the connection failed), even while unread data
// is still pending, without waiting.
bool PeerHungUp(int fd);

}  // namespace kv::shared::netutil

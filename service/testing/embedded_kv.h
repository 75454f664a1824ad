// EmbeddedKv starts a real key-value server inside a test process, exactly as the development
// server starts its embedded ones: on 127.0.0.1, on a port the system chooses, protected by a
// fresh random password; URL() is what the service's client connects with. Restart() stops it
// and starts a new server on the same port (for tests of reconnection).
//
// Only test code includes this: the service half itself never reaches into the key-value
// server but through its network protocol. Not thread-safe: one test thread drives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace zolvex::testing {

class EmbeddedKv {
 public:
  struct Options {
    // The largest record the store accepts; 0 keeps the server's own limit. Tests of what
    // happens at that limit lower it instead of writing hundreds of megabytes.
    uint64_t max_entry_size = 0;
    // How long a connection may stay idle before the server closes it; 0 keeps the server's.
    std::chrono::milliseconds conn_idle_timeout{0};
  };
  EmbeddedKv() : EmbeddedKv(Options{}) {}
  explicit EmbeddedKv(Options options);
  ~EmbeddedKv();
  EmbeddedKv(const EmbeddedKv&) = delete;
  EmbeddedKv& operator=(const EmbeddedKv&) = delete;

  const std::string& Password() const { return password_; }
  int Port() const { return port_; }
  // "redis://:<password>@127.0.0.1:<port>"
  std::string URL() const;

  void Stop();
  // Starts again on the same port (after Stop).
  void Start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Options options_;
  std::string password_;
  int port_ = 0;
};

}  // namespace zolvex::testing

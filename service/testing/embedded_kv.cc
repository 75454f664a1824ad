/*
 * Runs a kv::Server inside the test process and keeps what has to survive a restart outside it.
 * The password is drawn once in the constructor, and the port starts at 0, so the system picks
 * one; Start then stores the bound port, and a Start after Stop asks for that same port. URL()
 * therefore stays valid across restarts.
 */
#include "service/testing/embedded_kv.h"

#include <openssl/rand.h>
#include <signal.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "kv/server.h"

namespace zolvex::testing {

struct EmbeddedKv::Impl {
  std::unique_ptr<kv::Server> server;
};

namespace {
// Sixteen random bytes become 32 hex digits, two per byte (0xa7 gives "a7"), so the password needs
// no escaping inside the URL.
std::string RandomPassword() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Tells a busy port, which is worth waiting for, from other start errors, which end the process at
// once. The text is lowered first, so the match does not depend on its case.
bool PortTaken(std::string message) {
  std::transform(message.begin(), message.end(), message.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return message.find("address already in use") != std::string::npos;
}

int PortOf(std::string_view addr) {
  return std::atoi(std::string(addr.substr(addr.rfind(':') + 1)).c_str());
}
}  // namespace

EmbeddedKv::EmbeddedKv(Options options)
    : impl_(std::make_unique<Impl>()), options_(options), password_(RandomPassword()) {
  // As in the development server: a write to a connection the peer has closed fails with EPIPE
  // instead of ending the test process.
  signal(SIGPIPE, SIG_IGN);
  Start();
}

EmbeddedKv::~EmbeddedKv() { Stop(); }

std::string EmbeddedKv::URL() const {
  return "redis://:" + password_ + "@127.0.0.1:" + std::to_string(port_);
}

void EmbeddedKv::Start() {
  kv::ServerOptions so;
  kv::engine::Config& ec = so.Config.EngineConfig;
  ec.Password = password_;
  ec.StoreCfg.MemoryThreshold = 1ull << 30;
  if (options_.max_entry_size != 0) ec.StoreCfg.MaxEntrySize = options_.max_entry_size;
  ec.LuaConfig.Timeout = std::chrono::seconds(30);
  ec.LuaConfig.MaxMemory = 1ull << 30;
  ec.PersistenceCfg.ResourceSize = "L";
  ec.Parallelism = 64;
  kv::tcp::Config& tc = so.Config.TcpConfig;
  tc.Host = "127.0.0.1";
  // Zero on the first start, the earlier port on a later one.
  tc.Port = port_;
  tc.MaxClients = 10000;
  tc.MaxBandwidth = 68719476736ull;
  tc.MaxRequestSize = 268435456ull;
  tc.MaxRequestsPerSec = 10000000;
  if (options_.conn_idle_timeout.count() != 0) tc.ConnIdleTimeout = options_.conn_idle_timeout;
  so.Logger = std::make_shared<spdlog::logger>("embedded-kv",
                                               std::make_shared<spdlog::sinks::null_sink_mt>());
  auto server = kv::Server::NewServerWithOptions(so);
  // A restart binds the port the server had, which another process may have taken meanwhile
  // for a moment (as an outgoing connection's port): try again for a while before giving up.
  for (int tries = 0;
       !server.ok() && port_ != 0 && tries < 100 && PortTaken(server.error().ToString()); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server = kv::Server::NewServerWithOptions(so);
  }
  if (!server.ok()) {
    std::fprintf(stderr, "embedded key-value server: %s\n", server.error().ToString().c_str());
    std::abort();
  }
  impl_->server = std::move(*server);
  impl_->server->Start();
  // Read back from the listener, since only it knows the port the system chose.
  port_ = PortOf(impl_->server->TcpServer().Address());
}

void EmbeddedKv::Stop() {
  // Makes a second Stop harmless, as when the destructor runs after a test has stopped the server.
  if (!impl_->server) return;
  impl_->server->Stop();
  impl_->server.reset();
}

}  // namespace zolvex::testing

// The connection map (client limit, eviction, CLIENT LIST lines) and the address blacklist.
#include <algorithm>
#include <thread>

#include "kv/clients/context.h"
#include "kv/tcp/net_client.h"
#include "kv/tcp/server.h"
#include "kv/tcp/server_internal.h"

namespace kv::tcp {

using namespace std::chrono_literals;
using namespace internal;
using shared::protocol::Reader;

bool Server::RegisterClient(NetClient* c) {
  map_mu_.lock();
  if (static_cast<int64_t>(clients_.size()) == conns_.maxConnections.load()) {
    // Evicted connections leave the map at once; nothing to wait for.
    EvictConnections();
  }
  const bool admitted = static_cast<int64_t>(clients_.size()) < conns_.maxConnections.load();
  // The id is given before the client enters the map: CLIENT LIST and CLIENT INFO of other
  // connections read it under the map's lock from then on.
  if (admitted) {
    c->SetId(conns_.totalConnCount.fetch_add(1) + 1);
    clients_.push_back(c);
  }
  map_mu_.unlock();
  return admitted;
}

void Server::EvictAt(size_t i) {
  NetClient* c = clients_[i];
  c->evicted.store(true);
  c->Close();
  if (!c->conn().IsTls()) c->conn().SetLingerZero();
  c->conn().Close();
  clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
}

void Server::EvictConnections() {
  // An unauthenticated client paused for refused requests goes first, whatever its age: it
  // must never keep an authenticating client out.
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (clients_[i]->pausedUnauthenticated.load()) {
      EvictAt(i);
      return;
    }
  }
  const int64_t now = UnixNanos();
  if (now < next_eviction_ns_) return;
  for (size_t i = 0; i < clients_.size(); ++i) {
    NetClient* c = clients_[i];
    const int64_t rs = c->readStart.load();
    const bool waiting = c->processStart.load() < rs;
    if (waiting && now - rs >= evict_timeout_.count() && !c->async.load()) {
      EvictAt(i);
      return;
    }
  }
  next_eviction_ns_ = now + evict_timeout_.count();
}

void Server::DeregisterClient(NetClient* c) {
  {
    base::MutexLock g(map_mu_);
    auto it = std::find(clients_.begin(), clients_.end(), c);
    if (it != clients_.end()) clients_.erase(it);
  }
  conns_.lastConnCloseTimeSeconds.store(UnixSeconds());
}

std::string Server::PrepareInfo(const NetClient& c) const {
  auto pick = [](std::string_view own, const std::string& conn) {
    return own.empty() || own == clients::kPlaceholderAddr ? conn : std::string(own);
  };
  // Another connection's thread may be renaming it: its names are read as copies.
  const clients::BaseClient::NameCopies names = c.Names();
  return "id=" + std::to_string(c.Id()) + " addr=" + pick(c.Addr(), c.conn().RemoteAddr()) +
         " laddr=" + pick(c.LAddr(), c.conn().LocalAddr()) + " db=0 name=" + names.name +
         " lib-name=" + names.lib_name + " lib-ver=" + names.lib_ver +
         " flags=" + (c.Blocked() ? "b" : "N");
}

std::vector<std::string> Server::ClientInfos() const {
  base::MutexLock g(map_mu_);
  std::vector<std::string> out;
  for (const NetClient* c : clients_) out.push_back(PrepareInfo(*c));
  return out;
}

std::string Server::ClientInfo(int64_t id) const {
  base::MutexLock g(map_mu_);
  for (const NetClient* c : clients_) {
    if (c->Id() == id) return PrepareInfo(*c);
  }
  return "";
}

int64_t Server::CloseConnections(std::chrono::nanoseconds grace) {
  base::MutexLock g(map_mu_);
  for (auto it = clients_.begin(); it != clients_.end();) {
    NetClient* c = *it;
    if (grace <= 0ns) {
      c->conn().Close();
      it = clients_.erase(it);
    } else {
      if (c->processStart.load() < c->readStart.load()) {
        c->conn().SetReadDeadline(Clock::now() + grace);
      }
      ++it;
    }
    c->Close();
  }
  return static_cast<int64_t>(clients_.size());
}

void Server::CloseDeletedUsersConnections() {
  {
    base::MutexLock g(map_mu_);
    for (NetClient* c : clients_) {
      // Every client in the map has its context from the start (HandleRedisConn).
      const clients::Context* ctx = c->Context();
      if (ctx == nullptr || !ctx->Auth.LoggedInAsDeletedUser()) continue;
      // Whatever the connection waits for ends: a read, its pushes, or a blocked command,
      // which finds its client gone.
      c->Close();
      c->conn().Close();
    }
  }
  rest_->CloseDeletedUsersConnections();
}

// ---- Blacklist ----

void Server::HandleBlacklist(NetClient& c) {
  if (!c.Blacklisted()) return;
  std::string_view addr = c.Addr();
  std::string a =
      addr.empty() || addr == clients::kPlaceholderAddr ? c.conn().RemoteAddr() : std::string(addr);
  c.pendingPause = std::max(c.pendingPause, AddBlacklist(HostOf(a)));
}

std::chrono::nanoseconds Server::AddBlacklist(const std::string& ip) {
  const uint32_t count = blacklist_->Add(ip);
  if (count < 5) return 0ns;
  auto pause = std::chrono::nanoseconds(500ms);
  for (uint32_t i = 5; i < count && pause < 30s; ++i) pause *= 2;
  if (pause > 30s) pause = 30s;
  ErrLog("Blacklisted IP address of the client " + ip + ". Throttling " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(pause).count()) +
         "ms.");
  return pause;
}

void Server::PauseIfBlacklisted(NetClient& c) {
  const auto pause = c.pendingPause;
  if (pause <= 0ns) return;
  c.pendingPause = 0ns;
  const bool authed = c.Context() != nullptr && c.Context()->Auth.Authenticated;
  c.pausedUnauthenticated.store(!authed);
  // In short slices, so that a peer that left (or an eviction) ends the pause at once.
  constexpr auto kSlice = 50ms;
  const auto until = Clock::now() + pause;
  while (!stopping_.load() && !c.PeerGone()) {
    const auto left = until - Clock::now();
    if (left <= 0ns) break;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kSlice));
  }
  c.pausedUnauthenticated.store(false);
}

uint32_t Server::BlacklistCount(const std::string& ip) const {
  base::MutexLock g(blacklist_->mu);
  auto it = blacklist_->entries.find(ip);
  return it == blacklist_->entries.end() ? 0 : it->second.count;
}

void Server::PurgeBlacklist() {
  for (const auto& ip : blacklist_->Purge()) LogInfo("Removing blacklisted IP address " + ip);
}
}  // namespace kv::tcp

#include "cli/redisserver/redisserver.h"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "kv/server.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::cli::redisserver {
namespace {

uint64_t PhysicalMemoryBytes() {
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
  return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

std::string NewUUID() {
  std::random_device rd;
  std::mt19937_64 g((static_cast<uint64_t>(rd()) << 32) ^ rd());
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    uint64_t v = g();
    for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

}  // namespace

base::Result<Started> Start(const EmbeddedSettings& settings) {
  kv::ServerOptions so;
  so.Config.UUID = NewUUID();
  kv::engine::Config& ec = so.Config.EngineConfig;
  ec.Password = settings.Password;
  ec.StoreCfg.MemoryThreshold = 4294967296ull;
  ec.LuaConfig.Timeout = std::chrono::seconds(30);
  ec.LuaConfig.MaxMemory = 2147483648ull;
  ec.PersistenceCfg.Dir = "";  // the persistent store lives in memory
  // ...and may then hold as much as the machine's memory does: the server's 1 GiB default for a
  // disk would refuse every write (publishes, and the worker's polls and acks alike) once about
  // a million and a half delayed messages are stored.
  ec.PersistenceCfg.DiskThreshold =
      std::max<uint64_t>(ec.PersistenceCfg.DiskThreshold, PhysicalMemoryBytes());
  // The whole service's state and every one of its scripts live in these two servers, so they
  // lock by key and run several commands at once: the server's smallest size, its default, has
  // one key slot and one permit, which runs every command of the service one after another
  // (about 7,500 deliveries a second end to end where these give about 11,000). Size "L" keeps
  // the in-memory store's memtables small; the permits are those of the largest size, and so are
  // the key slots: the claims and acknowledgements declare dozens of keys each, which at the
  // size's 64 slots cover most of them, so every publish and read waited for the script runs and
  // they for each other (about 12,500 deliveries a second end to end where 4,096 give 16,800).
  ec.PersistenceCfg.ResourceSize = "L";
  ec.Parallelism = 10;
  ec.KeySlots = 4096;
  kv::tcp::Config& tc = so.Config.TcpConfig;
  tc.Host = "127.0.0.1";
  tc.Port = 0;
  tc.MaxClients = 10000;
  tc.MaxBandwidth = 68719476736ull;
  tc.MaxRequestSize = 268435456ull;
  tc.MaxRequestsPerSec = 10000000;
  auto sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  so.Logger = std::make_shared<spdlog::logger>("embedded-kv", sink);
  so.Logger->set_level(spdlog::level::off);
  auto server = kv::Server::NewServerWithOptions(std::move(so));
  if (!server.ok()) {
    return base::Error("failed to start embedded nelvora redis: " + server.error().Message(),
                       server.error());
  }
  std::shared_ptr<kv::Server> s = std::move(*server);
  s->Start();
  Started out;
  out.url = "redis://:" + settings.Password + "@" + s->TcpServer().Address();
  out.stop = [s] { s->Stop(); };
  return out;
}

base::Result<std::unique_ptr<Redis>> Redis::NewStandalone(const EmbeddedSettings& settings) {
  ZV_ASSIGN_OR_RETURN(Started started, Start(settings));
  auto client = redisutil::NewRedisClient(started.url, 0);
  if (!client.ok()) {
    started.stop();
    return base::Error("failed to parse embedded nelvora redis url: " + client.error().Message(),
                       client.error());
  }
  std::unique_ptr<Redis> r(new Redis());
  r->url_ = std::move(started.url);
  r->client_ = std::move(*client);
  r->stop_ = std::move(started.stop);
  return r;
}

Redis::~Redis() { Close(); }

void Redis::Close() {
  if (stop_) {
    auto stop = std::move(stop_);
    stop_ = nullptr;
    stop();
  }
}

}  // namespace zolvex::cli::redisserver

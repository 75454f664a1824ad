// kvserver: one embedded key-value server on 127.0.0.1, with the settings the development
// server gives its embedded servers, for end-to-end tests and benchmarks.
//
//   kvserver --port P --password PW [options]   (--help lists them)
//
// Without --data-dir the persistence keeps its LSM store in memory, as the development server
// does; with it the store is on disk (the B+tree store for a new directory unless --db-type
// says lsm), and a restart with the same directory finds every key written before.
//
// A script runs for at most the engine's default time limit (250 ms) unless --lua-timeout-ms
// gives another, so that one script under the global lock cannot stall every client for long.
//
// --bench-without-queue is for benchmarks only: the same server with its keyspace handing no
// update to the persistence, so nothing is queued or stored (the baseline of
// bench/kvserver_persistence.sh).
//
// Prints "ready" on its own line once it accepts connections; stops cleanly on SIGINT,
// SIGTERM or SIGHUP. With --port 0 the system chooses a free port, printed first as "port N".
#include <signal.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "kv/engine/engine.h"
#include "kv/server.h"
#include "kv/tcp/server.h"

namespace {

struct Flags {
  int port = 6379;
  std::string password;
  std::string data_dir;
  int64_t max_clients = 10000;
  int parallelism = 0;
  uint64_t max_request_size = 268435456;
  // Persistence settings.
  uint64_t max_memory = 4294967296ull;
  std::string db_type;
  std::string resource_size = "3XL";
  uint64_t disk_threshold = 0;
  std::string eviction_policy;
  // 0: the engine's default script time limit.
  int64_t lua_timeout_ms = 0;
  uint64_t lua_max_memory = 2147483648ull;
  bool without_queue = false;
};

constexpr const char* kUsage =
    "usage: kvserver --port P --password PW [--data-dir D] [--db-type lsm|btree]\n"
    "                [--max-clients N] [--parallelism N] [--max-request-size BYTES]\n"
    "                [--lua-timeout-ms MS] [--lua-max-memory BYTES] [--max-memory BYTES]\n"
    "                [--eviction-policy P] [--disk-threshold BYTES]\n"
    "                [--resource-size S|M|L|XL|XXL|3XL] [--bench-without-queue]\n";

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "kvserver: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

// The whole text as a decimal number from lo to hi, or the usage error naming the option.
uint64_t Number(const std::string& option, const std::string& text, uint64_t lo, uint64_t hi) {
  uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size() || v < lo ||
      v > hi) {
    Usage(option + " must be a whole number from " + std::to_string(lo) + " to " +
          std::to_string(hi) + ", not \"" + text + "\"");
  }
  return v;
}

Flags Parse(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage("missing value for " + a);
      return argv[++i];
    };
    auto number = [&](uint64_t lo, uint64_t hi) { return Number(a, value(), lo, hi); };
    if (a == "--port") {
      f.port = static_cast<int>(number(0, 65535));
    } else if (a == "--password") {
      f.password = value();
    } else if (a == "--data-dir") {
      f.data_dir = value();
    } else if (a == "--max-clients") {
      f.max_clients = static_cast<int64_t>(number(1, 1000000));
    } else if (a == "--parallelism") {
      f.parallelism = static_cast<int>(number(0, 1024));
    } else if (a == "--max-request-size") {
      f.max_request_size = number(1, UINT64_MAX);
    } else if (a == "--max-memory") {
      f.max_memory = number(1, UINT64_MAX);
    } else if (a == "--db-type") {
      f.db_type = value();
      if (f.db_type != "lsm" && f.db_type != "btree") Usage("--db-type must be lsm or btree");
    } else if (a == "--disk-threshold") {
      f.disk_threshold = number(0, UINT64_MAX);
    } else if (a == "--bench-without-queue") {
      f.without_queue = true;
    } else if (a == "--eviction-policy") {
      f.eviction_policy = value();
    } else if (a == "--lua-timeout-ms") {
      f.lua_timeout_ms = static_cast<int64_t>(number(1, 86400000));
    } else if (a == "--lua-max-memory") {
      f.lua_max_memory = number(1, UINT64_MAX);
    } else if (a == "--resource-size") {
      f.resource_size = value();
      static const char* kSizes[] = {"S", "M", "L", "XL", "XXL", "3XL"};
      bool known = false;
      for (const char* s : kSizes) known = known || f.resource_size == s;
      if (!known) Usage("--resource-size must be S, M, L, XL, XXL or 3XL");
    } else {
      Usage("unknown option " + a);
    }
  }
  if (f.password.empty()) Usage("--password is required");
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags = Parse(argc, argv);

  // Every thread started from here on inherits the blocked signals; main waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // A hang-up of the terminal it runs in stops it cleanly too, with every write stored.
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto logger = spdlog::stderr_logger_mt("kvserver");
  logger->set_level(spdlog::level::warn);
  spdlog::set_default_logger(logger);

  // The settings the development server gives its embedded servers.
  kv::ServerOptions so;
  kv::engine::Config& ec = so.Config.EngineConfig;
  ec.Password = flags.password;
  ec.StoreCfg.MemoryThreshold = flags.max_memory;
  ec.LuaConfig.Timeout = std::chrono::milliseconds(flags.lua_timeout_ms);
  ec.LuaConfig.MaxMemory = flags.lua_max_memory;
  ec.PersistenceCfg.Dir = flags.data_dir;
  // Many key slots and permits so that commands of different clients run side by side.
  ec.PersistenceCfg.ResourceSize = flags.resource_size;
  if (!flags.data_dir.empty() && !flags.db_type.empty()) {
    ec.PersistenceCfg.DBType =
        flags.db_type == "lsm" ? kv::engine::kDBTypeLSM : kv::engine::kDBTypeBTree;
  }
  ec.PersistenceCfg.DiskThreshold = flags.disk_threshold;
  ec.PersistenceCfg.EvictionPolicy = flags.eviction_policy;
  ec.WithoutPersistenceQueue = flags.without_queue;
  ec.Parallelism = flags.parallelism > 0
                       ? flags.parallelism
                       : static_cast<int>(std::max(8u, 4 * std::thread::hardware_concurrency()));
  kv::tcp::Config& tc = so.Config.TcpConfig;
  tc.Host = "127.0.0.1";
  tc.Port = flags.port;
  tc.MaxClients = flags.max_clients;
  tc.MaxBandwidth = 68719476736ull;
  tc.MaxRequestSize = flags.max_request_size;
  tc.MaxRequestsPerSec = 10000000;
  so.Logger = logger;

  auto server = kv::Server::NewServerWithOptions(std::move(so));
  if (!server.ok()) {
    std::fprintf(stderr, "kvserver: %s\n", server.error().ToString().c_str());
    return 1;
  }
  (*server)->Start();
  if (flags.port == 0) std::printf("port %d\n", (*server)->TcpServer().Port());
  std::printf("ready\n");
  std::fflush(stdout);
  logger->warn("listening on {}", (*server)->TcpServer().Address());

  int sig = 0;
  sigwait(&stop_signals, &sig);
  logger->warn("stopping on signal {}", sig);
  (*server)->Stop();
  server->reset();
  return 0;
}

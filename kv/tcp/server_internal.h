// What the files of the network server share (server.cc, connection.cc, resp_loop.cc,
// async_read.cc, conn_map.cc, server_metrics.cc): their time-outs, the clock they stamp
// connections with, the pooled request readers, and the blacklist and telemetry records. For
// kv/tcp only. The records guard themselves with their own mutexes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "kv/rest/server.h"
#include "kv/shared/protocol/reader.h"
#include "kv/tcp/server.h"
#include "kv/util/unix_time.h"

namespace kv::tcp {
namespace internal {

inline constexpr std::chrono::seconds kWriteTimeout{60};
inline constexpr std::chrono::seconds kRefuseWriteTimeout{30};
inline constexpr std::chrono::seconds kPushWriteTimeout{30};
inline constexpr std::chrono::seconds kBlacklistTtl{60};
inline constexpr int64_t kHttpFirstLineLimit = 1048576;

using util::UnixNanos;
using util::UnixSeconds;

// A pooled reader bound to `source`, and its return to the pool.
std::unique_ptr<shared::protocol::Reader> AcquireProtocolBuffer(
    shared::protocol::ByteSource* source);
void ReleaseProtocolBuffer(std::unique_ptr<shared::protocol::Reader> r);

// The host part of "host:port"; empty when it cannot be split.
std::string HostOf(std::string_view addr);

}  // namespace internal

struct Server::Blacklist {
  struct Meta {
    int64_t timeout = 0;  // Unix seconds until which the entry lives
    uint32_t count = 0;
  };
  mutable base::Mutex mu;
  std::map<std::string, Meta> entries ZV_GUARDED_BY(mu);

  uint32_t Add(const std::string& ip) {
    base::MutexLock g(mu);
    Meta& m = entries[ip];
    m.timeout = internal::UnixSeconds() + internal::kBlacklistTtl.count();
    return ++m.count;
  }
  std::vector<std::string> Purge() {
    base::MutexLock g(mu);
    std::vector<std::string> removed;
    const int64_t now = internal::UnixSeconds();
    for (auto it = entries.begin(); it != entries.end();) {
      if (it->second.timeout < now) {
        removed.push_back(it->first);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    return removed;
  }
};

struct Server::Telemetry {
  static constexpr std::string_view kSdkHeader = "Nelvora-Telemetry-Sdk";
  static constexpr size_t kMaxValues = 50;
  static constexpr size_t kMaxValueLen = 100;
  mutable base::Mutex mu;
  std::map<std::string, std::map<std::string, uint64_t>> names ZV_GUARDED_BY(mu);

  void TrackClient(const std::string& lib, const std::string& ver) {
    std::string value = ver.empty() ? lib : lib + "@" + ver;
    base::MutexLock g(mu);
    auto& values = names[std::string(kSdkHeader)];
    auto it = values.find(value);
    if (it != values.end()) {
      ++it->second;
    } else if (values.size() < kMaxValues && value.size() <= kMaxValueLen) {
      values[value] = 1;
    }
  }
};

// What the REST access path uses of the network server (connection.cc).
struct Server::RestHost final : rest::Host {
  explicit RestHost(Server* s) : s(s) {}
  commands::Command Dispatch(clients::Client& c, std::string_view name,
                             clients::Args args) override;
  bool RateLimit(clients::Client& c) override;
  void EnsureHasBandwidth(clients::Client& c) override;
  void Ingress(int64_t n) override;
  void Egress(int64_t n) override;
  std::chrono::nanoseconds AddBlacklist(const std::string& host) override;
  void Pause(std::chrono::nanoseconds d) override;
  int64_t MaxClients() override;
  void WaitCmds(clients::Context& ctx) override;
  bool IsSimple(clients::Client& c, commands::Command cmd) override;
  void RecordLatency(bool readonly, bool simple, std::chrono::nanoseconds d,
                     int64_t count) override;
  void TakeConsoleToken() override;
  void AddPipelineRequests(uint64_t n) override;
  std::atomic<uint64_t>& OverSizeCounter() override;
  void TrackTelemetry(const std::string& header, const std::string& value) override;
  void OnConnClose() override;
  std::string Version() override;
  void LogWarn(const std::string& msg) override;
  void LogInfo(const std::string& msg) override;
  void LogError(const std::string& msg) override;

  Server* s;
};

}  // namespace kv::tcp

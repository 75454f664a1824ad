// What the engine asks of the server that embeds it: client information lines, connection
// and limit figures, and the cluster. NopRuntimeInfo answers when the embedder gives nothing.
// Implementations must be safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::engine {

class ClusterRuntimeInfo {
 public:
  virtual ~ClusterRuntimeInfo() = default;
  virtual std::vector<std::string> ClusterInfo() = 0;
  virtual std::string MemberId() = 0;
  virtual std::vector<uint64_t> ReplicaSequences() = 0;
};

class ServerRuntimeInfo {
 public:
  virtual ~ServerRuntimeInfo() = default;
  virtual std::string ClientInfo(int64_t id) = 0;
  virtual std::vector<std::string> ClientInfos() = 0;
  virtual ClusterRuntimeInfo& Cluster() = 0;
  virtual int CommandsPerSec() = 0;
  virtual int CurrentClients() = 0;
  virtual int EvictedClients() = 0;
  virtual int MaxClients() = 0;
  virtual int MaxCommandsPerSec() = 0;
  // Byte counts, as configured.
  virtual int64_t MaxDataSize() = 0;
  virtual int64_t MemoryThreshold() = 0;
  virtual int TotalClients() = 0;
};

class NopRuntimeInfo final : public ServerRuntimeInfo, public ClusterRuntimeInfo {
 public:
  std::string ClientInfo(int64_t) override { return ""; }
  std::vector<std::string> ClientInfos() override { return {}; }
  ClusterRuntimeInfo& Cluster() override { return *this; }
  int CommandsPerSec() override { return -1; }
  int CurrentClients() override { return -1; }
  int EvictedClients() override { return -1; }
  int MaxClients() override { return -1; }
  int MaxCommandsPerSec() override { return -1; }
  int64_t MaxDataSize() override { return -1; }
  int64_t MemoryThreshold() override { return -1; }
  int TotalClients() override { return -1; }
  std::vector<std::string> ClusterInfo() override { return {}; }
  std::string MemberId() override { return "local"; }
  std::vector<uint64_t> ReplicaSequences() override { return {}; }
};

}  // namespace kv::engine

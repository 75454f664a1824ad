// Config: every setting of one key-value server: its identity, free-form metadata, the engine's
// and the network server's settings, cluster settings and named integer flags. The server keeps
// it behind an atomic pointer and replaces it whole (Reconfigure). A running server is changed
// by a partial update given as a configuration map: Merge applies it to the map form of the
// record (ToMap) and reads the result back (MapToConfig). Plain value; not synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "kv/engine/config.h"
#include "kv/tcp/config.h"
#include "kv/util/configmap/configmap.h"

namespace kv {

struct ClusterConfig {
  std::vector<std::string> Members;
  std::vector<std::string> Primaries;
  std::string ReplicationType;

  bool IsSingleLeaderReplication() const;
  bool NoReplication() const;
};

struct Config {
  std::string UUID;
  std::map<std::string, std::string> Metadata;
  engine::Config EngineConfig;
  tcp::Config TcpConfig;
  ClusterConfig Cluster;
  std::map<std::string, int64_t> Flags;

  // Engine defaults, network defaults, ReplicationType "singleleader".
  void SetDefaults();
  // The map form: every field under its own name, numbers as decimal text, durations in
  // nanoseconds, ClientCert in standard Base64.
  base::Result<util::configmap::Map> ToMap() const;
  // The record with the updates applied; on failure the record read so far with the error.
  base::Result<Config> Merge(const util::configmap::Map& updates) const;
  // A copy with Password empty and PasswordsHash "*****".
  Config MaskPassword() const;
};

// A record from a map: keys match field names exactly or, failing that, ignoring letter case;
// unknown keys are ignored; a value that does not fit its field fails.
base::Result<Config> MapToConfig(const util::configmap::Map& m);

}  // namespace kv

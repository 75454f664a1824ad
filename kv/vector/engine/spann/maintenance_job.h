// MaintenanceJob: one queued repair of a posting (split, merge, reassignment with its trigger
// centroids, compaction) in its stored form under "j/" + sequence. A plain value.
#pragma once

#include <cstdint>
#include <vector>

#include "kv/vector/engine/codec.h"

namespace kv::vector::engine::spann {

enum class JobKind : uint8_t { kSplit = 1, kMerge = 2, kReassign = 3, kCompact = 4 };

struct MaintenanceJob {
  JobKind kind;
  uint64_t posting;
  std::vector<std::vector<float>> centroids;  // Reassign only

  void encode_into(Bytes& out) const;
  Bytes encode() const {
    Bytes b;
    encode_into(b);
    return b;
  }
  static VectorResult<MaintenanceJob> decode(ByteView bytes);
  bool operator==(const MaintenanceJob&) const = default;
};

}  // namespace kv::vector::engine::spann

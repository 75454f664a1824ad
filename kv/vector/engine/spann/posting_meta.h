// PostingMeta: which internal ids occupy which slots of a posting, how many are live or stale,
// and which maintenance jobs are pending; stored under "pm/" + posting id as 24 + 8N bytes.
// A plain value.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "kv/vector/engine/codec.h"
#include "kv/vector/engine/id.h"

namespace kv::vector::engine::spann {

// Entry flags: bit 0 is set by removals and moves; an entry with either low bit set is not live.
inline constexpr uint8_t kEntryRemoved = 1;
inline constexpr uint8_t kEntryNotLiveMask = 3;
// Pending job bits.
inline constexpr uint8_t kPendingSplit = 1;
inline constexpr uint8_t kPendingMerge = 2;
inline constexpr uint8_t kPendingCompact = 4;

struct PostingEntry {
  VectorId id;
  uint8_t flags;
  bool live() const { return (flags & kEntryNotLiveMask) == 0; }
  bool operator==(const PostingEntry&) const = default;
};

// The answers of append_target.
struct AlreadyLive {
  bool operator==(const AlreadyLive&) const = default;
};
struct ReuseSlot {
  size_t slot;
  bool operator==(const ReuseSlot&) const = default;
};
struct AppendSlot {
  bool operator==(const AppendSlot&) const = default;
};
using AppendTarget = std::variant<AlreadyLive, ReuseSlot, AppendSlot>;

struct PostingMeta {
  std::vector<PostingEntry> entries;
  uint32_t dimension = 0;
  uint32_t live_count = 0;
  uint32_t stale_count = 0;
  uint32_t fragment_count = 0;
  uint8_t pending_jobs = 0;

  static PostingMeta from_live(uint32_t dimension, std::span<const VectorId> ids);
  void push(VectorId id);
  AppendTarget append_target(VectorId id) const;

  Bytes encode() const;
  static VectorResult<PostingMeta> decode(ByteView bytes);

  bool operator==(const PostingMeta&) const = default;
};

}  // namespace kv::vector::engine::spann

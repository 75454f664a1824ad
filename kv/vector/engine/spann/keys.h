// Record keys of an index: prefixed keys with big-endian ids (built in place in fixed
// buffers, only "x/" keys allocate) and the named records. Plain functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kv/vector/engine/codec.h"

namespace kv::vector::engine::spann {

using Key10 = std::array<uint8_t, 10>;
using Key11 = std::array<uint8_t, 11>;
using Key15 = std::array<uint8_t, 15>;

// None of these names contains a slash, while the prefixed keys have one at index 1 or 2, so a
// named record cannot collide with an id key.
inline constexpr std::string_view kMetaKey = "meta";
inline constexpr std::string_view kIdSeqKey = "idseq";
inline constexpr std::string_view kLiveKey = "live";
inline constexpr std::string_view kMaintenanceQueueKey = "mqueue";
inline constexpr std::string_view kRootKey = "root";
inline constexpr std::string_view kCommitKey = "commit";

namespace internal {
// The most significant byte goes first, so comparing keys byte by byte orders them as their
// numbers. For example, 258 becomes 0, 0, 0, 0, 0, 0, 1, 2.
inline void PutBigEndian64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
inline void PutBigEndian32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// N must equal prefix_len + 8: a smaller array would be overrun and a larger one would end in
// stray zero bytes. The callers pair a 2-byte prefix with 10 and a 3-byte prefix with 11.
template <size_t N>
std::array<uint8_t, N> IdKey(const char* prefix, size_t prefix_len, uint64_t id) {
  std::array<uint8_t, N> k{};
  for (size_t i = 0; i < prefix_len; ++i) k[i] = static_cast<uint8_t>(prefix[i]);
  PutBigEndian64(k.data() + prefix_len, id);
  return k;
}
// The prefix must supply three characters; 3 + 8 + 4 bytes then fill the key exactly. Because the
// id comes before the chunk number, the chunks of one id sort next to each other in ascending
// order.
inline Key15 ChunkKey(const char* prefix, uint64_t id, uint32_t chunk) {
  Key15 k{};
  for (size_t i = 0; i < 3; ++i) k[i] = static_cast<uint8_t>(prefix[i]);
  PutBigEndian64(k.data() + 3, id);
  PutBigEndian32(k.data() + 11, chunk);
  return k;
}
}  // namespace internal

inline ByteView KeyBytes(std::string_view named) { return AsBytes(named); }

// "x/" then the external id bytes.
Bytes extmap_key(ByteView external_id);
inline Key10 intmap_key(uint64_t id) { return internal::IdKey<10>("i/", 2, id); }
inline Key10 vector_key(uint64_t id) { return internal::IdKey<10>("v/", 2, id); }
inline Key10 loc_key(uint64_t id) { return internal::IdKey<10>("l/", 2, id); }
// The sequence number is big-endian too, so jobs sort by sequence under their prefix.
inline Key10 maintenance_job_key(uint64_t seq) { return internal::IdKey<10>("j/", 2, seq); }
inline Key11 centroid_key(uint64_t posting_id) { return internal::IdKey<11>("ct/", 3, posting_id); }
inline Key11 node_link_key(uint64_t node_id) { return internal::IdKey<11>("tn/", 3, node_id); }
inline Key11 posting_meta_key(uint64_t posting_id) {
  return internal::IdKey<11>("pm/", 3, posting_id);
}
inline Key15 node_float_chunk_key(uint64_t payload_id, uint32_t chunk) {
  return internal::ChunkKey("tf/", payload_id, chunk);
}
inline Key15 node_code_chunk_key(uint64_t payload_id, uint32_t chunk) {
  return internal::ChunkKey("tq/", payload_id, chunk);
}
inline Key15 posting_code_chunk_key(uint64_t posting_id, uint32_t chunk) {
  return internal::ChunkKey("pc/", posting_id, chunk);
}

// The node id of a tree link key: exactly 11 bytes beginning with "tn/"; none otherwise.
std::optional<uint64_t> parse_node_link_key(ByteView key);

}  // namespace kv::vector::engine::spann

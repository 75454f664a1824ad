/*
 * Keeps the slot table of a posting and converts it to and from its stored record. An entry's
 * position is its slot number, so new ids go to the end or into a slot that is no longer live.
 * append_target only chooses the place; the caller makes the change. Decoding accepts a record
 * only if its length and its counts agree.
 */
#include "kv/vector/engine/spann/posting_meta.h"

#include <optional>

namespace kv::vector::engine::spann {
namespace {

// An entry is stored as one 64-bit word with the id in the low 56 bits and the flags in the top 8.
constexpr uint64_t kIdMask = (uint64_t{1} << 56) - 1;

}  // namespace

PostingMeta PostingMeta::from_live(uint32_t dimension, std::span<const VectorId> ids) {
  PostingMeta m;
  m.dimension = dimension;
  m.entries.reserve(ids.size());
  for (VectorId id : ids) m.entries.push_back({id, 0});
  m.live_count = static_cast<uint32_t>(ids.size());
  m.fragment_count = ids.empty() ? 0 : 1;
  return m;
}

// Each push counts as a fragment of its own: two ids from from_live and one push give a
// fragment_count of 2.
void PostingMeta::push(VectorId id) {
  entries.push_back({id, 0});
  live_count += 1;
  fragment_count += 1;
}

AppendTarget PostingMeta::append_target(VectorId id) const {
  std::optional<size_t> reuse;
  // The scan goes on after a free slot is found, because the id may be live further on. With
  // entries 5 (removed) and 7 (live), id 7 gives AlreadyLive, while 9, or 5 again, gives ReuseSlot
  // 0.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].live()) {
      if (entries[i].id == id) return AlreadyLive{};
    } else if (!reuse) {
      reuse = i;
    }
  }
  if (reuse) return ReuseSlot{*reuse};
  return AppendSlot{};
}

Bytes PostingMeta::encode() const {
  // Four counters, the job byte, three zero bytes and the entry count make 16 + 1 + 3 + 4 = 24.
  Encoder e = Encoder::with_capacity(24 + 8 * entries.size());
  e.write_u32(dimension);
  e.write_u32(live_count);
  e.write_u32(stale_count);
  e.write_u32(fragment_count);
  e.write_u8(pending_jobs);
  e.write_u8(0);
  e.write_u8(0);
  e.write_u8(0);
  e.write_u32(static_cast<uint32_t>(entries.size()));
  for (const PostingEntry& en : entries)
    e.write_u64((uint64_t{en.flags} << 56) | (en.id & kIdMask));
  return std::move(e).take();
}

VectorResult<PostingMeta> PostingMeta::decode(ByteView bytes) {
  if (bytes.size() < 16) return VectorError::Corrupt(kTruncatedRecordText);
  Decoder d(bytes);
  PostingMeta m;
  ZV_VEC_ASSIGN(m.dimension, d.read_u32());
  ZV_VEC_ASSIGN(m.live_count, d.read_u32());
  ZV_VEC_ASSIGN(m.stale_count, d.read_u32());
  ZV_VEC_ASSIGN(m.fragment_count, d.read_u32());
  ZV_VEC_ASSIGN(m.pending_jobs, d.read_u8());
  // The three filler bytes are skipped without checking their values.
  ZV_VEC_TRY(d.read_slice(3));
  ZV_VEC_ASSIGN(uint32_t n, d.read_u32());
  // Refused before anything is reserved: the entries must fit the bytes that remain.
  if (uint64_t{n} * 8 > d.remaining()) return VectorError::Corrupt(kTruncatedRecordText);
  m.entries.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    ZV_VEC_ASSIGN(uint64_t w, d.read_u64());
    m.entries.push_back({w & kIdMask, static_cast<uint8_t>(w >> 56)});
  }
  if (d.remaining() != 0) return VectorError::Corrupt("posting meta has trailing bytes");
  // Added in 64 bits so that two large counts cannot wrap around to n. The entry flags themselves
  // are not compared with the counts.
  if (uint64_t{m.live_count} + m.stale_count != n)
    return VectorError::Corrupt("posting meta counts disagree");
  return m;
}

}  // namespace kv::vector::engine::spann

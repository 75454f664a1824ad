/*
 * Turns the tree's records into bytes and back, checks configurations and works out payload chunk
 * keys. Encoders write fields without tags, so each decoder must read them in the same order and
 * width. Record decoders report short input, impossible counts and trailing bytes as Corrupt, and
 * the ZV_VEC_ASSIGN steps pass a failed read on to the caller. The id and reference helpers serve
 * the variable-length lists.
 */
#include "kv/vector/engine/spann/tree/tree_records.h"

namespace kv::vector::engine::spann::tree {
namespace {

void EncodeIds(const std::vector<uint64_t>& ids, Encoder& e) {
  e.write_u32(static_cast<uint32_t>(ids.size()));
  for (uint64_t id : ids) e.write_u64(id);
}

void EncodeRefs(const std::vector<ObjectRef>& refs, Encoder& e) {
  e.write_u32(static_cast<uint32_t>(refs.size()));
  for (const ObjectRef& r : refs) {
    e.write_u64(r.id);
    e.write_u32(r.entry_count);
  }
}

VectorResult<std::vector<uint64_t>> DecodeIds(Decoder& d) {
  // The count is tested against 8 bytes per id before reserve, so a damaged count ends in an error
  // and not in a huge allocation.
  ZV_VEC_ASSIGN(uint32_t n, d.read_count(8, "topology commit id count exceeds its bytes"));
  std::vector<uint64_t> ids;
  ids.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    ZV_VEC_ASSIGN(uint64_t id, d.read_u64());
    ids.push_back(id);
  }
  return ids;
}

VectorResult<std::vector<ObjectRef>> DecodeRefs(Decoder& d) {
  // Each reference takes 12 bytes: a u64 id and a u32 entry count.
  ZV_VEC_ASSIGN(uint32_t n, d.read_count(12, "topology commit object count exceeds its bytes"));
  std::vector<ObjectRef> refs;
  refs.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    ObjectRef r;
    ZV_VEC_ASSIGN(r.id, d.read_u64());
    ZV_VEC_ASSIGN(r.entry_count, d.read_u32());
    refs.push_back(r);
  }
  return refs;
}

}  // namespace

void encode_tree_config(const TreeConfig& c, Encoder& out) {
  out.write_u64(c.max_node_entries);
  out.write_u64(c.min_node_entries);
  out.write_u64(c.beam_width);
  out.write_u64(c.split_iterations);
}

VectorResult<TreeConfig> decode_tree_config(Decoder& in) {
  // Bytes after the 32 are left unread, because the configuration is only the start of a longer
  // record. The values are not checked here; validate_tree_config does that.
  if (in.remaining() < 32) return VectorError::Corrupt(kTruncatedRecordText);
  TreeConfig c;
  ZV_VEC_ASSIGN(c.max_node_entries, in.read_u64());
  ZV_VEC_ASSIGN(c.min_node_entries, in.read_u64());
  ZV_VEC_ASSIGN(c.beam_width, in.read_u64());
  ZV_VEC_ASSIGN(c.split_iterations, in.read_u64());
  return c;
}

VectorStatus validate_tree_config(const TreeConfig& c) {
  if (c.max_node_entries < 4)
    return VectorError::InvalidConfig("max_node_entries must be at least 4");
  if (c.min_node_entries < 2)
    return VectorError::InvalidConfig("min_node_entries must be at least 2");
  // Integer division rounds down, so a maximum of 9 allows a minimum of 4. An overfull node can
  // then be cut into two halves that both reach the minimum.
  if (c.min_node_entries > c.max_node_entries / 2)
    return VectorError::InvalidConfig("min_node_entries must be at most half of max_node_entries");
  if (c.beam_width == 0) return VectorError::InvalidConfig("beam_width must be positive");
  if (c.split_iterations == 0)
    return VectorError::InvalidConfig("split_iterations must be positive");
  return {};
}

Bytes RootRecord::encode() const {
  // Five u64 fields and one u32 make 5 * 8 + 4 = 44 bytes.
  Encoder e = Encoder::with_capacity(kRootRecordBytes);
  e.write_u64(commit_seq);
  e.write_u64(root);
  e.write_u32(height);
  e.write_u64(next_node_id);
  e.write_u64(next_posting_id);
  e.write_u64(posting_count);
  return std::move(e).take();
}

VectorResult<RootRecord> RootRecord::decode(ByteView bytes) {
  // The length must match exactly, so the reads below cannot run out of bytes.
  if (bytes.size() < kRootRecordBytes) return VectorError::Corrupt(kTruncatedRecordText);
  if (bytes.size() > kRootRecordBytes) return VectorError::Corrupt("tree root has trailing bytes");
  Decoder d(bytes);
  RootRecord r;
  ZV_VEC_ASSIGN(r.commit_seq, d.read_u64());
  ZV_VEC_ASSIGN(r.root, d.read_u64());
  ZV_VEC_ASSIGN(r.height, d.read_u32());
  ZV_VEC_ASSIGN(r.next_node_id, d.read_u64());
  ZV_VEC_ASSIGN(r.next_posting_id, d.read_u64());
  ZV_VEC_ASSIGN(r.posting_count, d.read_u64());
  return r;
}

Bytes NodeLink::encode() const {
  // Payload id (8) and count (4) come first, then 8 per entry: three entries take 36 bytes.
  Encoder e = Encoder::with_capacity(12 + 8 * entries.size());
  e.write_u64(payload_id);
  EncodeIds(entries, e);
  return std::move(e).take();
}

VectorResult<NodeLink> NodeLink::decode(ByteView bytes) {
  if (bytes.size() < 12) return VectorError::Corrupt(kTruncatedRecordText);
  Decoder d(bytes);
  NodeLink l;
  ZV_VEC_ASSIGN(l.payload_id, d.read_u64());
  ZV_VEC_ASSIGN(uint32_t n, d.read_count(8, "centroid tree link count exceeds its bytes"));
  l.entries.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    ZV_VEC_ASSIGN(uint64_t id, d.read_u64());
    l.entries.push_back(id);
  }
  // Leftover bytes mean the count does not describe the whole record, so the link is refused
  // rather than cut short.
  if (d.remaining() != 0) return VectorError::Corrupt("centroid tree link has trailing bytes");
  return l;
}

Bytes CommitRecord::encode() const {
  Encoder e;
  e.write_u64(commit_seq);
  // The six lists are told apart by position alone. Swapping written and retired lists on one side
  // would still decode without error but exchange their meaning. An empty list still writes its
  // 4-byte count, so a record without changes takes 8 + 6 * 4 = 32 bytes.
  EncodeIds(written_nodes, e);
  EncodeIds(retired_nodes, e);
  EncodeRefs(written_payloads, e);
  EncodeRefs(retired_payloads, e);
  EncodeRefs(created_postings, e);
  EncodeRefs(retired_postings, e);
  return std::move(e).take();
}

VectorResult<CommitRecord> CommitRecord::decode(ByteView bytes) {
  // Only the sequence number is covered here; each list checks its own length.
  if (bytes.size() < 8) return VectorError::Corrupt(kTruncatedRecordText);
  Decoder d(bytes);
  CommitRecord c;
  ZV_VEC_ASSIGN(c.commit_seq, d.read_u64());
  ZV_VEC_ASSIGN(c.written_nodes, DecodeIds(d));
  ZV_VEC_ASSIGN(c.retired_nodes, DecodeIds(d));
  ZV_VEC_ASSIGN(c.written_payloads, DecodeRefs(d));
  ZV_VEC_ASSIGN(c.retired_payloads, DecodeRefs(d));
  ZV_VEC_ASSIGN(c.created_postings, DecodeRefs(d));
  ZV_VEC_ASSIGN(c.retired_postings, DecodeRefs(d));
  if (d.remaining() != 0) return VectorError::Corrupt("topology commit record has trailing bytes");
  return c;
}

Bytes encode_centroid(std::span<const float> v) { return encode_vector(v); }

uint64_t centroid_chunk_cap(uint64_t d) {
  ZV_VEC_CHECK(d != 0, "centroid dimension must be non-zero");
  // Dimension 8 gives 65536 / 32 = 2048 rows. Above 16384 the division yields 0, which is raised
  // to 1 because payload_record_keys divides by the result.
  uint64_t cap = 65536 / (4 * d);
  return cap == 0 ? 1 : cap;
}

std::vector<Key15> payload_record_keys(uint64_t payload_id, uint64_t count, uint64_t d) {
  uint64_t cap = centroid_chunk_cap(d);
  uint64_t chunks = (count + cap - 1) / cap;
  std::vector<Key15> keys;
  keys.reserve(chunks + 1);
  // The bound is inclusive because chunk 0 is the header. For 3000 rows of dimension 8, chunks is
  // 2 and the keys are 0, 1 and 2; a count of 0 still yields the key of chunk 0.
  for (uint64_t c = 0; c <= chunks; ++c)
    keys.push_back(node_float_chunk_key(payload_id, static_cast<uint32_t>(c)));
  return keys;
}

}  // namespace kv::vector::engine::spann::tree

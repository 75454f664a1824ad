/*
 * Turns a tree node into a compact blob, moves it to and from the store, and scores its entries
 * against a query without the exact rows. The blob is a header with kind, bit width, count and the
 * rotated routing centroid, then fixed-size entries of packed levels and five floats. Encoder,
 * readers and scorer share these offsets, so a layout change must reach them together. For
 * scoring, prepare_query rotates the query once, and score_node_codes then takes its difference to
 * the reference of the node at hand.
 */
#include "kv/vector/engine/spann/tree/node_codes.h"

#include <cstring>

#include "kv/vector/engine/quantize/estimate.h"
#include "kv/vector/engine/quantize/kernels/kernels.h"
#include "kv/vector/engine/quantize/rabitq.h"
#include "kv/vector/engine/spann/chunks.h"

namespace kv::vector::engine::spann::tree {
namespace {

constexpr const char* kHeaderTruncated = "node code blob header is truncated";
constexpr const char* kBadBits = "node code blob has an invalid bit width";

float F32At(const uint8_t* p) {
  // Built from single bytes because the fields are little-endian and need not be aligned; the
  // reference floats start at offset 6.
  uint32_t b = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

uint32_t U32At(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

uint64_t chunk_cap(uint64_t p) {
  uint64_t cap = 65536 / node_entry_bytes(p);
  // An entry larger than 65536 bytes would give 0 and a division by zero in code_record_keys, so
  // such entries go one to a chunk.
  return cap == 0 ? 1 : cap;
}

std::vector<Key15> code_record_keys(uint64_t payload_id, uint64_t count, uint64_t p) {
  uint64_t cap = chunk_cap(p);
  uint64_t chunks = (count + cap - 1) / cap;
  std::vector<Key15> keys;
  // The bound is inclusive because chunk 0 is the header. With p = 128 the cap is 780, so 781
  // entries need 2 entry chunks and 3 keys, while 0 entries still give the header key.
  for (uint64_t c = 0; c <= chunks; ++c)
    keys.push_back(node_code_chunk_key(payload_id, static_cast<uint32_t>(c)));
  return keys;
}

Bytes encode_node_code_blob(const TreeNode& node, const quantize::FhtRotator& rotator,
                            uint8_t bits) {
  uint64_t p = rotator.padded_dim();
  uint64_t s = node_entry_bytes(p);
  std::vector<float> m = routing_centroid(node);
  std::vector<float> reference(p), x(p), r(p);
  // The centroid is rotated like the rows, so the differences below are taken in one space. Its
  // rotated form goes into the header, and scoring subtracts the same values from the query.
  rotator.rotate(m, reference);
  auto rows = node.entry_rows();
  Encoder e = Encoder::with_capacity(node_header_bytes(p) + rows.size() * s);
  e.write_u8(static_cast<uint8_t>(node.kind()));
  e.write_u8(bits);
  e.write_u32(static_cast<uint32_t>(node.size()));
  for (float f : reference) e.write_f32(f);
  std::vector<uint8_t> packed((p + 1) / 2);
  for (const auto& [id, row] : rows) {
    (void)id;
    rotator.rotate(row, x);
    for (uint64_t i = 0; i < p; ++i) r[i] = x[i] - reference[i];
    quantize::EncodedCode code = quantize::encode(r, bits);
    // The packing below uses OR, so nibbles left from the previous row would leak into this one.
    std::fill(packed.begin(), packed.end(), 0);
    // Even dimensions take the low nibble and odd ones the high nibble: levels 3 and 10 pack to
    // 0xA3. With an odd p the last high nibble stays 0.
    for (uint64_t i = 0; i < p; ++i)
      packed[i / 2] |= static_cast<uint8_t>((code.codes[i] & 15) << (i % 2 ? 4 : 0));
    e.write_slice(packed);
    quantize::CodeFactors f = code.factors();
    e.write_f32(f.norm_sq);
    e.write_f32(f.dot_scale);
    e.write_f32(f.offset_scale);
    e.write_f32(f.error_var);
    // Taken from the row before rotation and without subtracting the centroid, unlike norm_sq,
    // which belongs to the residual. The scorer hands it to the metric conversion.
    float sq = 0.0f;
    for (float v : row) sq += v * v;
    e.write_f32(sq);
  }
  return std::move(e).take();
}

VectorStatus write_node_code_blob(storage::VectorStore& store, uint64_t payload_id, uint64_t p,
                                  ByteView blob) {
  uint64_t header = node_header_bytes(p);
  // Must come before the read of blob[1] and the header subspan, which both rely on a full header.
  if (blob.size() < header) return VectorError::Corrupt(kHeaderTruncated);
  if (blob[1] < 1 || blob[1] > 4) return VectorError::Corrupt(kBadBits);
  ZV_VEC_TRY(store.set(node_code_chunk_key(payload_id, 0), blob.subspan(0, header)));
  ChunkKeyFn key = [payload_id](uint32_t c) { return node_code_chunk_key(payload_id, c); };
  return write_chunks(store, key, blob.subspan(header), node_entry_bytes(p), chunk_cap(p), false);
}

VectorResult<std::optional<Bytes>> load_node_code_blob(storage::VectorStore& store,
                                                       uint64_t payload_id, uint64_t p,
                                                       uint64_t expected_count) {
  uint64_t header = node_header_bytes(p);
  Bytes head(header);
  ZV_VEC_ASSIGN(storage::ReadExactOutcome r,
                store.read_exact_uncached_into(node_code_chunk_key(payload_id, 0), head));
  // No header record means the node has no code blob, which is reported as none and not as
  // corruption.
  if (r.kind == storage::ReadExactOutcome::Kind::kMissing) return std::optional<Bytes>();
  if (r.kind != storage::ReadExactOutcome::Kind::kFound || r.length != header)
    return VectorError::Corrupt("node code blob header has the wrong length");
  if (head[1] < 1 || head[1] > 4) return VectorError::Corrupt(kBadBits);
  uint32_t count = U32At(head.data() + 2);
  // The link's count is the reference here. Comparing before the allocation keeps a damaged header
  // from choosing the blob size.
  if (count != expected_count)
    return VectorError::Corrupt("centroid tree link and code payload counts disagree");
  uint64_t s = node_entry_bytes(p);
  Bytes blob(header + count * s, 0);
  std::memcpy(blob.data(), head.data(), header);
  ChunkKeyFn key = [payload_id](uint32_t c) { return node_code_chunk_key(payload_id, c); };
  ZV_VEC_TRY(read_chunks(store, key, std::span<uint8_t>(blob).subspan(header), count, s,
                         chunk_cap(p), true));
  return std::optional<Bytes>(std::move(blob));
}

VectorResult<HeaderShape> header_shape(ByteView blob, uint64_t p) {
  // Checks the header alone: the kind byte and the presence of the entries are left to the callers
  // that need them.
  if (blob.size() < node_header_bytes(p)) return VectorError::Corrupt(kHeaderTruncated);
  if (blob[1] < 1 || blob[1] > 4) return VectorError::Corrupt(kBadBits);
  return HeaderShape{blob[1], U32At(blob.data() + 2)};
}

VectorResult<uint8_t> blob_tree_bits(ByteView blob, uint64_t p) {
  ZV_VEC_ASSIGN(HeaderShape h, header_shape(blob, p));
  return h.bits;
}

VectorResult<std::vector<float>> blob_reference(ByteView blob, uint64_t p) {
  ZV_VEC_TRY(header_shape(blob, p));
  std::vector<float> ref(p);
  for (uint64_t i = 0; i < p; ++i) ref[i] = F32At(blob.data() + 6 + 4 * i);
  return ref;
}

VectorResult<NodeCodeEntry> code_entry(ByteView blob, uint64_t p, uint64_t index) {
  ZV_VEC_ASSIGN(HeaderShape h, header_shape(blob, p));
  uint64_t s = node_entry_bytes(p), header = node_header_bytes(p);
  // The blob must hold all counted entries, even when the requested one lies within the bytes
  // present.
  if (index >= h.count || blob.size() < header + uint64_t{h.count} * s)
    return VectorError::Corrupt("code blob entry is out of range");
  // For p = 128 and index 2 the entry starts at 518 + 2 * 84 = 686, and its floats follow 64 level
  // bytes later, at 750.
  const uint8_t* at = blob.data() + header + index * s;
  uint64_t half = (p + 1) / 2;
  const uint8_t* f = at + half;
  return NodeCodeEntry{ByteView(at, half), F32At(f),      F32At(f + 4),
                       F32At(f + 8),       F32At(f + 12), F32At(f + 16)};
}

void DescentScratch::prepare_query(const quantize::FhtRotator& rotator,
                                   std::span<const float> query) {
  // The result does not depend on a node, so one call serves any number of nodes coded with the
  // same rotator. It must run before score_node_codes, which checks the size.
  rotated_query.assign(rotator.padded_dim(), 0.0f);
  rotator.rotate(query, rotated_query);
}

VectorResult<NodeScores> score_node_codes(ByteView blob, uint64_t p, Metric metric,
                                          DescentScratch& scratch, float query_norm_sq) {
  if (blob.empty()) return VectorError::Corrupt(kTruncatedRecordText);
  if (blob[0] != 1 && blob[0] != 2)
    return VectorError::Corrupt("centroid tree payload has unknown kind");
  // The size is compared with 6 first, so the subtraction cannot wrap around.
  if (blob.size() < 6 || blob.size() - 6 < 4 * p) return VectorError::Corrupt(kTruncatedRecordText);
  NodeScores out{blob[0] == 2, {}};
  uint8_t bits = blob[1];
  uint32_t count = U32At(blob.data() + 2);
  ZV_VEC_CHECK(scratch.rotated_query.size() == p, "descent scratch was prepared for another size");
  scratch.reference.resize(p);
  for (uint64_t i = 0; i < p; ++i) scratch.reference[i] = F32At(blob.data() + 6 + 4 * i);
  scratch.prepared.prepare_diff_in(scratch.rotated_query, scratch.reference, 8);
  uint64_t half = (p + 1) / 2;
  scratch.even_levels.assign(half, 0);
  scratch.odd_levels.assign(half, 0);
  // Splits the query levels by the parity of the dimension to match the packed nibbles:
  // even_levels[i] meets the low nibble of byte i, odd_levels[i] the high one.
  for (uint64_t i = 0; i < p; ++i)
    (i % 2 ? scratch.odd_levels : scratch.even_levels)[i / 2] = scratch.prepared.codes[i];
  quantize::EstimatorConsts k = quantize::EstimatorConsts::from_query(scratch.prepared, bits);
  uint64_t s = node_entry_bytes(p), header = node_header_bytes(p);
  // The full header was established above, so this subtraction cannot wrap. Bytes beyond the last
  // entry are accepted.
  if (blob.size() - header < uint64_t{count} * s) return VectorError::Corrupt(kTruncatedRecordText);
  out.scores.resize(count);
  auto score_one = [&](size_t i, uint64_t dot) {
    // The floats follow the levels. The one at offset 12, error_var, is not used for the score,
    // and the one at 16 is the squared norm of the exact row.
    const uint8_t* f = blob.data() + header + i * s + half;
    float est = k.estimate(static_cast<uint32_t>(dot), F32At(f), F32At(f + 4), F32At(f + 8));
    out.scores[i] = quantize::score_from_estimate(metric, est, F32At(f + 16), query_norm_sq);
  };
  size_t i = 0;
  // Entries go through the kernel two at a time; the loop after this takes the one left by an odd
  // count. With 33 entries that is 16 pairs and one single.
  for (; i + 2 <= count; i += 2) {
    ByteView a(blob.data() + header + i * s, half), b(blob.data() + header + (i + 1) * s, half);
    quantize::kernels::NibbleDotPair d =
        quantize::kernels::nibble_dot_pair(a, b, scratch.even_levels, scratch.odd_levels);
    score_one(i, d.a);
    score_one(i + 1, d.b);
  }
  for (; i < count; ++i) {
    ByteView a(blob.data() + header + i * s, half);
    score_one(i, quantize::kernels::nibble_dot(a, scratch.even_levels, scratch.odd_levels));
  }
  return out;
}

}  // namespace kv::vector::engine::spann::tree

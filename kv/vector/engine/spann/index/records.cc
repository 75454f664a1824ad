/*
 * Keeps the records that make up a stored vector and hands out internal ids, on top of a
 * VectorStore. A new vector passes through allocate_id, write_vector and publish_vector, whose
 * mapping write makes it visible; removal starts with remove_mapping and then clears the rest
 * through delete_vector_records. Lookups go from external id to internal id and then check the
 * reverse record, so a vector without that record reads as absent. The id counter and the live
 * count are held in memory and mirrored to the store, each under its own lock. Fixed-size records
 * of another length are reported as corrupt.
 */
#include "kv/vector/engine/spann/index/records.h"

#include <bit>
#include <cstring>
#include <limits>

#include "kv/vector/engine/spann/keys.h"

namespace kv::vector::engine::spann::index {
namespace {

// LoadU64 assembles integers byte by byte and works on either byte order. The float reads cast the
// destination to bytes and do no swapping, so they are what needs this.
static_assert(std::endian::native == std::endian::little,
              "vector records are read straight into float buffers");

constexpr const char* kIdCounterWrongLength = "id counter has wrong length";
constexpr const char* kU64WrongLength = "u64 record has wrong length";

Bytes U64Bytes(uint64_t v) {
  Encoder e = Encoder::with_capacity(8);
  e.write_u64(v);
  return std::move(e).take();
}

// b must hold at least 8 bytes; callers check the length first. The lowest byte comes first: 01 04
// followed by six zero bytes gives 1 + 4 * 256 = 1025.
uint64_t LoadU64(ByteView b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{b[i]} << (8 * i);
  return v;
}

}  // namespace

Bytes encode_pids(std::span<const uint64_t> pids) {
  Encoder e = Encoder::with_capacity(8 * pids.size());
  for (uint64_t p : pids) e.write_u64(p);
  return std::move(e).take();
}

std::vector<uint64_t> decode_pids(ByteView bytes) {
  std::vector<uint64_t> out;
  out.reserve(bytes.size() / 8);
  // The bound is tested before each group is read: 20 bytes give ids from offsets 0 and 8, and at
  // 16 the test 24 <= 20 fails.
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) out.push_back(LoadU64(bytes.subspan(i, 8)));
  return out;
}

VectorResult<std::optional<uint64_t>> read_u64_record(storage::VectorStore& store, ByteView key,
                                                      const char* wrong_length_text) {
  uint8_t buf[8];
  ZV_VEC_ASSIGN(storage::ReadExactOutcome r, store.read_exact_into(key, buf));
  if (r.kind == storage::ReadExactOutcome::Kind::kMissing) return std::optional<uint64_t>();
  if (r.kind != storage::ReadExactOutcome::Kind::kFound || r.length != 8)
    return VectorError::Corrupt(wrong_length_text);
  return std::optional<uint64_t>(LoadU64(buf));
}

VectorResult<QueueBounds> decode_queue_bounds(ByteView value) {
  if (value.size() != 16)
    return VectorError::Corrupt("maintenance queue metadata has wrong length");
  QueueBounds b{LoadU64(value.subspan(0, 8)), LoadU64(value.subspan(8, 8))};
  // head == tail passes, while a head of 0 is refused even when the length is right.
  if (!(1 <= b.head && b.head <= b.tail))
    return VectorError::Corrupt("invalid maintenance queue bounds");
  return b;
}

VectorResult<std::unique_ptr<VectorRecords>> VectorRecords::open(storage::VectorStore& store,
                                                                 uint64_t dimension,
                                                                 uint64_t live_count) {
  ZV_VEC_ASSIGN(std::optional<uint64_t> seq,
                read_u64_record(store, KeyBytes(kIdSeqKey), kIdCounterWrongLength));
  uint64_t next = seq.value_or(1);
  // The constructor sets both the next id and the reserved limit to the stored counter, so the
  // first allocate_id must reserve a block before it returns an id. Ids left over from an earlier
  // instance's block are skipped, not reused.
  return std::unique_ptr<VectorRecords>(new VectorRecords(store, dimension, next, live_count));
}

VectorResult<uint64_t> VectorRecords::read_live_count(storage::VectorStore& store) {
  ZV_VEC_ASSIGN(std::optional<uint64_t> live,
                read_u64_record(store, KeyBytes(kLiveKey), kU64WrongLength));
  return live.value_or(0);
}

VectorResult<VectorId> VectorRecords::allocate_id() {
  PoisonLock l(id_mu_);
  // The raised limit is stored before an id from the block is handed out, so a reopened index
  // starts past ids already given. On a fresh store the first call writes 1025 and returns 1; the
  // next 1023 calls write nothing. If the write fails, neither member changes and a later call
  // tries again.
  if (next_id_ >= reserved_id_limit_) {
    // Adding a block near the top of the range would wrap, so the limit stops at the largest
    // uint64_t.
    uint64_t limit = reserved_id_limit_ > std::numeric_limits<uint64_t>::max() - kIdBlock
                         ? std::numeric_limits<uint64_t>::max()
                         : reserved_id_limit_ + kIdBlock;
    ZV_VEC_TRY(store_.set(KeyBytes(kIdSeqKey), U64Bytes(limit)));
    reserved_id_limit_ = limit;
  }
  if (next_id_ >= kVectorIdLimit) return VectorError::IdSpaceExhausted();
  return next_id_++;
}

VectorResult<std::optional<VectorId>> VectorRecords::lookup_external_id(ByteView external_id) {
  Bytes xkey = extmap_key(external_id);
  uint8_t buf[8];
  ZV_VEC_ASSIGN(storage::ReadExactOutcome r, store_.read_exact_into(xkey, buf));
  if (r.kind == storage::ReadExactOutcome::Kind::kMissing) return std::optional<VectorId>();
  if (r.kind != storage::ReadExactOutcome::Kind::kFound || r.length != 8)
    return VectorError::Corrupt("external id mapping is malformed");
  VectorId id = LoadU64(buf);
  Bytes reverse;
  ZV_VEC_ASSIGN(bool found, store_.read_into(intmap_key(id), reverse));
  // An external id whose internal id has no reverse record is not visible. This is a normal state
  // between the writes of publish_vector or after remove_mapping, so it is not an error.
  if (!found) return std::optional<VectorId>();
  // The reverse record must name the same external id, or the two maps disagree. The empty test
  // keeps memcmp from getting a null pointer, which is undefined even for length 0.
  if (reverse.size() != external_id.size() ||
      (!reverse.empty() && std::memcmp(reverse.data(), external_id.data(), reverse.size()) != 0))
    return VectorError::Corrupt("external id mapping is stale");
  return std::optional<VectorId>(id);
}

VectorStatus VectorRecords::publish_vector(ByteView external_id, VectorId id,
                                           std::span<const uint64_t> posting_ids, bool is_new) {
  ZV_VEC_TRY(store_.set(loc_key(id), encode_pids(posting_ids)));
  ZV_VEC_TRY(store_.set(extmap_key(external_id), U64Bytes(id)));
  if (!is_new) return store_.set(intmap_key(id), external_id);
  // The lock covers the mapping write, the increment and the counter write, so concurrent
  // publishes and removals store their counts in the order they were made.
  PoisonLock l(live_mu_);
  ZV_VEC_TRY(store_.set(intmap_key(id), external_id));
  live_ += 1;
  return store_.set(KeyBytes(kLiveKey), U64Bytes(live_));
}

VectorStatus VectorRecords::write_vector(VectorId id, std::span<const float> v) {
  ZV_VEC_CHECK(v.size() == dimension_, "stored vector has the wrong dimension");
  return store_.set_uncached(vector_key(id), encode_vector(v));
}

VectorResult<bool> VectorRecords::read_vector(ByteView external_id, std::span<float> dest) {
  // Checked before the lookup, so a wrong buffer size is reported even for an unknown external id.
  if (dest.size() != dimension_) return VectorError::DimensionMismatch(dimension_, dest.size());
  ZV_VEC_ASSIGN(std::optional<VectorId> id, lookup_external_id(external_id));
  if (!id) return false;
  std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(dest.data()), 4 * dest.size());
  ZV_VEC_ASSIGN(storage::ReadExactOutcome r, store_.read_exact_into(vector_key(*id), bytes));
  // The lookup has just found the mapping, so a missing vector here is an inconsistency, unlike
  // the plain false for an unknown id.
  if (r.kind == storage::ReadExactOutcome::Kind::kMissing)
    return VectorError::Corrupt("visible vector record is missing");
  if (r.kind != storage::ReadExactOutcome::Kind::kFound || r.length != bytes.size())
    return VectorError::Corrupt("vector record has the wrong length");
  return true;
}

VectorResult<bool> VectorRecords::read_f32_record(ByteView key, size_t n,
                                                  std::vector<float>& dest) {
  // Only added elements are zeroed; a reused dest keeps its old values until the read. After a
  // false result, dest has n floats but no record's contents.
  dest.resize(n, 0.0f);
  std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(dest.data()), 4 * n);
  ZV_VEC_ASSIGN(storage::ReadExactOutcome r, store_.read_exact_into(key, bytes));
  if (r.kind == storage::ReadExactOutcome::Kind::kMissing) return false;
  if (r.kind != storage::ReadExactOutcome::Kind::kFound || r.length != bytes.size())
    return VectorError::Corrupt("vector record has the wrong length");
  return true;
}

VectorStatus VectorRecords::read_vectors_uncached(std::span<const VectorId> ids,
                                                  std::vector<float>& values,
                                                  std::vector<uint8_t>& found) {
  ZV_VEC_CHECK(ids.size() <= kMaxBatchRead, "batched vector read of more than 128 ids");
  values.resize(ids.size() * dimension_, 0.0f);
  found.resize(ids.size());
  if (ids.empty()) return {};
  Bytes keys;
  keys.reserve(10 * ids.size());
  // The store takes the keys as one run of 10-byte entries. Result i lands at values[i *
  // dimension_] and its flag at found[i].
  for (VectorId id : ids) {
    Key10 k = vector_key(id);
    keys.insert(keys.end(), k.begin(), k.end());
  }
  std::span<uint8_t> bytes(reinterpret_cast<uint8_t*>(values.data()), 4 * values.size());
  ZV_VEC_TRY(store_.read_exact_many_uncached_into(keys, 10, 4 * dimension_, bytes, found));
  // An absent id is only flagged, but one record of the wrong length fails the whole batch.
  for (uint8_t f : found)
    if (f != storage::kBatchAbsent && f != storage::kBatchFound)
      return VectorError::Corrupt("vector record has the wrong length");
  return {};
}

VectorResult<std::vector<uint64_t>> VectorRecords::load_locations(VectorId id) {
  Bytes value;
  ZV_VEC_ASSIGN(bool found, store_.read_into(loc_key(id), value));
  if (!found) return std::vector<uint64_t>();
  return decode_pids(value);
}

VectorStatus VectorRecords::remove_mapping(VectorId id, bool leaving) {
  if (!leaving) return store_.delete_key(intmap_key(id));
  PoisonLock l(live_mu_);
  ZV_VEC_TRY(store_.delete_key(intmap_key(id)));
  // The count is unsigned, so lowering it at 0 would wrap to a huge value.
  if (live_ > 0) live_ -= 1;
  return store_.set(KeyBytes(kLiveKey), U64Bytes(live_));
}

VectorStatus VectorRecords::delete_vector_records(ByteView external_id, VectorId id) {
  // The reverse record and the live count are not touched here; remove_mapping handles those.
  ZV_VEC_TRY(store_.delete_key(extmap_key(external_id)));
  ZV_VEC_TRY(store_.delete_key(loc_key(id)));
  return store_.delete_key(vector_key(id));
}

uint64_t VectorRecords::count() const {
  PoisonLock l(live_mu_);
  return live_;
}

uint64_t VectorRecords::next_id() const {
  PoisonLock l(id_mu_);
  return next_id_;
}

uint64_t VectorRecords::reserved_id_limit() const {
  PoisonLock l(id_mu_);
  return reserved_id_limit_;
}

VectorStatus VectorRecords::apply_id_counter(ByteView value) {
  if (value.size() != 8) return VectorError::Corrupt(kIdCounterWrongLength);
  PoisonLock l(id_mu_);
  // Making both equal forces a new reservation from the given value: after 7, the next allocate_id
  // stores 1031 and returns 7.
  next_id_ = reserved_id_limit_ = LoadU64(value);
  return {};
}

VectorStatus VectorRecords::apply_live_count(ByteView value) {
  if (value.size() != 8) return VectorError::Corrupt(kU64WrongLength);
  PoisonLock l(live_mu_);
  // Only memory is updated; the store is not written.
  live_ = LoadU64(value);
  return {};
}

}  // namespace kv::vector::engine::spann::index

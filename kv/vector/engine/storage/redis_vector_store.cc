/*
 * Turns each store operation into one host callback and the returned integer into an outcome or an
 * error. ExactStatus and WriteStatus decode the codes that several operations share, while
 * read_into and the batch read have codes of their own. An unknown code is returned as
 * InvalidState, but a broken precondition or an impossible length raises a fault through
 * ZV_VEC_CHECK.
 */
#include "kv/vector/engine/storage/redis_vector_store.h"

#include <limits>

#include "kv/vector/engine/storage/kv_callbacks.h"

namespace kv::vector::engine::storage {
namespace {

// The callbacks take a 32-bit key length. Without the check a key of 2^32 + 5 bytes would be
// passed as 5 bytes and address a different record.
uint32_t KeyLength(ByteView key) {
  ZV_VEC_CHECK(key.size() <= std::numeric_limits<uint32_t>::max(), "record key is too long");
  return static_cast<uint32_t>(key.size());
}

// The host packs outcome and length into one number: 0 to 2 are plain codes, and from 3 up it is
// the length plus 3. So 3 is an empty record that exists and 7 is a record of 4 bytes. The length
// is not compared with the buffer here; the callers do that.
VectorResult<ReadExactOutcome> ExactStatus(int64_t status) {
  if (status == 0) return ReadExactOutcome::Missing();
  if (status == 1) return VectorError::StoreIo(kHostReadFailedText);
  if (status == 2) return ReadExactOutcome::TooLarge();
  if (status < 0) return VectorError::InvalidState("unknown KV read status");
  return ReadExactOutcome::Found(static_cast<uint64_t>(status - 3));
}

VectorStatus WriteStatus(uint8_t status) {
  if (status == 0) return {};
  if (status == 1) return VectorError::WriteRejected();
  return VectorError::InvalidState("unknown KV write status");
}

}  // namespace

VectorResult<bool> RedisVectorStore::read_into(ByteView key, Bytes& dest) {
  uint8_t status = vector_kv_read_into(handle_, key.data(), KeyLength(key), &dest);
  // Here 1 means found and 2 means failure, unlike the exact reads, where 1 is the failure.
  if (status == 0) return false;
  if (status == 1) return true;
  if (status == 2) return VectorError::StoreIo(kHostReadIntoFailedText);
  return VectorError::InvalidState("unknown read_into status");
}

VectorResult<ReadExactOutcome> RedisVectorStore::read_exact_into(ByteView key,
                                                                 std::span<uint8_t> buf) {
  int64_t status =
      vector_kv_read_exact_into(handle_, key.data(), KeyLength(key), buf.data(), buf.size());
  VectorResult<ReadExactOutcome> r = ExactStatus(status);
  // Only a found record carries a length to check. With an 8-byte buffer, status 12 claims 9 bytes
  // and faults before the caller can use that length.
  if (r.ok() && r->found()) ZV_VEC_CHECK(r->length <= buf.size(), "host reported an overlong read");
  return r;
}

VectorResult<ReadExactOutcome> RedisVectorStore::read_exact_uncached_into(ByteView key,
                                                                          std::span<uint8_t> buf) {
  int64_t status = vector_kv_read_exact_uncached_into(handle_, key.data(), KeyLength(key),
                                                      buf.data(), buf.size());
  VectorResult<ReadExactOutcome> r = ExactStatus(status);
  if (r.ok() && r->found()) ZV_VEC_CHECK(r->length <= buf.size(), "host reported an overlong read");
  return r;
}

VectorStatus RedisVectorStore::read_exact_many_uncached_into(ByteView keys, size_t key_len,
                                                             size_t value_len,
                                                             std::span<uint8_t> values,
                                                             std::span<uint8_t> found) {
  // Has to come before the division by key_len below.
  ZV_VEC_CHECK(key_len > 0, "batch read with a key length of zero");
  ZV_VEC_CHECK(key_len <= std::numeric_limits<uint32_t>::max(), "record key is too long");
  size_t count = keys.size() / key_len;
  ZV_VEC_CHECK(count <= std::numeric_limits<uint32_t>::max(), "batch read of too many keys");
  // Dividing avoids the overflow that count * value_len could hit, and the zero test guards the
  // division. For example, 12 bytes of values at 4 each have room for 3 keys.
  ZV_VEC_CHECK(value_len == 0 || count <= values.size() / value_len,
               "batch read values buffer is shorter than the key count");
  ZV_VEC_CHECK(found.size() >= count, "batch read found buffer is shorter than the key count");
  uint8_t status = vector_kv_read_exact_many_uncached_into(
      handle_, keys.data(), static_cast<uint32_t>(key_len), static_cast<uint32_t>(count), value_len,
      values.data(), found.data());
  // The status covers the batch as a whole; the outcome of each key is in `found`, just as the
  // host wrote it.
  if (status == 0) return {};
  if (status == 1) return VectorError::StoreIo(kHostBatchReadFailedText);
  return VectorError::InvalidState("unknown batch read status");
}

VectorStatus RedisVectorStore::set(ByteView key, ByteView value) {
  return WriteStatus(
      vector_kv_set(handle_, key.data(), KeyLength(key), value.data(), value.size()));
}

VectorStatus RedisVectorStore::set_uncached(ByteView key, ByteView value) {
  return WriteStatus(
      vector_kv_set_uncached(handle_, key.data(), KeyLength(key), value.data(), value.size()));
}

VectorStatus RedisVectorStore::delete_key(ByteView key) {
  return WriteStatus(vector_kv_delete(handle_, key.data(), KeyLength(key)));
}

}  // namespace kv::vector::engine::storage

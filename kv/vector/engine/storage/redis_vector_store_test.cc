#include "kv/vector/engine/storage/redis_vector_store.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "kv/vector/engine/storage/kv_callbacks.h"

// A host on a map: the callbacks as the key-value server implements them, over an in-memory
// store with switches for a closed storage and failing reads.
namespace {

// The state behind one handle. The callbacks hold `mu` while they use it; the tests flip the
// switches directly between calls. A forced status of -1 means off, and a value of 0 or more is
// returned ahead of the other switches and the records.
struct TestHost {
  std::mutex mu;
  std::map<std::string, std::string> records;
  bool closed = false;
  bool fail_reads = false;
  int64_t forced_exact_status = -1;  // when >= 0, returned by the exact reads
  int forced_write_status = -1;
  int forced_batch_status = -1;
  int forced_read_into_status = -1;
};

// Built on first use. The map creates each TestHost in place, which its mutex requires as it
// cannot be moved, and references to entries stay valid when later tests add more.
std::map<uint64_t, TestHost>& Hosts() {
  static std::map<uint64_t, TestHost> hosts;
  return hosts;
}

// Uses the explicit length, so a key with zero bytes inside is kept whole.
std::string Key(const uint8_t* key, uint32_t len) {
  return std::string(reinterpret_cast<const char*>(key), len);
}

// Serves both the cached and the uncached callback, since this host has no byte cache to bypass.
int64_t ReadExact(uint64_t handle, const uint8_t* key, uint32_t key_len, uint8_t* buf,
                  uint64_t buf_len) {
  TestHost& h = Hosts().at(handle);
  std::lock_guard l(h.mu);
  if (h.forced_exact_status >= 0) return h.forced_exact_status;
  if (h.fail_reads) return 1;
  auto it = h.records.find(Key(key, key_len));
  if (it == h.records.end()) return 0;
  // Checked before the copy, so a record that is too large leaves the buffer untouched.
  if (it->second.size() > buf_len) return 2;
  // An empty record skips memcpy, whose pointers must be valid even for a length of zero.
  if (!it->second.empty()) std::memcpy(buf, it->second.data(), it->second.size());
  // Adding 3 keeps 0 to 2 free for the plain codes: "abcd" gives 7 and an empty record gives 3.
  // ExactStatus undoes it.
  return static_cast<int64_t>(it->second.size()) + 3;
}

uint8_t Write(uint64_t handle, const uint8_t* key, uint32_t key_len, const uint8_t* value,
              uint64_t value_len) {
  TestHost& h = Hosts().at(handle);
  std::lock_guard l(h.mu);
  if (h.forced_write_status >= 0) return static_cast<uint8_t>(h.forced_write_status);
  if (h.closed) return 1;
  // An empty value may come with a null pointer, so the string is then built without touching
  // `value`.
  h.records[Key(key, key_len)] =
      value_len ? std::string(reinterpret_cast<const char*>(value), value_len) : std::string();
  return 0;
}

}  // namespace

// C linkage outside any namespace gives these definitions the names that RedisVectorStore calls.
extern "C" int64_t vector_kv_read_exact_into(uint64_t handle, const uint8_t* key, uint32_t key_len,
                                             uint8_t* buf, uint64_t buf_len) {
  return ReadExact(handle, key, key_len, buf, buf_len);
}

extern "C" int64_t vector_kv_read_exact_uncached_into(uint64_t handle, const uint8_t* key,
                                                      uint32_t key_len, uint8_t* buf,
                                                      uint64_t buf_len) {
  return ReadExact(handle, key, key_len, buf, buf_len);
}

extern "C" uint8_t vector_kv_read_into(uint64_t handle, const uint8_t* key, uint32_t key_len,
                                       void* dest) {
  TestHost& h = Hosts().at(handle);
  std::string value;
  {
    // The value is copied out under the lock, which is released before the push, so the host's
    // mutex is not held while engine code runs.
    std::lock_guard l(h.mu);
    if (h.forced_read_into_status >= 0) return static_cast<uint8_t>(h.forced_read_into_status);
    if (h.fail_reads) return 2;
    auto it = h.records.find(Key(key, key_len));
    if (it == h.records.end()) return 0;
    value = it->second;
  }
  char* err = nullptr;
  vector_kv_read_into_push(dest,
                           value.empty() ? nullptr : reinterpret_cast<const uint8_t*>(value.data()),
                           value.size(), &err);
  // A push that fails leaves an error buffer, which has to be freed here; the store then sees the
  // same status 2 as for a failed read.
  if (err != nullptr) {
    vector_err_buffer_free(err);
    return 2;
  }
  return 1;
}

extern "C" uint8_t vector_kv_read_exact_many_uncached_into(uint64_t handle, const uint8_t* keys,
                                                           uint32_t key_len, uint32_t count,
                                                           uint64_t value_len, uint8_t* values,
                                                           uint8_t* found) {
  TestHost& h = Hosts().at(handle);
  std::lock_guard l(h.mu);
  if (h.forced_batch_status >= 0) return static_cast<uint8_t>(h.forced_batch_status);
  if (h.fail_reads) return 1;
  for (uint32_t i = 0; i < count; ++i) {
    auto it = h.records.find(Key(keys + i * key_len, key_len));
    if (it == h.records.end()) {
      // Flags 0 and 2 leave the key's value slot as it was; only a record of exactly value_len
      // bytes is copied.
      found[i] = 0;
    } else if (it->second.size() != value_len) {
      found[i] = 2;
    } else {
      // Slots are fixed by key position, not by the number of hits: with 4-byte values, key 1 goes
      // to byte 4 even when key 0 is absent.
      std::memcpy(values + i * value_len, it->second.data(), value_len);
      found[i] = 1;
    }
  }
  return 0;
}

extern "C" uint8_t vector_kv_set(uint64_t handle, const uint8_t* key, uint32_t key_len,
                                 const uint8_t* value, uint64_t value_len) {
  return Write(handle, key, key_len, value, value_len);
}

extern "C" uint8_t vector_kv_set_uncached(uint64_t handle, const uint8_t* key, uint32_t key_len,
                                          const uint8_t* value, uint64_t value_len) {
  return Write(handle, key, key_len, value, value_len);
}

extern "C" uint8_t vector_kv_delete(uint64_t handle, const uint8_t* key, uint32_t key_len) {
  TestHost& h = Hosts().at(handle);
  std::lock_guard l(h.mu);
  if (h.forced_write_status >= 0) return static_cast<uint8_t>(h.forced_write_status);
  if (h.closed) return 1;
  // Erasing an absent key does nothing and still reports success.
  h.records.erase(Key(key, key_len));
  return 0;
}

namespace kv::vector::engine::storage {
namespace {

class RedisVectorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter lives across tests, so each test gets a fresh handle and sees no records or
    // switches of an earlier one.
    static uint64_t next = 100;
    handle_ = next++;
    // Indexing alone creates the host entry that later at() lookups need.
    Hosts()[handle_];
  }
  TestHost& host() { return Hosts().at(handle_); }
  ByteView B(const std::string& s) { return AsBytes(s); }
  uint64_t handle_ = 0;
};

TEST_F(RedisVectorStoreTest, ExactReadStatuses) {
  RedisVectorStore s(handle_);
  ASSERT_TRUE(s.set(B("four"), B("abcd")).ok());
  ASSERT_TRUE(s.set(B("empty"), B("")).ok());
  std::vector<uint8_t> four(4), three(3);
  EXPECT_EQ(*s.read_exact_into(B("four"), four), ReadExactOutcome::Found(4));
  EXPECT_EQ(*s.read_exact_into(B("four"), three), ReadExactOutcome::TooLarge());
  // An empty record is found with length 0, which differs from a missing one.
  EXPECT_EQ(*s.read_exact_uncached_into(B("empty"), three), ReadExactOutcome::Found(0));
  EXPECT_EQ(*s.read_exact_into(B("missing"), three), ReadExactOutcome::Missing());
  // The record still exists and fits, so the error can only come from the failed read.
  host().fail_reads = true;
  auto r = s.read_exact_into(B("four"), four);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), VectorErrorKind::kStoreIo);
}

TEST_F(RedisVectorStoreTest, WriteStatuses) {
  RedisVectorStore s(handle_);
  host().closed = true;
  EXPECT_EQ(s.set(B("k"), B("v")).error().ToString(), "the vector store rejected the write");
  EXPECT_EQ(s.set_uncached(B("k"), B("v")).error(), VectorError::WriteRejected());
  EXPECT_EQ(s.delete_key(B("k")).error(), VectorError::WriteRejected());
  // The forced status is tested before `closed`, which is still set, so 7 reaches the store
  // instead of the rejection code.
  host().forced_write_status = 7;
  EXPECT_EQ(s.set(B("k"), B("v")).error(), VectorError::InvalidState("unknown KV write status"));
  EXPECT_EQ(s.delete_key(B("k")).error(), VectorError::InvalidState("unknown KV write status"));
}

TEST_F(RedisVectorStoreTest, ReadIntoPushesTheBytes) {
  RedisVectorStore s(handle_);
  ASSERT_TRUE(s.set(B("k"), B("xyz")).ok());
  ASSERT_TRUE(s.set(B("e"), B("")).ok());
  Bytes d = {'a'};
  EXPECT_TRUE(*s.read_into(B("k"), d));
  EXPECT_TRUE(*s.read_into(B("e"), d));
  EXPECT_FALSE(*s.read_into(B("none"), d));
  // The empty record reports true yet adds no bytes, and the missing key adds none either, which
  // leaves "a" plus "xyz".
  EXPECT_EQ(std::string(d.begin(), d.end()), "axyz");
  host().fail_reads = true;
  EXPECT_EQ(s.read_into(B("k"), d).error().kind(), VectorErrorKind::kStoreIo);
  // Takes precedence over fail_reads, so the store gets 5 rather than 2.
  host().forced_read_into_status = 5;
  EXPECT_EQ(s.read_into(B("k"), d).error(), VectorError::InvalidState("unknown read_into status"));
}

TEST_F(RedisVectorStoreTest, BatchReadStatusesAndFlags) {
  RedisVectorStore s(handle_);
  ASSERT_TRUE(s.set(B("k2"), B("abcd")).ok());
  ASSERT_TRUE(s.set(B("k3"), B("ab")).ok());
  std::string keys = "k1k2k3";
  std::vector<uint8_t> values(12), found(3);
  ASSERT_TRUE(s.read_exact_many_uncached_into(B(keys), 2, 4, values, found).ok());
  // k1 is absent, k2 has the asked 4 bytes and k3 has only 2.
  EXPECT_EQ(found, (std::vector<uint8_t>{0, 1, 2}));
  host().fail_reads = true;
  EXPECT_EQ(s.read_exact_many_uncached_into(B(keys), 2, 4, values, found).error().kind(),
            VectorErrorKind::kStoreIo);
  host().forced_batch_status = 4;
  EXPECT_EQ(s.read_exact_many_uncached_into(B(keys), 2, 4, values, found).error(),
            VectorError::InvalidState("unknown batch read status"));
  // The store's own check faults before the host is called, so the forced status 4 plays no part.
  EXPECT_THROW((void)s.read_exact_many_uncached_into(B(keys), 0, 4, values, found), EngineFault);
}

TEST_F(RedisVectorStoreTest, StatusOutsideTheContractIsInvalidState) {
  RedisVectorStore s(handle_);
  std::vector<uint8_t> buf(8);
  // Status 11 stands for 8 bytes, exactly the buffer's size and so still allowed. No record "k"
  // exists; the forced status alone drives the result.
  host().forced_exact_status = 3 + 8;
  EXPECT_EQ(*s.read_exact_into(B("k"), buf), ReadExactOutcome::Found(8));
  host().forced_exact_status = 3 + 9;  // a host claiming more bytes than the buffer holds
  EXPECT_THROW((void)s.read_exact_into(B("k"), buf), EngineFault);
}

}  // namespace
}  // namespace kv::vector::engine::storage

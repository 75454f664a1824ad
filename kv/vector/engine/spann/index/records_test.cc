/*
 * Tests the record layer against an in-memory store whose writes can be made to fail. Each test
 * opens a VectorRecords of dimension 3 over the fixture's store, then checks both what the methods
 * return and what was stored. Opening a second instance over the same store stands for a restart.
 * Malformed records are planted by writing to the store directly, past the methods under test.
 */
#include "kv/vector/engine/spann/index/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "kv/vector/engine/spann/keys.h"
#include "kv/vector/engine/storage/memory_vector_store.h"

namespace kv::vector::engine::spann::index {
namespace {

// A memory store whose writes can be refused.
class RefusingStore : public storage::VectorStore {
 public:
  // Affects set, set_uncached and delete_key; reads go on working, so a test can inspect the state
  // after a refused write.
  bool refuse = false;
  storage::MemoryVectorStore inner;

  VectorResult<bool> read_into(ByteView k, Bytes& d) override { return inner.read_into(k, d); }
  VectorResult<storage::ReadExactOutcome> read_exact_into(ByteView k,
                                                          std::span<uint8_t> b) override {
    return inner.read_exact_into(k, b);
  }
  VectorResult<storage::ReadExactOutcome> read_exact_uncached_into(ByteView k,
                                                                   std::span<uint8_t> b) override {
    return inner.read_exact_uncached_into(k, b);
  }
  VectorStatus read_exact_many_uncached_into(ByteView keys, size_t kl, size_t vl,
                                             std::span<uint8_t> v, std::span<uint8_t> f) override {
    return inner.read_exact_many_uncached_into(keys, kl, vl, v, f);
  }
  VectorStatus set(ByteView k, ByteView v) override {
    if (refuse) return VectorError::WriteRejected();
    return inner.set(k, v);
  }
  VectorStatus set_uncached(ByteView k, ByteView v) override {
    if (refuse) return VectorError::WriteRejected();
    return inner.set_uncached(k, v);
  }
  VectorStatus delete_key(ByteView k) override {
    if (refuse) return VectorError::WriteRejected();
    return inner.delete_key(k);
  }
};

Bytes U64(uint64_t v) {
  Encoder e;
  e.write_u64(v);
  return std::move(e).take();
}

// Reads the stored record itself, so a test can compare it with the counters VectorRecords holds
// in memory.
std::optional<uint64_t> StoredU64(storage::VectorStore& s, std::string_view key) {
  return *read_u64_record(s, KeyBytes(key), "x");
}

class RecordsTest : public ::testing::Test {
 protected:
  std::unique_ptr<VectorRecords> Open() {
    // The live count is read first because open takes it as an argument and does not load it.
    uint64_t live = *VectorRecords::read_live_count(store_);
    return std::move(VectorRecords::open(store_, 3, live)).value();
  }
  // VectorRecords keeps a reference to this store. As a fixture member it outlives the instances
  // the test bodies create, and each test gets a new one.
  RefusingStore store_;
};

TEST_F(RecordsTest, IdsAreReservedInBlocks) {
  auto r = Open();
  EXPECT_EQ(*r->allocate_id(), 1u);
  EXPECT_EQ(StoredU64(store_, kIdSeqKey), 1025u);
  EXPECT_EQ(*r->allocate_id(), 2u);
  // The first instance used ids 1 and 2 of its block. The second starts at the stored limit 1025,
  // so 3 to 1024 stay unused.
  auto reopened = Open();
  EXPECT_EQ(*reopened->allocate_id(), 1025u);
  EXPECT_EQ(StoredU64(store_, kIdSeqKey), 2049u);

  // The notice replaces the counter outright. The next allocation returns 7 and reserves 7 + 1024
  // = 1031.
  ASSERT_TRUE(reopened->apply_id_counter(U64(7)).ok());
  EXPECT_EQ(*reopened->allocate_id(), 7u);
  EXPECT_EQ(StoredU64(store_, kIdSeqKey), 1031u);
  EXPECT_EQ(reopened->apply_id_counter(Bytes(7)).error(),
            VectorError::Corrupt("id counter has wrong length"));
  // The refused 7-byte notice left the counter where the allocation of 7 had put it.
  EXPECT_EQ(reopened->next_id(), 8u);
}

TEST_F(RecordsTest, RefusedCounterWriteChangesNothing) {
  auto r = Open();
  store_.refuse = true;
  EXPECT_EQ(r->allocate_id().error(), VectorError::WriteRejected());
  // The limit must not move when its write fails, or ids would be handed out that the store does
  // not know to be reserved.
  EXPECT_EQ(r->next_id(), 1u);
  EXPECT_EQ(r->reserved_id_limit(), 1u);
  store_.refuse = false;
  EXPECT_EQ(*r->allocate_id(), 1u);
}

TEST_F(RecordsTest, ExhaustedIdSpaceIsReportedAsSuch) {
  auto r = Open();
  // With the counter at the id limit, the reservation is still written and only then is the id
  // refused, hence the raised limit below.
  ASSERT_TRUE(r->apply_id_counter(U64(kVectorIdLimit)).ok());
  auto id = r->allocate_id();
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().ToString(), "SPANN slot id space is exhausted");
  EXPECT_EQ(r->reserved_id_limit(), kVectorIdLimit + 1024);  // the raised limit stays
  // Five below the largest value, adding 1024 would overflow, so the limit is expected to stop at
  // the maximum.
  ASSERT_TRUE(r->apply_id_counter(U64(~uint64_t{0} - 5)).ok());
  EXPECT_EQ(r->allocate_id().error(), VectorError::IdSpaceExhausted());
  EXPECT_EQ(r->reserved_id_limit(), ~uint64_t{0});
}

TEST_F(RecordsTest, OpenRefusesMalformedCounters) {
  ASSERT_TRUE(store_.set(KeyBytes(kIdSeqKey), Bytes(9)).ok());
  EXPECT_EQ(VectorRecords::open(store_, 3, 0).error(),
            VectorError::Corrupt("id counter has wrong length"));
  ASSERT_TRUE(store_.set(KeyBytes(kLiveKey), Bytes(4)).ok());
  EXPECT_EQ(VectorRecords::read_live_count(store_).error(),
            VectorError::Corrupt("u64 record has wrong length"));
}

TEST_F(RecordsTest, PublishedVectorIsVisibleAndCounted) {
  auto r = Open();
  VectorId id = *r->allocate_id();
  float v[] = {1, 2, 3};
  ASSERT_TRUE(r->write_vector(id, v).ok());
  uint64_t pids[] = {4, 9};
  ASSERT_TRUE(r->publish_vector(AsBytes("a"), id, pids, true).ok());
  EXPECT_EQ(r->count(), 1u);
  EXPECT_EQ(StoredU64(store_, kLiveKey), 1u);
  EXPECT_EQ(*r->lookup_external_id(AsBytes("a")), std::optional<VectorId>(id));
  EXPECT_EQ(*r->load_locations(id), (std::vector<uint64_t>{4, 9}));
  float out[3] = {};
  EXPECT_TRUE(*r->read_vector(AsBytes("a"), out));
  EXPECT_EQ(out[2], 3.0f);

  // Removing the mapping alone hides the vector: its other records are still stored when the
  // lookup returns none.
  ASSERT_TRUE(r->remove_mapping(id, true).ok());
  EXPECT_EQ(r->count(), 0u);
  EXPECT_FALSE(r->lookup_external_id(AsBytes("a"))->has_value());
  ASSERT_TRUE(r->delete_vector_records(AsBytes("a"), id).ok());
  ASSERT_TRUE(r->remove_mapping(id, true).ok());  // never below 0
  EXPECT_EQ(r->count(), 0u);
  EXPECT_TRUE(r->load_locations(id)->empty());

  // The notice sets the count to 42 whatever it was, and the 3-byte one that follows must leave it
  // there.
  ASSERT_TRUE(r->apply_live_count(U64(42)).ok());
  EXPECT_EQ(r->count(), 42u);
  EXPECT_EQ(r->apply_live_count(Bytes(3)).error(),
            VectorError::Corrupt("u64 record has wrong length"));
  EXPECT_EQ(r->count(), 42u);
}

TEST_F(RecordsTest, LookupAndReadFailures) {
  auto r = Open();
  ASSERT_TRUE(store_.set(extmap_key(AsBytes("seven")), Bytes(7)).ok());
  EXPECT_EQ(r->lookup_external_id(AsBytes("seven")).error(),
            VectorError::Corrupt("external id mapping is malformed"));
  // Takes one external id through two states: forward record only gives none, and a reverse record
  // naming "a" instead of "ab" is stale.
  ASSERT_TRUE(store_.set(extmap_key(AsBytes("ab")), U64(5)).ok());
  EXPECT_FALSE(r->lookup_external_id(AsBytes("ab"))->has_value());  // no "i/" yet
  ASSERT_TRUE(store_.set(intmap_key(5), AsBytes("a")).ok());
  EXPECT_EQ(r->lookup_external_id(AsBytes("ab")).error(),
            VectorError::Corrupt("external id mapping is stale"));

  float two[2];
  // The size error wins over the unknown id because read_vector checks the buffer before the
  // lookup.
  EXPECT_EQ(r->read_vector(AsBytes("unknown"), two).error(), VectorError::DimensionMismatch(3, 2));
  // With the maps now in agreement, the id counts as visible, so the missing vector record becomes
  // an error.
  ASSERT_TRUE(store_.set(intmap_key(5), AsBytes("ab")).ok());
  float three[3];
  EXPECT_EQ(r->read_vector(AsBytes("ab"), three).error(),
            VectorError::Corrupt("visible vector record is missing"));
  // Dimension 3 needs 12 bytes, so 8 are refused.
  ASSERT_TRUE(store_.set(vector_key(5), Bytes(8)).ok());
  EXPECT_EQ(r->read_vector(AsBytes("ab"), three).error(),
            VectorError::Corrupt("vector record has the wrong length"));

  std::vector<float> dest;
  EXPECT_FALSE(*r->read_f32_record(AsBytes("none"), 4, dest));
  // dest is resized even though the record is absent.
  EXPECT_EQ(dest.size(), 4u);
  // Four floats need 16 bytes and the record has 12.
  ASSERT_TRUE(store_.set(AsBytes("rec"), Bytes(12)).ok());
  EXPECT_EQ(r->read_f32_record(AsBytes("rec"), 4, dest).error(),
            VectorError::Corrupt("vector record has the wrong length"));
}

TEST_F(RecordsTest, BatchedVectorReads) {
  auto r = Open();
  float a[] = {1, 1, 1}, b[] = {2, 2, 2};
  ASSERT_TRUE(r->write_vector(3, a).ok());
  ASSERT_TRUE(r->write_vector(9, b).ok());
  // Id 5 has no record, so its flag is 0 while its slot in values stays reserved. Id 9 is third,
  // so its floats start at 2 * 3 = 6.
  VectorId ids[] = {3, 5, 9};
  std::vector<float> values;
  std::vector<uint8_t> found;
  ASSERT_TRUE(r->read_vectors_uncached(ids, values, found).ok());
  EXPECT_EQ(found, (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(values.size(), 9u);
  EXPECT_EQ(values[6], 2.0f);
  // Id 5 now exists with 4 bytes instead of 12, which fails the call although 3 and 9 are still
  // good.
  ASSERT_TRUE(store_.set(vector_key(5), Bytes(4)).ok());
  EXPECT_EQ(r->read_vectors_uncached(ids, values, found).error(),
            VectorError::Corrupt("vector record has the wrong length"));
  // One id over the batch limit is a caller error and throws, where bad stored data comes back as
  // a status.
  std::vector<VectorId> too_many(129, 1);
  EXPECT_THROW((void)r->read_vectors_uncached(too_many, values, found), EngineFault);
}

TEST_F(RecordsTest, LocationsAndQueueBounds) {
  Bytes twenty = encode_pids(std::vector<uint64_t>{1, 2});
  // Makes 20 bytes: two whole ids and a 4-byte tail that decoding must drop.
  twenty.insert(twenty.end(), {9, 9, 9, 9});
  EXPECT_EQ(decode_pids(twenty), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(decode_pids({}).empty());
  Bytes q = U64(1);
  Bytes tail = U64(4);
  q.insert(q.end(), tail.begin(), tail.end());
  EXPECT_EQ(decode_queue_bounds(q)->tail, 4u);
  EXPECT_EQ(decode_queue_bounds(Bytes(15)).error(),
            VectorError::Corrupt("maintenance queue metadata has wrong length"));
  // Sixteen bytes pass the length check, so this reaches the check on the bounds themselves.
  EXPECT_EQ(decode_queue_bounds(Bytes(16)).error(),
            VectorError::Corrupt("invalid maintenance queue bounds"));
}

TEST_F(RecordsTest, ConcurrentAllocationsNeverRepeat) {
  auto r = Open();
  // The outer vector has its full size before the threads start, and each thread appends only to
  // its own element, so the results need no lock.
  std::vector<std::vector<VectorId>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) got[t].push_back(*r->allocate_id());
    });
  for (auto& th : threads) th.join();
  std::vector<VectorId> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  // 8 * 500 = 4000 ids with no repeats, from 1 to 4000, also means no gaps. Four reservations
  // cover them, taking the stored limit through 1025, 2049 and 3073 to 4097.
  EXPECT_EQ(all.front(), 1u);
  EXPECT_EQ(all.back(), 4000u);
  EXPECT_EQ(StoredU64(store_, kIdSeqKey), 4097u);
}

}  // namespace
}  // namespace kv::vector::engine::spann::index

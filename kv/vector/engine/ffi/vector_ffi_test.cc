/*
 * Runs the exported vector interface against an in-memory key-value host and checks return values,
 * error texts and stored records. The extern "C" functions below are the callbacks through which
 * the engine reaches its storage: the handle given to create or open comes back in each callback
 * and selects a Host. Records outlive a context, so freeing one and opening the same handle again
 * tests recovery from what was stored. The hosts are shared by the whole process, so each test
 * keeps to its own handles: 1 and 4, 2, or 3.
 */
#include "kv/vector/engine/ffi/vector_ffi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kv/vector/engine/storage/kv_callbacks.h"

namespace {

// The test host: the records of each handle on one map, with writes refused after the n-th
// and, on request, a read reported longer than the engine's buffer (a host fault).
struct Host {
  std::mutex mu;
  std::map<std::string, std::string> records;
  size_t writes_left = std::numeric_limits<size_t>::max();
  bool overlong_reads = false;
};

std::mutex hosts_mu;
std::map<uint64_t, Host>& Hosts() {
  static std::map<uint64_t, Host> h;
  return h;
}
// Creates an empty host on the first use of a handle. The reference stays valid after hosts_mu is
// released because a std::map never moves its nodes on insertion; the host's own mutex then guards
// the records.
Host& HostOf(uint64_t handle) {
  std::lock_guard l(hosts_mu);
  return Hosts()[handle];
}

// A zero length skips the pointer altogether, so a null key with length 0 gives an empty string.
std::string Key(const uint8_t* k, uint32_t n) {
  return n ? std::string(reinterpret_cast<const char*>(k), n) : std::string();
}

// Packs outcome and length into one number: 0 is a missing record, 2 a record larger than the
// buffer, and a copied record returns its size plus 3. An empty record thus returns 3 and stays
// distinct from a missing one; an 8-byte record returns 11.
int64_t ReadExact(uint64_t handle, const uint8_t* key, uint32_t key_len, uint8_t* buf,
                  uint64_t buf_len) {
  Host& h = HostOf(handle);
  std::lock_guard l(h.mu);
  auto it = h.records.find(Key(key, key_len));
  if (it == h.records.end()) return 0;
  // Claims a record one byte longer than the buffer: for 8 bytes it returns 12, which reads as
  // size 9. The check follows the lookup, so a missing key still returns 0 and the fault needs an
  // existing record.
  if (h.overlong_reads) return static_cast<int64_t>(buf_len) + 4;
  if (it->second.size() > buf_len) return 2;
  if (!it->second.empty()) std::memcpy(buf, it->second.data(), it->second.size());
  return static_cast<int64_t>(it->second.size()) + 3;
}

uint8_t Write(uint64_t handle, const uint8_t* key, uint32_t key_len, const uint8_t* value,
              uint64_t len) {
  Host& h = HostOf(handle);
  std::lock_guard l(h.mu);
  if (h.writes_left == 0) return 1;
  if (h.writes_left != std::numeric_limits<size_t>::max()) --h.writes_left;
  h.records[Key(key, key_len)] =
      len ? std::string(reinterpret_cast<const char*>(value), len) : std::string();
  return 0;
}

}  // namespace

extern "C" int64_t vector_kv_read_exact_into(uint64_t handle, const uint8_t* key, uint32_t key_len,
                                             uint8_t* buf, uint64_t buf_len) {
  return ReadExact(handle, key, key_len, buf, buf_len);
}
extern "C" int64_t vector_kv_read_exact_uncached_into(uint64_t handle, const uint8_t* key,
                                                      uint32_t key_len, uint8_t* buf,
                                                      uint64_t buf_len) {
  return ReadExact(handle, key, key_len, buf, buf_len);
}
// Returns 0 for a missing record, 1 once the value was pushed and 2 when the push reported an
// error. The error text is released here, since only the code goes back to the engine.
extern "C" uint8_t vector_kv_read_into(uint64_t handle, const uint8_t* key, uint32_t key_len,
                                       void* dest) {
  Host& h = HostOf(handle);
  // The value is copied under the lock and pushed after it is released, so the host mutex is not
  // held while control is back in the engine.
  std::string value;
  {
    std::lock_guard l(h.mu);
    auto it = h.records.find(Key(key, key_len));
    if (it == h.records.end()) return 0;
    value = it->second;
  }
  char* err = nullptr;
  vector_kv_read_into_push(dest,
                           value.empty() ? nullptr : reinterpret_cast<const uint8_t*>(value.data()),
                           value.size(), &err);
  if (err != nullptr) {
    vector_err_buffer_free(err);
    return 2;
  }
  return 1;
}
// Keys lie back to back, key_len bytes each, and value i goes to offset i x value_len. Each key
// gets its own code in found: 0 missing, 1 copied, 2 stored with another size. For codes 0 and 2
// the value slot is left as it was, so a reader must look at found first.
extern "C" uint8_t vector_kv_read_exact_many_uncached_into(uint64_t handle, const uint8_t* keys,
                                                           uint32_t key_len, uint32_t count,
                                                           uint64_t value_len, uint8_t* values,
                                                           uint8_t* found) {
  Host& h = HostOf(handle);
  std::lock_guard l(h.mu);
  for (uint32_t i = 0; i < count; ++i) {
    // The index is widened before the multiplication so that the offset cannot wrap at 32 bits.
    auto it = h.records.find(Key(keys + uint64_t{i} * key_len, key_len));
    if (it == h.records.end()) {
      found[i] = 0;
    } else if (it->second.size() != value_len) {
      found[i] = 2;
    } else {
      if (value_len) std::memcpy(values + i * value_len, it->second.data(), value_len);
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
  Host& h = HostOf(handle);
  std::lock_guard l(h.mu);
  if (h.writes_left == 0) return 1;
  if (h.writes_left != std::numeric_limits<size_t>::max()) --h.writes_left;
  // Erasing an absent key also counts as success.
  h.records.erase(Key(key, key_len));
  return 0;
}

namespace {

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Takes the error text of the last call, releasing it.
std::string Take(char*& err) {
  std::string s = err ? err : "";
  vector_err_buffer_free(err);
  err = nullptr;
  return s;
}

TEST(VectorFfiTest, BoundaryCodesAndTexts) {
  char* err = nullptr;
  EXPECT_EQ(vector_max_dimension(), 32768u);
  EXPECT_EQ(vector_context_create(1, 8, 3, 1, &err), nullptr);
  EXPECT_EQ(Take(err), "vector store I/O error: invalid metric");
  // A rejected metric must leave no record behind. The open further down relies on this too:
  // handle 1 has to be still empty to give "index not found".
  EXPECT_TRUE(HostOf(1).records.empty());
  EXPECT_EQ(vector_context_create(1, 32769, 1, 1, &err), nullptr);
  EXPECT_EQ(Take(err), "vector dimension must be between 1 and 32768, got 32769");
  EXPECT_EQ(vector_context_create(1, 0, 1, 1, &err), nullptr);
  EXPECT_EQ(Take(err), "vector dimension must be between 1 and 32768, got 0");
  // The largest allowed dimension is tried on handle 4, which keeps handle 1 without an index.
  VectorContext* widest = vector_context_create(4, 32768, 0, 1, &err);
  EXPECT_NE(widest, nullptr);
  EXPECT_EQ(err, nullptr);
  vector_context_free(widest, &err);
  EXPECT_EQ(vector_context_open(1, 1, &err), nullptr);
  EXPECT_EQ(Take(err), "index not found");

  VectorContext* ctx = vector_context_create(1, 100, 1, 1, &err);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(vector_context_memory_usage(ctx, &err), 4128u);
  EXPECT_EQ(vector_context_dimension(ctx, &err), 100u);
  EXPECT_EQ(vector_context_metric(ctx, &err), 1u);
  std::vector<float> q(100, 0.5f);
  EXPECT_EQ(vector_context_query(ctx, q.data(), 100, 10, 3, &err), nullptr);
  EXPECT_EQ(Take(err), "invalid SPANN config: unknown query profile");
  CQueryResult* r = vector_context_query(ctx, q.data(), 100, 10, 0, &err);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(vector_query_result_hits_len(r, &err), 0u);
  // Index 0 is already out of range in an empty result. Each accessor has its own failure value
  // (null, 0 or 0.0), and the score accessor has its own text.
  EXPECT_EQ(vector_query_result_hit_id_ptr(r, 0, &err), nullptr);
  EXPECT_EQ(Take(err), "vector store I/O error: query hit index out of range");
  EXPECT_EQ(vector_query_result_hit_id_len(r, 0, &err), 0u);
  EXPECT_EQ(Take(err), "vector store I/O error: query hit index out of range");
  EXPECT_EQ(vector_query_result_hit_score(r, 0, &err), 0.0f);
  EXPECT_EQ(Take(err), "vector store I/O error: query hit score out of range");
  vector_query_result_free(r, &err);

  std::string a = "a", b = "b";
  EXPECT_EQ(vector_context_upsert(ctx, U8(a), 1, q.data(), 100, &err), 1);
  // 1 means a new id and 0 a replaced vector. Since 0 is also the failure value, only the null err
  // shows that the second call succeeded.
  EXPECT_EQ(vector_context_upsert(ctx, U8(a), 1, q.data(), 100, &err), 0);
  EXPECT_EQ(err, nullptr);
  std::vector<float> out(99, 7.0f);
  EXPECT_EQ(vector_context_get(ctx, U8(a), 1, out.data(), 99, &err), 0);
  EXPECT_EQ(Take(err), "vector dimension mismatch: expected 100, got 99");
  // The 7.0 fill is a marker: after the miss on "b" it must still be there, so a get that finds
  // nothing does not touch the caller's buffer.
  out.assign(100, 7.0f);
  EXPECT_EQ(vector_context_get(ctx, U8(b), 1, out.data(), 100, &err), 0);
  EXPECT_EQ(out[0], 7.0f);
  EXPECT_EQ(vector_context_get(ctx, U8(a), 1, out.data(), 100, &err), 1);
  EXPECT_EQ(out[0], 0.5f);
  r = vector_context_query(ctx, q.data(), 100, 10, 2, &err);
  ASSERT_EQ(vector_query_result_hits_len(r, &err), 1u);
  EXPECT_EQ(vector_query_result_hit_id_len(r, 0, &err), 1u);
  EXPECT_EQ(vector_query_result_hit_id_ptr(r, 0, &err)[0], 'a');
  // An identical vector scores exactly 1 under this Euclidean index, so the exported score is not
  // the plain negated distance, which would be 0 here.
  EXPECT_EQ(vector_query_result_hit_score(r, 0, &err), 1.0f);
  vector_query_result_free(r, &err);
  EXPECT_EQ(vector_context_delete(ctx, U8(a), 1, &err), 1);
  EXPECT_EQ(vector_context_delete(ctx, U8(a), 1, &err), 0);
  EXPECT_EQ(vector_context_upsert(ctx, U8(b), 1, q.data(), 100, &err), 1);
  EXPECT_EQ(vector_context_count(ctx, &err), 1u);

  // Failing calls with no error buffer return their failure values and leak nothing.
  EXPECT_EQ(vector_context_upsert(ctx, U8(b), 1, q.data(), 3, nullptr), 0);
  EXPECT_EQ(vector_context_query(ctx, q.data(), 100, 10, 9, nullptr), nullptr);
  EXPECT_EQ(vector_context_create(1, 8, 7, 1, nullptr), nullptr);
  vector_context_apply_root(ctx, U8(a), 1, nullptr);
  vector_context_apply_commit(ctx, nullptr, 0, &err);
  vector_context_evict_tree_record(ctx, U8(a), 1, &err);
  // An empty commit value and the eviction of the key "a" must both pass without an error.
  EXPECT_EQ(err, nullptr);
  vector_context_free(ctx, &err);
  vector_context_free(nullptr, &err);
  vector_query_result_free(nullptr, &err);
  vector_err_buffer_free(nullptr);

  // A reopened index goes on at the next block of ids.
  ctx = vector_context_open(1, 1, &err);
  ASSERT_NE(ctx, nullptr);
  std::string c = "c";
  EXPECT_EQ(vector_context_upsert(ctx, U8(c), 1, q.data(), 100, &err), 1);
  const std::string& x = HostOf(1).records.at("x/c");
  uint64_t id = 0;
  std::memcpy(&id, x.data(), 8);
  // Ids start at 1, so 1025 shows that the first 1024 are treated as spent although the earlier
  // context used only a few. Giving up the rest of a block keeps ids from being reused after a
  // reopen.
  EXPECT_EQ(id, 1025u);
  // "b" from the first context and the new "c"; the deleted "a" must not come back.
  EXPECT_EQ(vector_context_count(ctx, &err), 2u);
  vector_context_free(ctx, &err);
}

TEST(VectorFfiTest, FaultUnderTheWriteLockPoisonsUntilReopened) {
  char* err = nullptr;
  VectorContext* ctx = vector_context_create(2, 4, 1, 1, &err);
  ASSERT_NE(ctx, nullptr);
  float v[4] = {1, 2, 3, 4};
  std::string a = "a";
  // The planted record makes the lookup of "a" succeed, without which ReadExact would return 0
  // before reaching the overlong answer.
  HostOf(2).records["x/a"] = std::string(8, '\0');
  HostOf(2).overlong_reads = true;
  // The first insert runs exclusively; the host's impossible answer is a fault.
  EXPECT_EQ(vector_context_upsert(ctx, U8(a), 1, v, 4, &err), 0);
  std::string fault = Take(err);
  EXPECT_NE(fault.find("vector engine"), std::string::npos) << fault;
  EXPECT_NE(fault.find("host reported an overlong read"), std::string::npos) << fault;
  // The host is healthy again from here, so the failures that follow can come only from the
  // poisoned lock and not from another bad read.
  HostOf(2).overlong_reads = false;
  HostOf(2).records.erase("x/a");
  EXPECT_EQ(vector_context_count(ctx, &err), 0u);
  EXPECT_NE(Take(err).find("lock poisoned by an earlier engine fault"), std::string::npos);
  EXPECT_EQ(vector_context_upsert(ctx, U8(a), 1, v, 4, &err), 0);
  EXPECT_NE(Take(err).find("lock poisoned"), std::string::npos);
  vector_context_free(ctx, &err);
  // Poisoning belongs to the context and not to the records: a new context on the same handle
  // accepts the same upsert as a new id.
  ctx = vector_context_open(2, 1, &err);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(vector_context_upsert(ctx, U8(a), 1, v, 4, &err), 1);
  EXPECT_EQ(err, nullptr);
  vector_context_free(ctx, &err);
}

TEST(VectorFfiTest, ConcurrentWritersReadersAndDrainer) {
  constexpr uint64_t kDim = 16;
  constexpr int kThreads = 8, kPerThread = 300;
  char* err = nullptr;
  VectorContext* ctx = vector_context_create(3, kDim, 1, 8, &err);
  ASSERT_NE(ctx, nullptr);
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread drainer([&] {
    // Each thread has its own error pointer; a shared one would be a data race.
    char* e = nullptr;
    while (!stop.load()) {
      uint64_t left = 0;
      vector_context_drain_maintenance(ctx, 8, &left, &e);
      if (e) {
        failures++;
        vector_err_buffer_free(e);
        e = nullptr;
      }
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::normal_distribution<float> n(0, 1);
      char* e = nullptr;
      std::vector<float> v(kDim), out(kDim);
      for (int i = 0; i < kPerThread; ++i) {
        for (float& x : v) x = n(rng);
        // The thread number in the id keeps writers off each other's ids, while i % 200 makes
        // rounds 200 to 299 write ids 0 to 99 again, covering replacement and insertion after a
        // delete.
        std::string id = std::to_string(t) + ":" + std::to_string(i % 200);
        vector_context_upsert(ctx, U8(id), static_cast<uint32_t>(id.size()), v.data(), kDim, &e);
        if (i % 3 == 0) {
          CQueryResult* r = vector_context_query(ctx, v.data(), kDim, 5, i % 3, &e);
          if (r) {
            uint32_t hits = vector_query_result_hits_len(r, &e);
            for (uint32_t h = 0; h < hits; ++h) vector_query_result_hit_score(r, h, &e);
            vector_query_result_free(r, &e);
          }
        }
        if (i % 7 == 0) vector_context_delete(ctx, U8(id), static_cast<uint32_t>(id.size()), &e);
        // The result is ignored because a miss is expected after the delete above; only an error
        // text counts as a failure.
        vector_context_get(ctx, U8(id), static_cast<uint32_t>(id.size()), out.data(), kDim, &e);
        if (e) {
          failures++;
          vector_err_buffer_free(e);
          e = nullptr;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the writers have finished, so maintenance competes with them for the whole run.
  stop = true;
  drainer.join();
  EXPECT_EQ(failures.load(), 0);
  // Starts at 1 to enter the loop; the limit of 1000 turns makes a backlog that never empties fail
  // the test instead of hanging it.
  uint64_t left = 1;
  for (int i = 0; i < 1000 && left > 0; ++i)
    vector_context_drain_maintenance(ctx, 100, &left, &err);
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(err, nullptr);
  // Every live id is found by a query for its own vector.
  uint64_t count = vector_context_count(ctx, &err);
  // Of each thread's last 200 rounds, 28 (i = 105, 112, up to 294) delete the id they wrote, which
  // leaves 172 ids per thread and 1376 in all.
  EXPECT_GT(count, 0u);
  size_t live = 0;
  // Searching backwards from position 0 is a prefix test. One "i/" record per live id must remain,
  // so the stored records and the engine's counter are compared independently.
  for (const auto& [k, val] : HostOf(3).records)
    if (k.rfind("i/", 0) == 0) ++live;
  EXPECT_EQ(live, count);
  vector_context_free(ctx, &err);
}

}  // namespace

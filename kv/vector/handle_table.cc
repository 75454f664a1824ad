// The handle table, and the seven host callbacks the native engine calls: each finds its store
// by handle and forwards to it, turning results into the engine's integer statuses. They live
// in this file so that linking the table always links them.
#include "kv/vector/handle_table.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>

#include "kv/vector/engine/storage/kv_callbacks.h"

namespace kv::vector {
namespace {

// mu guards both other fields: it is held shared for lookups and counting, exclusively for
// changes.
struct Table {
  std::shared_mutex mu;
  // Counting starts at 1, which keeps 0 free to mean no handle.
  uint64_t next = 1;
  std::unordered_map<uint64_t, std::shared_ptr<KvStore>> stores;
};

Table& table() {
  // Allocated once and not destroyed, so a callback that runs while the process exits still finds
  // a live table. The language makes this first initialisation thread-safe.
  static Table* t = new Table();
  return *t;
}

}  // namespace

uint64_t RegisterKvStore(std::shared_ptr<KvStore> store) {
  Table& t = table();
  std::unique_lock lock(t.mu);
  // Taken under the exclusive lock, so two simultaneous registrations can't get the same number.
  uint64_t h = t.next++;
  t.stores.emplace(h, std::move(store));
  return h;
}

KvStore& LookupKvStore(uint64_t handle) {
  Table& t = table();
  std::shared_lock lock(t.mu);
  auto it = t.stores.find(handle);
  // A null store can be registered; looking it up is treated like an unknown handle.
  if (it == t.stores.end() || !it->second) {
    std::fprintf(stderr, "vector key-value handle %llu is not registered\n",
                 static_cast<unsigned long long>(handle));
    std::abort();
  }
  // The lock ends here but the caller goes on using the reference. The table's shared pointer
  // keeps the store alive, so a release must not overlap a call on the same handle.
  return *it->second;
}

void ReleaseKvStore(uint64_t handle) {
  // Carries the table's reference past the unlock, so a store destructor triggered by this release
  // runs without the lock. A destructor that came back to the table while the lock was held would
  // deadlock.
  std::shared_ptr<KvStore> dropped;
  Table& t = table();
  std::unique_lock lock(t.mu);
  auto it = t.stores.find(handle);
  if (it == t.stores.end()) return;
  dropped = std::move(it->second);
  t.stores.erase(it);
  lock.unlock();
}

size_t RegisteredKvStores() {
  Table& t = table();
  std::shared_lock lock(t.mu);
  return t.stores.size();
}

}  // namespace kv::vector

namespace {

using kv::vector::KvStore;
using kv::vector::LookupKvStore;
using kv::vector::ReadExactResult;

// A zero length gives an empty view without using p, so p may be null then.
std::string_view Bytes(const uint8_t* p, uint64_t n) {
  return n == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p), n);
}

std::span<uint8_t> Buffer(uint8_t* p, uint64_t n) {
  return n == 0 ? std::span<uint8_t>() : std::span<uint8_t>(p, n);
}

// Packs outcome and length into one integer: 1 failure, 0 absent, 2 buffer too small, otherwise
// the length plus 3. The offset keeps lengths clear of the codes: an empty record gives 3, a
// 10-byte one 13.
int64_t ExactStatus(const base::Result<ReadExactResult>& r, uint64_t buf_len) {
  if (!r.ok() || r->length < 0) return 1;
  if (!r->found) return 0;
  if (static_cast<uint64_t>(r->length) > buf_len) return 2;
  return r->length + 3;
}

}  // namespace

extern "C" int64_t vector_kv_read_exact_into(uint64_t handle, const uint8_t* key, uint32_t key_len,
                                             uint8_t* buf, uint64_t buf_len) {
  KvStore& s = LookupKvStore(handle);
  return ExactStatus(s.ReadExact(Bytes(key, key_len), Buffer(buf, buf_len)), buf_len);
}

extern "C" int64_t vector_kv_read_exact_uncached_into(uint64_t handle, const uint8_t* key,
                                                      uint32_t key_len, uint8_t* buf,
                                                      uint64_t buf_len) {
  KvStore& s = LookupKvStore(handle);
  return ExactStatus(s.ReadExactUncached(Bytes(key, key_len), Buffer(buf, buf_len)), buf_len);
}

extern "C" uint8_t vector_kv_read_into(uint64_t handle, const uint8_t* key, uint32_t key_len,
                                       void* dest) {
  KvStore& s = LookupKvStore(handle);
  base::Result<bool> r = s.ReadInto(Bytes(key, key_len), [dest](std::string_view bytes) {
    // Stays null when the engine accepts the bytes. Otherwise the text is copied into the error
    // before its buffer is given back.
    char* err = nullptr;
    vector_kv_read_into_push(
        dest, bytes.empty() ? nullptr : reinterpret_cast<const uint8_t*>(bytes.data()),
        bytes.size(), &err);
    if (err == nullptr) return base::Ok();
    base::Error e{std::string(err)};
    vector_err_buffer_free(err);
    return base::Status(std::move(e));
  });
  // 2 also covers an error raised by the receiver above; 1 is found, 0 absent.
  if (!r.ok()) return 2;
  return *r ? 1 : 0;
}

extern "C" uint8_t vector_kv_read_exact_many_uncached_into(uint64_t handle, const uint8_t* keys,
                                                           uint32_t key_len, uint32_t count,
                                                           uint64_t value_len, uint8_t* values,
                                                           uint8_t* found) {
  KvStore& s = LookupKvStore(handle);
  // The size of the key block is computed in 64 bits, since a 32-bit product could wrap: 65536
  // keys of 65536 bytes would give 0.
  base::Status st =
      s.ReadExactManyUncached(Bytes(keys, uint64_t{key_len} * count), key_len, value_len,
                              Buffer(values, value_len * count), Buffer(found, count));
  return st.ok() ? 0 : 1;
}

extern "C" uint8_t vector_kv_set(uint64_t handle, const uint8_t* key, uint32_t key_len,
                                 const uint8_t* value, uint64_t value_len) {
  // The store says true for accepted, the engine expects 0 for it, so the value is turned round.
  return LookupKvStore(handle).Set(Bytes(key, key_len), Bytes(value, value_len)) ? 0 : 1;
}

extern "C" uint8_t vector_kv_set_uncached(uint64_t handle, const uint8_t* key, uint32_t key_len,
                                          const uint8_t* value, uint64_t value_len) {
  return LookupKvStore(handle).SetUncached(Bytes(key, key_len), Bytes(value, value_len)) ? 0 : 1;
}

extern "C" uint8_t vector_kv_delete(uint64_t handle, const uint8_t* key, uint32_t key_len) {
  return LookupKvStore(handle).Delete(Bytes(key, key_len)) ? 0 : 1;
}

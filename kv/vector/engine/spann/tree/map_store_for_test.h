// MapStore: a record store on one ordered map for tests, which can refuse every write after
// the first `n` (a stand-in for a host whose storage stops mid-operation) and whose whole
// content can be compared. Thread-safe behind one mutex.
#pragma once

#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kv/vector/engine/storage/vector_store.h"

namespace kv::vector::engine::testing {

// Keeps records in an ordered map and lets a test cut off writes after a chosen number, then
// inspect what got through. set and delete_key both pass through admit under the lock, so a
// refused write changes neither the map, the log nor the count. set_uncached and
// read_exact_uncached_into forward to the plain calls without locking first, because the mutex is
// not recursive.
class MapStore final : public storage::VectorStore {
 public:
  using Map = std::map<std::string, std::string>;

  // Writes after the next n are refused; SIZE_MAX accepts all.
  void fail_after(size_t n) {
    std::lock_guard l(mu_);
    // With n = 2 the next two writes pass and later ones are refused until this is called again.
    writes_left_ = n;
  }
  size_t writes() const {
    std::lock_guard l(mu_);
    return writes_;
  }
  Map snapshot() const {
    std::lock_guard l(mu_);
    return map_;
  }
  // Keys of every accepted write and delete, in order.
  std::vector<std::string> log() const {
    std::lock_guard l(mu_);
    return log_;
  }
  void restore(const Map& m) {
    std::lock_guard l(mu_);
    // The log, the write count and the remaining budget are not rolled back with the map.
    map_ = m;
  }

  VectorResult<bool> read_into(ByteView key, Bytes& dest) override {
    std::lock_guard l(mu_);
    auto it = map_.find(K(key));
    if (it == map_.end()) return false;
    // Appends, so bytes already in dest stay in front of the value.
    dest.insert(dest.end(), it->second.begin(), it->second.end());
    return true;
  }
  VectorResult<storage::ReadExactOutcome> read_exact_into(ByteView key,
                                                          std::span<uint8_t> buf) override {
    std::lock_guard l(mu_);
    auto it = map_.find(K(key));
    if (it == map_.end()) return storage::ReadExactOutcome::Missing();
    // A value shorter than the buffer still counts as found, with its own length, so the caller
    // has to compare lengths.
    if (it->second.size() > buf.size()) return storage::ReadExactOutcome::TooLarge();
    if (!it->second.empty()) std::memcpy(buf.data(), it->second.data(), it->second.size());
    return storage::ReadExactOutcome::Found(it->second.size());
  }
  VectorResult<storage::ReadExactOutcome> read_exact_uncached_into(
      ByteView key, std::span<uint8_t> buf) override {
    return read_exact_into(key, buf);
  }
  VectorStatus read_exact_many_uncached_into(ByteView keys, size_t key_len, size_t value_len,
                                             std::span<uint8_t> values,
                                             std::span<uint8_t> found) override {
    size_t count = keys.size() / key_len;
    // One lock spans the batch, so its results come from a single state of the map.
    std::lock_guard l(mu_);
    for (size_t i = 0; i < count; ++i) {
      auto it = map_.find(K(keys.subspan(i * key_len, key_len)));
      if (it == map_.end()) {
        found[i] = storage::kBatchAbsent;
      } else if (it->second.size() != value_len) {
        // Unlike the single read, a shorter value is set apart here too, and its slot in values is
        // left untouched.
        found[i] = storage::kBatchOtherLength;
      } else {
        if (value_len) std::memcpy(values.data() + i * value_len, it->second.data(), value_len);
        found[i] = storage::kBatchFound;
      }
    }
    return {};
  }
  VectorStatus set(ByteView key, ByteView value) override {
    std::lock_guard l(mu_);
    if (!admit()) return VectorError::WriteRejected();
    log_.push_back(K(key));
    map_[K(key)] = std::string(reinterpret_cast<const char*>(value.data()), value.size());
    return {};
  }
  VectorStatus set_uncached(ByteView key, ByteView value) override { return set(key, value); }
  VectorStatus delete_key(ByteView key) override {
    std::lock_guard l(mu_);
    // Deleting an absent key still uses up one write and is logged.
    if (!admit()) return VectorError::WriteRejected();
    log_.push_back(K(key));
    map_.erase(K(key));
    return {};
  }

 private:
  static std::string K(ByteView b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // The caller must hold mu_. SIZE_MAX is not counted down, since that would turn no limit into a
  // very large one.
  bool admit() {
    if (writes_left_ == 0) return false;
    if (writes_left_ != std::numeric_limits<size_t>::max()) --writes_left_;
    ++writes_;
    return true;
  }

  mutable std::mutex mu_;
  Map map_;
  std::vector<std::string> log_;
  size_t writes_left_ = std::numeric_limits<size_t>::max();
  size_t writes_ = 0;
};

}  // namespace kv::vector::engine::testing

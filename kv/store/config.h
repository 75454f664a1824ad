// Config holds the keyspace limits of one database. It is a plain value: the database keeps the
// current one behind an atomic pointer and replaces it whole on reconfiguration, so readers take
// one reference per operation and never see a mixture.
#pragma once

#include <chrono>
#include <cstdint>

namespace kv::store {

struct Config {
  uint64_t MemoryThreshold = 0;  // bytes; memory target of eviction
  uint64_t MaxEntrySize = 0;     // bytes; largest entry
  uint64_t MaxValueSize = 0;     // bytes; largest single value accepted by a write
  std::chrono::nanoseconds MaxIdle{0};
  uint64_t StreamPELSize = 0;
  int64_t StreamCacheCap = 0;
  int64_t MaxSearchIndexCount = 0;
  uint64_t SearchWriterMemoryBudget = 0;
  int64_t MaxSearchDocumentCount = 0;
  int VectorWriteConcurrency = 0;
  // Initial sample size of the expiry purge; 10 to 1000. Not settable from outside the store.
  int purgeSampleCount = 0;

  static constexpr uint64_t kDefaultMemoryThreshold = 1073741824;
  static constexpr uint64_t kDefaultMaxEntrySize = 131072000;
  static constexpr uint64_t kDefaultMaxValueSize = 262144000;

  // Replaces every zero field by its default, then clamps MaxValueSize to the smallest of
  // itself, MaxEntrySize and 262,144,000.
  void SetDefaults() {
    if (MemoryThreshold == 0) MemoryThreshold = kDefaultMemoryThreshold;
    if (MaxEntrySize == 0) MaxEntrySize = kDefaultMaxEntrySize;
    if (MaxValueSize == 0) MaxValueSize = kDefaultMaxValueSize;
    if (MaxIdle.count() == 0) MaxIdle = std::chrono::seconds(600);
    if (StreamPELSize == 0) StreamPELSize = 1000;
    if (StreamCacheCap == 0) StreamCacheCap = 512;
    if (MaxSearchIndexCount == 0) MaxSearchIndexCount = 10;
    if (SearchWriterMemoryBudget == 0) SearchWriterMemoryBudget = 15000000;
    if (MaxSearchDocumentCount == 0) MaxSearchDocumentCount = 100000;
    if (VectorWriteConcurrency == 0) VectorWriteConcurrency = 1;
    if (purgeSampleCount == 0) purgeSampleCount = 1000;
    if (MaxValueSize > MaxEntrySize) MaxValueSize = MaxEntrySize;
    if (MaxValueSize > kDefaultMaxValueSize) MaxValueSize = kDefaultMaxValueSize;
  }
};

}  // namespace kv::store

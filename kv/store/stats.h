// Stats are the keyspace's counters (resident keys, accounted memory, purged, expired and
// evicted keys, per-kind counts) and StoreMetrics their reading. All counters are atomics and
// may be read and changed from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "kv/store/entry.h"

namespace kv::store {

struct StoreMetrics {
  int EntryCount = 0;
  uint64_t MemoryUsage = 0;
  int AverageEntrySize = 0;
  uint64_t ExpiredEntryCount = 0, ExpiredFieldCount = 0, EvictedEntryCount = 0, IdledEntryCount = 0;
  int StringEntries = 0, ListEntries = 0, SetEntries = 0, SortedSetEntries = 0, HashEntries = 0,
      StreamEntries = 0, SearchEntries = 0, JsonEntries = 0;
  uint64_t IndexWrites = 0;
  int IndexCount = 0, ExpirationSamples = 0;
};

struct Stats {
  // Nearly every write of a collection adds to the accounted memory, from every connection's
  // thread: the counter has a cache line of its own, so that the keyspace's fields every command
  // reads (the database's own members before it) are not taken along each time it moves.
  alignas(64) std::atomic<uint64_t> memoryUsage{0};
  std::atomic<uint64_t> idleEntries{0};
  std::atomic<uint64_t> expiredEntries{0};
  std::atomic<uint64_t> expiredFields{0};
  std::atomic<uint64_t> evictedEntries{0};
  std::atomic<int64_t> strings{0}, lists{0}, sets{0}, zsets{0}, hashes{0}, jsons{0}, streams{0},
      searches{0}, vectors{0}, unknowns{0};

  void countEntryType(const Entry& e, int64_t delta) {
    std::atomic<int64_t>* c;
    switch (e.Kind()) {
      case EntryKind::kString:
        c = &strings;
        break;
      case EntryKind::kList:
        c = &lists;
        break;
      case EntryKind::kSet:
        c = &sets;
        break;
      case EntryKind::kSortedSet:
        c = &zsets;
        break;
      case EntryKind::kHash:
        c = &hashes;
        break;
      case EntryKind::kJson:
        c = &jsons;
        break;
      case EntryKind::kStream:
        c = &streams;
        break;
      case EntryKind::kSearch:
        c = &searches;
        break;
      case EntryKind::kVector:
        c = &vectors;
        break;
      default:
        c = &unknowns;
        break;
    }
    c->fetch_add(delta, std::memory_order_relaxed);
  }

  // Zeroes the gauges; idle, expired and evicted totals keep their values.
  void reset() {
    memoryUsage = 0;
    expiredFields = 0;
    for (auto* c : {&strings, &lists, &sets, &zsets, &hashes, &jsons, &streams, &searches, &vectors,
                    &unknowns}) {
      c->store(0);
    }
  }

  StoreMetrics toMetrics() const {
    StoreMetrics m;
    m.MemoryUsage = memoryUsage.load();
    m.ExpiredEntryCount = expiredEntries.load();
    m.ExpiredFieldCount = expiredFields.load();
    m.EvictedEntryCount = evictedEntries.load();
    m.IdledEntryCount = idleEntries.load();
    m.StringEntries = static_cast<int>(strings.load());
    m.ListEntries = static_cast<int>(lists.load());
    m.SetEntries = static_cast<int>(sets.load());
    m.SortedSetEntries = static_cast<int>(zsets.load());
    m.HashEntries = static_cast<int>(hashes.load());
    m.StreamEntries = static_cast<int>(streams.load());
    m.SearchEntries = static_cast<int>(searches.load());
    m.JsonEntries = static_cast<int>(jsons.load());
    return m;
  }
};

}  // namespace kv::store

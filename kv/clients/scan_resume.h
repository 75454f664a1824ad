// Where a connection's walks of collections (HSCAN, SSCAN, ZSCAN) stand. A cursor is a position
// in the walk's order, which names deleted or added before it shift: a walk that deletes what
// each page answered (HSCAN, then HDEL of the page) would skip as many names as it deleted. So
// each page answered leaves its last name here under the cursor it gave, and the next page for
// that cursor goes on after that name. A cursor not found here (another connection's, or one
// of a walk pushed out by newer ones) is taken as the position it is. A walk of a large
// collection also keeps the snapshot of its names that its pages are read from (see
// NameSnapshot), freed when the walk ends, is pushed out, or the connection ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kv/clients/scan_snapshot.h"

namespace kv::clients {

class ScanResumes {
 public:
  struct Walk {
    bool used = false;
    const void* db = nullptr;
    std::string key;
    int64_t cursor = 0;
    // The last name of the page that answered `cursor`, and its score in a sorted set.
    std::string last;
    double score = 0;
    // The collection's names the walk pages from, where its cursor is a position; or none.
    std::shared_ptr<const NameSnapshot> snapshot;
    // When the walk last answered a page (the connection's count of pages).
    uint64_t stepped = 0;
  };

  // The walk of `key` in `db` that last answered `cursor`, or nullptr.
  const Walk* Find(const void* db, std::string_view key, int64_t cursor) const {
    for (const Walk& w : walks_) {
      if (w.used && w.cursor == cursor && w.db == db && w.key == key) return &w;
    }
    return nullptr;
  }

  // A page asked with cursor `from` answered `to` (0: the walk ended) and ended with `last`; the
  // walk goes on from `snapshot` when there is one. One walk of a key holds a cursor: another
  // left at the cursor `to` (abandoned, or one whose position this walk has reached) is dropped,
  // so that its last name cannot stand for this walk's. A new walk takes a free place, else the
  // place of the walk stepped longest ago.
  void Step(const void* db, std::string_view key, int64_t from, int64_t to, std::string_view last,
            double score = 0, std::shared_ptr<const NameSnapshot> snapshot = nullptr) {
    Walk* slot = nullptr;
    for (Walk& w : walks_) {
      if (w.used && w.cursor == from && w.db == db && w.key == key) slot = &w;
    }
    if (to == 0) {
      if (slot) *slot = Walk{};
      return;
    }
    for (Walk& w : walks_) {
      if (&w != slot && w.used && w.cursor == to && w.db == db && w.key == key) w = Walk{};
    }
    if (!slot) {
      for (Walk& w : walks_) {
        if (!w.used) {
          slot = &w;
          break;
        }
        if (!slot || w.stepped < slot->stepped) slot = &w;
      }
    }
    slot->used = true;
    slot->stepped = ++steps_;
    slot->db = db;
    slot->key.assign(key);
    slot->cursor = to;
    slot->last.assign(last);
    slot->score = score;
    slot->snapshot = std::move(snapshot);
  }

  void Clear() { walks_ = {}; }

 private:
  std::array<Walk, 8> walks_;
  uint64_t steps_ = 0;
};

}  // namespace kv::clients

// ResidentKeys is the keyspace-wide view (Keys) over a keyspace that has no disk store behind
// it, where the resident keys are all the keys: pages walk the keys in ascending byte order, as
// a disk store's walk would, so that SCAN cursors (the key a page stopped before) stay valid
// while keys come and go. Each page selects its keys from one pass over the keyspace, so a page
// costs time in proportion to the keyspace's size.
//
// Thread-safe: the keyspace map allows concurrent walks; callers serialise nothing.
#pragma once

#include <string_view>

#include "kv/store/redis_db.h"

namespace kv::store {

// At most this many keys are visited by one page, whatever the count asks for.
inline constexpr int kScanVisitLimit = 1000;

class ResidentKeys final : public Keys {
 public:
  explicit ResidentKeys(RedisDB& db) : db_(db) {}
  // Keys from `start` (inclusive) in byte order: reserved keys are skipped and not counted,
  // every other key counts as visited; expired keys, keys of another type than `type` (when
  // given) and keys the glob does not match are skipped. Stops after max(count, 1000) visited
  // keys or `count` collected; next_cursor is the first key after the last one visited, empty
  // at the end. A glob that does not compile gives an empty page and an empty cursor.
  ScanResult ScanKeys(std::string_view start, std::string_view match, std::string_view type,
                      int count, bool with_type) override;
  // The number of keys, reserved keys left out.
  int Size() override;

 private:
  RedisDB& db_;
};

}  // namespace kv::store

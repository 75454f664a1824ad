/*
 * Answers key scans and counts straight from the keyspace map. A page takes two steps: one walk
 * over the entries picks the smallest keys from the start on, then those keys are looked up again,
 * filtered and collected in order. No state is kept between pages, so the cursor alone carries the
 * position.
 */
#include "kv/store/resident_keys.h"

#include <algorithm>
#include <queue>
#include <string>
#include <vector>

#include "kv/store/glob.h"

namespace kv::store {

Keys::ScanResult ResidentKeys::ScanKeys(std::string_view start, std::string_view match,
                                        std::string_view type, int count, bool with_type) {
  ScanResult out;
  auto pred = CompileGlob(match);
  if (!pred.ok()) return out;
  const int want = count > 0 ? count : 1;
  const size_t visit = static_cast<size_t>(std::max(want, kScanVisitLimit));
  // The smallest visit + 1 keys at or after `start`: the page's keys and the next page's first.
  std::priority_queue<std::string> smallest;
  db_.ForEachEntry([&](const std::string& k, const EntryPtr&) {
    if (std::string_view(k) < start || IsReservedKey(k)) return true;
    if (smallest.size() <= visit) {
      smallest.push(k);
    } else if (k < smallest.top()) {
      // The top is the largest key held, so a smaller newcomer replaces it and the heap never
      // exceeds visit + 1 keys.
      smallest.pop();
      smallest.push(k);
    }
    return true;
  });
  std::vector<std::string> keys;
  keys.reserve(smallest.size());
  while (!smallest.empty()) {
    keys.push_back(smallest.top());
    smallest.pop();
  }
  std::reverse(keys.begin(), keys.end());
  const int64_t now = NowNanos();
  size_t visited = 0;
  int collected = 0;
  for (; visited < keys.size() && visited < visit && collected < want; ++visited) {
    const std::string& k = keys[visited];
    auto [e, ev] = db_.GetEntry(k);
    // An entry removed since the walk is missing here; it still uses up one visit.
    if (!e || e->isExpired(now)) continue;
    std::string_view t = EntryTypeName(e.get());
    if (!type.empty() && t != type) continue;
    if (!(*pred)(k)) continue;
    out.keys.push_back(k);
    if (with_type) out.keys.emplace_back(t);
    ++collected;
  }
  if (visited < keys.size()) out.next_cursor = keys[visited];
  return out;
}

int ResidentKeys::Size() {
  int n = db_.Size();
  if (db_.GetEntry(libraryKey()).first) --n;
  if (db_.GetEntry(indexCatalogueKey()).first) --n;
  // The three reads are separate, so a change between them could take the count below zero.
  return n < 0 ? 0 : n;
}

}  // namespace kv::store

/*
 * Keeps the table from cursor numbers to seek keys behind one mutex. addCursor stores a position,
 * seekKey reads it back and renews its timestamp, and evict drops entries that no add or lookup
 * has renewed lately. The map is created on the first insert and freed once eviction empties it or
 * clear runs, so a null cursors_ means no entries.
 */
#include "kv/engine/scan_state.h"

namespace kv::engine {

namespace {

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

uint64_t ScanCursorOf(std::string_view seek_key) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : seek_key) {
    h *= 1099511628211ULL;
    h ^= c;
  }
  return h;
}

void ScanState::addCursor(uint64_t cursor, std::string seek_key) {
  base::MutexLock lock(mu_);
  if (!cursors_) cursors_ = std::make_unique<std::unordered_map<uint64_t, cursorState>>();
  (*cursors_)[cursor] = cursorState{std::move(seek_key), nowMillis()};
}

std::optional<std::string> ScanState::seekKey(uint64_t cursor) {
  if (cursor == 0) return std::string();
  base::MutexLock lock(mu_);
  if (!cursors_) return std::nullopt;
  auto it = cursors_->find(cursor);
  if (it == cursors_->end()) return std::nullopt;
  it->second.timestamp = nowMillis();
  return it->second.seekKey;
}

void ScanState::evict(std::chrono::milliseconds idle) {
  base::MutexLock lock(mu_);
  if (!cursors_) return;
  int64_t now = nowMillis();
  for (auto it = cursors_->begin(); it != cursors_->end();) {
    // An entry goes only when strictly older than idle: stamped 5000 with idle 1000, it stays at
    // 6000 and goes at 6001.
    if (it->second.timestamp + idle.count() < now) {
      it = cursors_->erase(it);
    } else {
      ++it;
    }
  }
  if (cursors_->empty()) cursors_.reset();
}

uint32_t ScanState::memorySize() const {
  base::MutexLock lock(mu_);
  uint32_t n = 0;
  if (cursors_) {
    // Counts key bytes plus a flat 16 per entry, not the map's own overhead.
    for (const auto& [c, s] : *cursors_) n += static_cast<uint32_t>(s.seekKey.size() + 16);
  }
  return n;
}

std::unordered_map<uint64_t, std::string> ScanState::toMap() const {
  base::MutexLock lock(mu_);
  std::unordered_map<uint64_t, std::string> out;
  if (cursors_) {
    for (const auto& [c, s] : *cursors_) out.emplace(c, s.seekKey);
  }
  return out;
}

void ScanState::merge(const std::unordered_map<uint64_t, std::string>& cursors) {
  if (cursors.empty()) return;
  base::MutexLock lock(mu_);
  if (!cursors_) cursors_ = std::make_unique<std::unordered_map<uint64_t, cursorState>>();
  int64_t now = nowMillis();
  for (const auto& [c, key] : cursors) {
    // On a clash the smaller key wins, so the order of merges does not change which key stays.
    auto it = cursors_->find(c);
    if (it == cursors_->end()) {
      cursors_->emplace(c, cursorState{key, now});
    } else if (key < it->second.seekKey) {
      it->second = cursorState{key, now};
    }
  }
}

void ScanState::clear() {
  base::MutexLock lock(mu_);
  cursors_.reset();
}

}  // namespace kv::engine

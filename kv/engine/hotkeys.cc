// Hot keys: large engines on disk write the names of their recently used resident keys to the
// file "hotkeys" when they clear their memory, and load those keys back in the background when
// they start or resume, until the memory budget is used.
//
// The file: a CRC-32C (big-endian) of what follows, the format version 0, then the key count
// and each key as a length and its bytes (32-bit big-endian lengths), keys in ascending order.
// It is written through a temporary file with permissions 0600: it holds key names.
#include "kv/engine/hotkeys.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/scope_guard.h"
#include "kv/engine/engine.h"
#include "kv/shared/bytes/size.h"
#include "kv/shared/fileutil/fileutil.h"
#include "kv/store/encoding.h"

namespace kv::engine {

namespace fileutil = shared::fileutil;

namespace {
constexpr std::string_view kHotkeysFile = "hotkeys";
// These limits bound what Write collects: the number of keys, the summed length of their names,
// and the cost above which a single entry is left out.
constexpr size_t kMaxHotKeys = 1000000;
constexpr uint64_t kMaxHotKeyBytes = 104857600;
constexpr int64_t kMaxHotEntryCost = 10485760;

bool LargeSize(const std::string& size) { return size == "XL" || size == "XXL" || size == "3XL"; }

// Appends the most significant byte first: 258 becomes the bytes 0, 0, 1, 2.
void PutU32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Consumes four bytes from the front of s. On shorter input it returns false and leaves both s and
// *v as they were.
bool GetU32(std::string_view& s, uint32_t* v) {
  if (s.size() < 4) return false;
  *v = 0;
  // The cast to uint8_t keeps a byte above 0x7F from being sign-extended over the higher bits.
  for (int i = 0; i < 4; ++i) *v = (*v << 8) | static_cast<uint8_t>(s[i]);
  s.remove_prefix(4);
  return true;
}
}  // namespace

// Collects the eligible keys, sorts them and writes the file in one atomic replacement. When
// nothing is eligible, which includes every size that LargeSize rejects, an existing file is
// removed so that an outdated list is not loaded at the next start.
void Hotkeys::Write() {
  auto cfg = e_.persistence_->Config();
  if (cfg->DBType == kDBTypeMemory) return;
  std::string path = cfg->Dir + "/" + std::string(kHotkeysFile);
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> keys;
  uint64_t total = 0;
  if (LargeSize(cfg->ResourceSize)) {
    auto now = std::chrono::system_clock::now();
    auto max_idle = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        e_.ConfigRef()->StoreCfg.MaxIdle);
    e_.store_->ForEachKey([&](const std::string& key, std::string_view type, int64_t cost,
                              std::chrono::system_clock::time_point access) {
      // Returning true skips the key and goes on with the next. With a MaxIdle of one hour, a key
      // last used at 10:00 is left out once it is past 11:00.
      if (type == "stream" || cost > kMaxHotEntryCost || access + max_idle < now) return true;
      keys.push_back(key);
      total += key.size();
      // Tested after the key is added, so the list can reach exactly kMaxHotKeys, while the last
      // name may carry the total past kMaxHotKeyBytes. The total counts names only, without their
      // length prefixes.
      return keys.size() < kMaxHotKeys && total < kMaxHotKeyBytes;
    });
    std::sort(keys.begin(), keys.end());
  }
  if (keys.empty()) {
    std::remove(path.c_str());
    return;
  }
  auto st = fileutil::WriteAtomic(path, [&](fileutil::File& f) {
    return fileutil::WriteWithChecksum(f, [&](fileutil::Writer& w) -> base::Status {
      // The single zero byte is the format version. For the keys "a" and "bc" the checksummed part
      // is 1 + 4 + (4 + 1) + (4 + 2) = 16 bytes.
      std::string head(1, '\0');
      PutU32(head, static_cast<uint32_t>(keys.size()));
      ZV_RETURN_IF_ERROR(w.Write(head));
      std::string buf;
      for (const std::string& k : keys) {
        buf.clear();
        PutU32(buf, static_cast<uint32_t>(k.size()));
        buf += k;
        ZV_RETURN_IF_ERROR(w.Write(buf));
      }
      return base::Ok();
    });
  });
  if (!st.ok()) {
    e_.persistence_->Logger().warn("Failed to write hot keys: {}", st.error().ToString());
    // A file left from an earlier run would name keys that were hot then, so it goes too.
    std::remove(path.c_str());
    return;
  }
  e_.persistence_->Logger().info("Persisted hot keys: {} / {} in {}ms", keys.size(),
                                 shared::bytes::Size(total).String(),
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
}

// Returns the listed keys, or an empty vector when there is nothing usable. A file that loads
// stays on disk; one that is too old, unreadable or present on an engine of another size is
// deleted. Failures are only logged, because the list merely warms the memory.
std::vector<std::string> Hotkeys::Read() {
  auto cfg = e_.persistence_->Config();
  std::string path = cfg->Dir + "/" + std::string(kHotkeysFile);
  std::vector<std::string> keys;
  if (cfg->DBType == kDBTypeMemory || !fileutil::FileExists(path)) return keys;
  auto start = std::chrono::steady_clock::now();
  auto max_idle = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      e_.ConfigRef()->StoreCfg.MaxIdle);
  // The file's modification time stands in for the last use of its keys: once it is older than
  // MaxIdle, all of them would count as idle.
  if (LargeSize(cfg->ResourceSize) &&
      !(fileutil::ModTime(path) + max_idle < std::chrono::system_clock::now())) {
    auto st = fileutil::ReadFile(path, [&](fileutil::File& f) {
      return fileutil::ReadWithChecksum(f, [&](fileutil::Reader& r) -> base::Status {
        auto all = r.ReadAll();
        if (!all.ok()) return all.error();
        std::string_view s = *all;
        if (s.empty()) return base::Error("hotkeys file is empty");
        if (s[0] != 0) {
          return base::Error("unknown hotkeys version: " +
                             std::to_string(static_cast<uint8_t>(s[0])));
        }
        s.remove_prefix(1);
        uint32_t n = 0;
        if (!GetU32(s, &n)) return base::Error("truncated hotkeys file");
        for (uint32_t i = 0; i < n; ++i) {
          uint32_t len = 0;
          // The length is compared with the bytes that remain before the key is cut out. Keys
          // decoded before a failure are dropped by the clear() below.
          if (!GetU32(s, &len) || s.size() < len) return base::Error("truncated hotkeys file");
          keys.emplace_back(s.substr(0, len));
          s.remove_prefix(len);
        }
        return base::Ok();
      });
    });
    if (st.ok()) {
      e_.persistence_->Logger().info("Loaded {} hot keys in {}ms", keys.size(),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count());
      return keys;
    }
    e_.persistence_->Logger().warn("Failed to read hot keys: {}", st.error().ToString());
    keys.clear();
  }
  std::remove(path.c_str());
  return keys;
}

// Loads the records selected by opts into memory and returns how many were inserted. It ends
// early, still successfully, once memory usage reaches MemoryThreshold.
base::Result<int> Hotkeys::RestoreKeys(const disk::ForEachRecordOpts& opts) {
  if (e_.persistence_->Config()->DBType == kDBTypeBTree) {
    return base::Error("the B+tree store does not support restoring hot keys");
  }
  const uint64_t threshold = e_.ConfigRef()->StoreCfg.MemoryThreshold;
  // Sentinel that the callback returns to end the iteration; the check after the loop tells it
  // apart from a real failure.
  static const base::Error stop("stop iteration");
  int count = 0;
  auto session = e_.locker_.NewSession();
  base::ScopeGuard close([&] { session->Close(); });
  auto view = e_.Database();
  base::Status st = view->ForEachRecord(opts, [&](record::Record& r) -> base::Status {
    auto entry = store::CreateEntry(&r);
    // A record that yields no entry is skipped, so one bad record does not end the whole restore.
    if (!entry.ok() || !*entry) return base::Ok();
    bool inserted = false;
    // The key's write lock spans marking, insertion and unmarking, and is released before the next
    // record.
    session->WithWriteLock(r.key, [&](shared::sync::locks::Locker&) {
      WaitGroupPtr wg;
      auto state = e_.markKeyLoading(r.key, nullptr, false, &wg);
      if (!state.ok() || *state != 1) {
        // A key that a command made resident meanwhile is left alone; a forced mark of ours
        // must not linger.
        if (state.ok() && *state == 1) e_.persistence_->UnmarkLoadingKey(r.key, wg);
        return;
      }
      if (e_.store_->RestoreEntry(r.key, *entry).ok()) {
        ++count;
        inserted = true;
      }
      // Runs whether or not RestoreEntry succeeded, so a key that could not be inserted does not
      // stay marked as loading.
      e_.persistence_->UnmarkLoadingKey(r.key, wg);
    });
    // Checked only after an insertion, so usage may pass the threshold by the last entry.
    if (inserted && e_.store_->MemoryUsage() >= threshold) return stop;
    return base::Ok();
  });
  if (!st.ok() && !st.error().Is(stop)) return st.error();
  return count;
}

// Body of the background thread. Errors end in the log, as no caller waits for a result.
void Hotkeys::restore() {
  std::vector<std::string> keys = Read();
  if (keys.empty()) return;
  auto start = std::chrono::steady_clock::now();
  int restored = 0;
  // The closure refers to locals of this function, keys and restored among them, and moves keys
  // away, so it can do its work only once.
  base::Status st = e_.EnsureRun([&]() -> base::Status {
    disk::ForEachRecordOpts o;
    o.Keys = std::move(keys);
    o.ChunkSize = std::numeric_limits<int64_t>::max();
    auto n = RestoreKeys(o);
    if (!n.ok()) return n.error();
    restored = *n;
    return base::Ok();
  });
  if (!st.ok()) {
    e_.persistence_->Logger().warn("Failed to restore hot keys: {}", st.error().ToString());
    return;
  }
  e_.persistence_->Logger().info("Restored {} hot keys in {}ms", restored,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
}

void Hotkeys::StartRestore() {
  // Waits for an earlier restore before starting another. Without this, the new thread would
  // already be running when the assignment below joins the old one, and two restores would
  // overlap.
  if (thread_.joinable()) thread_.join();
  auto cfg = e_.persistence_->Config();
  if (cfg->DBType == kDBTypeMemory) return;
  thread_ = std::jthread([this] { restore(); });
}

void Hotkeys::Join() {
  // A thread that joins itself gets a std::system_error, so a call made from the restore thread
  // returns at once, with the restore still in progress.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace kv::engine

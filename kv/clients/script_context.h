// ScriptContext: the state of a running script of one connection (read-only and locking modes,
// declared hash tags, the count and time of the commands scripts issued). It lives in the
// connection's Context and is used only by the thread that serves the connection: no locking.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"

namespace kv::clients {

// The distinct hash tags of a run's declared keys, as views of those keys' bytes: a run declares
// its keys once and checks every command's keys against them, so the set keeps no copies and,
// once grown, allocates nothing from one run to the next. Few tags are searched in a vector;
// many go to a hash set as well.
// REQUIRES: the keys added outlive the set's next Clear.
class HashTagSet {
 public:
  void Add(std::string_view tag);
  // Room for n more tags, so that a run declaring many keys fills the index without rehashing.
  void Reserve(size_t n);
  bool Contains(std::string_view tag) const;
  size_t Len() const { return tags_.size(); }
  void Clear();

 private:
  static constexpr size_t kLinear = 8;
  std::vector<std::string_view> tags_;
  absl::flat_hash_set<std::string_view> index_;  // every tag, once there are more than kLinear
};

class ScriptContext {
 public:
  // The RESP version nested replies are given in: RespVersion, or 2 for 0.
  unsigned NestedRespVersion() const { return RespVersion == 0 ? 2 : RespVersion; }
  // Adds the hash tag of every key.
  // REQUIRES: the keys outlive the next Reset (the run's own declared keys do).
  void AddKeys(std::span<const std::string> keys);
  void AddKeys(std::span<const std::string_view> keys);
  // Returns NestedCount and sets it and NestedTicks to 0.
  int64_t ResetCount() {
    int64_t n = NestedCount;
    NestedCount = 0;
    NestedTicks = 0;
    return n;
  }
  // Clears the flags, RESP version back to 2, hash tags emptied; the counts stay.
  void Reset();

  bool Readonly = false;
  bool GlobalLock = false;
  bool ValidateKeys = false;
  bool Nested = false;
  int64_t NestedCount = 0;
  // The time the commands scripts issued took, in the ticks of the scripts' clock: a run
  // converts what its own commands added to nanoseconds once, as it ends.
  int64_t NestedTicks = 0;
  // Set by a script's command as it runs its work (the key checks passed): its dispatch then
  // records its latency.
  bool NestedTimed = false;
  unsigned RespVersion = 2;
  HashTagSet HashTags;
};

}  // namespace kv::clients

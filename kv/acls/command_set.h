// CommandSet is a growable bit set indexed by command ID: the commands a user may run, and the
// members of an ACL category. A bit at or beyond the length is not a member; setting a bit or
// uniting a longer set grows the length. A value type: share it between threads only as a
// constant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace kv::acls {

class CommandSet {
 public:
  CommandSet() = default;
  explicit CommandSet(size_t len) : len_(len), words_((len + 63) / 64) {}

  size_t Len() const { return len_; }
  void Set(size_t id);
  // Hot path: one bounds test and one bit test, no allocation.
  bool Test(size_t id) const { return id < len_ && (words_[id >> 6] >> (id & 63)) & 1; }
  void Union(const CommandSet& other);
  void Subtract(const CommandSet& other);
  CommandSet Difference(const CommandSet& other) const;
  size_t Count() const;
  size_t IntersectionCount(const CommandSet& other) const;
  // Every member of other is a member of this set.
  bool IsSuperSet(const CommandSet& other) const;
  bool IsStrictSuperSet(const CommandSet& other) const;
  // Clears every bit and keeps the length.
  void ClearAll();
  bool Empty() const { return Count() == 0; }
  bool operator==(const CommandSet& other) const;

 private:
  void grow(size_t len);

  size_t len_ = 0;
  std::vector<uint64_t> words_;
};

// Calls fn with each member ID in ascending order.
void ForEachBit(const CommandSet& set, const std::function<void(size_t)>& fn);

// True when a strict majority of the category's members lie in the working set.
bool IntersectsMajority(const CommandSet& working, const CommandSet& category);

}  // namespace kv::acls

// LTable is the Lua table: an array part for the keys 1 .. 2^26-1, and one insertion-ordered
// hash part that holds the string keys and every other key (the string part and the general
// part of the table, told apart only for their memory charges). Traversal visits the array
// part by position, then the other keys in the order in which each was first stored; a key
// whose value becomes nil keeps its place, so storing it again does not move it.
//
// Growth is charged to the owning state's memory account before it happens (the charges are
// part of the interpreter's contract and printed by the memory-limit error). A table belongs
// to the host thread that runs its state; it has no locking.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "lua/value.h"

namespace lua {

inline constexpr int64_t kArrayKeyLimit = 67108864;  // 2^26

// Array keys are the integral numbers 1 .. kArrayKeyLimit-1.
inline bool ArrayIndex(double x, int64_t* idx) {
  if (!(x >= 1 && x < static_cast<double>(kArrayKeyLimit))) return false;
  int64_t i = static_cast<int64_t>(x);
  if (static_cast<double>(i) != x) return false;
  *idx = i;
  return true;
}

// The array part's storage: values are trivially copyable, so growth uses realloc, which
// moves large blocks by remapping pages instead of copying and touching fresh memory.
class ValueArray {
 public:
  ValueArray() = default;
  ~ValueArray() { std::free(data_); }
  ValueArray(const ValueArray&) = delete;
  ValueArray& operator=(const ValueArray&) = delete;

  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  bool empty() const { return size_ == 0; }
  LValue* data() { return data_; }
  const LValue* data() const { return data_; }
  LValue& operator[](size_t i) { return data_[i]; }
  const LValue& operator[](size_t i) const { return data_[i]; }
  LValue& back() { return data_[size_ - 1]; }
  const LValue* begin() const { return data_; }
  const LValue* end() const { return data_ + size_; }
  void reserve(size_t n) {
    if (n <= cap_) return;
    void* p = std::realloc(data_, n * sizeof(LValue));
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<LValue*>(p);
    cap_ = n;
  }
  void push_back(const LValue& v) {
    if (size_ == cap_) reserve(cap_ < 4 ? 4 : cap_ * 2);
    new (&data_[size_++]) LValue(v);
  }
  void pop_back() { size_--; }
  void resize(size_t n) {
    reserve(n);
    for (size_t i = size_; i < n; i++) new (&data_[i]) LValue();
    size_ = n;
  }
  // Empties the array, keeping its storage.
  void clear() { size_ = 0; }
  // Gives the storage back.
  void release() {
    std::free(data_);
    data_ = nullptr;
    size_ = cap_ = 0;
  }
  void erase_at(size_t i) {
    std::memmove(static_cast<void*>(data_ + i), data_ + i + 1, (size_ - i - 1) * sizeof(LValue));
    size_--;
  }

 private:
  LValue* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

class LTable : public GCObject {
 public:
  // A table without owner (charged to nobody); states make tables through NewTable.
  LTable() : GCObject(LValueType::kTable) {}

  LValue metatable;

  // Reads without metamethods.
  LValue RawGet(const LValue& key) const;
  LValue RawGetInt(int64_t n) const;
  LValue RawGetString(const LString* s) const;
  LValue RawGetString(std::string_view s) const;
  LValue RawGetH(const LValue& key) const;

  // Writes without metamethods; the capitalised ones first check the read-only flag.
  void RawSet(const LValue& key, const LValue& value);
  void RawSetInt(int64_t n, const LValue& value);
  void RawSetString(LString* s, const LValue& value);
  void RawSetH(const LValue& key, const LValue& value);
  void Append(const LValue& value);
  void Insert(int64_t pos, const LValue& value);
  LValue Remove(int64_t pos);

  void rawSet(const LValue& key, const LValue& value);
  void rawSetInt(int64_t n, const LValue& value);
  void rawSetString(LString* s, const LValue& value);
  void rawSetH(const LValue& key, const LValue& value);
  void append(const LValue& value);
  void insert(int64_t pos, const LValue& value);
  LValue remove(int64_t pos);

  // Border of the array part: position of its last non-nil slot, 0 when none.
  int64_t Len() const;
  int64_t MaxN() const { return Len(); }

  // Traversal step; returns false at the end.
  bool Next(const LValue& key, LValue* nkey, LValue* nval) const;
  void ForEach(const std::function<void(const LValue&, const LValue&)>& fn) const;

  size_t ArraySize() const { return array_.size(); }
  const LValue& ArraySlot(size_t i) const { return array_[i]; }
  // For stores into the array part (a store, so the table counts as written).
  LValue* ArrayData() {
    touched = true;
    Stored();
    return array_.data();
  }

  // Owning state (charged for growth; its read-only bypass applies).
  LState* owner() const { return owner_; }
  void set_owner(LState* L) { owner_ = L; }
  int64_t alloc_bytes() const { return alloc_bytes_; }
  bool readonly() const { return readonly_; }
  void set_readonly(bool r) { readonly_ = r; }

  // Fast paths used by the virtual machine.
  // Pointer to the value slot of a present key (value may be nil), or nullptr.
  const LValue* FindStr(const LString* s) const {
    if (index_.empty()) return nullptr;
    uint64_t h = s->hash();
    size_t mask = index_.size() - 1;
    const Slot* idx = index_.data();
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& sl = idx[i];
      if (sl.node < 0) return nullptr;
      if (sl.hash == static_cast<uint32_t>(h)) {
        const Node& nd = nodes_[sl.node];
        if (nd.key.IsString() && nd.key.AsString()->Equals(s)) return &nd.val;
      }
    }
  }
  const LValue* FindNum(double x) const;
  // Replaces the metatable (a store: the table counts as written).
  void SetMetatable(const LValue& mt) {
    touched = true;
    Stored();
    metatable = mt;
  }
  // Sets an existing string key's value in place when present and non-nil; false otherwise.
  bool TrySetExistingStr(const LString* s, const LValue& v);
  // A host's raw write of a string key that has a node (its value may be nil, the node of a
  // key set before and cleared since): sets the value in place; false when there is no node.
  bool SetPresentStr(const LString* s, const LValue& v);

  // Sizing used by newLTable.
  void InitParts(int64_t narr, int64_t nhash);

  // Collector support.
  template <typename F>
  void VisitRefs(F&& f) const {
    f(metatable);
    for (const auto& v : array_) f(v);
    for (const auto& n : nodes_) {
      f(n.key);
      f(n.val);
    }
  }

  void CheckWritable();

  // Stamps for the global look-up caches of the states (GlobalCache): once watched, a table
  // takes a new stamp, unique in the process, on every store (`stamp`), and a new shape stamp
  // as well whenever the slots of its keys may move or change keys (`shape`: a key added,
  // the table cleared). A value pointer into the table stays valid for as long as its shape
  // is the same; what the table maps to, for as long as its stamp is. Unwatched tables keep
  // both at 0 (a stamp never given out), so new tables match no cached stamp.
  void Watch() {
    if (!watched_) {
      watched_ = shape_watched_ = true;
      stamp_ = shape_ = NewStamp();
    }
  }
  // Watches the shape only (the stamp stays as it is): for a table whose values are read in
  // place, so that its stores cost no new stamp.
  void WatchShape() {
    if (!shape_watched_) {
      shape_watched_ = true;
      shape_ = NewStamp();
    }
  }
  uint64_t stamp() const { return stamp_; }
  uint64_t shape() const { return shape_; }

  // Makes a dead table as a new one is, for reuse by the collector: no keys, no metatable, no
  // owner, no charges. Small buffers are kept; the charges follow the sizes the table grows to
  // again (acap_ and the part flags), not the buffers it happens to hold.
  void Recycle();
  // The same for a table still in use by its collector (it stays linked and marked as it is):
  // its owner renews it in place of a new one.
  void Clear();
  // Whether the table is what InitParts(ArraySize(), 0) and a store at each position make: an
  // array part of exactly that size and nothing else (no other keys, no metatable).
  bool IsPlainArray() const {
    return metatable.IsNil() && nodes_.empty() && !has_str_ && !has_gen_ && !has_keys_ &&
           acap_ == array_.size();
  }

 private:
  struct Node {
    LValue key;
    LValue val;
  };
  void Charge(int64_t n);
  int64_t FindNode(const LValue& key, uint64_t h) const;
  int64_t FindStrNode(std::string_view s, uint64_t h) const;
  void SetNode(const LValue& key, uint64_t h, const LValue& value);
  void Rehash(size_t cap);
  void EnsureArray();
  void PushArray(const LValue& v);
  static uint64_t HashKey(const LValue& key);
  static uint64_t NewStamp();
  void Stored() {
    if (watched_) stamp_ = NewStamp();
  }
  void Reshaped() {
    if (shape_watched_) {
      shape_ = NewStamp();
      if (watched_) stamp_ = shape_;
    }
  }

  ValueArray array_;
  size_t acap_ = 0;  // the capacity that the charges follow
  std::vector<Node> nodes_;
  // Open-addressing index over nodes_: the node number (-1 empty) and the low bits of the
  // key's hash, so most mismatches are told apart without touching the node.
  struct Slot {
    int32_t node;
    uint32_t hash;
  };
  std::vector<Slot> index_;
  bool has_str_ = false, has_gen_ = false, has_keys_ = false;
  int64_t str_live_ = 0;
  LState* owner_ = nullptr;
  int64_t alloc_bytes_ = 0;
  bool readonly_ = false;
  bool watched_ = false, shape_watched_ = false;
  uint64_t stamp_ = 0, shape_ = 0;
};

}  // namespace lua

/*
 * Keeps Lua values in two layouts: a dense array for integral keys, and insertion-ordered nodes_
 * reached through the open-addressing index_. A write normally enters through a capitalised
 * method, which checks the read-only flag, and goes on to its lower-case twin, which picks the
 * part, charges the owner for growth and then places the value. Stored and Reshaped run on the
 * way, so that a watched table takes fresh stamps and cached look-ups stop matching. In both parts
 * a nil value means absent although its slot may remain, which is why Len, Next and ForEach skip
 * nils.
 */
#include "lua/table.h"

#include <atomic>
#include <cstring>

#include "lua/state.h"

namespace lua {
namespace {
// The index takes its start slot from the low bits of a hash. Doubles such as 0.5 and 2.0 have
// zeros in all their low bits, and would all start at slot 0 if the high bits were not folded down
// here.
inline uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}
}  // namespace

uint64_t LTable::HashKey(const LValue& key) {
  switch (key.Type()) {
    case LValueType::kString:
      return key.AsString()->hash();
    case LValueType::kNumber: {
      double d = key.AsNumber();
      if (d == 0) d = 0;  // +0 and -0 are one key
      uint64_t bits;
      std::memcpy(&bits, &d, 8);
      return Mix(bits);
    }
    case LValueType::kBool:
      return key.AsBool() ? 0x9e3779b97f4a7c15ULL : 0x7f4a7c159e3779b9ULL;
    case LValueType::kNil:
      return 0x1234567;
    // Other objects are keyed by identity: the address is the hash, so an object must stay at its
    // address while it is a key.
    default:
      return Mix(reinterpret_cast<uintptr_t>(key.AsObject()));
  }
}

uint64_t LTable::NewStamp() {
  // Blocks of stamps handed to each thread from one counter, so that stamps are unique in the
  // process (a state moves between threads) without a shared write per stamp.
  static std::atomic<uint64_t> blocks{1};
  constexpr uint64_t kBlock = uint64_t{1} << 16;
  thread_local uint64_t next = 0, end = 0;
  if (next == end) {
    // The counter starts at 1, so the first block is 65536 to 131071 and stamp 0 is left for
    // unwatched tables. Relaxed order is enough because only the uniqueness of the block number
    // matters.
    next = blocks.fetch_add(1, std::memory_order_relaxed) * kBlock;
    end = next + kBlock;
  }
  return next++;
}

void LTable::Charge(int64_t n) {
  // A table without owner counts nothing, so alloc_bytes_ holds only what an owner was charged.
  if (owner_ == nullptr) return;
  alloc_bytes_ += n;
  owner_->TrackAlloc(n);
}

void LTable::CheckWritable() {
  // A positive bypass count of the owner lets writes through, and a table without owner is not
  // refused either. The lower-case writers do not come here, so they can call each other without a
  // second check.
  if (readonly_ && owner_ != nullptr && owner_->ReadonlyBypass() <= 0) {
    owner_->RaiseError("Attempt to modify a readonly table");
  }
}

void LTable::Recycle() {
  marked = false;
  Clear();
  // Must follow Clear, which sets touched itself.
  touched = false;
}

void LTable::Clear() {
  // A store: a sealed table that is cleared is marked through again.
  touched = true;
  // A cleared table is as a new one: no cached stamp of it matches any more.
  Reshaped();
  // The flags drop only after Reshaped, which gives no new stamp once shape_watched_ is false.
  watched_ = shape_watched_ = false;
  metatable = kNil;
  // Buffers past the sizes small tables use are given back, so that a free list of recycled
  // tables holds little memory.
  constexpr size_t kKeptArray = 32, kKeptNodes = 32, kKeptSlots = 64;
  if (array_.capacity() > kKeptArray) {
    array_.release();
  } else {
    array_.clear();
  }
  acap_ = 0;
  if (nodes_.capacity() > kKeptNodes) {
    // Swapping with an empty vector frees the storage, which clear() would keep.
    std::vector<Node>().swap(nodes_);
  } else {
    nodes_.clear();
  }
  if (index_.capacity() > kKeptSlots) {
    std::vector<Slot>().swap(index_);
  } else {
    index_.clear();
  }
  has_str_ = has_gen_ = has_keys_ = false;
  str_live_ = 0;
  owner_ = nullptr;
  alloc_bytes_ = 0;
  readonly_ = false;
}

// Meant for a table without nodes, since assigning index_ drops the slots of existing ones.
// Nothing is charged here, and presetting acap_ and has_str_ also keeps the first stores from
// making the 512 and 1536 charges.
void LTable::InitParts(int64_t narr, int64_t nhash) {
  if (narr > 0) {
    array_.reserve(static_cast<size_t>(narr));
    acap_ = static_cast<size_t>(narr);
  }
  if (nhash > 0) {
    has_str_ = true;
    // The size is a power of two, at least twice nhash: 5 keys need 10 slots and get 16.
    size_t cap = 8;
    while (cap < static_cast<size_t>(nhash) * 2) cap <<= 1;
    nodes_.reserve(static_cast<size_t>(nhash));
    index_.assign(cap, Slot{-1, 0});
    Reshaped();
  }
}

// The hash must be HashKey(key), or the probe starts in the wrong place. The loop ends only at a
// match or a free slot, so it relies on index_ being at most half full.
int64_t LTable::FindNode(const LValue& key, uint64_t h) const {
  // With an empty index the mask would wrap to the largest size_t and the first probe would read
  // out of range.
  if (index_.empty()) return -1;
  size_t mask = index_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& sl = index_[i];
    if (sl.node < 0) return -1;
    if (sl.hash == static_cast<uint32_t>(h) && RawEqual(nodes_[sl.node].key, key)) return sl.node;
  }
}

// Compares text, so no LString has to be made for the look-up; the hash must be the one an LString
// of that text has.
int64_t LTable::FindStrNode(std::string_view s, uint64_t h) const {
  if (index_.empty()) return -1;
  size_t mask = index_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& sl = index_[i];
    if (sl.node < 0) return -1;
    if (sl.hash != static_cast<uint32_t>(h)) continue;
    const LValue& k = nodes_[sl.node].key;
    if (k.IsString() && k.AsString()->view() == s) return sl.node;
  }
}

const LValue* LTable::FindNum(double x) const {
  int64_t n = FindNode(LValue(x), HashKey(LValue(x)));
  return n < 0 ? nullptr : &nodes_[n].val;
}

bool LTable::TrySetExistingStr(const LString* s, const LValue& v) {
  const LValue* p = FindStr(s);
  // Both the old and the new value are non-nil past this point, so str_live_ needs no change.
  if (p == nullptr || p->IsNil() || v.IsNil()) return false;
  touched = true;
  Stored();
  *const_cast<LValue*>(p) = v;
  return true;
}

bool LTable::SetPresentStr(const LString* s, const LValue& v) {
  const LValue* p = FindStr(s);
  if (p == nullptr) return false;
  const bool was = !p->IsNil();
  touched = true;
  Stored();
  *const_cast<LValue*>(p) = v;
  // Nil to a value adds 1, a value to nil takes 1 away, and any other change adds 0.
  str_live_ += (v.IsNil() ? 0 : 1) - (was ? 1 : 0);
  return true;
}

void LTable::Rehash(size_t cap) {
  Reshaped();
  index_.assign(cap, Slot{-1, 0});
  size_t mask = cap - 1;
  // Node numbers stay as they are and only the slots are rebuilt, so traversal order survives. The
  // keys are distinct, so finding a free slot needs no comparison.
  for (size_t n = 0; n < nodes_.size(); n++) {
    uint64_t h = HashKey(nodes_[n].key);
    size_t i = h & mask;
    while (index_[i].node >= 0) i = (i + 1) & mask;
    index_[i] = Slot{static_cast<int32_t>(n), static_cast<uint32_t>(h)};
  }
}

void LTable::SetNode(const LValue& key, uint64_t h, const LValue& value) {
  int64_t n = FindNode(key, h);
  if (n >= 0) {
    // The value changes in place and pointers to it stay valid, so the shape stamp is kept.
    Stored();
    nodes_[n].val = value;
    return;
  }
  if (value.IsNil()) return;
  // Adding a node may reallocate nodes_ and so move the values that others point at.
  Reshaped();
  // Keeps index_ at most half full. The first 64 slots serve 32 nodes; the 33rd gives 66 > 64 and
  // doubles the index to 128. This comes before the probe below, because a rebuild changes the
  // mask and the slots.
  if ((nodes_.size() + 1) * 2 > index_.size()) {
    Rehash(index_.empty() ? 64 : index_.size() * 2);
  }
  size_t mask = index_.size() - 1;
  size_t i = h & mask;
  while (index_[i].node >= 0) i = (i + 1) & mask;
  index_[i] = Slot{static_cast<int32_t>(nodes_.size()), static_cast<uint32_t>(h)};
  nodes_.push_back(Node{key, value});
}

void LTable::EnsureArray() {
  // No array part charged yet (a recycled table may hold storage all the same).
  if (acap_ == 0) {
    Charge(512);
    acap_ = 32;
    array_.reserve(32);
  }
}

void LTable::PushArray(const LValue& v) {
  // Tests the charged capacity, not the real buffer, so a reused buffer does not alter the
  // charges. At 32 full slots, 16 * 32 = 512 bytes are charged and acap_ becomes 64.
  if (array_.size() >= acap_) {
    Charge(16 * static_cast<int64_t>(acap_));
    acap_ = acap_ == 0 ? 1 : acap_ * 2;
    array_.reserve(acap_);
  }
  array_.push_back(v);
}

LValue LTable::RawGet(const LValue& key) const {
  switch (key.Type()) {
    case LValueType::kNumber: {
      int64_t i;
      if (ArrayIndex(key.AsNumber(), &i)) {
        // rawSet and rawSetInt keep these keys in the array only, so a position past its end is
        // nil without a look in the nodes.
        return static_cast<size_t>(i) <= array_.size() ? array_[i - 1] : kNil;
      }
      break;
    }
    case LValueType::kString: {
      const LValue* p = FindStr(key.AsString());
      return p ? *p : kNil;
    }
    default:
      break;
  }
  return RawGetH(key);
}

LValue LTable::RawGetInt(int64_t n) const {
  if (n >= 1 && n < kArrayKeyLimit) {
    return static_cast<size_t>(n) <= array_.size() ? array_[n - 1] : kNil;
  }
  const LValue* p = FindNum(static_cast<double>(n));
  return p ? *p : kNil;
}

LValue LTable::RawGetString(const LString* s) const {
  const LValue* p = FindStr(s);
  return p ? *p : kNil;
}

LValue LTable::RawGetString(std::string_view s) const {
  // A table without keys (an array, a reply's list) answers before the name is hashed: hosts ask
  // plain arrays for their fields by name (a script's reply, for its "err" and "ok").
  if (index_.empty()) return kNil;
  int64_t n = FindStrNode(s, LString::ComputeHash(s));
  return n < 0 ? kNil : nodes_[n].val;
}

LValue LTable::RawGetH(const LValue& key) const {
  int64_t n = FindNode(key, HashKey(key));
  return n < 0 ? kNil : nodes_[n].val;
}

void LTable::RawSet(const LValue& key, const LValue& value) {
  CheckWritable();
  rawSet(key, value);
}
void LTable::RawSetInt(int64_t n, const LValue& value) {
  CheckWritable();
  rawSetInt(n, value);
}
void LTable::RawSetString(LString* s, const LValue& value) {
  CheckWritable();
  rawSetString(s, value);
}
void LTable::RawSetH(const LValue& key, const LValue& value) {
  CheckWritable();
  rawSetH(key, value);
}
void LTable::Append(const LValue& value) {
  CheckWritable();
  append(value);
}
void LTable::Insert(int64_t pos, const LValue& value) {
  CheckWritable();
  insert(pos, value);
}
LValue LTable::Remove(int64_t pos) {
  CheckWritable();
  return remove(pos);
}

void LTable::rawSet(const LValue& key, const LValue& value) {
  if (key.IsNumber()) {
    int64_t i;
    if (ArrayIndex(key.AsNumber(), &i)) {
      rawSetInt(i, value);
      return;
    }
  } else if (key.IsString()) {
    rawSetString(key.AsString(), value);
    return;
  }
  rawSetH(key, value);
}

void LTable::rawSetInt(int64_t key, const LValue& value) {
  if (key <= 0 || key >= kArrayKeyLimit) {
    rawSetH(LValue(static_cast<double>(key)), value);
    return;
  }
  size_t i = static_cast<size_t>(key - 1);
  touched = true;
  Stored();
  EnsureArray();
  size_t n = array_.size();
  if (i < n) {
    array_[i] = value;
  } else if (i == n) {
    PushArray(value);
  } else {
    if (acap_ < static_cast<size_t>(key)) {
      // Key 100 with acap_ at 32 doubles to 128 and charges 16 * 96 = 1536 bytes. The positions
      // between the old end and the key are then filled with nil.
      size_t c = acap_ < 1 ? 1 : acap_;
      while (c < static_cast<size_t>(key)) c *= 2;
      Charge(16 * static_cast<int64_t>(c - acap_));
      acap_ = c;
      array_.reserve(c);
    }
    array_.resize(i);
    array_.push_back(value);
  }
}

void LTable::rawSetString(LString* s, const LValue& value) {
  touched = true;
  Stored();
  // These one-time charges come with the first string store, even one of nil that adds no node.
  if (!has_str_) {
    Charge(1536);
    has_str_ = true;
  }
  if (!has_keys_) {
    Charge(768);
    has_keys_ = true;
  }
  uint64_t h = s->hash();
  int64_t n = FindNode(LValue::Str(s), h);
  if (n >= 0) {
    bool was = !nodes_[n].val.IsNil();
    nodes_[n].val = value;
    str_live_ += (value.IsNil() ? 0 : 1) - (was ? 1 : 0);
    return;
  }
  if (value.IsNil()) return;
  SetNode(LValue::Str(s), h, value);
  str_live_++;
}

void LTable::rawSetH(const LValue& key, const LValue& value) {
  if (key.IsString()) {
    rawSetString(key.AsString(), value);
    return;
  }
  touched = true;
  Stored();
  if (!has_gen_) {
    // Charged once, by the live string keys at that moment: 10 of them give 480 bytes, none gives
    // 48 * 32 = 1536.
    Charge(48 * (str_live_ > 0 ? str_live_ : 32));
    has_gen_ = true;
  }
  if (!has_keys_) {
    Charge(768);
    has_keys_ = true;
  }
  SetNode(key, HashKey(key), value);
}

int64_t LTable::Len() const {
  // Only trailing nils are passed over, so holes further down count: for 1, nil, 3, nil the result
  // is 3.
  for (size_t i = array_.size(); i > 0; i--) {
    if (!array_[i - 1].IsNil()) return static_cast<int64_t>(i);
  }
  return 0;
}

void LTable::append(const LValue& value) {
  if (value.IsNil()) return;
  touched = true;
  Stored();
  EnsureArray();
  if (array_.empty() || !array_.back().IsNil()) {
    PushArray(value);
    return;
  }
  // Reuses the slot after the last non-nil value: a, nil, nil becomes a, v, nil with the size
  // unchanged.
  size_t i = array_.size();
  while (i > 0 && array_[i - 1].IsNil()) i--;
  array_[i] = value;
}

void LTable::insert(int64_t pos, const LValue& value) {
  touched = true;
  Stored();
  EnsureArray();
  if (pos > static_cast<int64_t>(array_.size())) {
    rawSetInt(pos, value);
    return;
  }
  // Positions below 1 are plain stores under that number and shift nothing.
  if (pos <= 0) {
    rawSet(LValue(static_cast<double>(pos)), value);
    return;
  }
  // Opens one slot at the end, then moves values up from the back so that none is overwritten
  // before it is copied. Inserting x at 2 in a, b, c gives a, x, b, c.
  PushArray(kNil);
  for (size_t i = array_.size() - 1; i > static_cast<size_t>(pos - 1); i--)
    array_[i] = array_[i - 1];
  array_[pos - 1] = value;
}

LValue LTable::remove(int64_t pos) {
  int64_t n = static_cast<int64_t>(array_.size());
  // A position past the end removes nothing, while one below 1 takes the last slot, as pos == n
  // does.
  if (n == 0 || pos > n) return kNil;
  Stored();
  if (pos == n || pos < 1) {
    LValue v = array_.back();
    array_.pop_back();
    return v;
  }
  LValue v = array_[pos - 1];
  array_.erase_at(static_cast<size_t>(pos - 1));
  return v;
}

bool LTable::Next(const LValue& key, LValue* nkey, LValue* nval) const {
  size_t start_node = 0;
  bool scan_nodes_from_key = false;
  size_t apos = 0;
  bool array_scan = false;
  if (key.IsNil()) {
    array_scan = true;
    apos = 0;
  } else if (key.IsNumber()) {
    double x = key.AsNumber();
    int64_t k = static_cast<int64_t>(x);
    if (x >= 0 && x < static_cast<double>(kArrayKeyLimit) && static_cast<double>(k) == x &&
        k != 0) {
      array_scan = true;
      // Key k sits at index k - 1, so index k is the next one to visit.
      apos = static_cast<size_t>(k);
    } else {
      scan_nodes_from_key = true;
    }
  } else {
    scan_nodes_from_key = true;
  }
  if (array_scan) {
    for (size_t i = apos; i < array_.size(); i++) {
      if (!array_[i].IsNil()) {
        *nkey = LValue(static_cast<double>(i + 1));
        *nval = array_[i];
        return true;
      }
    }
    if (apos > array_.size()) {
      scan_nodes_from_key = true;
    } else {
      start_node = 0;
    }
  }
  if (scan_nodes_from_key) {
    int64_t p = FindNode(key, HashKey(key));
    start_node = p < 0 ? 1 : static_cast<size_t>(p) + 1;
  }
  // A key set to nil keeps its node, so a traversal that clears fields can still find its place.
  for (size_t i = start_node; i < nodes_.size(); i++) {
    if (!nodes_[i].val.IsNil()) {
      *nkey = nodes_[i].key;
      *nval = nodes_[i].val;
      return true;
    }
  }
  return false;
}

// The callback must not add keys: growth can move either part's storage and leave the references
// passed to it, and the node loop's iterators, dangling.
void LTable::ForEach(const std::function<void(const LValue&, const LValue&)>& fn) const {
  for (size_t i = 0; i < array_.size(); i++) {
    if (!array_[i].IsNil()) fn(LValue(static_cast<double>(i + 1)), array_[i]);
  }
  for (const auto& n : nodes_) {
    if (!n.val.IsNil()) fn(n.key, n.val);
  }
}

}  // namespace lua

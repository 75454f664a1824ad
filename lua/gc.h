// Heap is the tracing mark-sweep collector of one Global: every collected object of the state
// and its coroutines is linked here. A collection marks from the roots (registry, globals,
// per-kind metatables, the main thread with its value stack, frames and open upvalues, and
// pinned host values) and frees the rest, keeping dead strings, tables, closures and upvalues
// on free lists for the next allocations. It runs when the bytes allocated since the last
// collection pass a threshold, at points of the virtual machine where every live value is on
// a value stack, or when the host asks between runs. Single-threaded, like the state.
//
// Sealing: a host whose state holds a large set of objects that stays as it is (a sandbox's
// libraries and environments) seals the heap once that set is built. The strings, tables and
// functions then reachable that refer only to each other (and to prototype constants, which the
// heap then holds for its life) leave the swept objects: they are never freed, and a collection
// marks through one of them only once it may refer to a newer object: a table that was stored
// into since (tables note every store), or whose metatable, or a function whose environment, is
// no longer a sealed table. Everything reachable from them is thus still marked.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "lua/value.h"

namespace lua {
struct FunctionProto;
class LFunction;
}  // namespace lua

namespace lua {

class Heap {
 public:
  Heap() = default;
  ~Heap();
  static constexpr size_t kShortString = 15;  // fits the std::string's own buffer
  // Strings up to this long (keys built by concatenation, numbers' texts) are recycled with
  // their buffers.
  static constexpr size_t kMediumString = 64;
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  // Collects, then seals what survives and can be sealed (see above).
  void Seal(Global* g);

  // Inlined where objects are made: a call per object was a tenth of making a closure.
  [[gnu::always_inline]] void Link(GCObject* o, size_t bytes) {
    objects_.push_back(o);
    debt_ += bytes;
    if (o->gc_type == LValueType::kThread) threads_++;
  }
  void AddDebt(size_t bytes) { debt_ += bytes; }
  bool ShouldCollect() const { return debt_ >= threshold_; }
  // Whether allocating `bytes` more would start a collection.
  bool WouldCollectWithin(size_t bytes) const { return debt_ + bytes >= threshold_; }

  // trim: also give back recycled string objects (a collection between runs).
  void Collect(Global* g, bool trim = false) {
    trim_ = trim;
    DoCollect(g);
  }
  // Longer strings, up to kLargeString bytes (a command's value, a message body), are recycled
  // by the power of two their buffer holds: kLargeClasses classes of 128 to kLargeString bytes.
  // A new one is made with the whole buffer of its class, so that it comes back to that class.
  static constexpr size_t kLargeString = 1024;
  static constexpr size_t kLargeClasses = 4;
  // The buffer a new string of n bytes (kMediumString < n <= kLargeString) is made with.
  static size_t LargeCapacity(size_t n) { return (2 * kMediumString) << LargeClassFor(n); }

  // A recycled string object whose buffer holds n bytes without growing, or nullptr.
  LString* TakeFreeString(size_t n) {
    if (n > kShortString || free_strings_.empty()) {
      if (n > kMediumString || free_medium_.empty()) {
        if (n <= kMediumString || n > kLargeString) return nullptr;
        return TakeFree<LString>(&free_large_[LargeClassFor(n)]);
      }
      return TakeFree<LString>(&free_medium_);
    }
    return TakeFree<LString>(&free_strings_);
  }
  // A recycled table, closure or upvalue (made as new ones are), or nullptr. Scripts make
  // the same few kinds of small objects on every run; reusing the dead ones spares the
  // allocator and keeps the buffers of small tables and closures.
  LTable* TakeFreeTable() { return TakeFree<LTable>(&free_tables_); }
  LFunction* TakeFreeFunction() { return TakeFree<LFunction>(&free_functions_); }
  Upvalue* TakeFreeUpvalue() { return TakeFree<Upvalue>(&free_upvalues_); }
  // Whether closures of prototypes nested in `root` may go without a share of their prototype
  // each: true once the heap holds a share of `root` itself, taken here from `encloser` (the
  // closure making one) when it is root's own closure. The heap keeps a root while any closure
  // of its nested prototypes survives a collection (for good once one is sealed), and the
  // root owns the nested prototypes; false (a closure then takes its own share) when it holds
  // none and `encloser` has none to give.
  bool HoldsRoot(const FunctionProto* root, const LFunction* encloser) {
    if (root != nullptr && root == last_root_) return true;
    return HoldsRootSlow(root, encloser);
  }
  size_t live_bytes() const { return live_bytes_ + sealed_bytes_; }
  size_t count() const { return objects_.size() + sealed_.size(); }
  size_t sealed_count() const { return sealed_.size(); }
  size_t debt() const { return debt_; }

 private:
  void Mark(const LValue& v) {
    if (v.IsObject()) MarkObject(v.AsObject());
  }
  void MarkObject(GCObject* o) {
    if (o == nullptr || o->marked) return;
    if (o->fixed) {
      // Shared by prototypes (and threads): never written here, only noted.
      if (o->gc_type == LValueType::kString) fixed_seen_.insert(static_cast<LString*>(o));
      return;
    }
    o->marked = true;
    if (o->gc_type != LValueType::kString) gray_.push_back(o);
  }
  // The last one kept (the most recently freed), asking for the header of the one after it,
  // which is usually as cold and is taken next.
  template <typename T, typename O>
  static T* TakeFree(std::vector<O*>* list) {
    if (list->empty()) return nullptr;
    O* o = list->back();
    list->pop_back();
    if (!list->empty()) __builtin_prefetch(list->back());
    return static_cast<T*>(o);
  }
  // Keeps a dead object for reuse (true) or leaves it to be deleted (false).
  bool Recycle(GCObject* o);
  void TrimFree(std::vector<GCObject*>* list, size_t keep);
  void Propagate();
  // Deletes the threads among `objects` that `dead` names, leaving null in their places.
  template <typename Dead>
  void DeleteThreads(std::vector<GCObject*>* objects, Dead dead);
  void DoCollect(Global* g);
  bool trim_ = false;
  // Short string objects kept for reuse (at most 64 MiB; a collection between runs trims).
  size_t free_cap_ = 1 << 20;
  void MarkThread(LState* L);
  // Marks through the sealed objects that may refer to newer ones.
  void MarkTouchedSealed();
  static size_t SizeOf(GCObject* o);

  // Every object not sealed, in the order they were made (survivors of a collection first).
  std::vector<GCObject*> objects_;
  // How many objects ahead of the one it looks at the sweep asks for.
  static constexpr size_t kSweepAhead = 8;
  // Coroutine threads among the objects: a collection walks the objects for dead threads
  // before it frees anything only when there are any, since scripts rarely make coroutines
  // and that walk over every object costs as much as the sweep.
  size_t threads_ = 0;
  size_t debt_ = 0;
  // The least debt between two collections. Scripts run on pooled states whose live heap is
  // small (tens of kilobytes) while every run leaves its garbage behind: a small threshold
  // sweeps that garbage while it is still in the processor's caches and hands it back to the
  // next runs as recycled objects, instead of walking megabytes of cold objects.
  static constexpr size_t kMinThreshold = 1 << 20;
  size_t threshold_ = kMinThreshold;
  size_t live_bytes_ = 0;
  std::vector<GCObject*> gray_;
  // A prototype's constant strings are owned by the prototype, yet a running function can
  // store them anywhere (a global, a table key, an upvalue). Every one that a collection
  // finds reachable is held here until the next collection, so it outlives its prototype
  // while anything can still reach it.
  void PinReachableFixedStrings();
  // Flat sets: a collection refills them in place, allocating nothing once they have grown.
  absl::flat_hash_set<LString*> fixed_seen_;
  absl::flat_hash_map<LString*, std::shared_ptr<LString>> pinned_;
  std::vector<LString*> free_strings_;
  // Recycled strings with a buffer of their own (at most kMediumString bytes).
  std::vector<LString*> free_medium_;
  // The class whose every buffer holds n bytes (kMediumString < n <= kLargeString): the
  // smallest power of two from 128 up that is at least n.
  static size_t LargeClassFor(size_t n) {
    size_t c = 0;
    while (((2 * kMediumString) << c) < n) c++;
    return c;
  }
  // Recycled strings by class: class c holds buffers of at least 128 << c bytes, each class at
  // most kLargeBytes of buffers.
  static constexpr size_t kLargeBytes = 128 << 10;
  std::vector<LString*> free_large_[kLargeClasses];
  // Keeps a dead string for reuse (true) or leaves it to be deleted (false).
  bool RecycleString(LString* s);
  // Dead objects of the other kinds kept for reuse, each list at most kFreeObjects long (a
  // collection cycle of the scripts measured frees about a thousand of each; what a list holds
  // is bounded by the small buffers each recycled object keeps).
  static constexpr size_t kFreeObjects = 4096;
  std::vector<GCObject*> free_tables_, free_functions_, free_upvalues_;
  // Sealed objects (their `marked` stays set), their bytes, and the prototype constants they
  // refer to, held for the heap's life.
  std::vector<GCObject*> sealed_;
  size_t sealed_bytes_ = 0;
  std::vector<std::shared_ptr<LString>> sealed_pins_;

  // Roots held for closures of their nested prototypes (a state runs a few scripts: a short
  // list), each with whether the last collection found such a closure and whether a sealed one
  // needs it for good; and the root found last.
  struct RootHold {
    const FunctionProto* root;
    std::shared_ptr<FunctionProto> share;
    bool seen = false;
    bool pinned = false;
  };
  std::vector<RootHold> root_holds_;
  const FunctionProto* last_root_ = nullptr;
  // The root looked up last by NoteRoot, so that a collection over many closures of one
  // script scans the list once.
  const FunctionProto* last_noted_ = nullptr;
  bool HoldsRootSlow(const FunctionProto* root, const LFunction* encloser);
  // The hold of a closure that has no share of its own (or null), for a collection.
  RootHold* HoldOf(const LFunction* f);
  void NoteRoot(const LFunction* f);
  // After a sweep: lets go of the roots that no surviving closure needs.
  void ReleaseUnseenRoots();
};

}  // namespace lua

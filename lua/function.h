// Compiled prototypes, function values and upvalues.
//
// A FunctionProto is immutable once the compiler returns it and may be shared by closures of
// any number of states and host threads: it holds no collected object (its string constants
// are fixed strings it owns). LFunction and Upvalue are collected objects of one state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lua/value.h"

namespace lua {

struct DbgLocalInfo {
  std::string name;
  int start_pc = 0;
  int end_pc = 0;
};

struct DbgCall {
  std::string name;
  int pc = 0;
};

// Vararg flags of a prototype.
inline constexpr uint8_t kVarArgHasArg = 1;
inline constexpr uint8_t kVarArgIsVarArg = 2;
inline constexpr uint8_t kVarArgNeedsArg = 4;

struct FunctionProto {
  std::string source_name;
  int line_defined = 0;
  int last_line_defined = 0;
  uint8_t num_upvalues = 0;
  uint8_t num_parameters = 0;
  uint8_t is_vararg = 0;
  uint8_t num_used_registers = 2;
  std::vector<uint32_t> code;
  std::vector<LValue> constants;
  std::vector<std::shared_ptr<FunctionProto>> protos;
  // The main chunk's prototype this one is nested in (it owns this one through `protos`), or
  // null for a main chunk (or one compiled without it): see Heap::HoldsRoot.
  const FunctionProto* root = nullptr;
  std::vector<int> dbg_source_positions;
  std::vector<DbgLocalInfo> dbg_locals;
  std::vector<DbgCall> dbg_calls;
  std::vector<std::string> dbg_upvalues;
  // Owner of the fixed string constants (shared through a process-wide pool, so equal
  // constants of different prototypes are one object and compare by pointer).
  std::vector<std::shared_ptr<LString>> owned_strings;

  FunctionProto() = default;
  FunctionProto(const FunctionProto&) = delete;
  FunctionProto& operator=(const FunctionProto&) = delete;

  // A fixed string constant owned by this prototype.
  LValue MakeString(std::string s);

  // The listing of this prototype and its nested ones.
  std::string String() const { return Str(1, 0); }
  std::string Str(int level, int number) const;
};

// A fixed string from the process-wide pool of constants: equal texts give one object.
std::shared_ptr<LString> FixedString(std::string s);
namespace internal {
inline std::atomic<uint64_t> fixed_strings_freed{0};
}  // namespace internal
// How many fixed strings of FixedString's pool have been freed so far: while the count stays
// the same, no such string's address can have become another's.
inline uint64_t FixedStringsFreed() {
  return internal::fixed_strings_freed.load(std::memory_order_acquire);
}
// The owner share of a fixed string made by FixedString, or nullptr when it is not one.
std::shared_ptr<LString> ShareFixedString(const LString* s);

// GC type tag of upvalues (not a value kind).
inline constexpr LValueType kUpvalueGCType = static_cast<LValueType>(9);

class Upvalue : public GCObject {
 public:
  Upvalue() : GCObject(kUpvalueGCType) {}
  LValue* v = &closed;  // the slot while open, &closed once closed
  LValue closed;
  int index = -1;  // stack slot while open
  Upvalue* next = nullptr;
  bool IsClosed() const { return v == &closed; }
  LValue Value() const { return *v; }
  void SetValue(const LValue& x) { *v = x; }
  // Makes a dead upvalue as a new one is (the collector's reuse).
  void Recycle() {
    marked = false;
    v = &closed;
    closed = LValue();
    index = -1;
    next = nullptr;
  }
  void Close() {
    if (v != &closed) {
      closed = *v;
      v = &closed;
    }
  }
};

// A host function: reads its arguments from the state's current frame, pushes its results
// and returns how many it pushed.
using LGFunction = int (*)(LState*);
using LGClosure = std::function<int(LState*)>;

class LFunction : public GCObject {
 public:
  LFunction() : GCObject(LValueType::kFunction) {}
  bool is_g = false;
  LTable* env = nullptr;
  // The prototype's share, or none for a closure of a nested prototype whose root the heap
  // holds (Heap::HoldsRoot): a share each would cost two atomic writes per closure made, on a
  // count that every thread running the same script writes.
  std::shared_ptr<FunctionProto> proto_ref;
  FunctionProto* proto = nullptr;
  LGFunction gfn = nullptr;
  LGClosure gclosure;  // used when gfn is null
  std::vector<Upvalue*> upvalues;

  int CallHost(LState* L) { return gfn ? gfn(L) : gclosure(L); }
  // Makes a dead function as a new one is (the collector's reuse): it lets go of its
  // prototype and host closure, and keeps a small upvalue buffer.
  void Recycle() {
    marked = false;
    is_g = false;
    env = nullptr;
    // Closures of nested prototypes hold no share, and only host closures a callable.
    if (proto_ref != nullptr) proto_ref.reset();
    proto = nullptr;
    gfn = nullptr;
    if (gclosure) gclosure = nullptr;
    if (upvalues.capacity() > 8) {
      std::vector<Upvalue*>().swap(upvalues);
    } else {
      upvalues.clear();
    }
  }
  // Name of the n-th local (from 1) active at instruction pc.
  bool LocalName(int n, int pc, std::string* name) const;
};

class LUserData : public GCObject {
 public:
  LUserData() : GCObject(LValueType::kUserData) {}
  std::shared_ptr<void> value;  // any host value
  LTable* env = nullptr;
  LValue metatable;
};

}  // namespace lua

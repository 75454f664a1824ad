// LValue is every Lua value: a 16-byte tagged union holding nil, a boolean, a number (the
// double itself, so making or copying a number never allocates) or a pointer to a collected
// object (string, function, user datum, thread, table, channel).
//
// Objects behind reference kinds are owned by their state's garbage collector (see gc.h);
// strings that belong to a compiled prototype are "fixed": owned by the prototype, never
// collected, so a prototype can be shared by states. Values are plain data and may be copied
// freely; the objects they refer to belong to one host thread at a time, like their state.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace lua {

enum class LValueType : uint8_t {
  kNil = 0,
  kBool = 1,
  kNumber = 2,
  kString = 3,
  kFunction = 4,
  kUserData = 5,
  kThread = 6,
  kTable = 7,
  kChannel = 8,
};

// The kind names that type(), error messages and the argument checks print.
const char* TypeName(LValueType t);

class LState;
class LTable;
class LFunction;
class LUserData;
class LChannelObj;
class Upvalue;
struct Global;

// Header of every collected object.
struct GCObject {
  LValueType gc_type;
  bool marked = false;
  bool fixed = false;  // not owned by a collector (prototype constants)
  // Sealed by its collector (Heap::Seal): kept for the collector's life and marked through only
  // once `touched` says it may refer to objects made since. Tables set `touched` on every store.
  bool sealed = false;
  bool touched = false;
  explicit GCObject(LValueType t) : gc_type(t) {}
  virtual ~GCObject() = default;
  GCObject(const GCObject&) = delete;
  GCObject& operator=(const GCObject&) = delete;
};

// An immutable byte string. Equality is by content; the hash is computed on first need.
class LString : public GCObject {
 public:
  explicit LString(std::string s) : GCObject(LValueType::kString), s_(std::move(s)) {}
  const std::string& str() const { return s_; }
  std::string_view view() const { return s_; }
  size_t size() const { return s_.size(); }
  size_t capacity() const { return s_.capacity(); }
  const char* data() const { return s_.data(); }
  uint64_t hash() const {
    if (hash_ == 0) hash_ = ComputeHash(s_);
    return hash_;
  }
  static uint64_t ComputeHash(std::string_view s);
  // Reuses a free string object for new contents (the collector's free list).
  void Reset(std::string_view s) {
    // Into the kept buffer (the free list hands out strings whose buffer holds s): a plain
    // append, not assign's general replace, which allows for s within the buffer.
    s_.clear();
    s_.append(s.data(), s.size());
    hash_ = 0;
  }
  bool Equals(const LString* o) const {
    return this == o || (s_.size() == o->s_.size() && hash() == o->hash() &&
                         std::memcmp(s_.data(), o->s_.data(), s_.size()) == 0);
  }

 private:
  std::string s_;
  mutable uint64_t hash_ = 0;
};

class LValue {
 public:
  constexpr LValue() : u_{.n = 0}, t_(LValueType::kNil) {}
  constexpr explicit LValue(double n) : u_{.n = n}, t_(LValueType::kNumber) {}
  static constexpr LValue Bool(bool b) {
    LValue v;
    v.t_ = LValueType::kBool;
    v.u_.b = b;
    return v;
  }
  static LValue Number(double n) { return LValue(n); }
  static LValue Object(GCObject* o) {
    LValue v;
    v.t_ = o->gc_type;
    v.u_.gc = o;
    return v;
  }
  static LValue Str(LString* s) { return Object(s); }

  LValueType Type() const { return t_; }
  bool IsNil() const { return t_ == LValueType::kNil; }
  bool IsBool() const { return t_ == LValueType::kBool; }
  bool IsNumber() const { return t_ == LValueType::kNumber; }
  bool IsString() const { return t_ == LValueType::kString; }
  bool IsTable() const { return t_ == LValueType::kTable; }
  bool IsFunction() const { return t_ == LValueType::kFunction; }
  bool IsUserData() const { return t_ == LValueType::kUserData; }
  bool IsThread() const { return t_ == LValueType::kThread; }
  bool IsChannel() const { return t_ == LValueType::kChannel; }
  bool IsObject() const { return t_ >= LValueType::kString; }

  // Truth: nil and false are false, everything else true.
  bool Truthy() const { return !(t_ == LValueType::kNil || (t_ == LValueType::kBool && !u_.b)); }

  bool AsBool() const { return u_.b; }
  double AsNumber() const { return u_.n; }
  GCObject* AsObject() const { return u_.gc; }
  LString* AsString() const { return static_cast<LString*>(u_.gc); }
  LTable* AsTable() const { return reinterpret_cast<LTable*>(u_.gc); }
  LFunction* AsFunction() const { return reinterpret_cast<LFunction*>(u_.gc); }
  LUserData* AsUserData() const { return reinterpret_cast<LUserData*>(u_.gc); }
  LState* AsThread() const { return reinterpret_cast<LState*>(u_.gc); }
  LChannelObj* AsChannel() const { return reinterpret_cast<LChannelObj*>(u_.gc); }

  // The text of the value (String of the value's kind).
  std::string String() const;

  // Raw equality (table keys, rawequal).
  friend bool RawEqual(const LValue& a, const LValue& b) {
    if (a.t_ != b.t_) return false;
    switch (a.t_) {
      case LValueType::kNil:
        return true;
      case LValueType::kBool:
        return a.u_.b == b.u_.b;
      case LValueType::kNumber:
        return a.u_.n == b.u_.n;
      case LValueType::kString:
        return a.AsString()->Equals(b.AsString());
      default:
        return a.u_.gc == b.u_.gc;
    }
  }

 private:
  union U {
    double n;
    bool b;
    GCObject* gc;
  } u_;
  LValueType t_;
};

static_assert(sizeof(LValue) == 16);
static_assert(std::is_trivially_copyable_v<LValue>);

inline const LValue kNil{};
inline const LValue kTrue = LValue::Bool(true);
inline const LValue kFalse = LValue::Bool(false);

// The number text rule: integral values in the int64 range print as integers, everything
// else with the shortest round-tripping digits ("0.1", "1e-05", "9.223372036854776e+18",
// "NaN", "+Inf", "-Inf").
std::string NumberToString(double x);
void AppendNumber(std::string* out, double x);

// LVAsNumber: a number gives itself, a string the number parseNumber reads (0 when none),
// anything else 0.
double LVAsNumber(const LValue& v);

// The "%p"-like address text of an object ("0x" + lower-case hex).
std::string PointerText(const void* p);

}  // namespace lua

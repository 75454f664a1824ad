// The virtual machine: one dispatch loop per entry from host code. Lua-to-Lua calls and
// returns stay inside the loop (no native recursion); host functions are called inline.
#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "lua/charged_buffer.h"
#include "lua/number.h"
#include "lua/opcodes.h"
#include "lua/state.h"
#include "lua/vm_internal.h"
#include "lua/vmops.h"

namespace lua {

namespace {

// Writes a number as one 16-byte store, so that the next 16-byte copy of the slot is
// forwarded from the store buffer instead of waiting for it to drain.
inline void StoreNumber(LValue* dst, double d) {
  // _mm_set_sd puts the double in bytes 0 to 7 and zeroes the rest; the OR then places the tag
  // kNumber (2) at byte 8, where t_ sits. The function therefore depends on LValue's layout: the
  // union first, the tag straight after it, 16 bytes in total.
  __m128i v = _mm_castpd_si128(_mm_set_sd(d));
  v = _mm_or_si128(v, _mm_set_epi64x(static_cast<int64_t>(LValueType::kNumber), 0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
}

// Both tables are indexed by op - OP_ADD, so the six arithmetic opcodes must stay consecutive and
// in this order.
const char* const kArithEvents[] = {"__add", "__sub", "__mul", "__div", "__mod", "__pow"};
const char* const kArithNames[] = {"add", "sub", "mul", "div", "mod", "pow"};

// Any opcode other than the five named ones is taken as a power, so callers must pass only OP_ADD
// to OP_POW. Division by zero raises nothing here: it follows double arithmetic and gives an
// infinity or NaN.
inline double NumberArith(uint32_t op, double a, double b) {
  switch (op) {
    case OP_ADD:
      return a + b;
    case OP_SUB:
      return a - b;
    case OP_MUL:
      return a * b;
    case OP_DIV:
      return a / b;
    case OP_MOD:
      return LuaModulo(a, b);
    default:
      return std::pow(a, b);
  }
}

// On false, *out is left unwritten, so a caller may read it only after true. A string counts when
// ParseNumber accepts it; nil, booleans and tables are never converted.
inline bool ToNumberCoerce(const LValue& v, double* out) {
  if (v.IsNumber()) {
    *out = v.AsNumber();
    return true;
  }
  if (v.IsString()) {
    auto n = ParseNumber(v.AsString()->view());
    if (n) {
      *out = *n;
      return true;
    }
  }
  return false;
}

inline bool IsStrOrNum(const LValue& v) { return v.IsString() || v.IsNumber(); }

}  // namespace

// The slow path of arithmetic, for operands that are not both numbers. A metamethod function wins
// over conversion, so text is parsed only when metaOp2 finds none: "10" + 1 then gives 11. The
// result comes back by value, and the caller stores it in the register after any metamethod has
// run.
LValue ObjectArith(LState* L, uint32_t op, const LValue& lhs, const LValue& rhs) {
  const char* event = kArithEvents[op - OP_ADD];
  LValue m = L->metaOp2(lhs, rhs, event);
  if (m.IsFunction()) return L->CallValue(m, {lhs, rhs});
  double a, b;
  // These copies serve only the error text. An operand that did convert is named by its converted
  // kind, so "10" + {} complains about a number and a table, not a string and a table.
  LValue l2 = lhs, r2 = rhs;
  bool la = ToNumberCoerce(lhs, &a), rb = ToNumberCoerce(rhs, &b);
  if (la) l2 = LValue(a);
  if (rb) r2 = LValue(b);
  if (la && rb) return LValue(NumberArith(op, a, b));
  L->RaiseError("cannot perform %s operation between %s and %s", kArithNames[op - OP_ADD],
                TypeName(l2.Type()), TypeName(r2.Type()));
}

namespace {

// Past this length a concatenation charges its result before building it and polls the
// context while it copies.
constexpr size_t kLongConcat = 64 << 10;

// Joins slots first..last and then `rhs` into a new string: `bound` (the strings' lengths and
// room for each number's text) is charged to the memory account before anything is built, so
// a result beyond the memory limit is refused before it takes the memory; the result stays
// charged at its real length.
LString* LongConcat(LState* L, const LValue* st, int first, int last, const LValue& rhs,
                    size_t bound) {
  L->CheckInterrupt();
  HeldCharge held(L);
  ChargedBuffer out(L, &held);
  out.Reserve(bound);
  std::string number;
  auto add = [&](const LValue& v) {
    if (v.IsString()) {
      out.Append(v.AsString()->view());
    } else {
      // The lambda shares one text buffer between numbers, so it must be emptied before
      // AppendNumber adds to it.
      number.clear();
      AppendNumber(&number, v.AsNumber());
      out.Append(number);
    }
  };
  for (int k = first; k <= last; k++) add(st[k]);
  add(rhs);
  // The provisional charge ends before the real length is tracked, so the result is not counted
  // twice. A 65536-byte string joined with the number 7 has a bound of 65536 + 24 = 65560 but ends
  // at 65537 bytes.
  held.Release();
  std::string joined = out.Take();
  L->TrackAlloc(static_cast<int64_t>(joined.size()));
  return L->NewString(std::move(joined));
}

}  // namespace

// Joins the `count` stack slots that end at absolute index `last`, working from right to left with
// `rhs` as the running result. The slots are only read. `count` must be at least 1; with exactly 1
// the operand is returned as it is, without becoming a string.
LValue StringConcat(LState* L, int count, int last) {
  LValue* st = L->stack_;
  LValue rhs = st[last];
  // From here on `count` is the number of operands still to the left of `rhs`.
  count--;
  int i = last - 1;
  while (count > 0) {
    LValue lhs = st[i];
    if (IsStrOrNum(lhs) && IsStrOrNum(rhs)) {
      // Join the whole run of strings and numbers in one allocation.
      int j = i;
      size_t total = 0;
      // Walks left until an operand is neither string nor number. For t .. "a" .. 1 .. "b" with a
      // table t, rhs is "b", the walk takes 1 and "a" and stops at t with count 1. The next round
      // then hands t and "a1b" to __concat.
      while (count > 0 && IsStrOrNum(st[j])) {
        // 24 bytes is room for the longest number text, such as -2.2250738585072014e-308, so
        // `total` is an upper bound and not the exact length.
        total += st[j].IsString() ? st[j].AsString()->size() : 24;
        j--;
        count--;
      }
      total += rhs.IsString() ? rhs.AsString()->size() : 24;
      if (total > kLongConcat) {
        rhs = LValue::Str(LongConcat(L, st, j + 1, i, rhs, total));
        // j is the first slot that did not join the run, so the outer loop goes on from there with
        // the joined string as its right operand.
        i = j;
        continue;
      }
      // Joined in a reused buffer: a short result then costs no allocation at all.
      static thread_local std::string scratch;
      std::string& out = scratch;
      // clear() keeps the capacity, which is what lets later short joins reuse the memory. The
      // contents are copied into a Lua string below, so nothing refers to the buffer after this
      // round.
      out.clear();
      out.reserve(total);
      for (int k = j + 1; k <= i; k++) {
        if (st[k].IsString()) {
          out.append(st[k].AsString()->view());
        } else {
          AppendNumber(&out, st[k].AsNumber());
        }
      }
      if (rhs.IsString()) {
        out.append(rhs.AsString()->view());
      } else {
        AppendNumber(&out, rhs.AsNumber());
      }
      L->TrackAlloc(static_cast<int64_t>(out.size()));
      rhs = LValue::Str(L->NewString(std::string_view(out)));
      if (out.capacity() > (1 << 20)) std::string().swap(out);
      i = j;
    } else {
      // A metamethod takes just one pair, the rightmost. Its result becomes the new right operand
      // and may be of any kind; if it is a string or number, the next round can join it with its
      // neighbours again.
      LValue m = L->metaOp2(lhs, rhs, "__concat");
      if (!m.IsFunction()) {
        L->RaiseError("cannot perform concat operation between %s and %s", TypeName(lhs.Type()),
                      TypeName(rhs.Type()));
      }
      rhs = L->CallValue(m, {lhs, rhs});
      i--;
      count--;
    }
  }
  return rhs;
}

// objectRational: -1 when the two operands share no metamethod for event.
static int ObjectRational(LState* L, const LValue& lhs, const LValue& rhs, const char* event) {
  // Both operands must yield the same function, otherwise the answer is -1 and no call is made.
  // Keeping -1 apart from 0 lets the ordering functions tell "cannot be compared" from "compared
  // and false".
  LValue m1 = L->metaOp1(lhs, event);
  if (!m1.IsFunction()) return -1;
  LValue m2 = L->metaOp1(rhs, event);
  if (!m2.IsFunction() || m2.AsFunction() != m1.AsFunction()) return -1;
  return L->CallValue(m1, {lhs, rhs}).Truthy() ? 1 : 0;
}

// Values of different kinds are unequal with no metamethod asked, so 1 == "1" is false. An object
// equals itself before __eq is looked up, and `raw` stops just short of that lookup. Two objects
// without a common __eq are unequal, not an error.
bool EqualsValues(LState* L, const LValue& lhs, const LValue& rhs, bool raw) {
  if (lhs.Type() != rhs.Type()) return false;
  switch (lhs.Type()) {
    case LValueType::kTable:
    case LValueType::kUserData:
      if (lhs.AsObject() == rhs.AsObject()) return true;
      if (raw) return false;
      return ObjectRational(L, lhs, rhs, "__eq") == 1;
    default:
      return RawEqual(lhs, rhs);
  }
}

// Orders by unsigned bytes, without regard to locale, and zero bytes inside a string count like
// others. When one string is a prefix of the other the shorter comes first: for "ab" and "abc"
// memcmp sees 2 equal bytes and the sizes give -1.
static int CompareStrings(const LString* a, const LString* b) {
  size_t n = std::min(a->size(), b->size());
  int c = std::memcmp(a->data(), b->data(), n);
  if (c != 0) return c;
  return a->size() < b->size() ? -1 : (a->size() > b->size() ? 1 : 0);
}

// Ordering never converts: 1 < "2" raises instead of parsing the text. Operands of one kind that
// are neither numbers nor strings need a shared __lt, and without it the comparison raises.
bool LessThanValues(LState* L, const LValue& lhs, const LValue& rhs) {
  if (lhs.IsNumber()) {
    if (rhs.IsNumber()) return lhs.AsNumber() < rhs.AsNumber();
    L->RaiseError("attempt to compare %s with %s", TypeName(lhs.Type()), TypeName(rhs.Type()));
  }
  if (lhs.Type() != rhs.Type()) {
    L->RaiseError("attempt to compare %s with %s", TypeName(lhs.Type()), TypeName(rhs.Type()));
  }
  if (lhs.IsString()) return CompareStrings(lhs.AsString(), rhs.AsString()) < 0;
  int r = ObjectRational(L, lhs, rhs, "__lt");
  if (r < 0) {
    L->RaiseError("attempt to compare %s with %s", TypeName(lhs.Type()), TypeName(rhs.Type()));
  }
  return r == 1;
}

bool LessEqualValues(LState* L, const LValue& lhs, const LValue& rhs) {
  if (lhs.IsNumber()) {
    if (rhs.IsNumber()) return lhs.AsNumber() <= rhs.AsNumber();
    L->RaiseError("attempt to compare %s with %s", TypeName(lhs.Type()), TypeName(rhs.Type()));
  }
  if (lhs.Type() != rhs.Type()) {
    L->RaiseError("attempt to compare %s with %s", TypeName(lhs.Type()), TypeName(rhs.Type()));
  }
  if (lhs.IsString()) return CompareStrings(lhs.AsString(), rhs.AsString()) <= 0;
  int r = ObjectRational(L, lhs, rhs, "__le");
  if (r >= 0) return r == 1;
  // Without a shared __le, a <= b is worked out as not (b < a): the operands are swapped and a
  // result of 0 means true. If __lt says b < a, r is 1 and the answer is false. The error below
  // names the kinds in the swapped order too.
  r = ObjectRational(L, rhs, lhs, "__lt");
  if (r < 0) {
    L->RaiseError("attempt to compare %s with %s", TypeName(rhs.Type()), TypeName(lhs.Type()));
  }
  return r == 0;
}

bool LState::LessThan(const LValue& a, const LValue& b) { return LessThanValues(this, a, b); }
bool LState::LessEqual(const LValue& a, const LValue& b) { return LessEqualValues(this, a, b); }
bool LState::Equal(const LValue& a, const LValue& b) { return EqualsValues(this, a, b, false); }

// The operands are pushed because StringConcat reads them from stack slots, and the old top is put
// back afterwards. The result may be something other than a string: a lone number is turned into
// text here, and any other kind gives an empty string.
std::string LState::Concat(std::initializer_list<LValue> values) {
  int top = top_;
  for (const LValue& v : values) Push(v);
  LValue r =
      values.size() ? StringConcat(this, static_cast<int>(values.size()), top_ - 1) : Str("");
  SetTopAbs(top);
  if (r.IsString()) return r.AsString()->str();
  if (r.IsNumber()) return NumberToString(r.AsNumber());
  return "";
}

// The table that `t`'s metatable names as its __index, or nullptr when there is none (no
// metatable, or an __index that is not a table).
static inline LTable* IndexTableOf(LState* L, const LTable* t) {
  // An __index that is a function also ends in nullptr, since calling it is left to the general
  // lookup.
  if (!t->metatable.IsTable()) return nullptr;
  const LValue* ix = t->metatable.AsTable()->FindStr(L->G->tm_index);
  return ix != nullptr && ix->IsTable() ? ix->AsTable() : nullptr;
}

// A hit through a metatable whose __index is a table holding the key (the method-call case);
// nullptr sends the caller to the general path.
static inline const LValue* IndexTableLookup(LState* L, LTable* t, LString* key) {
  // Looks one level deep only; a key found further along a chain of __index tables is left to the
  // general path. The pointer returned leads into the table's own storage, so callers copy the
  // value out at once.
  LTable* index = IndexTableOf(L, t);
  if (index == nullptr) return nullptr;
  const LValue* q = index->FindStr(key);
  return q && !q->IsNil() ? q : nullptr;
}

// A global read the long way (the environment, then its __index table), noting in the
// state's cache where it was found.
static inline const LValue* FindGlobal(LState* L, LTable* env, LString* key) {
  // A slot that exists but holds nil counts as missing, so the lookup goes on to the __index table
  // just as for an absent key.
  const LValue* p = env->FindStr(key);
  if (p && !p->IsNil()) {
    L->G->globals.FillOwn(env, key, p);
    return p;
  }
  LTable* index = IndexTableOf(L, env);
  if (index == nullptr) return nullptr;
  const LValue* q = index->FindStr(key);
  if (q == nullptr || q->IsNil()) return nullptr;
  // metatable.AsTable() needs no check of its own: IndexTableOf gave a table, which it does only
  // when the metatable is one.
  L->G->globals.FillBehind(env, env->metatable.AsTable(), index, key, q);
  return q;
}

template <bool kCheckContext>
static void Run(LState* L, CallFrame* base);

void LState::Execute(CallFrame* base) {
  // The context is looked at once per entry, and the choice holds until this Run returns. Without
  // one, the countdown is compiled out of the dispatch path altogether.
  if (ctx_) {
    Run<true>(this, base);
  } else {
    Run<false>(this, base);
  }
}

template <bool kCheckContext>
static void Run(LState* L, CallFrame* base) {
  // The loop keeps the current frame in locals: cf, fn, proto, code, pc, K and R. They must be
  // refreshed whenever another frame becomes current. `stack` is read once and never refreshed, so
  // the loop relies on the stack array staying where it is, even across Reach and nested calls.
  CallFrame* cf = L->cf_;
  LFunction* fn = cf->fn;
  const FunctionProto* proto = fn->proto;
  const uint32_t* code = proto->code.data();
  const uint32_t* pc = code + cf->pc;
  const LValue* K = proto->constants.data();
  LValue* stack = L->stack_;
  LValue* R = stack + cf->local_base;
  // The count lives outside the loop, so leaving Run and entering it again does not start a new
  // interval.
  [[maybe_unused]] int32_t* const countdown = &L->G->context_countdown;

// pc lives in a local, so the frame must be brought up to date before anything that may raise,
// call or lead to RELOAD. It already points past the instruction being run: while instruction 4
// executes, 5 is saved, which is also where a caller resumes after a call.
#define SAVEPC() (cf->pc = static_cast<int>(pc - code))
// Refreshes the cached locals from L->cf_ after a frame was pushed, popped or rebuilt. pc comes
// from the frame, so a frame left without SAVEPC would resume at a stale instruction.
#define RELOAD()                 \
  do {                           \
    cf = L->cf_;                 \
    fn = cf->fn;                 \
    proto = fn->proto;           \
    code = proto->code.data();   \
    pc = code + cf->pc;          \
    K = proto->constants.data(); \
    R = stack + cf->local_base;  \
  } while (0)
// An operand is either a constant, picked by its low 8 bits (indexes 0 to 255), or a register. The
// result is a reference and not a copy, so it may name the very register the instruction is about
// to write.
#define RKB(i) (IsK(ArgB(i)) ? K[ArgB(i) & 0xff] : R[ArgB(i)])
#define RKC(i) (IsK(ArgC(i)) ? K[ArgC(i) & 0xff] : R[ArgC(i)])
// Puts top_ back at the end of the frame's registers. It uses the cached cf and proto, so after a
// frame change it must come after RELOAD.
#define FRAME_TOP() (L->top_ = cf->local_base + proto->num_used_registers)
  // Indexed by opcode number, so the labels must follow the order of the opcode enumeration
  // exactly. A new opcode needs an entry here as well as its case and label below.
  static void* const kDispatch[kNumOpcodes] = {
      &&L_MOVE,       &&L_MOVEN,    &&L_LOADK,      &&L_LOADBOOL,  &&L_LOADNIL,  &&L_GETUPVAL,
      &&L_GETGLOBAL,  &&L_GETTABLE, &&L_GETTABLEKS, &&L_SETGLOBAL, &&L_SETUPVAL, &&L_SETTABLE,
      &&L_SETTABLEKS, &&L_NEWTABLE, &&L_SELF,       &&L_ADD,       &&L_SUB,      &&L_MUL,
      &&L_DIV,        &&L_MOD,      &&L_POW,        &&L_UNM,       &&L_NOT,      &&L_LEN,
      &&L_CONCAT,     &&L_JMP,      &&L_EQ,         &&L_LT,        &&L_LE,       &&L_TEST,
      &&L_TESTSET,    &&L_CALL,     &&L_TAILCALL,   &&L_RETURN,    &&L_FORLOOP,  &&L_FORPREP,
      &&L_TFORLOOP,   &&L_SETLIST,  &&L_CLOSE,      &&L_CLOSURE,   &&L_VARARG,   &&L_NOP};
  // Once the context is done the countdown is left spent, so that the instruction after a
  // caught time-out error raises it again.
#define CHECK_CONTEXT()                             \
  do {                                              \
    if constexpr (kCheckContext) {                  \
      if (--*countdown <= 0) {                      \
        if (L->ctx_ && L->ctx_->Done()) {           \
          SAVEPC();                                 \
          L->RaiseErrorText(L->ctx_->Err());        \
        }                                           \
        *countdown = Global::kContextCheckInterval; \
      }                                             \
    }                                               \
  } while (0)
  // Direct threading: each handler jumps straight to the next one.
#define NEXT()                \
  do {                        \
    i = *pc++;                \
    CHECK_CONTEXT();          \
    goto* kDispatch[OpOf(i)]; \
  } while (0)

  // The switch serves only the first instruction after entry. From then on NEXT jumps through the
  // table, which is why a handler has both a case and a label, and must finish with NEXT, a return
  // or a raised error.
  for (;;) {
    uint32_t i = *pc++;
    CHECK_CONTEXT();
    switch (OpOf(i)) {
      case OP_MOVE:
      L_MOVE:
        R[ArgA(i)] = R[ArgB(i)];
        NEXT();
      case OP_MOVEN:
      L_MOVEN : {
        R[ArgA(i)] = R[ArgB(i)];
        int n = ArgC(i);
        // The C words that follow hold further moves and are not instructions of their own, so pc
        // must pass them here. With C = 2 three moves are done in order, and a later one sees what
        // an earlier one wrote.
        for (int k = 0; k < n; k++) {
          uint32_t w = *pc++;
          R[ArgA(w)] = R[ArgB(w)];
        }
        NEXT();
      }
      case OP_LOADK:
      L_LOADK:
        R[ArgA(i)] = K[ArgBx(i)];
        NEXT();
      case OP_LOADBOOL:
      L_LOADBOOL:
        R[ArgA(i)] = LValue::Bool(ArgB(i) != 0);
        // A nonzero C skips the next instruction, so two LOADBOOLs in a row can give true on one
        // path and false on the other.
        if (ArgC(i)) pc++;
        NEXT();
      case OP_LOADNIL:
      L_LOADNIL:
        for (int x = ArgA(i), b = ArgB(i); x <= b; x++) R[x] = kNil;
        NEXT();
      case OP_GETUPVAL:
      L_GETUPVAL:
        // Access goes through the shared Upvalue, so closures that hold the same one see each
        // other's assignments.
        R[ArgA(i)] = *fn->upvalues[ArgB(i)]->v;
        NEXT();
      case OP_SETUPVAL:
      L_SETUPVAL:
        *fn->upvalues[ArgB(i)]->v = R[ArgA(i)];
        NEXT();
      case OP_GETGLOBAL:
      L_GETGLOBAL : {
        LString* key = K[ArgBx(i)].AsString();
        if (const LValue* c = L->G->globals.Find(fn->env, key)) {
          R[ArgA(i)] = *c;
        } else if (const LValue* q = FindGlobal(L, fn->env, key)) {
          // Found in the globals, or in an environment behind them (their __index table).
          R[ArgA(i)] = *q;
        } else {
          // Only this last path can run a metamethod or raise, so only it saves pc. The two
          // lookups above merely read tables.
          SAVEPC();
          LValue v = L->getFieldString(LValue::Object(fn->env), key);
          R[ArgA(i)] = v;
        }
        NEXT();
      }
      case OP_SETGLOBAL:
      L_SETGLOBAL : {
        LString* key = K[ArgBx(i)].AsString();
        LTable* env = fn->env;
        // Replacing an existing entry never involves __newindex, so it can be done directly. A
        // readonly table or a key that TrySetExistingStr does not take goes to setFieldString.
        if (env->readonly() || !env->TrySetExistingStr(key, R[ArgA(i)])) {
          SAVEPC();
          L->setFieldString(LValue::Object(env), key, R[ArgA(i)]);
        }
        NEXT();
      }
      case OP_GETTABLE:
      L_GETTABLE : {
        const LValue& obj = R[ArgB(i)];
        const LValue& key = RKC(i);
        if (obj.IsTable()) {
          LTable* t = obj.AsTable();
          int64_t idx;
          // Indexes count from 1, so key 3 reads slot 2. Only the upper bound is tested here; the
          // handler relies on ArrayIndex to accept no index below 1.
          if (key.IsNumber() && ArrayIndex(key.AsNumber(), &idx) &&
              static_cast<size_t>(idx) <= t->ArraySize()) {
            const LValue& v = t->ArraySlot(idx - 1);
            // A nil read is final only when there is no metatable. Otherwise it falls through to
            // getField, which has __index to consider.
            if (!v.IsNil() || t->metatable.IsNil()) {
              R[ArgA(i)] = v;
              NEXT();
            }
          } else {
            LValue v = t->RawGet(key);
            if (!v.IsNil() || t->metatable.IsNil()) {
              R[ArgA(i)] = v;
              NEXT();
            }
          }
        }
        SAVEPC();
        LValue v = L->getField(obj, key);
        R[ArgA(i)] = v;
        NEXT();
      }
      case OP_GETTABLEKS:
      L_GETTABLEKS : {
        const LValue& obj = R[ArgB(i)];
        // The opcode promises a string key, so its tag is not tested. OP_SETTABLEKS and OP_SELF
        // rely on the same promise.
        LString* key = RKC(i).AsString();
        if (obj.IsTable()) {
          LTable* t = obj.AsTable();
          const LValue* p = t->FindStr(key);
          if (p && !p->IsNil()) {
            R[ArgA(i)] = *p;
            NEXT();
          }
          if (t->metatable.IsNil()) {
            R[ArgA(i)] = kNil;
            NEXT();
          }
          if (const LValue* q = IndexTableLookup(L, t, key)) {
            R[ArgA(i)] = *q;
            NEXT();
          }
        }
        SAVEPC();
        LValue v = L->getFieldString(obj, key);
        R[ArgA(i)] = v;
        NEXT();
      }
      case OP_SETTABLE:
      L_SETTABLE : {
        const LValue& obj = R[ArgA(i)];
        const LValue& key = RKB(i);
        const LValue& val = RKC(i);
        if (obj.IsTable()) {
          LTable* t = obj.AsTable();
          int64_t idx;
          if (!t->readonly() && key.IsNumber() && ArrayIndex(key.AsNumber(), &idx)) {
            size_t n = t->ArraySize();
            // A slot that already holds a value can be overwritten even when the table has a
            // metatable, because __newindex concerns absent keys only. For a nil or missing slot
            // the raw store below is allowed only without a metatable; otherwise setField decides.
            if (static_cast<size_t>(idx) <= n && !t->ArraySlot(idx - 1).IsNil()) {
              t->ArrayData()[idx - 1] = val;
              NEXT();
            }
            if (t->metatable.IsNil()) {
              SAVEPC();
              t->rawSetInt(idx, val);
              NEXT();
            }
          } else if (!t->readonly() && key.IsString()) {
            if (t->TrySetExistingStr(key.AsString(), val)) NEXT();
            if (t->metatable.IsNil()) {
              SAVEPC();
              t->rawSetString(key.AsString(), val);
              NEXT();
            }
          }
        }
        SAVEPC();
        L->setField(obj, key, val);
        NEXT();
      }
      case OP_SETTABLEKS:
      L_SETTABLEKS : {
        const LValue& obj = R[ArgA(i)];
        LString* key = RKB(i).AsString();
        const LValue& val = RKC(i);
        if (obj.IsTable()) {
          LTable* t = obj.AsTable();
          if (!t->readonly()) {
            if (t->TrySetExistingStr(key, val)) NEXT();
            if (t->metatable.IsNil()) {
              SAVEPC();
              t->rawSetString(key, val);
              NEXT();
            }
          }
        }
        SAVEPC();
        L->setFieldString(obj, key, val);
        NEXT();
      }
      case OP_NEWTABLE:
      L_NEWTABLE : {
        SAVEPC();
        LTable* t = L->newLTable(ArgB(i), ArgC(i));
        // The table goes into its register before MaybeCollect, so that a collection finds it in
        // use. OP_CONCAT and OP_CLOSURE keep the same order for their new objects.
        R[ArgA(i)] = LValue::Object(t);
        L->MaybeCollect();
        NEXT();
      }
      case OP_SELF:
      L_SELF : {
        LString* key = RKC(i).AsString();
        if (R[ArgB(i)].IsTable()) {
          LTable* t = R[ArgB(i)].AsTable();
          const LValue* p = t->FindStr(key);
          if (!(p && !p->IsNil())) p = IndexTableLookup(L, t, key);
          if (p) {
            // The object is copied to A + 1 before the function is written to A. A and B may be
            // the same register, and the other order would then lose the object. p leads into a
            // table and not into a register, so the first write cannot disturb it.
            R[ArgA(i) + 1] = R[ArgB(i)];
            R[ArgA(i)] = *p;
            NEXT();
          }
        }
        SAVEPC();
        // Copied by value, since the write to register A below could overwrite the register it
        // came from.
        LValue obj = R[ArgB(i)];
        LValue v = L->getFieldString(obj, key);
        R[ArgA(i)] = v;
        R[ArgA(i) + 1] = obj;
        NEXT();
      }
      case OP_ADD:
      L_ADD : {
        const LValue& b = RKB(i);
        const LValue& c = RKC(i);
        // The pattern of the six arithmetic handlers: two numbers are computed in place, anything
        // else goes to ObjectArith. Both doubles are read before the store, so a result register
        // that is also an operand, as in x = x + 1, is no problem.
        if (b.IsNumber() && c.IsNumber()) {
          double x = b.AsNumber(), y = c.AsNumber();
          StoreNumber(&R[ArgA(i)], x + y);
        } else {
          SAVEPC();
          LValue r = ObjectArith(L, OP_ADD, b, c);
          R[ArgA(i)] = r;
        }
        NEXT();
      }
      case OP_SUB:
      L_SUB : {
        const LValue& b = RKB(i);
        const LValue& c = RKC(i);
        if (b.IsNumber() && c.IsNumber()) {
          double x = b.AsNumber(), y = c.AsNumber();
          StoreNumber(&R[ArgA(i)], x - y);
        } else {
          SAVEPC();
          LValue r = ObjectArith(L, OP_SUB, b, c);
          R[ArgA(i)] = r;
        }
        NEXT();
      }
      case OP_MUL:
      L_MUL : {
        const LValue& b = RKB(i);
        const LValue& c = RKC(i);
        if (b.IsNumber() && c.IsNumber()) {
          double x = b.AsNumber(), y = c.AsNumber();
          StoreNumber(&R[ArgA(i)], x * y);
        } else {
          SAVEPC();
          LValue r = ObjectArith(L, OP_MUL, b, c);
          R[ArgA(i)] = r;
        }
        NEXT();
      }
      case OP_DIV:
      L_DIV : {
        const LValue& b = RKB(i);
        const LValue& c = RKC(i);
        if (b.IsNumber() && c.IsNumber()) {
          double x = b.AsNumber(), y = c.AsNumber();
          StoreNumber(&R[ArgA(i)], x / y);
        } else {
          SAVEPC();
          LValue r = ObjectArith(L, OP_DIV, b, c);
          R[ArgA(i)] = r;
        }
        NEXT();
      }
      case OP_MOD:
      L_MOD : {
        const LValue& b = RKB(i);
        const LValue& c = RKC(i);
        if (b.IsNumber() && c.IsNumber()) {
          double x = b.AsNumber(), y = c.AsNumber();
          // The same LuaModulo that NumberArith uses, so 7 % 3 and "7" % 3 agree. OP_POW shares
          // std::pow with it in the same way.
          StoreNumber(&R[ArgA(i)], LuaModulo(x, y));
        } else {
          SAVEPC();
          LValue r = ObjectArith(L, OP_MOD, b, c);
          R[ArgA(i)] = r;
        }
        NEXT();
      }
      case OP_POW:
      L_POW : {
        const LValue& b = RKB(i);
        const LValue& c = RKC(i);
        if (b.IsNumber() && c.IsNumber()) {
          double x = b.AsNumber(), y = c.AsNumber();
          StoreNumber(&R[ArgA(i)], std::pow(x, y));
        } else {
          SAVEPC();
          LValue r = ObjectArith(L, OP_POW, b, c);
          R[ArgA(i)] = r;
        }
        NEXT();
      }
      case OP_UNM:
      L_UNM : {
        const LValue& b = RKB(i);
        if (b.IsNumber()) {
          R[ArgA(i)] = LValue(-b.AsNumber());
          NEXT();
        }
        SAVEPC();
        // As in ObjectArith, the metamethod comes before conversion: -"2" becomes -2 only when no
        // __unm function is found.
        LValue m = L->metaOp1(b, "__unm");
        if (m.IsFunction()) {
          LValue r = L->CallValue(m, {b});
          R[ArgA(i)] = r;
          NEXT();
        }
        double x;
        if (b.IsString() && ToNumberCoerce(b, &x)) {
          R[ArgA(i)] = LValue(-x);
          NEXT();
        }
        L->RaiseErrorText("__unm undefined");
      }
      case OP_NOT:
      L_NOT:
        R[ArgA(i)] = LValue::Bool(!R[ArgB(i)].Truthy());
        NEXT();
      case OP_LEN:
      L_LEN : {
        const LValue& b = RKB(i);
        // A string gives its length in bytes without any metamethod lookup. A table is asked for
        // __len first, and its own Len() counts only when there is none.
        if (b.IsString()) {
          R[ArgA(i)] = LValue(static_cast<double>(b.AsString()->size()));
          NEXT();
        }
        SAVEPC();
        LValue m = L->metaOp1(b, "__len");
        if (m.IsFunction()) {
          LValue r = L->CallValue(m, {b});
          R[ArgA(i)] = r;
          NEXT();
        }
        if (b.IsTable()) {
          R[ArgA(i)] = LValue(static_cast<double>(b.AsTable()->Len()));
          NEXT();
        }
        L->RaiseErrorText("__len undefined");
      }
      case OP_CONCAT:
      L_CONCAT : {
        SAVEPC();
        int b = ArgB(i), c = ArgC(i);
        // Registers B to C are joined, both included: B = 2 and C = 4 make 3 operands.
        // StringConcat wants the absolute index of the last one, hence local_base + c.
        LValue r = StringConcat(L, c - b + 1, cf->local_base + c);
        R[ArgA(i)] = r;
        L->MaybeCollect();
        NEXT();
      }
      case OP_JMP:
      L_JMP:
        // The offset counts from the following instruction, because pc has already moved on: 0
        // goes nowhere, and -1 repeats this jump.
        pc += ArgSBx(i);
        NEXT();
      case OP_EQ:
      L_EQ : {
        const LValue& b = RKB(i);
        const LValue& c = RKC(i);
        bool r;
        if (b.IsNumber() && c.IsNumber()) {
          r = b.AsNumber() == c.AsNumber();
        } else {
          SAVEPC();
          r = EqualsValues(L, b, c, false);
        }
        // The next instruction, normally a jump, is skipped when the outcome differs from A. With
        // A = 1 a true comparison runs the jump and a false one passes over it. OP_LT and OP_LE
        // work the same way.
        if (r != (ArgA(i) != 0)) pc++;
        NEXT();
      }
      case OP_LT:
      L_LT : {
        const LValue& b = RKB(i);
        const LValue& c = RKC(i);
        bool r;
        if (b.IsNumber() && c.IsNumber()) {
          r = b.AsNumber() < c.AsNumber();
        } else {
          SAVEPC();
          r = LessThanValues(L, b, c);
        }
        if (r != (ArgA(i) != 0)) pc++;
        NEXT();
      }
      case OP_LE:
      L_LE : {
        const LValue& b = RKB(i);
        const LValue& c = RKC(i);
        bool r;
        if (b.IsNumber() && c.IsNumber()) {
          r = b.AsNumber() <= c.AsNumber();
        } else {
          SAVEPC();
          r = LessEqualValues(L, b, c);
        }
        if (r != (ArgA(i) != 0)) pc++;
        NEXT();
      }
      case OP_TEST:
      L_TEST:
        if (R[ArgA(i)].Truthy() != (ArgC(i) != 0)) pc++;
        NEXT();
      case OP_TESTSET:
      L_TESTSET : {
        const LValue& v = R[ArgB(i)];
        // The value is copied only when the next instruction is not skipped, so the target
        // register stays untouched on the other path. This is how `a or b` keeps a when it is
        // true.
        if (v.Truthy() != (ArgC(i) != 0)) {
          pc++;
        } else {
          R[ArgA(i)] = v;
        }
        NEXT();
      }
      case OP_CALL:
      L_CALL : {
        SAVEPC();
        int a = ArgA(i);
        int ra = cf->local_base + a;
        // B = 0 means the arguments run up to top_, as left by an open call or vararg before this
        // one: with ra = 10 and top_ = 14 there are 3, in slots 11 to 13. C is one more than the
        // wanted results, so C = 3 asks for 2 and C = 0 for whatever comes back.
        int nargs = ArgB(i) ? ArgB(i) - 1 : L->top_ - ra - 1;
        int nret = ArgC(i) - 1;
        LFunction* callee;
        if (stack[ra].IsFunction()) {
          callee = stack[ra].AsFunction();
        } else {
          LValue fv = stack[ra];
          LValue m = L->metaOp1(fv, L->G->tm_call);
          if (!m.IsFunction()) L->RaiseErrorText("attempt to call a non-function object");
          callee = m.AsFunction();
          int top = ra + 1 + nargs;
          // A value with __call becomes the first argument of its metamethod. With ra = 10 and 2
          // arguments, slots 11 and 12 move to 12 and 13, the value goes to 11, the metamethod to
          // 10, and nargs becomes 3. The loop runs downwards so that no argument is overwritten
          // before it has moved.
          L->Reach(top + 1);
          for (int k = top; k > ra + 1; k--) stack[k] = stack[k - 1];
          stack[ra + 1] = fv;
          stack[ra] = m;
          nargs++;
        }
        CallFrame* nf = L->PushFrame();
        nf->fn = callee;
        nf->parent = cf;
        nf->pc = 0;
        nf->base = ra;
        nf->local_base = ra + 1;
        // Results land from the function's own slot upwards, over the function and its arguments,
        // which is where the caller's code expects them.
        nf->return_base = ra;
        nf->nargs = nargs;
        nf->nret = nret;
        nf->tail_call = 0;
        L->cf_ = nf;
        if (callee->is_g) {
          L->top_ = ra + 1 + nargs;
          L->CallHostFrame(nf);
          // After a host call the cached locals still describe the caller, so no RELOAD is needed.
          // For an open result count top_ is left at the end of the results, because the next
          // instruction reads its count from there.
          if (nret != kAllResults) FRAME_TOP();
          L->MaybeCollect();
          NEXT();
        }
        {
          const FunctionProto* p = callee->proto;
          if (!(p->is_vararg & kVarArgIsVarArg)) {
            // The common case of InitCallFrame, inline.
            int lb = ra + 1;
            int used = p->num_used_registers;
            int need = lb + (nargs > used ? nargs : used);
            L->Reach(need);
            int np = p->num_parameters;
            // Clears from the first missing parameter to the end of the frame, which also wipes
            // surplus arguments. With lb = 11, 2 parameters, 5 registers and 3 arguments, need is
            // 16 and slots 13 to 15 become nil, the third argument included.
            for (int k = lb + (nargs < np ? nargs : np); k < need; k++) stack[k] = kNil;
            L->top_ = lb + used;
            cf = nf;
            fn = callee;
            proto = p;
            code = p->code.data();
            pc = code;
            K = p->constants.data();
            R = stack + lb;
            NEXT();
          }
        }
        // For a vararg function InitCallFrame settles the layout, including local_base, so the
        // locals must be read back from the frame.
        L->InitCallFrame(nf);
        RELOAD();
        NEXT();
      }
      case OP_TAILCALL:
      L_TAILCALL : {
        SAVEPC();
        int a = ArgA(i);
        int ra = cf->local_base + a;
        int nargs = ArgB(i) ? ArgB(i) - 1 : L->top_ - ra - 1;
        LFunction* callee;
        if (stack[ra].IsFunction()) {
          callee = stack[ra].AsFunction();
        } else {
          LValue fv = stack[ra];
          LValue m = L->metaOp1(fv, L->G->tm_call);
          if (!m.IsFunction()) L->RaiseErrorText("attempt to call a non-function object");
          callee = m.AsFunction();
          int top = ra + 1 + nargs;
          L->Reach(top + 1);
          for (int k = top; k > ra + 1; k--) stack[k] = stack[k - 1];
          stack[ra + 1] = fv;
          stack[ra] = m;
          nargs++;
        }
        // Must come before the arguments are moved: closures that captured this frame's locals
        // have to take their values before those slots are overwritten.
        L->closeUpvalues(cf->local_base);
        if (callee->is_g) {
          // A host callee: call it for all results, then return them.
          CallFrame* nf = L->PushFrame();
          nf->fn = callee;
          nf->parent = cf;
          nf->pc = 0;
          nf->base = ra;
          nf->local_base = ra + 1;
          nf->return_base = ra;
          nf->nargs = nargs;
          nf->nret = kAllResults;
          nf->tail_call = 0;
          L->cf_ = nf;
          L->top_ = ra + 1 + nargs;
          L->CallHostFrame(nf);
          int n = L->top_ - ra;
          int rb = cf->return_base;
          int want = cf->nret;
          int cnt = want == kAllResults ? n : want;
          L->Reach(rb + cnt);
          // Fits the host's n results to what the original caller asked for, padding with nil. The
          // target lies below the source, so copying upwards does not overwrite a result still to
          // be read.
          for (int k = 0; k < cnt; k++) stack[rb + k] = k < n ? stack[ra + k] : kNil;
          L->top_ = rb + cnt;
          L->PopFrameTo(cf->idx);
          if (cf == base) return;
          RELOAD();
          if (want != kAllResults) FRAME_TOP();
          NEXT();
        }
        int b0 = cf->base;
        // The function and its arguments slide down onto the current frame, which is then reused,
        // so a chain of tail calls does not add frames. With b0 = 5, ra = 12 and 2 arguments,
        // slots 12 to 14 go to 5 to 7 and top_ becomes 8. return_base and nret stay, so the
        // results go to the original caller.
        for (int k = 0; k <= nargs; k++) stack[b0 + k] = stack[ra + k];
        L->top_ = b0 + 1 + nargs;
        cf->fn = callee;
        cf->base = b0;
        cf->local_base = b0 + 1;
        cf->nargs = nargs;
        cf->pc = 0;
        cf->tail_call++;
        L->InitCallFrame(cf);
        RELOAD();
        NEXT();
      }
      case OP_RETURN:
      L_RETURN : {
        // Looking at the head alone is enough because the list is taken to run from the highest
        // stack index down; if the head lies below this frame, there is nothing to close.
        if (L->open_upvalues_ && L->open_upvalues_->index >= cf->local_base) {
          L->closeUpvalues(cf->local_base);
        }
        int ra = cf->local_base + ArgA(i);
        int nres = ArgB(i) ? ArgB(i) - 1 : L->top_ - ra;
        int rb = cf->return_base;
        int want = cf->nret;
        int n = want == kAllResults ? nres : want;
        if (rb + n > L->reach_) {
          SAVEPC();
          L->Reach(rb + n);
        }
        // The wanted count decides: 1 result for 3 wanted is copied and followed by 2 nils, while
        // 3 results for 1 wanted lose the last two.
        int ncopy = n < nres ? n : nres;
        for (int k = 0; k < ncopy; k++) stack[rb + k] = stack[ra + k];
        for (int k = ncopy; k < n; k++) stack[rb + k] = kNil;
        L->top_ = rb + n;
        CallFrame* done = cf;
        L->PopFrameTo(cf->idx);
        // When the frame this Run was entered for is done, control goes back to host code, with
        // the results at return_base and top_ just past them. Otherwise RELOAD picks up the
        // caller, and FRAME_TOP must follow it to use the caller's register count.
        if (done == base) return;
        RELOAD();
        if (want != kAllResults) FRAME_TOP();
        NEXT();
      }
      case OP_FORLOOP:
      L_FORLOOP : {
        LValue* ra = R + ArgA(i);
        // ra[0] is the hidden counter, ra[1] the limit, ra[2] the step, and ra[3] the variable the
        // body sees, so assigning to that variable does not change the iteration. A zero step is
        // tested like a negative one.
        if (ra[0].IsNumber() && ra[1].IsNumber() && ra[2].IsNumber()) {
          double step = ra[2].AsNumber();
          double v = ra[0].AsNumber() + step;
          double limit = ra[1].AsNumber();
          StoreNumber(&ra[0], v);
          if (step > 0 ? v <= limit : v >= limit) {
            pc += ArgSBx(i);
            StoreNumber(&ra[3], v);
          } else {
            FRAME_TOP();
          }
          NEXT();
        }
        SAVEPC();
        if (!ra[0].IsNumber()) L->RaiseErrorText("for statement init must be a number");
        if (!ra[1].IsNumber()) L->RaiseErrorText("for statement limit must be a number");
        L->RaiseErrorText("for statement step must be a number");
      }
      case OP_FORPREP:
      L_FORPREP : {
        LValue* ra = R + ArgA(i);
        SAVEPC();
        if (!ra[0].IsNumber()) L->RaiseErrorText("for statement init must be a number");
        if (!ra[2].IsNumber()) L->RaiseErrorText("for statement step must be a number");
        // One step is taken off in advance, since the jump leads to OP_FORLOOP, which adds the
        // step before testing. For 1, 3, 1 the counter starts at 0, the body sees 1, 2 and 3, and
        // 4 ends the loop. The limit's kind is checked there, not here.
        ra[0] = LValue(ra[0].AsNumber() - ra[2].AsNumber());
        pc += ArgSBx(i);
        NEXT();
      }
      case OP_TFORLOOP:
      L_TFORLOOP : {
        SAVEPC();
        int a = ArgA(i);
        int ra = cf->local_base + a;
        int c = ArgC(i);
        // The iterator, its state and the control value are copied to ra + 3 to ra + 5, and the
        // call works on the copies. Its results replace them from ra + 3 on, so the originals
        // remain for the next round.
        stack[ra + 5] = stack[ra + 2];
        stack[ra + 4] = stack[ra + 1];
        stack[ra + 3] = stack[ra];
        LValue fv = stack[ra + 3];
        if (fv.IsFunction() && fv.AsFunction()->is_g) {
          // Host iterators (next, ipairs) are called inline.
          CallFrame* nf = L->PushFrame();
          nf->fn = fv.AsFunction();
          nf->parent = cf;
          nf->pc = 0;
          nf->base = ra + 3;
          nf->local_base = ra + 4;
          nf->return_base = ra + 3;
          nf->nargs = 2;
          nf->nret = c;
          nf->tail_call = 0;
          L->cf_ = nf;
          L->top_ = ra + 6;
          L->CallHostFrame(nf);
        } else {
          // A Lua function or a callable object goes through callR, which has finished when it
          // returns: the first result is read from ra + 3 straight away.
          L->top_ = ra + 6;
          L->callR(2, c, ra + 3);
        }
        FRAME_TOP();
        // pc points at the jump back to the body, which is applied here instead of being
        // dispatched. With that jump at index 9 and an offset of -5, pc goes to 4 and then 5, as
        // if the jump itself had run. A nil first result only steps over it and ends the loop.
        if (!stack[ra + 3].IsNil()) {
          stack[ra + 2] = stack[ra + 3];
          pc += ArgSBx(*pc);
        }
        pc++;
        NEXT();
      }
      case OP_SETLIST:
      L_SETLIST : {
        SAVEPC();
        int c = ArgC(i);
        // C = 0 means that the batch number did not fit and fills the whole next word, which pc
        // must pass so that it is not run as an instruction.
        if (c == 0) c = static_cast<int>(*pc++);
        LTable* t = R[ArgA(i)].AsTable();
        L->CheckTableWritable(t);
        int ra = cf->local_base + ArgA(i);
        int n = ArgB(i) ? ArgB(i) : L->top_ - ra - 1;
        // Batches count from 1, so batch 1 starts at index 1 and batch 2 at kSetListBatchSize + 1.
        // The product is widened to 64 bits before multiplying.
        int64_t off = static_cast<int64_t>(c - 1) * kSetListBatchSize;
        for (int k = 1; k <= n; k++) t->rawSetInt(off + k, stack[ra + k]);
        FRAME_TOP();
        NEXT();
      }
      case OP_CLOSE:
      L_CLOSE:
        L->closeUpvalues(cf->local_base + ArgA(i));
        NEXT();
      case OP_CLOSURE:
      L_CLOSURE : {
        SAVEPC();
        const auto& p = proto->protos[ArgBx(i)];
        LFunction* f = L->newNestedClosure(p, fn);
        R[ArgA(i)] = LValue::Object(f);
        // One word follows per upvalue and is read as data. MOVE captures a register of the
        // running frame by its absolute stack index, while GETUPVAL shares an upvalue this
        // function already holds.
        for (int k = 0; k < p->num_upvalues; k++) {
          uint32_t w = *pc++;
          if (OpOf(w) == OP_MOVE) {
            f->upvalues[k] = L->findUpvalue(cf->local_base + ArgB(w));
          } else if (OpOf(w) == OP_GETUPVAL) {
            f->upvalues[k] = fn->upvalues[ArgB(w)];
          }
        }
        // Saved a second time because pc has moved past the capture words since the first SAVEPC.
        SAVEPC();
        L->MaybeCollect();
        NEXT();
      }
      case OP_VARARG:
      L_VARARG : {
        int np = proto->num_parameters;
        int extra = cf->nargs - np;
        if (extra < 0) extra = 0;
        int b = ArgB(i);
        int wanted = b ? b - 1 : extra;
        int ra = cf->local_base + ArgA(i);
        if (ra + wanted > L->reach_) {
          SAVEPC();
          L->Reach(ra + wanted);
        }
        // The extra arguments stay below local_base, after the function slot and the named
        // parameters. With base = 10, 1 parameter and 3 arguments, extra is 2 and they sit in
        // slots 12 and 13. B = 3 wants exactly 2 values, padded with nil if fewer exist.
        int src = cf->base + np + 1;
        int limit = cf->local_base;
        for (int k = 0; k < wanted; k++) {
          stack[ra + k] = (k < extra && src + k < limit) ? stack[src + k] : kNil;
        }
        // Only the open form moves top_, since the call, return or SETLIST that follows works out
        // its count from it.
        if (b == 0) L->top_ = ra + wanted;
        NEXT();
      }
      case OP_NOP:
      L_NOP:
        NEXT();
      default:
        SAVEPC();
        L->RaiseErrorText("invalid instruction");
    }
  }
#undef SAVEPC
#undef RELOAD
#undef RKB
#undef RKC
#undef FRAME_TOP
#undef NEXT
#undef CHECK_CONTEXT
}

}  // namespace lua

/*
 * Carries the parts of a Lua state around the interpreter proper: setup and teardown, the memory
 * account, the value stack, object creation, metatables and field access, loading, and the calls
 * into the collector. The main state owns the Global, through which coroutines share one heap,
 * registry and globals table, and closing it frees them. Tables, functions and user data made for
 * scripts are charged to the account first, which may raise an error, and are then filled and
 * linked into the heap, which frees them later. Source text passes through the parser and compiler
 * into a prototype, is wrapped in a function, pushed and run by PCall. Metamethods are called by
 * pushing the function and its arguments on the same value stack.
 */
#include "lua/state.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "lua/compiler.h"
#include "lua/fiber.h"
#include "lua/gc.h"
#include "lua/lib.h"
#include "lua/number.h"
#include "lua/parse/parse.h"
#include "xxhash.h"

namespace lua {

// ---------------------------------------------------------------------------------------
// Values

const char* TypeName(LValueType t) {
  // The order must match the enumerators of LValueType, as the value is used as the index.
  static const char* const kNames[] = {"nil",      "boolean", "number", "string", "function",
                                       "userdata", "thread",  "table",  "channel"};
  // The unsigned cast turns a negative value into a large one, so a single comparison guards the
  // array on both sides.
  auto i = static_cast<unsigned>(t);
  return i < 9 ? kNames[i] : "upvalue";
}

// A hash of 0 is returned as 1, so 0 is never a result and stays free to mean "no hash".
uint64_t LString::ComputeHash(std::string_view s) {
  uint64_t h = XXH3_64bits(s.data(), s.size());
  return h == 0 ? 1 : h;
}

std::string PointerText(const void* p) {
  // Enough for "0x", 16 hex digits of a 64-bit address and the terminator, 19 characters.
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

// Runs no metamethods, so it cannot call a script or raise one's error. For the object types the
// text holds the address, for example "table: 0x...", which tells two live objects apart.
std::string LValue::String() const {
  switch (t_) {
    case LValueType::kNil:
      return "nil";
    case LValueType::kBool:
      return u_.b ? "true" : "false";
    case LValueType::kNumber:
      return NumberToString(u_.n);
    case LValueType::kString:
      return AsString()->str();
    default:
      return std::string(TypeName(t_)) + ": " + PointerText(u_.gc);
  }
}

// Text that is not a number yields 0, the same as a real zero; callers that must tell them apart
// have to parse for themselves.
double LVAsNumber(const LValue& v) {
  if (v.IsNumber()) return v.AsNumber();
  if (v.IsString()) {
    auto n = ParseNumber(v.AsString()->view());
    return n ? *n : 0;
  }
  return 0;
}

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[512];
  va_list ap2;
  // The first vsnprintf uses up ap, so the second pass needs its own copy, taken before that call.
  va_copy(ap2, ap);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string out;
  // n does not count the terminator: 511 characters fit the buffer, 512 take the second pass. A
  // negative n, a formatting failure, gives an empty string.
  if (n < static_cast<int>(sizeof buf)) {
    out.assign(buf, n < 0 ? 0 : n);
  } else {
    out.resize(n);
    // The n + 1 makes room for the terminator, which lands on the one std::string already keeps
    // after its last character.
    std::vsnprintf(out.data(), n + 1, fmt, ap2);
  }
  va_end(ap2);
  return out;
}

std::string ApiError::Error() const {
  std::string s = object.String();
  if (!stack_trace.empty()) {
    s += "\n";
    s += stack_trace;
  }
  return s;
}

// ---------------------------------------------------------------------------------------
// State construction

LState::LState(Global* g, const Options& o) : GCObject(LValueType::kThread), G(g), options_(o) {
  capacity_ = o.registry_size;
  max_capacity_ = o.registry_max_size;
  // The slots are allocated once and GrowStack merely raises capacity_, so the array has to cover
  // the largest capacity from the start. In return the slots never move while the state lives.
  stack_ = new LValue[PhysicalStackSlots(o)];
  int frames = o.call_stack_size;
  // Rounds up to a multiple of 8: 250 frames become 257 / 8 * 8 = 256.
  if (o.minimize_stack_memory) frames = (frames + 7) / 8 * 8;
  frames_.resize(frames);
}

LState::~LState() {
  // Close sets G to null on the main state, so one that was closed by hand is not closed twice.
  if (G != nullptr && G->main_thread == this) Close();
  if (fiber_ && fiber_->started() && !fiber_->finished()) {
    // Unwind the native frames of a coroutine dropped while suspended.
    kill_ = true;
    // kill_ has to be set before this resume, so that the fiber ends instead of going on with the
    // script. Its native frames may still use the value stack, which is therefore deleted last.
    fiber_->Resume();
  }
  DropFiber();
  delete[] stack_;
}

// Unusable options are replaced, not refused. The order then matters: heap first, then the tables
// and names that live in Global, and the libraries last, since they need all of these.
std::unique_ptr<LState> LState::NewState(Options o) {
  if (o.call_stack_size < 1) o.call_stack_size = kDefaultCallStackSize;
  if (o.registry_size < 128) o.registry_size = kDefaultRegistrySize;
  if (o.registry_max_size < o.registry_size) {
    // A maximum below the initial size means a stack that does not grow. With 0 here, GrowStack
    // computes a new capacity of 0 and raises "registry overflow" on the first request beyond the
    // initial size.
    o.registry_max_size = 0;
  } else if (o.registry_grow_step < 1) {
    o.registry_grow_step = 32;
  }
  auto* g = new Global();
  g->heap = std::make_unique<Heap>();
  std::unique_ptr<LState> L(new LState(g, o));
  // Made directly, not through newLTable, so the registry and globals tables are not charged to
  // the account. Linking them still gives them to the heap to free.
  g->registry = new LTable();
  g->registry->InitParts(0, 32);
  L->Link(g->registry, sizeof(LTable));
  g->global = new LTable();
  g->global->InitParts(0, 64);
  L->Link(g->global, sizeof(LTable));
  L->env_ = g->global;
  // The event names are made once, so a metamethod lookup can use a ready LString instead of
  // building one each time.
  g->tm_index = L->FixedStr("__index");
  g->tm_newindex = L->FixedStr("__newindex");
  g->tm_call = L->FixedStr("__call");
  g->tm_metatable = L->FixedStr("__metatable");
  g->tm_tostring = L->FixedStr("__tostring");
  g->tm_name = L->FixedStr("__name");
  for (size_t i = 0; i < Global::kTypeNames; ++i) {
    g->type_names[i] = L->FixedStr(TypeName(static_cast<LValueType>(i)));
  }
  // Both must be set before the libraries open; main_thread is also what marks this state as the
  // owner of Global.
  g->main_thread = L.get();
  g->current_thread = L.get();
  if (!o.skip_open_libs) OpenLibs(L.get());
  return L;
}

void LState::Link(GCObject* o, size_t bytes) { G->heap->Link(o, bytes); }

void LState::Close() {
  // A second call does nothing, which also keeps the freed Global from being touched again.
  if (closed_) return;
  stop_.fetch_add(1);
  for (std::FILE* f : G->temp_files) {
    if (f) std::fclose(f);
  }
  G->temp_files.clear();
  closed_ = true;
  if (G->main_thread == this) {
    // The main state owns the Global: free every collected object.
    Global* g = G;
    // The heap goes before the Global, because destroying a coroutine's LState still reads
    // G->main_thread. Afterwards this state has no Global, so operations that reach through G may
    // no longer be used on it.
    g->heap.reset();
    delete g;
    G = nullptr;
  }
}

// ---------------------------------------------------------------------------------------
// Memory account

std::string LState::MemoryLimitText(int64_t n) const {
  return Sprintf("memory limit exceeded: %" PRId64 " bytes allocated, limit is %" PRId64 " bytes",
                 n, account()->max_bytes_);
}

// A negative n gives bytes back and adds no collection debt. The total is changed before the check
// and is not rolled back when the error is raised. A limit of 0 means none.
void LState::TrackAlloc(int64_t n) {
  LState* a = account();
  a->allocated_bytes_ += n;
  if (n > 0) G->heap->AddDebt(static_cast<size_t>(n));
  if (a->max_bytes_ > 0 && a->allocated_bytes_ > a->max_bytes_) raiseMemoryLimit();
}

void LState::raiseMemoryLimit() { RaiseErrorText(MemoryLimitText(account()->allocated_bytes_)); }

// The form used by the object constructors. n must not be negative, because it goes to the debt as
// a size. It is called before the object is taken or allocated, so an error leaves nothing half
// built.
inline void LState::chargeObject(int64_t n) {
  LState* a = account();
  a->allocated_bytes_ += n;
  G->heap->AddDebt(static_cast<size_t>(n));
  if (a->max_bytes_ > 0 && a->allocated_bytes_ > a->max_bytes_) [[unlikely]] {
    raiseMemoryLimit();
  }
}

// Reports a passed limit as a status instead of raising, for callers that must clean up first. The
// refused n is counted in bytes_ as well, so Release gives back the full amount. It adds no
// collection debt.
base::Status HeldCharge::Charge(int64_t n) {
  if (account_->account_resets_ != resets_) {
    // The account was reset: what was charged before is no longer in it.
    resets_ = account_->account_resets_;
    bytes_ = 0;
  }
  account_->allocated_bytes_ += n;
  bytes_ += n;
  if (account_->max_bytes_ > 0 && account_->allocated_bytes_ > account_->max_bytes_) {
    return base::Error(account_->MemoryLimitText(account_->allocated_bytes_));
  }
  return base::Ok();
}

void HeldCharge::Release() {
  // After a reset the account no longer contains these bytes. Taking 100 off an account that was
  // reset to 0 would leave it at -100. Clearing bytes_ makes a second call harmless.
  if (account_->account_resets_ == resets_) account_->allocated_bytes_ -= bytes_;
  bytes_ = 0;
}

void LState::SetTableReadOnly(LTable* t, bool flag) {
  // A table made without a state, such as the globals table, has no owner; it gets one before the
  // flag is set.
  if (t->owner() == nullptr) t->set_owner(this);
  t->set_readonly(flag);
}

// ---------------------------------------------------------------------------------------
// Value stack

void LState::GrowStack(int n) {
  if (n <= capacity_) return;
  // Takes some slots more than asked so that the next pushes need no growth. With capacity 128,
  // step 32 and a maximum of 1000, a request for 130 gives 162 and charges 16 * 34 = 544 bytes.
  int newcap = std::min(n + options_.registry_grow_step, max_capacity_);
  if (newcap < n) RaiseErrorText("registry overflow");
  // Comes before capacity_ changes: if the charge raises, the stack keeps its old capacity.
  TrackAlloc(16 * static_cast<int64_t>(newcap - capacity_));
  capacity_ = newcap;
}

// Turns a relative index into an absolute slot, or -1 for none. With base 4 and top 10, index 1 is
// slot 4, -1 is slot 9, and -7 would be slot 3, below the frame, so -1. A positive index is not
// compared with the top; callers do that.
int LState::SlotOf(int idx) const {
  int base = CurBase();
  if (idx > 0) return base + idx - 1;
  if (idx == 0) return -1;
  int s = top_ + idx;
  return s < base ? -1 : s;
}

void LState::SetTop(int idx) {
  int base = CurBase();
  int n;
  if (idx >= 0) {
    n = base + idx;
  } else {
    // -1 keeps the top as it is and -2 drops one value. Going below the frame stops at its base,
    // so the caller's slots are not touched.
    n = top_ + idx + 1;
    if (n < base) n = base;
  }
  SetTopAbs(n);
}

// Handles the indices from the registry downwards as names for things that are not on the stack.
// Indices outside the frame read as nil.
LValue LState::getSlow(int idx) {
  if (idx > 0) {
    int s = CurBase() + idx - 1;
    return s < top_ ? stack_[s] : kNil;
  }
  if (idx == 0) return kNil;
  if (idx > kRegistryPseudoIndex) {
    int s = top_ + idx;
    return s < CurBase() ? kNil : stack_[s];
  }
  switch (idx) {
    case kRegistryPseudoIndex:
      return LValue::Object(G->registry);
    case kEnvironmentPseudoIndex:
      // Within a call this is the running function's own environment, otherwise that of the state.
      return cf_ ? LValue::Object(cf_->fn->env) : LValue::Object(env_);
    case kGlobalsPseudoIndex:
      return LValue::Object(G->global);
    default: {
      // Upvalues lie right below the globals index: kGlobalsPseudoIndex - 1 gives n = 1, the first
      // one. An n past the end or an empty slot reads as nil, but with no function running there
      // is nothing to look in and an error is raised.
      int n = kGlobalsPseudoIndex - idx;
      if (cf_ == nullptr) RaiseErrorText("no calling environment");
      if (n >= 1 && n <= static_cast<int>(cf_->fn->upvalues.size()) && cf_->fn->upvalues[n - 1]) {
        return cf_->fn->upvalues[n - 1]->Value();
      }
      return kNil;
    }
  }
}

// Writing to a stack index outside the frame is silently ignored; it does not extend the stack.
// The registry, environment and globals accept tables alone, since other code uses them as tables
// without asking.
void LState::Replace(int idx, const LValue& v) {
  if (idx > 0) {
    int s = CurBase() + idx - 1;
    if (s < top_) stack_[s] = v;
    return;
  }
  if (idx == 0) return;
  if (idx > kRegistryPseudoIndex) {
    int s = top_ + idx;
    if (s >= CurBase()) stack_[s] = v;
    return;
  }
  switch (idx) {
    case kRegistryPseudoIndex:
      if (!v.IsTable()) RaiseError("registry must be a table(%s)", TypeName(v.Type()));
      G->registry = v.AsTable();
      return;
    case kEnvironmentPseudoIndex:
      if (cf_ == nullptr) RaiseErrorText("no calling environment");
      if (!v.IsTable()) RaiseError("environment must be a table(%s)", TypeName(v.Type()));
      // Changes the function object, so the new environment also holds for its later calls.
      cf_->fn->env = v.AsTable();
      return;
    case kGlobalsPseudoIndex:
      if (!v.IsTable()) RaiseError("_G must be a table(%s)", TypeName(v.Type()));
      G->global = v.AsTable();
      return;
    default: {
      int n = kGlobalsPseudoIndex - idx;
      // Unlike the read in getSlow, a write without a running function is ignored here and raises
      // nothing.
      if (cf_ && n >= 1 && n <= static_cast<int>(cf_->fn->upvalues.size()) &&
          cf_->fn->upvalues[n - 1]) {
        cf_->fn->upvalues[n - 1]->SetValue(v);
      }
    }
  }
}

void LState::Pop(int n) {
  for (int i = 0; i < n; i++) {
    if (GetTop() == 0) RaiseErrorText("register underflow");
    // The slot is cleared so that a popped object is not kept alive by a leftover reference. With
    // fewer than n values, those present are gone by the time the underflow is raised.
    stack_[--top_] = kNil;
  }
}

// Puts v before the value now at idx: inserting x at 2 into a, b, c gives a, x, b, c. Index 0 and
// indices below the frame mean its first slot.
void LState::Insert(const LValue& v, int idx) {
  int p = SlotOf(idx);
  if (idx == 0) p = CurBase();
  if (p < 0) p = CurBase();
  // Past the top there is nothing to shift; the stack is extended to include the slot.
  if (p >= top_) {
    SetTopAbs(p + 1);
    stack_[p] = v;
    return;
  }
  if (p < CurBase()) p = CurBase();
  // Makes room first, since growing the stack can raise, and at this point no value has moved. The
  // shift then runs from the top down so that no value is overwritten before it is copied.
  Push(kNil);
  for (int i = top_ - 1; i > p; i--) stack_[i] = stack_[i - 1];
  stack_[p] = v;
}

void LState::Remove(int idx) {
  int p = SlotOf(idx);
  // An index that names no live slot of this frame is ignored.
  if (p < 0 || p >= top_ || p < CurBase()) return;
  for (int i = p; i < top_ - 1; i++) stack_[i] = stack_[i + 1];
  stack_[--top_] = kNil;
}

// ---------------------------------------------------------------------------------------
// Constructors

LString* LState::NewString(std::string_view s) {
  // A dead string whose buffer suits this size is reused before a new one is made. This function
  // charges nothing to the memory account itself; the size goes to the heap through Link, where a
  // reused short string counts as its header alone.
  if (LString* o = G->heap->TakeFreeString(s.size())) {
    o->Reset(s);
    G->heap->Link(o, sizeof(LString) + (s.size() <= Heap::kShortString ? 0 : s.size()));
    return o;
  }
  if (s.size() > Heap::kMediumString && s.size() <= Heap::kLargeString) {
    // With the whole buffer of its class, to be recycled in it once dead.
    std::string b;
    // Reserving the full class size, not just s.size(), is what lets this buffer later serve
    // another string of the same class.
    b.reserve(Heap::LargeCapacity(s.size()));
    b.assign(s.data(), s.size());
    auto* o = new LString(std::move(b));
    G->heap->Link(o, sizeof(LString) + s.size());
    return o;
  }
  return NewString(std::string(s));
}

LString* LState::NewString(std::string&& s) {
  // Medium and very large strings skip the search for a free one and keep the caller's buffer, so
  // their text is not copied.
  if (s.size() <= Heap::kShortString ||
      (s.size() > Heap::kMediumString && s.size() <= Heap::kLargeString)) {
    if (LString* o = G->heap->TakeFreeString(s.size())) {
      o->Reset(s);
      G->heap->Link(o, sizeof(LString) + (s.size() <= Heap::kShortString ? 0 : s.size()));
      return o;
    }
  }
  // Read before the move, which leaves s without its text.
  size_t n = s.size();
  auto* o = new LString(std::move(s));
  G->heap->Link(o, sizeof(LString) + n);
  return o;
}

// The string is owned by Global and not linked into the heap, so collections do not free it and
// the pointer stays good until the main state closes.
LString* LState::FixedStr(std::string_view s) {
  auto sp = FixedString(std::string(s));
  LString* p = sp.get();
  G->fixed_strings.push_back(std::move(sp));
  return p;
}

namespace {
// What the account is charged for a table of narr array slots and nhash hash slots (negative
// counts as none), and for a closure of n upvalues.
int64_t tableCharge(int64_t narr, int64_t nhash) {
  // Four array slots and two hash slots cost 112 + 64 + 96 = 272 bytes.
  return 112 + (narr > 0 ? 16 * narr : 0) + (nhash > 0 ? 48 * nhash : 0);
}
// Two upvalues make 56 + 16 = 72 bytes.
int64_t functionCharge(int64_t n) { return 56 + 8 * n; }
}  // namespace

LTable* LState::newLTable(int64_t narr, int64_t nhash) {
  if (narr < 0) narr = 0;
  if (nhash < 0) nhash = 0;
  const int64_t charge = tableCharge(narr, nhash);
  // Charged before a table is taken from the heap, so an error raised here loses no object. The
  // result is not yet reachable from a root; the caller has to store it before a collection can
  // run.
  chargeObject(charge);
  LTable* t = G->heap->TakeFreeTable();
  if (t == nullptr) t = new LTable();
  t->set_owner(this);
  t->InitParts(narr, nhash);
  G->heap->Link(t, sizeof(LTable) + static_cast<size_t>(charge));
  return t;
}

// Compares without charging, so a refusal leaves the account as it was, while chargeObject adds
// first and raises afterwards.
base::Status LState::roomForTable(int narr, int nhash) const {
  const int64_t need = tableCharge(narr, nhash);
  const LState* a = account();
  if (a->max_bytes_ > 0 && a->allocated_bytes_ + need > a->max_bytes_) {
    return base::Error(MemoryLimitText(a->allocated_bytes_ + need));
  }
  return base::Ok();
}

base::Result<LTable*> LState::TryCreateTable(int narr, int nhash) {
  ZV_RETURN_IF_ERROR(roomForTable(narr, nhash));
  // The limit check inside newLTable sees the same sum that was just accepted, so it does not
  // raise here.
  return newLTable(narr, nhash);
}

base::Status LState::TryChargeTable(int narr, int nhash) {
  ZV_RETURN_IF_ERROR(roomForTable(narr, nhash));
  // No collection debt: nothing new is made.
  account()->allocated_bytes_ += tableCharge(narr, nhash);
  return base::Ok();
}

// Neither checks the limit nor adds debt; it just counts a function object that is used again in
// place as if it were new.
void LState::ChargeRenewedFunction(int n) { account()->allocated_bytes_ += functionCharge(n); }

base::Status LState::TryRenewTable(LTable* t, int narr, int nhash) {
  // The charge comes first, so on an error t still has its old contents. On success the same
  // object is emptied and sized anew, and references to it stay valid.
  ZV_RETURN_IF_ERROR(TryChargeTable(narr, nhash));
  if (narr < 0) narr = 0;
  if (nhash < 0) nhash = 0;
  t->Clear();
  t->set_owner(this);
  t->InitParts(narr, nhash);
  return base::Ok();
}

LFunction* LState::newLFunctionL(std::shared_ptr<FunctionProto> proto, LTable* env, int n) {
  chargeObject(functionCharge(n));
  LFunction* f = G->heap->TakeFreeFunction();
  if (f == nullptr) f = new LFunction();
  f->is_g = false;
  f->env = env;
  // The plain pointer is taken before the move on the next line empties proto. The reference in
  // proto_ref keeps the prototype alive as long as the function has it.
  f->proto = proto.get();
  f->proto_ref = std::move(proto);
  f->upvalues.assign(n, nullptr);
  G->heap->Link(f, sizeof(LFunction) + 8 * n);
  return f;
}

LFunction* LState::newNestedClosure(const std::shared_ptr<FunctionProto>& proto,
                                    LFunction* encloser) {
  const int n = proto->num_upvalues;
  // If the heap does not hold the root prototype for this encloser, the closure takes a shared
  // reference of its own. If it does, the plain pointer set below is enough, and making a closure
  // touches no reference count; the prototype then lives through the root.
  if (!G->heap->HoldsRoot(proto->root, encloser)) return newLFunctionL(proto, encloser->env, n);
  chargeObject(functionCharge(n));
  LFunction* f = G->heap->TakeFreeFunction();
  if (f == nullptr) f = new LFunction();
  f->is_g = false;
  f->env = encloser->env;
  f->proto = proto.get();
  f->upvalues.assign(n, nullptr);
  G->heap->Link(f, sizeof(LFunction) + 8 * n);
  return f;
}

LFunction* LState::newLFunctionG(LGFunction fn, LTable* env, int n) {
  chargeObject(functionCharge(n));
  LFunction* f = G->heap->TakeFreeFunction();
  if (f == nullptr) f = new LFunction();
  f->is_g = true;
  // A recycled object may come from a Lua function, so the kind, environment and function pointer
  // are set anew before it is linked.
  f->env = env;
  f->gfn = fn;
  f->upvalues.assign(n, nullptr);
  G->heap->Link(f, sizeof(LFunction) + 8 * n);
  return f;
}

LFunction* LState::NewFunction(LGFunction fn) { return newLFunctionG(fn, env_, 0); }

LFunction* LState::NewFunction(LGClosure fn) {
  // gfn stays null; the callable with its captured state is in gclosure.
  LFunction* f = newLFunctionG(nullptr, env_, 0);
  f->gclosure = std::move(fn);
  return f;
}

LFunction* LState::NewClosure(LGFunction fn, std::initializer_list<LValue> upvalues) {
  LFunction* f = newLFunctionG(fn, env_, static_cast<int>(upvalues.size()));
  int i = 0;
  for (const LValue& v : upvalues) {
    Upvalue* uv = G->heap->TakeFreeUpvalue();
    if (uv == nullptr) uv = new Upvalue();
    // Each value goes into an upvalue made for this function alone, already closed, so it does not
    // refer to a stack slot and is not shared with other closures.
    uv->closed = v;
    G->heap->Link(uv, sizeof(Upvalue));
    f->upvalues[i++] = uv;
  }
  return f;
}

LFunction* LState::NewFunctionFromProto(std::shared_ptr<FunctionProto> proto) {
  // The count is read in its own statement because std::move in the call would leave proto empty.
  int n = proto->num_upvalues;
  return newLFunctionL(std::move(proto), env_, n);
}

LUserData* LState::NewUserData() {
  TrackAlloc(40);
  auto* u = new LUserData();
  u->env = env_;
  Link(u, sizeof(LUserData));
  return u;
}

// ---------------------------------------------------------------------------------------
// Conversions

int64_t LState::ToInt64(int i) {
  LValue v = Get(i);
  if (v.IsNumber()) return TruncToInt64(v.AsNumber());
  if (v.IsString()) {
    auto n = ParseNumber(v.AsString()->view());
    return n ? TruncToInt64(*n) : 0;
  }
  return 0;
}

// Converts strings and numbers; other values give "", not their type name, and no __tostring is
// called.
std::string LState::ToString(int i) {
  LValue v = Get(i);
  if (v.IsString()) return v.AsString()->str();
  if (v.IsNumber()) return NumberToString(v.AsNumber());
  return "";
}

LTable* LState::ToTable(int i) {
  LValue v = Get(i);
  return v.IsTable() ? v.AsTable() : nullptr;
}

LFunction* LState::ToFunction(int i) {
  LValue v = Get(i);
  return v.IsFunction() ? v.AsFunction() : nullptr;
}

// ---------------------------------------------------------------------------------------
// Metatables and fields

LValue LState::metatable(const LValue& v, bool raw) {
  LValue mt;
  switch (v.Type()) {
    case LValueType::kTable:
      mt = v.AsTable()->metatable;
      break;
    case LValueType::kUserData:
      mt = v.AsUserData()->metatable;
      break;
    default:
      mt = G->builtin_mts[static_cast<int>(v.Type())];
  }
  if (!raw && mt.IsTable()) {
    LValue p = mt.AsTable()->RawGetString(G->tm_metatable);
    if (!p.IsNil()) return p;
  }
  return mt;
}

void LState::SetMetatable(const LValue& v, const LValue& mt) {
  if (!mt.IsNil() && !mt.IsTable()) {
    RaiseError("metatable must be a table or nil, but got %s", TypeName(mt.Type()));
  }
  switch (v.Type()) {
    case LValueType::kTable:
      // A read-only table is protected against a new metatable too, not just against new fields.
      CheckTableWritable(v.AsTable());
      v.AsTable()->SetMetatable(mt);
      break;
    case LValueType::kUserData:
      v.AsUserData()->metatable = mt;
      break;
    default:
      // Affects the whole type: a metatable set through one string applies to every string in all
      // coroutines of this Global.
      G->builtin_mts[static_cast<int>(v.Type())] = mt;
  }
}

LValue LState::metaOp1(const LValue& v, LString* event) {
  // Raw, so a __metatable field hides the metatable from scripts without switching off its
  // metamethods.
  LValue mt = metatable(v, true);
  if (!mt.IsTable()) return kNil;
  return mt.AsTable()->RawGetString(event);
}

LValue LState::metaOp1(const LValue& v, std::string_view event) {
  LValue mt = metatable(v, true);
  if (!mt.IsTable()) return kNil;
  return mt.AsTable()->RawGetString(event);
}

LValue LState::metaOp2(const LValue& a, const LValue& b, std::string_view event) {
  LValue m = metaOp1(a, event);
  // The left operand's handler wins; the right one is asked when the left has none.
  if (m.IsNil()) m = metaOp1(b, event);
  return m;
}

// Calls with exactly one result and takes it off again, so the stack is as high afterwards as
// before. The result is copied out before its slot is cleared.
LValue LState::CallValue(const LValue& fn, std::initializer_list<LValue> args) {
  Push(fn);
  for (const LValue& a : args) Push(a);
  callR(static_cast<int>(args.size()), 1, -1);
  LValue r = stack_[top_ - 1];
  stack_[--top_] = kNil;
  return r;
}

// Follows __index from object to object. If t lacks the key and its __index is a table p, the loop
// goes on with p as though p had been indexed. A missing key ends in nil for a table and in an
// error for other types. The limit on steps ends chains that lead back to themselves.
LValue LState::getField(const LValue& obj, const LValue& key) {
  LValue cur = obj;
  for (int i = 0; i < kMaxIndexChain; i++) {
    if (cur.IsTable()) {
      LValue v = cur.AsTable()->RawGet(key);
      if (!v.IsNil()) return v;
    }
    LValue h = metaOp1(cur, G->tm_index);
    if (h.IsNil()) {
      if (cur.IsTable()) return kNil;
      RaiseError("attempt to index a non-table object(%s) with key '%s'", TypeName(cur.Type()),
                 key.String().c_str());
    }
    // The handler receives the object the search has reached, which after some steps is not the
    // one first indexed.
    if (h.IsFunction()) return CallValue(h, {cur, key});
    cur = h;
  }
  RaiseErrorText("too many recursions in gettable");
}

LValue LState::getFieldString(const LValue& obj, LString* key) {
  LValue cur = obj;
  for (int i = 0; i < kMaxIndexChain; i++) {
    if (cur.IsTable()) {
      // The same walk as getField, but with a lookup made for string keys that avoids a copy until
      // the value is found.
      const LValue* p = cur.AsTable()->FindStr(key);
      if (p && !p->IsNil()) return *p;
    }
    LValue h = metaOp1(cur, G->tm_index);
    if (h.IsNil()) {
      if (cur.IsTable()) return kNil;
      RaiseError("attempt to index a non-table object(%s) with key '%s'", TypeName(cur.Type()),
                 key->str().c_str());
    }
    if (h.IsFunction()) return CallValue(h, {cur, LValue::Str(key)});
    cur = h;
  }
  RaiseErrorText("too many recursions in gettable");
}

void LState::RawSet(LTable* t, const LValue& key, const LValue& v) {
  // NaN is unequal to itself, so a value stored under it could not be found again.
  if (key.IsNumber() && std::isnan(key.AsNumber())) RaiseErrorText("table index is NaN");
  if (key.IsNil()) RaiseErrorText("table index is nil");
  CheckTableWritable(t);
  t->rawSet(key, v);
}

void LState::RawSetInt(LTable* t, int64_t n, const LValue& v) {
  CheckTableWritable(t);
  t->rawSetInt(n, v);
}

void LState::setField(const LValue& obj, const LValue& key, const LValue& value) {
  LValue cur = obj;
  for (int i = 0; i < kMaxIndexChain; i++) {
    if (cur.IsTable()) {
      LTable* t = cur.AsTable();
      // Checked on each table reached, before looking for a handler, so a read-only table refuses
      // the assignment even if its __newindex would send it elsewhere.
      CheckTableWritable(t);
      // A key that already has a value is overwritten directly; __newindex is consulted for absent
      // keys.
      if (!t->RawGet(key).IsNil()) {
        RawSet(t, key, value);
        return;
      }
    }
    LValue h = metaOp1(cur, G->tm_newindex);
    if (h.IsNil()) {
      if (cur.IsTable()) {
        RawSet(cur.AsTable(), key, value);
        return;
      }
      RaiseError("attempt to index a non-table object(%s) with key '%s'", TypeName(cur.Type()),
                 key.String().c_str());
    }
    if (h.IsFunction()) {
      Push(h);
      Push(cur);
      Push(key);
      Push(value);
      // No results are asked for, so the four pushed values are gone and the stack is back at its
      // old height.
      callR(3, 0, -1);
      return;
    }
    cur = h;
  }
  RaiseErrorText("too many recursions in settable");
}

void LState::setFieldString(const LValue& obj, LString* key, const LValue& value) {
  LValue cur = obj;
  for (int i = 0; i < kMaxIndexChain; i++) {
    if (cur.IsTable()) {
      LTable* t = cur.AsTable();
      // This check covers both raw writes below, which go to the table directly. A string key can
      // be neither nil nor NaN, so the key checks of RawSet are not needed.
      CheckTableWritable(t);
      const LValue* p = t->FindStr(key);
      if (p && !p->IsNil()) {
        t->rawSetString(key, value);
        return;
      }
    }
    LValue h = metaOp1(cur, G->tm_newindex);
    if (h.IsNil()) {
      if (cur.IsTable()) {
        cur.AsTable()->rawSetString(key, value);
        return;
      }
      RaiseError("attempt to index a non-table object(%s) with key '%s'", TypeName(cur.Type()),
                 key->str().c_str());
    }
    if (h.IsFunction()) {
      Push(h);
      Push(cur);
      Push(LValue::Str(key));
      Push(value);
      callR(3, 0, -1);
      return;
    }
    cur = h;
  }
  RaiseErrorText("too many recursions in settable");
}

LValue LState::GetField(const LValue& obj, std::string_view name) {
  // Makes a string object for the name on each call; code that looks up the same name often is
  // better served by getFieldString with a kept key.
  return getFieldString(obj, NewString(name));
}

void LState::SetField(const LValue& obj, std::string_view name, const LValue& v) {
  setFieldString(obj, NewString(name), v);
}

void LState::Register(std::string_view name, LGFunction fn) {
  SetGlobal(name, LValue::Object(NewFunction(fn)));
}

// ---------------------------------------------------------------------------------------
// Language operations

int64_t LState::ObjLen(const LValue& v) {
  // Strings answer with their byte count before __len is looked up. For tables __len comes first
  // and the border second. A handler result that is not a number counts as 0, and so do types
  // without a length.
  if (v.IsString()) return static_cast<int64_t>(v.AsString()->size());
  LValue m = metaOp1(v, "__len");
  if (m.IsFunction()) {
    LValue r = CallValue(m, {v});
    return r.IsNumber() ? TruncToInt64(r.AsNumber()) : 0;
  }
  if (v.IsTable()) return v.AsTable()->Len();
  return 0;
}

// ---------------------------------------------------------------------------------------
// Loading

namespace {
#if defined(ZV_SANITIZER_ADDRESS)
// The first value is the free stack needed to compile in place, the second the size of the stack
// used otherwise. Both sanitizer builds get more, because instrumented frames are larger.
constexpr size_t kCompileStackNeed = 32 << 20;
constexpr size_t kCompileStackSize = 64 << 20;
#elif defined(ZV_SANITIZER_THREAD)
constexpr size_t kCompileStackNeed = 6 << 20;
constexpr size_t kCompileStackSize = 32 << 20;
#else
constexpr size_t kCompileStackNeed = 4 << 20;
constexpr size_t kCompileStackSize = 16 << 20;
#endif
}  // namespace

base::Result<LFunction*> LState::Load(std::string_view source, std::string_view chunk_name,
                                      ApiError* err) {
  // Parsing, compiling and freeing the tree recurse once per level of the tree, which the
  // parser bounds; a caller on a small stack (a coroutine's) gets a large one for them.
  base::Result<std::shared_ptr<FunctionProto>> proto = base::Error(kFiberStackError);
  // proto starts out as the stack error and keeps it if the lambda could not be run. The tree is
  // local to the lambda, so freeing it, which is recursive too, also happens on the large stack.
  RunWithStack(kCompileStackNeed, kCompileStackSize, [&] {
    auto tree = parse::Parse(source, chunk_name);
    proto = tree.ok() ? Compile(*tree, chunk_name)
                      : base::Result<std::shared_ptr<FunctionProto>>(tree.error());
  });
  if (!proto.ok()) {
    // err may be null. The same error is also returned, so callers that do not need the Lua error
    // object can leave it out.
    if (err) {
      err->type = ApiErrorType::kSyntax;
      err->object = Str(proto.error().ToString());
      err->stack_trace.clear();
      err->cause = proto.error();
    }
    return proto.error();
  }
  return NewFunctionFromProto(std::move(*proto));
}

base::Result<LFunction*> LState::LoadFile(const std::string& path, ApiError* err) {
  std::string src;
  // An empty path means standard input, read to its end before parsing.
  if (path.empty()) {
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    src = ss.str();
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::string msg = "open " + path + ": " + std::strerror(errno);
      if (err) {
        err->type = ApiErrorType::kFile;
        err->object = Str(msg);
        err->stack_trace.clear();
        err->cause = base::Error(msg);
      }
      return base::Error(msg);
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    src = ss.str();
  }
  if (!src.empty() && src[0] == '#') {
    size_t nl = src.find('\n');
    src = nl == std::string::npos ? std::string() : src.substr(nl);
  }
  return Load(src, path, err);
}

std::optional<ApiError> LState::DoString(std::string_view source) {
  ApiError err;
  auto fn = Load(source, "<string>", &err);
  if (!fn.ok()) return err;
  Push(LValue::Object(*fn));
  // On success the chunk's results are left on the stack for the caller. Syntax errors return
  // before anything is pushed.
  return PCall(0, kAllResults, nullptr);
}

std::optional<ApiError> LState::DoFile(const std::string& path) {
  ApiError err;
  auto fn = LoadFile(path, &err);
  if (!fn.ok()) return err;
  Push(LValue::Object(*fn));
  return PCall(0, kAllResults, nullptr);
}

// ---------------------------------------------------------------------------------------
// Pins, garbage collection

LState::Pin::Pin(LState* L, std::vector<LValue>* v) : L_(L) { L->pins_.push_back(v); }
// Removes the newest entry without checking that it is its own, so pins on a state must end in
// reverse order of creation, as nested scopes do. The pinned vector has to outlive its Pin.
LState::Pin::~Pin() { L_->pins_.pop_back(); }

void LState::CollectGarbage() { G->heap->Collect(G, true); }
// Lets a caller collect now, while its objects are reachable, if the next bytes would bring a
// collection on anyway.
void LState::CollectGarbageIfWithin(size_t bytes) {
  if (G->heap->WouldCollectWithin(bytes)) G->heap->Collect(G);
}
void LState::SealHeap() { G->heap->Seal(G); }
size_t LState::SealedObjects() const { return G->heap->sealed_count(); }
void LState::MaybeCollect() {
  // Does nothing until the heap says a collection is due, so it is meant to be called often, at
  // points where live objects can be reached.
  if (G->heap->ShouldCollect()) G->heap->Collect(G);
}
size_t LState::HeapBytes() const { return G->heap->live_bytes(); }
size_t LState::HeapObjects() const { return G->heap->count(); }

void LState::printReg() {
  std::fprintf(stderr, "-------------------------\n");
  std::fprintf(stderr, "thread: %s\n", PointerText(this).c_str());
  std::fprintf(stderr, "top: %d\n", top_);
  if (cf_) {
    std::fprintf(stderr, "function base: %d\n", cf_->base);
    std::fprintf(stderr, "return base: %d\n", cf_->return_base);
  } else {
    std::fprintf(stderr, "(vm not started)\n");
  }
  std::fprintf(stderr, "local base: %d\n", cf_ ? cf_->local_base : 0);
  // Prints absolute slots from 0, so the slots of outer calls are included and not just the
  // current frame.
  for (int i = 0; i < top_; i++) std::fprintf(stderr, "%d %s\n", i, stack_[i].String().c_str());
  std::fprintf(stderr, "-------------------------\n");
}

}  // namespace lua

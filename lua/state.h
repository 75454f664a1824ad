// LState is one Lua thread: a value stack of fixed capacity (5120 slots by default), a stack
// of call frames (256 by default), the memory account with its limit, the read-only bypass
// counter and an optional cancellation context, plus the Global record it shares with the
// coroutines made from it (registry, globals, per-kind metatables and the collector's heap).
//
// A state and its coroutines are used by one host thread at a time; nothing here is locked
// except what the comments say (the stop flag and contexts may be touched from other threads).
//
// Errors are raised as C++ exceptions of type LuaError carrying an ApiError; PCall catches
// them. Host code that keeps values across calls into Lua must anchor them on the value stack
// or in the registry: the collector (gc.cc) only sees the roots of the state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "lua/context.h"
#include "lua/function.h"
#include "lua/global_cache.h"
#include "lua/table.h"
#include "lua/value.h"

namespace lua {

inline constexpr int kAllResults = -1;
inline constexpr int kRegistryPseudoIndex = -10000;
inline constexpr int kEnvironmentPseudoIndex = -10001;
inline constexpr int kGlobalsPseudoIndex = -10002;
inline constexpr int kMaxIndexChain = 100;
inline constexpr int kSetListBatchSize = 50;
inline constexpr int kDefaultCallStackSize = 256;
inline constexpr int kDefaultRegistrySize = 5120;

inline constexpr const char* kMemoryLimitFormat =
    "memory limit exceeded: %d bytes allocated, limit is %d bytes";
inline constexpr const char* kReadonlyError = "Attempt to modify a readonly table";
inline constexpr const char* kResumeRunningError = "can not resume a running thread";
inline constexpr const char* kResumeDeadError = "can not resume a dead thread";
inline constexpr const char* kResumeDepthError = "too many nested coroutine resumes";
inline constexpr const char* kFiberStackError = "not enough memory for a coroutine stack";
// How many coroutines may be resumed inside one another.
inline constexpr int kMaxResumeDepth = 200;

enum class ApiErrorType { kSyntax = 0, kFile = 1, kRun = 2, kHandler = 3, kHost = 4 };

// The error a protected call, Load or Resume returns. Object stays valid until the state
// next runs Lua code or collects garbage.
struct ApiError {
  ApiErrorType type = ApiErrorType::kRun;
  LValue object;
  std::string stack_trace;
  std::optional<base::Error> cause;
  std::string Error() const;
};

// The call parameters of CallByParam.
struct P {
  LValue fn;
  int nret = 0;
  bool protect = false;
  LFunction* handler = nullptr;
};

// What raising a Lua error throws.
struct LuaError {
  ApiError err;
};

struct Options;
int PhysicalStackSlots(const Options& o);

struct Options {
  int call_stack_size = kDefaultCallStackSize;
  int registry_size = kDefaultRegistrySize;
  int registry_max_size = 0;
  int registry_grow_step = 0;
  bool skip_open_libs = false;
  bool include_host_stack_trace = false;
  bool minimize_stack_memory = false;
};

// Slots a value stack is made with: room for its largest size and a few spare.
inline int PhysicalStackSlots(const Options& o) {
  return (o.registry_size > o.registry_max_size ? o.registry_size : o.registry_max_size) + 8;
}

struct CallFrame {
  int idx = 0;
  LFunction* fn = nullptr;
  CallFrame* parent = nullptr;
  int pc = 0;
  int base = 0;
  int local_base = 0;
  int return_base = 0;
  int nargs = 0;
  int nret = 0;
  // Tail calls this frame has absorbed; each stands for one level of the stack. Wide enough
  // that an endless tail-call loop cut by the time limit cannot wrap it.
  int64_t tail_call = 0;
};

struct Debug {
  CallFrame* frame = nullptr;
  std::string name, what, source;
  int current_line = 0, n_upvalues = 0, line_defined = 0, last_line_defined = 0;
};

class Fiber;
class Heap;
class HeldCharge;

struct Global {
  LState* main_thread = nullptr;
  LState* current_thread = nullptr;
  LTable* registry = nullptr;
  LTable* global = nullptr;
  LValue builtin_mts[9];
  std::unique_ptr<Heap> heap;
  std::vector<std::FILE*> temp_files;
  int32_t gccount = 0;
  // Interned names of the metamethod events.
  LString* tm_index = nullptr;
  LString* tm_newindex = nullptr;
  LString* tm_call = nullptr;
  LString* tm_metatable = nullptr;
  LString* tm_tostring = nullptr;
  LString* tm_name = nullptr;
  // The names TypeName gives, fixed, by type (the last one for every type past the others):
  // type() answers one of the same few on every call, with no string made for it.
  static constexpr size_t kTypeNames = 10;
  LString* type_names[kTypeNames] = {};
  LString* TypeNameString(LValueType t) const {
    const auto i = static_cast<size_t>(t);
    return type_names[i < kTypeNames - 1 ? i : kTypeNames - 1];
  }
  // Fixed strings (library names, events) kept alive for the Global's lifetime.
  std::vector<std::shared_ptr<LString>> fixed_strings;
  // Host values of the libraries (io default files and such).
  std::map<std::string, std::shared_ptr<void>> lib_data;
  // A number the host keeps with the state for its own library functions (the scripting
  // host: when the current run began), shared by the state's coroutines.
  int64_t host_word = 0;
  // Values the host keeps alive between its uses of the state, outside any table a script can
  // reach (the scripting host's tables and closures renewed from run to run): every collection
  // marks them.
  std::vector<LValue> host_roots;
  // The host's own record for the state (the scripting host's run cache), dropped with it.
  std::shared_ptr<void> host_data;
  // Where the state's functions found the globals they read (the virtual machine's).
  GlobalCache globals;
  // Instructions left before the virtual machine next tests the running state's context. One
  // countdown for the state and its coroutines, carried across nested runs (pcall, metamethods,
  // callbacks, resumes), so that no pattern of many short runs escapes the test. Spent (zero or
  // less) once a test found the context done: every later instruction tests again.
  static constexpr int32_t kContextCheckInterval = 256;
  int32_t context_countdown = kContextCheckInterval;
};

class LState : public GCObject {
 public:
  // A new main state with the standard libraries unless options.skip_open_libs.
  static std::unique_ptr<LState> NewState(Options options = Options());
  ~LState() override;

  // ---- memory account ----
  void TrackAlloc(int64_t n);
  void ResetMemoryUsage() {
    account()->allocated_bytes_ = 0;
    account()->account_resets_++;
  }
  void SetMemoryLimit(int64_t n) { account()->max_bytes_ = n; }
  int64_t GetAllocatedBytes() const { return account()->allocated_bytes_; }
  int64_t GetMemoryLimit() const { return account()->max_bytes_; }
  std::string MemoryLimitText(int64_t n) const;

  // ---- read-only tables ----
  int ReadonlyBypass() const { return readonly_bypass_; }
  void SetTableReadOnly(LTable* t, bool flag);
  bool IsTableReadOnly(LTable* t) const { return t->readonly(); }
  // Runs fn with writes to read-only tables allowed (a template: no std::function to build).
  template <typename F>
  void WithTableReadOnlyBypass(F&& fn) {
    readonly_bypass_++;
    struct Guard {
      LState* L;
      ~Guard() { L->readonly_bypass_--; }
    } guard{this};
    fn();
  }

  // ---- stack ----
  int GetTop() const { return top_ - CurBase(); }
  // How many results the caller of the running host function keeps (kAllResults: all it
  // returns); 0 for a call made as a statement, whose results are dropped as it returns.
  int ResultsWanted() const { return cf_ != nullptr ? cf_->nret : kAllResults; }
  void SetTop(int idx);
  LValue Get(int idx) {
    // A host function's own arguments, inline: the common case of every argument check.
    if (idx > 0) {
      int s = CurBase() + idx - 1;
      return s < top_ ? stack_[s] : kNil;
    }
    return getSlow(idx);
  }
  void Replace(int idx, const LValue& v);
  void Push(const LValue& v) {
    Reach(top_ + 1);
    stack_[top_++] = v;
  }
  void Pop(int n);
  void Insert(const LValue& v, int idx);
  void Remove(int idx);
  void PushNumber(double x) { Push(LValue(x)); }
  void PushString(std::string_view s) { Push(LValue::Str(NewString(s))); }
  void PushBool(bool b) { Push(LValue::Bool(b)); }
  void PushNil() { Push(kNil); }

  // ---- constructors ----
  LString* NewString(std::string_view s);
  LString* NewString(const char* s) { return NewString(std::string_view(s)); }
  LString* NewString(std::string&& s);
  // A fixed string shared with compiled constants (fast key comparison); kept by the Global.
  LString* FixedStr(std::string_view s);
  LValue Str(std::string_view s) { return LValue::Str(NewString(s)); }
  LTable* NewTable() { return newLTable(32, 32); }
  LTable* CreateTable(int narr, int nhash) { return newLTable(narr, nhash); }
  base::Result<LTable*> TryCreateTable(int narr, int nhash);
  // Makes `t`, a table of this state that only the host holds (no value a script can still
  // reach refers to it), into what TryCreateTable(narr, nhash) would make: empty, writable,
  // without metatable, owned and charged as a new table, refused the same way at the memory
  // limit (and then left as it was). The object stays, so it leaves no garbage behind.
  base::Status TryRenewTable(LTable* t, int narr, int nhash);
  // Charges the account what TryCreateTable(narr, nhash) charges for a new table, refused the
  // same way (with nothing charged): for a table the host refills in place of a new one.
  base::Status TryChargeTable(int narr, int nhash);
  // Charges a closure that the host keeps and calls again in place of a new one
  // (newLFunctionL's charge, without the collection debt of a new object).
  void ChargeRenewedFunction(int n);
  LTable* newLTable(int64_t narr, int64_t nhash);
  LFunction* NewFunction(LGFunction fn);
  LFunction* NewFunction(LGClosure fn);
  LFunction* NewClosure(LGFunction fn, std::initializer_list<LValue> upvalues);
  LFunction* NewFunctionFromProto(std::shared_ptr<FunctionProto> proto);
  LFunction* newLFunctionL(std::shared_ptr<FunctionProto> proto, LTable* env, int n);
  // A closure of `proto`, nested in the prototype of `encloser` (the running closure), in its
  // environment: without a share of the prototype when the heap holds its root.
  LFunction* newNestedClosure(const std::shared_ptr<FunctionProto>& proto, LFunction* encloser);
  LFunction* newLFunctionG(LGFunction fn, LTable* env, int n);
  LUserData* NewUserData();
  // A coroutine of this state; cancel is set when this state has a context. Its value stack
  // is charged to this state's account (and may raise the memory-limit error); the native
  // stack it runs on is charged from its first resume until it finishes or is collected.
  LState* NewThread(std::function<void()>* cancel = nullptr);

  // ---- conversions ----
  bool ToBool(int i) { return Get(i).Truthy(); }
  int64_t ToInt64(int i);
  int ToInt(int i) { return static_cast<int>(ToInt64(i)); }
  double ToNumber(int i) { return LVAsNumber(Get(i)); }
  std::string ToString(int i);
  LTable* ToTable(int i);
  LFunction* ToFunction(int i);

  // ---- language operations ----
  int64_t ObjLen(const LValue& v);
  std::string Concat(std::initializer_list<LValue> values);
  bool LessThan(const LValue& a, const LValue& b);
  bool Equal(const LValue& a, const LValue& b);
  bool LessEqual(const LValue& a, const LValue& b);

  // ---- loading ----
  // Parses and compiles a chunk; errors are ApiErrorType::kSyntax.
  base::Result<LFunction*> Load(std::string_view source, std::string_view chunk_name,
                                ApiError* err = nullptr);
  base::Result<LFunction*> LoadString(std::string_view source) { return Load(source, "<string>"); }
  base::Result<LFunction*> LoadFile(const std::string& path, ApiError* err = nullptr);
  // Load and run in protected mode; all results are left on the stack.
  std::optional<ApiError> DoString(std::string_view source);
  std::optional<ApiError> DoFile(const std::string& path);
  void Register(std::string_view name, LGFunction fn);

  // ---- metatables and fields ----
  LValue metatable(const LValue& v, bool raw);
  LValue GetMetatable(const LValue& v) { return metatable(v, false); }
  void SetMetatable(const LValue& v, const LValue& mt);
  LValue metaOp1(const LValue& v, LString* event);
  LValue metaOp1(const LValue& v, std::string_view event);
  LValue metaOp2(const LValue& a, const LValue& b, std::string_view event);
  LValue getField(const LValue& obj, const LValue& key);
  LValue getFieldString(const LValue& obj, LString* key);
  void setField(const LValue& obj, const LValue& key, const LValue& value);
  void setFieldString(const LValue& obj, LString* key, const LValue& value);
  LValue GetField(const LValue& obj, std::string_view name);
  void SetField(const LValue& obj, std::string_view name, const LValue& v);
  LValue GetTable(const LValue& obj, const LValue& key) { return getField(obj, key); }
  void SetTable(const LValue& obj, const LValue& key, const LValue& v) { setField(obj, key, v); }
  LValue GetGlobal(std::string_view name) { return GetField(LValue::Object(G->global), name); }
  void SetGlobal(std::string_view name, const LValue& v) {
    SetField(LValue::Object(G->global), name, v);
  }
  void RawSet(LTable* t, const LValue& key, const LValue& v);
  void RawSetInt(LTable* t, int64_t n, const LValue& v);
  void CheckTableWritable(LTable* t) {
    if (t->readonly() && readonly_bypass_ <= 0) RaiseError(kReadonlyError);
  }

  // ---- calls and errors ----
  void Call(int nargs, int nret) { callR(nargs, nret, -1); }
  std::optional<ApiError> PCall(int nargs, int nret, LFunction* errfunc = nullptr);
  void callR(int nargs, int nret, int rbase);
  // Pushes p.fn and args, then Call or (with p.protect) PCall.
  std::optional<ApiError> CallByParam(const P& p, std::initializer_list<LValue> args);
  // A protected call of a host function with one argument.
  std::optional<ApiError> GPCall(LGFunction fn, const LValue& data);
  // Calls fn with the arguments, wanting one result.
  LValue CallValue(const LValue& fn, std::initializer_list<LValue> args);
  [[noreturn]] void RaiseError(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  [[noreturn]] void RaiseErrorText(std::string msg, int level = 1);
  [[noreturn]] void Error(const LValue& v, int level);
  [[noreturn]] void ThrowValue(const LValue& v, bool with_trace);
  std::string where(int level, bool skip_host);
  std::string Where(int level) { return where(level, false); }
  std::string stackTrace(int level);
  bool GetStack(int level, Debug* dbg);
  LValue GetInfo(std::string_view what, Debug* dbg, const LValue& fn, std::string* err);
  std::string frameFuncName(CallFrame* f, bool* is_chunk);
  std::string formattedFrameFuncName(CallFrame* f);
  std::string findLocal(CallFrame* f, int n);
  // Whether slot n of frame f (LocalBase + n - 1) lies inside the value stack.
  bool LocalSlotInStack(const CallFrame* f, int n) const;
  // Locals, upvalues and environments (the debug library's operations).
  std::string GetLocal(const Debug& dbg, int n, LValue* value);
  std::string SetLocal(const Debug& dbg, int n, const LValue& v);
  std::string GetUpvalue(LFunction* fn, int n, LValue* value);
  std::string SetUpvalue(LFunction* fn, int n, const LValue& v);
  LValue GetFEnv(const LValue& obj);
  void SetFEnv(const LValue& obj, const LValue& env);

  // ---- auxiliary API ----
  LValue CheckAny(int n);
  int64_t CheckInt64(int n);
  int CheckInt(int n) { return static_cast<int>(CheckInt64(n)); }
  double CheckNumber(int n);
  LString* CheckLString(int n);
  std::string CheckString(int n) { return CheckLString(n)->str(); }
  bool CheckBool(int n);
  LTable* CheckTable(int n);
  LFunction* CheckFunction(int n);
  LUserData* CheckUserData(int n);
  LState* CheckThread(int n);
  void CheckType(int n, LValueType t);
  void CheckTypes(int n, std::initializer_list<LValueType> ts);
  int CheckOption(int n, std::initializer_list<const char*> options);
  int64_t OptInt64(int n, int64_t d);
  int OptInt(int n, int d) { return static_cast<int>(OptInt64(n, d)); }
  double OptNumber(int n, double d);
  std::string OptString(int n, std::string_view d);
  bool OptBool(int n, bool d);
  LTable* OptTable(int n, LTable* d);
  LFunction* OptFunction(int n, LFunction* d);
  [[noreturn]] void ArgError(int n, std::string_view msg);
  [[noreturn]] void TypeError(int n, LValueType t);
  LValue FindTable(LTable* t, std::string_view name, int hint);
  LValue RegisterModule(std::string_view name,
                        std::initializer_list<std::pair<const char*, LGFunction>> fns);
  LTable* SetFuncs(LTable* t, std::initializer_list<std::pair<const char*, LGFunction>> fns,
                   std::initializer_list<LValue> upvalues = {});
  void PreloadModule(std::string_view name, LGFunction loader);
  LValue GetMetaField(const LValue& v, std::string_view event) { return metaOp1(v, event); }
  LValue CallMeta(const LValue& v, std::string_view event);
  LValue ToStringMeta(const LValue& v);
  LValue NewTypeMetatable(std::string_view name);
  LValue GetTypeMetatable(std::string_view name);

  // ---- upvalues ----
  Upvalue* findUpvalue(int idx);
  void closeUpvalues(int idx);
  void closeAllUpvalues();

  // ---- coroutines ----
  // Resume refuses (kFailed, the thread untouched) a running, normal or dead thread, a
  // resume nested kMaxResumeDepth deep, and a first resume whose native stack would exceed
  // the memory limit or cannot be mapped.
  enum class ResumeState { kFinished = 0, kYielded = 1, kFailed = 2 };
  ResumeState Resume(LState* th, LFunction* fn, int nargs_on_caller, std::optional<ApiError>* err,
                     int* nresults);
  int Yield(int nvalues);  // yields the top nvalues, returns the number of resume values
  std::string Status(LState* th);
  void XMoveTo(LState* other, int n);
  bool IsCoroutine() const { return parent_ != nullptr; }

  // ---- contexts ----
  void SetContext(std::shared_ptr<Context> ctx);
  std::shared_ptr<Context> GetContext() const { return ctx_; }
  // The context without a reference of its own, for a host function that only reads it.
  Context* ContextPtr() const { return ctx_.get(); }
  std::shared_ptr<Context> RemoveContext();
  // Raises the context's error when it is done (host functions call this in long loops).
  void CheckInterrupt() {
    if (ctx_ && ctx_->Done()) RaiseErrorText(ctx_->Err());
  }

  // ---- garbage collection ----
  // Collects every object that the state's roots no longer reach. Safe between runs and
  // from host functions that keep no unanchored values.
  void CollectGarbage();
  // Collects now when allocating `bytes` more would start a collection anyway: a host that
  // runs the state under a lock calls this before taking it, so that the run itself rarely
  // collects.
  void CollectGarbageIfWithin(size_t bytes);
  // Collects, then seals the objects the state reaches now (see Heap::Seal in gc.h): a host
  // calls it once a set of objects that it keeps for the state's life is built, so that later
  // collections need not mark through that set again. Safe where CollectGarbage is.
  void SealHeap();
  size_t HeapBytes() const;
  size_t HeapObjects() const;
  size_t SealedObjects() const;

  // ---- closing ----
  void Close();
  bool IsClosed() const { return closed_; }

  // Debugging dump of the value stack to standard error.
  void printReg();

  // Pins host-held values for the collector while a host function calls back into Lua.
  class Pin {
   public:
    Pin(LState* L, std::vector<LValue>* v);
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

   private:
    LState* L_;
  };

  // ----- internals shared by the VM, the collector and the libraries -----
  Global* G = nullptr;
  LState* parent_ = nullptr;
  LTable* env_ = nullptr;
  bool dead_ = false;
  Options options_;
  std::atomic<int32_t> stop_{0};
  LValue* stack_ = nullptr;
  int top_ = 0;
  int capacity_ = 0;
  // Every slot from reach_ up holds nil: each write above the slots already in use is first
  // checked against it (Reach), so that the collector clears only the slots written since it
  // last ran, not the whole value stack.
  int reach_ = 0;
  int max_capacity_ = 0;
  std::vector<CallFrame> frames_;
  int sp_ = 0;
  CallFrame* cf_ = nullptr;
  bool wrapped_ = false;
  Upvalue* open_upvalues_ = nullptr;
  bool has_error_func_ = false;
  bool panic_traceback_ = true;
  std::shared_ptr<Context> ctx_;
  std::function<void()> ctx_cancel_;
  int readonly_bypass_ = 0;
  int64_t allocated_bytes_ = 0;
  int64_t max_bytes_ = 0;
  uint64_t account_resets_ = 0;      // ResetMemoryUsage calls (see HeldCharge)
  LState* account_owner_ = nullptr;  // coroutines charge the state that made them
  std::unique_ptr<Fiber> fiber_;
  std::unique_ptr<HeldCharge> fiber_charge_;  // the fiber's stack, while it is mapped
  int resume_depth_ = 0;                      // coroutines resumed around this one
  bool resume_refused_ = false;               // the last Resume failed before running
  void DropFiber();
  int xfer_n_ = 0;   // values handed to the resumer
  int xfer_in_ = 0;  // values handed in by the resumer
  std::optional<ApiError> xfer_err_;
  bool kill_ = false;
  bool closed_ = false;
  void FiberMain();
  std::vector<std::vector<LValue>*> pins_;
  int host_depth_ = 0;

  LState* account() { return account_owner_ ? account_owner_ : this; }
  const LState* account() const { return account_owner_ ? account_owner_ : this; }
  // The memory-limit error a new table of narr and nhash slots would meet, else OK.
  base::Status roomForTable(int narr, int nhash) const;
  int CurBase() const { return cf_ ? cf_->local_base : 0; }
  LValue getSlow(int idx);
  void GrowStack(int n);
  // Makes slots below n writable: grows the stack to hold them and raises reach_ to n.
  void Reach(int n) {
    if (n > reach_) {
      if (n > capacity_) GrowStack(n);
      reach_ = n;
    }
  }
  void SetTopAbs(int n) {
    Reach(n);
    for (int i = n; i < top_; i++) stack_[i] = kNil;
    for (int i = top_; i < n; i++) stack_[i] = kNil;
    top_ = n;
  }
  int SlotOf(int idx) const;
  CallFrame* PushFrame() {
    if (sp_ >= static_cast<int>(frames_.size())) RaiseErrorText("stack overflow");
    CallFrame* f = &frames_[sp_];
    f->idx = sp_;
    sp_++;
    return f;
  }
  void InitCallFrame(CallFrame* f);
  void CallHostFrame(CallFrame* f);
  void PopFrameTo(int sp) {
    sp_ = sp;
    cf_ = sp_ > 0 ? &frames_[sp_ - 1] : nullptr;
  }
  // Runs the VM until the frame `base` returns.
  void Execute(CallFrame* base);
  void MaybeCollect();
  // Allocation bookkeeping of the collector.
  void Link(GCObject* o, size_t bytes);
  // TrackAlloc's charge of a new object (n > 0), inlined where the state makes its objects.
  inline void chargeObject(int64_t n);
  [[noreturn]] void raiseMemoryLimit();

  explicit LState(Global* g, const Options& o);
};

// Host memory charged to a state's memory account only while it is held: a pattern match's
// match list and backtrack stack, a result still being built. Charge adds to the account
// before the memory is made and returns the memory-limit error instead of raising it (the
// collector is not told: the memory is not its). Release, or the destructor, gives back
// everything charged, so the account is exact again once the memory is freed; charges made
// before a ResetMemoryUsage are not given back after it. Lives on the stack of the host code
// that holds the memory, on the state's thread.
class HeldCharge {
 public:
  explicit HeldCharge(LState* L) : account_(L->account()), resets_(account_->account_resets_) {}
  ~HeldCharge() { Release(); }
  HeldCharge(const HeldCharge&) = delete;
  HeldCharge& operator=(const HeldCharge&) = delete;

  base::Status Charge(int64_t n);
  void Release();
  int64_t bytes() const { return bytes_; }

 private:
  LState* account_;
  uint64_t resets_;
  int64_t bytes_ = 0;
};

std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace lua

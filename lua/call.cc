// Calls, errors, protected calls, tracebacks and upvalue lists of LState.
#include <execinfo.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "lua/fiber.h"
#include "lua/gc.h"
#include "lua/number.h"
#include "lua/state.h"

namespace lua {

// ---------------------------------------------------------------------------------------
// Frames

void LState::InitCallFrame(CallFrame* f) {
  // On entry the arguments lie from local_base upward; what follows fits them to the registers
  // that the function expects.
  int lb = f->local_base;
  if (f->fn->is_g) {
    // A host function has no fixed registers: its top marks exactly the arguments passed.
    top_ = lb + f->nargs;
    return;
  }
  const FunctionProto* p = f->fn->proto;
  int np = p->num_parameters;
  int nargs = f->nargs;
  int used = p->num_used_registers;
  if (!(p->is_vararg & kVarArgIsVarArg)) {
    // Surplus arguments are cleared along with unused registers. With lb = 10, two parameters,
    // four arguments and five registers, need is 15, slots 12 to 14 become nil and top_ is 15;
    // with one argument, clearing starts at 11.
    int need = lb + std::max(nargs, used);
    Reach(need);
    int from = nargs < np ? lb + nargs : lb + np;
    for (int i = from; i < need; i++) stack_[i] = kNil;
    top_ = lb + used;
    return;
  }
  // Missing parameters are filled with nil and counted as passed, so nvar below cannot go
  // negative.
  if (nargs < np) {
    Reach(lb + np);
    for (int i = lb + nargs; i < lb + np; i++) stack_[i] = kNil;
    nargs = np;
  }
  int nlb = lb + nargs;
  int need = nlb + used;
  Reach(need);
  // The fixed parameters move above the extra arguments, which stay below the new local_base. With
  // lb = 10, one parameter, three arguments and four registers, the parameter goes from 10 to 13,
  // the extras stay at 11 and 12, slots 14 to 16 become nil and top_ is 17.
  for (int i = 0; i < np; i++) {
    stack_[nlb + i] = stack_[lb + i];
    stack_[lb + i] = kNil;
  }
  int nvar = nargs - np;
  for (int i = nlb + np; i < need; i++) stack_[i] = kNil;
  top_ = need;
  f->local_base = nlb;
  if (p->is_vararg & kVarArgNeedsArg) {
    LTable* t = newLTable(nvar, 0);
    // The table takes the slot right after the fixed parameters and is stored there before it is
    // filled, so the stack refers to it during the allocations that follow.
    stack_[nlb + np] = LValue::Object(t);
    for (int i = 0; i < nvar; i++) t->rawSetInt(i + 1, stack_[lb + np + i]);
    t->rawSetString(NewString("n"), LValue(static_cast<double>(nvar)));
  }
}

namespace {
// Counts the host calls in progress on a state. The destructor lowers the count even when an error
// unwinds through the call.
struct HostDepth {
  LState* L;
  explicit HostDepth(LState* l) : L(l) { L->host_depth_++; }
  ~HostDepth() { L->host_depth_--; }
};
}  // namespace

void LState::CallHostFrame(CallFrame* f) {
  int n;
  {
    HostDepth d(this);
    n = f->fn->CallHost(this);
  }
  if (n < 0) n = 0;
  // Example: return_base 5, top 12, two results returned and three wanted. Slots 10 and 11 go to 5
  // and 6, slot 7 becomes nil, slots 8 to 11 are cleared and top_ becomes 8.
  int wanted = f->nret == kAllResults ? n : f->nret;
  int src = top_ - n;
  int rb = f->return_base;
  int end = rb + wanted;
  Reach(end);
  // The results move down to the function's slot (src > rb: a forward copy), missing ones
  // read nil, and the slots between them and the old top are cleared (SetTopAbs's rule).
  int moved = n < wanted ? n : wanted;
  LValue* st = stack_;
  for (int i = 0; i < moved; i++) st[rb + i] = st[src + i];
  for (int i = moved; i < wanted; i++) st[rb + i] = kNil;
  for (int i = end; i < top_; i++) st[i] = kNil;
  top_ = end;
  PopFrameTo(f->idx);
}

namespace {
// Native stack kept free below every call from the host into Lua: raising an error and
// running a host function need some, and coroutine stacks are small.
#if defined(ZV_SANITIZER_ADDRESS) || defined(ZV_SANITIZER_THREAD)
constexpr size_t kNativeStackMargin = 256 << 10;
#else
constexpr size_t kNativeStackMargin = 48 << 10;
#endif
}  // namespace

void LState::callR(int nargs, int nret, int rbase) {
  if (NativeStackLeft() < kNativeStackMargin) RaiseErrorText("stack overflow");
  // The function lies just below its arguments: with top 20 and three arguments, base is 16. A
  // negative rbase puts the results over the function's own slot.
  int base = top_ - nargs - 1;
  if (rbase < 0) rbase = base;
  LValue fv = stack_[base];
  LFunction* fn;
  if (fv.IsFunction()) {
    fn = fv.AsFunction();
  } else {
    LValue m = metaOp1(fv, G->tm_call);
    if (!m.IsFunction()) RaiseErrorText("attempt to call a non-function object");
    fn = m.AsFunction();
    Push(kNil);
    // The called object becomes the first argument of its handler, so the arguments move up one
    // slot, from the top down so that none is overwritten before it is copied. With base 16 and
    // three arguments, 17 to 19 go to 18 to 20, the object goes to 17 and the handler to 16.
    for (int i = top_ - 1; i > base + 1; i--) stack_[i] = stack_[i - 1];
    stack_[base + 1] = fv;
    stack_[base] = m;
    nargs++;
  }
  CallFrame* parent = cf_;
  CallFrame* f = PushFrame();
  f->fn = fn;
  f->parent = parent;
  f->pc = 0;
  f->base = base;
  f->local_base = base + 1;
  f->return_base = rbase;
  f->nargs = nargs;
  f->nret = nret;
  f->tail_call = 0;
  cf_ = f;
  top_ = base + 1 + nargs;
  InitCallFrame(f);
  if (fn->is_g) {
    CallHostFrame(f);
  } else {
    Execute(f);
  }
  // A fixed result count sets the top exactly. With kAllResults the top stays where the callee
  // left it, which tells the caller how many results there are.
  if (nret != kAllResults) SetTopAbs(rbase + nret);
}

// ---------------------------------------------------------------------------------------
// Errors

void LState::RaiseErrorText(std::string msg, int level) {
  if (!has_error_func_) closeAllUpvalues();
  // Level 1 means the innermost Lua frame, since where skips host frames; level 0 leaves the
  // message without a position.
  if (level > 0) msg = where(level - 1, true) + " " + msg;
  ApiError e;
  e.type = ApiErrorType::kRun;
  e.object = Str(msg);
  if (panic_traceback_) e.stack_trace = stackTrace(0);
  throw LuaError{std::move(e)};
}

void LState::RaiseError(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[1024];
  va_list ap2;
  // The first formatting pass uses up ap, so a second pass for long messages needs its own copy.
  va_copy(ap2, ap);
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string msg;
  if (n < static_cast<int>(sizeof buf)) {
    msg.assign(buf, n < 0 ? 0 : n);
  } else {
    msg.resize(n);
    // n excludes the terminator, hence n + 1. A message of 1023 bytes still fits the buffer; one
    // of 1024 comes here.
    std::vsnprintf(msg.data(), n + 1, fmt, ap2);
  }
  va_end(ap2);
  RaiseErrorText(std::move(msg), 1);
}

void LState::Error(const LValue& v, int level) {
  // Only strings get a position in front. Any other value is thrown unchanged, and level has no
  // effect on it.
  if (v.IsString()) RaiseErrorText(v.AsString()->str(), level);
  ThrowValue(v, panic_traceback_);
}

void LState::ThrowValue(const LValue& v, bool with_trace) {
  if (!has_error_func_) closeAllUpvalues();
  ApiError e;
  e.type = ApiErrorType::kRun;
  e.object = v;
  if (with_trace) e.stack_trace = stackTrace(0);
  throw LuaError{std::move(e)};
}

namespace {
// A text dump of the host thread's call stack, at most 4096 bytes.
std::string HostStackDump() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  // A null result from backtrace_symbols gives an empty dump. The loop ends after the line that
  // crosses 4096 bytes, and the resize below cuts that line.
  for (int i = 0; names != nullptr && i < n && out.size() < 4096; i++) {
    out += names[i];
    out += '\n';
  }
  // backtrace_symbols returns one block holding all the names, so a single free releases them.
  std::free(names);
  if (out.size() > 4096) out.resize(4096);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\0')) out.pop_back();
  return out;
}
}  // namespace

// Runs the function and arguments on top of the stack and turns a thrown error into a return
// value. No value means success, with the results on the stack; on error the stack is cut back to
// the function's slot. The frame depth and base are recorded first because the failed call leaves
// its frames in place.
std::optional<ApiError> LState::PCall(int nargs, int nret, LFunction* errfunc) {
  int sp = sp_;
  int base = top_ - nargs - 1;
  bool saved_tb = panic_traceback_;
  bool saved_hef = has_error_func_;
  panic_traceback_ = false;
  if (errfunc) has_error_func_ = true;
  std::optional<ApiError> err;
  try {
    Call(nargs, nret);
  } catch (LuaError& e) {
    err = std::move(e.err);
  } catch (const FiberKill&) {
    // A FiberKill is not an error that Lua code may catch: the flags are restored and it travels
    // on, without the handler being run.
    panic_traceback_ = saved_tb;
    has_error_func_ = saved_hef;
    throw;
  } catch (const std::exception& e) {
    err = ApiError{ApiErrorType::kHost, Str(e.what()), "", std::nullopt};
    if (options_.include_host_stack_trace)
      err->stack_trace = HostStackDump() + "\n" + stackTrace(0);
  }
  panic_traceback_ = saved_tb;
  has_error_func_ = saved_hef;
  if (err) {
    if (errfunc) {
      // The handler runs on top of the failed frames, before they are dropped, so it can still
      // inspect them through GetStack.
      Push(LValue::Object(errfunc));
      Push(err->object);
      bool tb2 = panic_traceback_;
      panic_traceback_ = false;
      try {
        Call(1, 1);
        ApiError h;
        h.type = ApiErrorType::kHandler;
        // The handler's single result replaces the error value, and the original type and trace
        // are discarded with it.
        h.object = stack_[top_ - 1];
        err = std::move(h);
      } catch (LuaError& e2) {
        err = std::move(e2.err);
        // If the handler itself fails, its own error is reported instead of the first, with a
        // trace taken at that point.
        err->stack_trace = stackTrace(0);
      } catch (const FiberKill&) {
        panic_traceback_ = tb2;
        throw;
      } catch (const std::exception& e2) {
        err = ApiError{ApiErrorType::kHost, Str(e2.what()), stackTrace(0), std::nullopt};
      }
      panic_traceback_ = tb2;
    } else if (err->stack_trace.empty()) {
      // The trace has to be taken before PopFrameTo below, while cf_ still leads through the
      // frames that failed. A trace that came with the error is kept.
      err->stack_trace = stackTrace(0);
    }
    // Keep the error value reachable while the frames are dropped.
    LValue obj = err->object;
    PopFrameTo(sp);
    // This removes the function, its arguments and all that was left above them.
    SetTopAbs(base < 0 ? 0 : base);
    (void)obj;
  }
  PopFrameTo(sp);
  return err;
}

std::optional<ApiError> LState::CallByParam(const P& p, std::initializer_list<LValue> args) {
  Push(p.fn);
  for (const LValue& a : args) Push(a);
  int n = static_cast<int>(args.size());
  if (p.protect) return PCall(n, p.nret, p.handler);
  // Without protection an error leaves as an exception, so an empty return value always means
  // success.
  Call(n, p.nret);
  return std::nullopt;
}

std::optional<ApiError> LState::GPCall(LGFunction fn, const LValue& data) {
  Push(LValue::Object(NewFunction(fn)));
  Push(data);
  // data is the sole argument of fn, and on success all its results stay on the stack.
  return PCall(1, kAllResults, nullptr);
}

// ---------------------------------------------------------------------------------------
// Positions and tracebacks

bool LState::GetStack(int level, Debug* dbg) {
  dbg->frame = nullptr;
  // Only a walk that skips over a tail-call count lands on the bottom frame, not a level that
  // was negative to begin with.
  if (level < 0) return false;
  CallFrame* f = cf_;
  int64_t rest = level;
  while (rest > 0 && f != nullptr) {
    // A Lua frame counts for itself and for each tail call it absorbed. If the current frame has
    // absorbed two, level 3 is its parent, while level 1 falls among the tail calls, leaves rest
    // at -2 and yields the bottom frame.
    rest -= f->fn->is_g ? 1 : 1 + f->tail_call;
    f = f->parent;
  }
  if (rest == 0 && f != nullptr) {
    dbg->frame = f;
    return true;
  }
  if (rest < 0 && sp_ > 0) {
    dbg->frame = &frames_[0];
    return true;
  }
  dbg->frame = nullptr;
  return false;
}

static int CurrentLine(const CallFrame* f) {
  const FunctionProto* p = f->fn->proto;
  // pc already points past the instruction being run. A frame that has not started uses entry 0; a
  // position past the table uses the last line, or the line of definition if the table is empty.
  int pc = f->pc - 1;
  if (pc < 0) pc = 0;
  if (pc >= static_cast<int>(p->dbg_source_positions.size())) {
    return p->dbg_source_positions.empty() ? p->line_defined : p->dbg_source_positions.back();
  }
  return p->dbg_source_positions[pc];
}

static std::string FrameWhere(const CallFrame* f) {
  if (f->fn->is_g) return "[G]:";
  return f->fn->proto->source_name + ":" + std::to_string(CurrentLine(f)) + ":";
}

std::string LState::where(int level, bool skip_host) {
  Debug d;
  if (!GetStack(level, &d)) return "";
  // Host frames have no source line, so the search goes outward until a Lua frame is found or the
  // levels run out, which gives an empty string.
  if (d.frame->fn->is_g && skip_host) return where(level + 1, skip_host);
  return FrameWhere(d.frame);
}

std::string LState::frameFuncName(CallFrame* f, bool* is_chunk) {
  *is_chunk = false;
  if (f->parent == nullptr) {
    *is_chunk = true;
    return parent_ != nullptr ? "corountine" : "main chunk";
  }
  auto anon = [](CallFrame* fr) {
    if (fr->fn->is_g) return std::string("(anonymous)");
    const FunctionProto* p = fr->fn->proto;
    return "<" + p->source_name + ":" + std::to_string(p->line_defined) + ">";
  };
  CallFrame* parent = f->parent;
  if (!parent->fn->is_g) {
    const FunctionProto* p = parent->fn->proto;
    int pc = parent->pc - 1;
    // A function has no name of its own here: the name is the one its caller used at the call
    // instruction, looked up by the caller's pc.
    for (const auto& c : p->dbg_calls) {
      if (c.pc == pc) {
        // After a tail call the frame runs another function than the one the call site names, so a
        // Lua function is then described by its source and line.
        if (c.name == "?" || (f->tail_call > 0 && !f->fn->is_g)) return anon(f);
        return c.name;
      }
    }
  }
  return anon(f);
}

std::string LState::formattedFrameFuncName(CallFrame* f) {
  bool chunk;
  std::string name = frameFuncName(f, &chunk);
  if (chunk) return name;
  // A leading '(' or '<' marks a description rather than a name, so it is not quoted.
  if (!name.empty() && (name[0] == '(' || name[0] == '<')) return "function " + name;
  return "function '" + name + "'";
}

// The traceback has one line per level: a frame's own line, then one "(tailcall)" line for each
// tail call it absorbed, and a closing "[G]: ?". Levels before `level` are dropped, and a long
// list keeps only its first and last kTraceEnds lines around a "...". A frame may have absorbed
// billions of tail calls before an error or the time limit, so the lines are counted, and only
// the kept ones are made.
std::string LState::stackTrace(int level) {
  constexpr int64_t kTraceEnds = 7;
  constexpr int64_t kTraceUncut = 20;
  std::vector<CallFrame*> frames;
  int64_t total = 1;  // the closing "[G]: ?"
  for (CallFrame* f = cf_; f != nullptr; f = f->parent) {
    frames.push_back(f);
    total += 1 + (f->fn->is_g ? 0 : f->tail_call);
  }
  int64_t first = level > 0 ? level : 0;
  if (first > total) first = total;
  std::string out = "stack traceback:";
  // Appends the lines numbered [from, to).
  auto emit = [&](int64_t from, int64_t to) {
    int64_t at = 0;
    for (CallFrame* f : frames) {
      if (at >= to) return;
      int64_t tails = f->fn->is_g ? 0 : f->tail_call;
      if (at >= from) out += "\n\t" + FrameWhere(f) + " in " + formattedFrameFuncName(f);
      for (int64_t t = std::max(from, at + 1); t < std::min(to, at + 1 + tails); t++) {
        out += "\n\t(tailcall): ?";
      }
      at += 1 + tails;
    }
    if (at >= from && at < to) out += "\n\t[G]: ?";
  };
  if (total - first > kTraceUncut) {
    emit(first, first + kTraceEnds);
    out += "\n\t...";
    emit(total - kTraceEnds, total);
  } else {
    emit(first, total);
  }
  return out;
}

LValue LState::GetInfo(std::string_view what, Debug* dbg, const LValue& fnv, std::string* err) {
  LValue fn;
  // A leading '>' asks about fnv; otherwise the function comes from the frame that GetStack stored
  // in dbg.
  if (!what.empty() && what[0] == '>') {
    fn = fnv;
    what.remove_prefix(1);
  } else if (dbg->frame) {
    fn = LValue::Object(dbg->frame->fn);
  }
  if (!fn.IsFunction()) {
    *err = "can not get debug info(an object in not a function)";
    return kNil;
  }
  LFunction* f = fn.AsFunction();
  bool want_f = false;
  for (char c : what) {
    switch (c) {
      case 'f':
        want_f = true;
        break;
      case 'S':
        // The order decides: a bottom frame is "main" even if its function is a host one, and
        // "tail" is considered only for Lua functions.
        if (dbg->frame && dbg->frame->parent == nullptr) {
          dbg->what = "main";
        } else if (f->is_g) {
          dbg->what = "G";
        } else if (dbg->frame && dbg->frame->tail_call > 0) {
          dbg->what = "tail";
        } else {
          dbg->what = "Lua";
        }
        if (!f->is_g) {
          dbg->source = f->proto->source_name;
          dbg->line_defined = f->proto->line_defined;
          dbg->last_line_defined = f->proto->last_line_defined;
        }
        break;
      case 'l':
        if (!f->is_g && dbg->frame) {
          // A frame that has not run an instruction leaves current_line as the caller set it; -1
          // means that no line can be known.
          if (dbg->frame->pc > 0) dbg->current_line = CurrentLine(dbg->frame);
        } else {
          dbg->current_line = -1;
        }
        break;
      case 'n':
        if (dbg->frame) {
          bool chunk;
          dbg->name = frameFuncName(dbg->frame, &chunk);
        }
        break;
      case 'u':
        dbg->n_upvalues = static_cast<int>(f->upvalues.size());
        break;
      default:
        *err = std::string("invalid what: ") + c;
        return kNil;
    }
  }
  // Nil is also the normal result when 'f' was not asked for, so failure shows only in *err.
  return want_f ? fn : kNil;
}

std::string LState::findLocal(CallFrame* f, int n) {
  // Slot n of the frame is LocalBase + n - 1: only n >= 1 names one of the frame's slots.
  if (n < 1) return "";
  if (!f->fn->is_g) {
    std::string name;
    // The pc selects which local variables are live, so the same n can name different variables as
    // the function runs.
    if (f->fn->LocalName(n, f->pc - 1, &name)) return name;
  }
  int extent;
  if (f == cf_) {
    extent = top_;
  } else if (f->idx + 1 < sp_) {
    // A frame that is not on top ends where the next frame's function slot begins. With local_base
    // 11 and the next base at 16, n from 1 to 5 is a temporary if it has no name.
    extent = frames_[f->idx + 1].base;
  } else {
    return "";
  }
  if (extent - f->local_base >= n) return "(*temporary)";
  return "";
}

bool LState::LocalSlotInStack(const CallFrame* f, int n) const {
  // The sum is made in 64 bits because a large n from the caller could overflow an int.
  int64_t slot = static_cast<int64_t>(f->local_base) + n - 1;
  return n >= 1 && slot >= 0 && slot < capacity_;
}

std::string LState::GetLocal(const Debug& dbg, int n, LValue* value) {
  *value = kNil;
  if (dbg.frame == nullptr) return "";
  std::string name = findLocal(dbg.frame, n);
  if (name.empty() || !LocalSlotInStack(dbg.frame, n)) return "";
  *value = stack_[dbg.frame->local_base + n - 1];
  return name;
}

std::string LState::SetLocal(const Debug& dbg, int n, const LValue& v) {
  if (dbg.frame == nullptr) return "";
  std::string name = findLocal(dbg.frame, n);
  if (name.empty() || !LocalSlotInStack(dbg.frame, n)) return "";
  // Reach takes an end, one past the slot that is written.
  Reach(dbg.frame->local_base + n);
  stack_[dbg.frame->local_base + n - 1] = v;
  return name;
}

std::string LState::GetUpvalue(LFunction* fn, int n, LValue* value) {
  *value = kNil;
  if (fn->is_g || n < 1 || n > static_cast<int>(fn->upvalues.size()) || !fn->upvalues[n - 1]) {
    return "";
  }
  *value = fn->upvalues[n - 1]->Value();
  const auto& names = fn->proto->dbg_upvalues;
  // A function without recorded upvalue names gives "" although *value has been set, so an empty
  // name does not prove that the upvalue is absent.
  return n - 1 < static_cast<int>(names.size()) ? names[n - 1] : "";
}

std::string LState::SetUpvalue(LFunction* fn, int n, const LValue& v) {
  if (fn->is_g || n < 1 || n > static_cast<int>(fn->upvalues.size()) || !fn->upvalues[n - 1]) {
    return "";
  }
  // The write goes through the shared Upvalue object, so other closures that hold it see the new
  // value.
  fn->upvalues[n - 1]->SetValue(v);
  const auto& names = fn->proto->dbg_upvalues;
  return n - 1 < static_cast<int>(names.size()) ? names[n - 1] : "";
}

LValue LState::GetFEnv(const LValue& obj) {
  switch (obj.Type()) {
    case LValueType::kFunction:
      return LValue::Object(obj.AsFunction()->env);
    case LValueType::kUserData:
      // Userdata may have no environment, which reads as nil.
      return obj.AsUserData()->env ? LValue::Object(obj.AsUserData()->env) : kNil;
    case LValueType::kThread:
      return LValue::Object(obj.AsThread()->env_);
    default:
      return kNil;
  }
}

void LState::SetFEnv(const LValue& obj, const LValue& env) {
  // The environment is checked before the object. Objects of other types than those below are then
  // ignored without an error.
  if (!env.IsTable()) RaiseError("cannot use %s as an environment", TypeName(env.Type()));
  switch (obj.Type()) {
    case LValueType::kFunction:
      obj.AsFunction()->env = env.AsTable();
      break;
    case LValueType::kUserData:
      obj.AsUserData()->env = env.AsTable();
      break;
    case LValueType::kThread:
      obj.AsThread()->env_ = env.AsTable();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------
// Upvalues: the open list is kept with the highest slot first, so leaving a frame only
// looks at the entries it closes.

Upvalue* LState::findUpvalue(int idx) {
  // pp points at the link itself, so inserting at the head needs no special case. In a list 9, 7,
  // 4 a search for 7 returns the existing entry, which is how closures share a variable, and 5
  // goes in between 7 and 4.
  Upvalue** pp = &open_upvalues_;
  while (*pp != nullptr && (*pp)->index >= idx) {
    if ((*pp)->index == idx) return *pp;
    pp = &(*pp)->next;
  }
  Upvalue* uv = G->heap->TakeFreeUpvalue();
  if (uv == nullptr) uv = new Upvalue();
  uv->index = idx;
  // While open, the upvalue refers to the live stack slot, so the running function and its
  // closures see each other's writes.
  uv->v = &stack_[idx];
  uv->next = *pp;
  *pp = uv;
  G->heap->Link(uv, sizeof(Upvalue));
  return uv;
}

void LState::closeUpvalues(int idx) {
  // Because the list is descending, the loop stops at the first lower slot: for idx 5 and the list
  // 9, 7, 4 it closes 9 and 7 and leaves 4 open.
  while (open_upvalues_ != nullptr && open_upvalues_->index >= idx) {
    Upvalue* uv = open_upvalues_;
    open_upvalues_ = uv->next;
    uv->next = nullptr;
    uv->Close();
    uv->index = -1;
  }
}

void LState::closeAllUpvalues() { closeUpvalues(0); }

}  // namespace lua

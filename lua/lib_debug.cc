// The debug library: ten functions over frames, locals, upvalues, environments, metatables.
#include <algorithm>
#include <cstdint>

#include "lua/lib.h"

namespace lua {
namespace {

// A level number as an int: NaN and values beyond the int range name no frame.
int ClampedLevel(double x) {
  // The negated form is there for NaN: each comparison with NaN is false, so NaN takes the -1
  // branch instead of reaching the cast, which is undefined for a value an int can't hold. A
  // fraction is cut toward zero, so 2.9 names level 2.
  if (!(x > -1e9 && x < 1e9)) return -1;
  return static_cast<int>(x);
}

// A level or index argument: numbers beyond the int range are kept out of range instead of
// wrapping around onto a valid one.
int CheckIndexArg(LState* L, int n) {
  int64_t v = L->CheckInt64(n);
  // A plain cast could turn 4294967297 into 1, a valid level or index; the clamp makes it
  // 2147483647 instead.
  return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

int DebugGetFEnv(LState* L) {
  L->Push(L->GetFEnv(L->CheckAny(1)));
  return 1;
}

int DebugSetFEnv(LState* L) {
  LValue o = L->CheckAny(1);
  L->SetFEnv(o, L->CheckAny(2));
  return 0;
}

int DebugGetInfo(LState* L) {
  L->CheckTypes(1, {LValueType::kFunction, LValueType::kNumber});
  std::string what = L->OptString(2, "Slunf");
  Debug d;
  LValue fn;
  std::string err;
  LValue a = L->Get(1);
  if (a.IsFunction()) {
    // The leading ">" makes GetInfo describe the function passed as its third argument. Without
    // it, as in the other branch, the subject is the frame that GetStack left in d, and nil is
    // passed instead.
    fn = L->GetInfo(">" + what, &d, a, &err);
  } else {
    int level = ClampedLevel(a.AsNumber());
    if (!L->GetStack(level, &d)) {
      L->PushNil();
      return 1;
    }
    fn = L->GetInfo(what, &d, kNil, &err);
  }
  if (!err.empty()) {
    L->PushNil();
    return 1;
  }
  LTable* t = L->newLTable(32, 32);
  LValue tv = LValue::Object(t);
  // The table is pushed before it is filled, so it is already the result and stays reachable from
  // the stack while the strings below are created.
  L->Push(tv);
  // The same eight fields are written whatever letters `what` holds; the option string only steers
  // GetInfo. An empty name is stored as nil, so a script can tell an unnamed function by testing
  // for nil.
  auto set = [&](const char* k, const LValue& v) { t->rawSetString(L->NewString(k), v); };
  set("name", d.name.empty() ? kNil : L->Str(d.name));
  set("what", L->Str(d.what));
  set("source", L->Str(d.source));
  set("currentline", LValue(static_cast<double>(d.current_line)));
  set("nups", LValue(static_cast<double>(d.n_upvalues)));
  set("linedefined", LValue(static_cast<double>(d.line_defined)));
  set("lastlinedefined", LValue(static_cast<double>(d.last_line_defined)));
  set("func", fn);
  return 1;
}

int DebugGetLocal(LState* L) {
  int level = CheckIndexArg(L, 1);
  int n = CheckIndexArg(L, 2);
  Debug d;
  // Unlike getinfo, which gives nil for a level without a frame, this raises. An index n that
  // names no local is not an error: GetLocal returns an empty name and the script gets nil.
  if (!L->GetStack(level, &d)) L->ArgError(1, "level out of range");
  LValue v;
  std::string name = L->GetLocal(d, n, &v);
  if (name.empty()) {
    L->PushNil();
    return 1;
  }
  L->PushString(name);
  L->Push(v);
  return 2;
}

int DebugSetLocal(LState* L) {
  int level = CheckIndexArg(L, 1);
  int n = CheckIndexArg(L, 2);
  // The value is checked before the level is looked up, so a missing third argument is reported
  // ahead of a level that is out of range.
  LValue v = L->CheckAny(3);
  Debug d;
  if (!L->GetStack(level, &d)) L->ArgError(1, "level out of range");
  std::string name = L->SetLocal(d, n, v);
  if (name.empty()) {
    L->PushNil();
    return 1;
  }
  L->PushString(name);
  return 1;
}

int DebugGetMetatable(LState* L) {
  L->Push(L->GetMetatable(L->CheckAny(1)));
  return 1;
}

int DebugSetMetatable(LState* L) {
  L->CheckTypes(2, {LValueType::kNil, LValueType::kTable});
  LValue o = L->Get(1);
  if (!o.IsTable() && !o.IsUserData() && L->G->global->readonly() && L->ReadonlyBypass() <= 0) {
    // Per-kind metatables are shared by every script of a frozen state.
    L->RaiseErrorText(kReadonlyError);
  }
  L->SetMetatable(o, L->Get(2));
  // Drops the metatable argument, which leaves the first argument on top as the single result.
  L->SetTop(1);
  return 1;
}

int DebugGetUpvalue(LState* L) {
  LFunction* f = L->CheckFunction(1);
  int n = CheckIndexArg(L, 2);
  LValue v;
  std::string name = L->GetUpvalue(f, n, &v);
  if (name.empty()) {
    L->PushNil();
    return 1;
  }
  L->PushString(name);
  L->Push(v);
  return 2;
}

int DebugSetUpvalue(LState* L) {
  LFunction* f = L->CheckFunction(1);
  int n = CheckIndexArg(L, 2);
  LValue v = L->CheckAny(3);
  std::string name = L->SetUpvalue(f, n, v);
  // An empty name means that f has no upvalue n. Both branches push exactly one value, hence the
  // shared return.
  if (name.empty()) {
    L->PushNil();
  } else {
    L->PushString(name);
  }
  return 1;
}

int DebugTraceback(LState* L) {
  int level = L->Get(2).IsNil() ? 1 : CheckIndexArg(L, 2);
  LState* target = L;
  std::string msg;
  if (L->GetTop() >= 1) {
    LValue a = L->Get(1);
    // A string becomes the heading of the trace, a thread becomes the state that is traced, and a
    // value of another kind is ignored. The level comes from argument 2 in all of these cases.
    if (a.IsString()) {
      msg = a.AsString()->str();
    } else if (a.IsThread()) {
      target = a.AsThread();
    }
  }
  std::string tb = target->stackTrace(level);
  if (!msg.empty()) tb = msg + "\n" + tb;
  // The trim covers message and trace together: "\n  x \n" gives b = 3 and e = 3, so substr(3, 1)
  // is "x". Text of nothing but whitespace gives npos, which must be caught before it is used as a
  // position.
  size_t b = tb.find_first_not_of(" \t\n\r");
  size_t e = tb.find_last_not_of(" \t\n\r");
  tb = b == std::string::npos ? "" : tb.substr(b, e - b + 1);
  L->PushString(tb);
  return 1;
}

}  // namespace

int OpenDebug(LState* L) {
  LValue m = L->RegisterModule("debug", {{"getfenv", DebugGetFEnv},
                                         {"getinfo", DebugGetInfo},
                                         {"getlocal", DebugGetLocal},
                                         {"getmetatable", DebugGetMetatable},
                                         {"getupvalue", DebugGetUpvalue},
                                         {"setfenv", DebugSetFEnv},
                                         {"setlocal", DebugSetLocal},
                                         {"setmetatable", DebugSetMetatable},
                                         {"setupvalue", DebugSetUpvalue},
                                         {"traceback", DebugTraceback}});
  L->Push(m);
  return 1;
}

}  // namespace lua

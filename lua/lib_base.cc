// The base library (global functions) and the package library with require.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "lua/charged_buffer.h"
#include "lua/lib.h"
#include "lua/number.h"

namespace lua {
namespace {

// The loading sentinel of require: one user datum per state, kept in the registry.
LValue LoadingSentinel(LState* L) {
  LValue reg = LValue::Object(L->G->registry);
  LValue s = L->G->registry->RawGetString(std::string_view("_LOADING_SENTINEL"));
  if (s.IsUserData()) return s;
  // First call in this state: the datum is created once and kept, so later calls return the same
  // object and LoRequire can recognise it with RawEqual.
  LUserData* u = L->NewUserData();
  L->G->registry->rawSetString(L->NewString("_LOADING_SENTINEL"), LValue::Object(u));
  (void)reg;
  return LValue::Object(u);
}

int BaseAssert(LState* L) {
  if (!L->Get(1).Truthy()) {
    std::string msg = L->OptString(2, "assertion failed!");
    L->RaiseErrorText(msg);
  }
  return L->GetTop();
}

int BaseCollectGarbage(LState* L) {
  L->CollectGarbage();
  return 0;
}

int BaseDoFile(LState* L) {
  LValue a = L->Get(1);
  std::string name;
  if (a.IsString() || a.IsNumber()) name = L->ToString(1);
  ApiError err;
  auto fn = L->LoadFile(name, &err);
  if (!fn.ok()) L->ThrowValue(err.object, false);
  // The height is taken before the function is pushed, so that the difference counts the chunk's
  // results only: with one argument and three results it goes from 1 to 4 and 3 is returned.
  int top = L->GetTop();
  L->Push(LValue::Object(*fn));
  L->Call(0, kAllResults);
  return L->GetTop() - top;
}

int BaseError(LState* L) {
  LValue v = L->CheckAny(1);
  int level = L->OptInt(2, 1);
  L->Error(v, level);
}

// Finds the environment of the Lua function running at `level`. A nullptr result has two causes,
// told apart by *host: false for a level that does not exist, true for a host function, whose own
// env is not looked at.
LTable* FrameEnv(LState* L, int level, bool* host) {
  Debug d;
  *host = false;
  if (!L->GetStack(level, &d)) return nullptr;
  if (d.frame->fn->is_g) {
    *host = true;
    return nullptr;
  }
  return d.frame->fn->env;
}

int BaseGetFEnv(LState* L) {
  LValue a = L->Get(1);
  // A call with no argument means level 1, but an explicit nil does not: it falls through to the
  // last lines and gives the global table.
  if (L->GetTop() == 0) a = LValue(1.0);
  if (a.IsFunction()) {
    LFunction* f = a.AsFunction();
    L->Push(f->is_g ? LValue::Object(L->G->global) : LValue::Object(f->env));
    return 1;
  }
  if (a.IsNumber()) {
    int level = static_cast<int>(TruncToInt64(a.AsNumber()));
    if (level <= 0) {
      L->Push(LValue::Object(L->env_));
      return 1;
    }
    bool host;
    LTable* env = FrameEnv(L, level, &host);
    L->Push(env ? LValue::Object(env) : LValue::Object(L->G->global));
    return 1;
  }
  L->Push(LValue::Object(L->G->global));
  return 1;
}

int BaseSetFEnv(LState* L) {
  LValue a = L->Get(1);
  LTable* env = L->CheckTable(2);
  if (a.IsFunction()) {
    LFunction* f = a.AsFunction();
    if (f->is_g) L->RaiseErrorText("cannot change the environment of given object");
    f->env = env;
    L->Push(a);
    return 1;
  }
  if (a.IsNumber()) {
    int level = static_cast<int>(TruncToInt64(a.AsNumber()));
    if (level <= 0) {
      L->env_ = env;
      return 0;
    }
    Debug d;
    // The order of the two tests matters: d.frame is filled only when GetStack succeeds.
    if (!L->GetStack(level, &d) || d.frame->fn->is_g) {
      L->RaiseErrorText("cannot change the environment of given object");
    }
    // The environment belongs to the function object and not to the frame, so later calls of the
    // same function see the new table too.
    d.frame->fn->env = env;
    L->Push(LValue::Object(d.frame->fn));
    return 1;
  }
  L->RaiseErrorText("cannot change the environment of given object");
}

int BaseGetMetatable(LState* L) {
  L->Push(L->GetMetatable(L->CheckAny(1)));
  return 1;
}

// Turns a load outcome into Lua results for load, loadfile and loadstring: the function alone, or
// nil and the error object. A syntax error is thus returned to the script, while BaseDoFile throws
// it.
int LoadResult(LState* L, base::Result<LFunction*> fn, const ApiError& err) {
  if (!fn.ok()) {
    L->PushNil();
    L->Push(err.object);
    return 2;
  }
  L->Push(LValue::Object(*fn));
  return 1;
}

int BaseLoad(LState* L) {
  LFunction* reader = L->CheckFunction(1);
  std::string name = L->OptString(2, "?");
  // The text read is charged as it grows and polls the time limit: a reader that never ends
  // (a host function such as os.clock) stops at the state's limits.
  HeldCharge held(L);
  ChargedBuffer text(L, &held);
  int top = L->GetTop();
  while (true) {
    L->SetTop(top);
    LValue r = L->CallValue(LValue::Object(reader), {});
    if (r.IsNil()) break;
    if (r.IsString()) {
      // An empty string ends the text just as nil does, so a reader must not return one for
      // "nothing yet".
      if (r.AsString()->size() == 0) break;
      text.Append(r.AsString()->view());
    } else if (r.IsNumber()) {
      text.Append(NumberToString(r.AsNumber()));
    } else {
      L->PushNil();
      L->PushString("reader function must return a string");
      return 2;
    }
  }
  const std::string src = text.Take();
  ApiError err;
  auto fn = L->Load(src, name, &err);
  return LoadResult(L, fn, err);
}

int BaseLoadFile(LState* L) {
  std::string src, name;
  if (L->GetTop() >= 1) {
    name = L->CheckString(1);
    std::ifstream in(name, std::ios::binary);
    if (!in) {
      L->PushNil();
      L->PushString("can not open file: " + name);
      return 2;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    src = ss.str();
  } else {
    name = "<stdin>";
    std::ostringstream ss;
    ss << std::cin.rdbuf();
    src = ss.str();
  }
  ApiError err;
  auto fn = L->Load(src, name, &err);
  return LoadResult(L, fn, err);
}

int BaseLoadString(LState* L) {
  std::string src = L->CheckString(1);
  std::string name = L->OptString(2, "<string>");
  ApiError err;
  auto fn = L->Load(src, name, &err);
  return LoadResult(L, fn, err);
}

int BaseNext(LState* L) {
  LTable* t = L->CheckTable(1);
  LValue k, v;
  if (!t->Next(L->Get(2), &k, &v)) {
    L->PushNil();
    return 1;
  }
  L->Push(k);
  L->Push(v);
  return 2;
}

int BasePCall(LState* L) {
  LValue f = L->CheckAny(1);
  // A value that can't be called is answered with false and a message here, before PCall is
  // entered; a value whose metatable has a __call function passes.
  if (!f.IsFunction() && !L->metaOp1(f, L->G->tm_call).IsFunction()) {
    L->PushBool(false);
    L->PushString(std::string("attempt to call a ") + TypeName(f.Type()) + " value");
    return 2;
  }
  int nargs = L->GetTop() - 1;
  auto err = L->PCall(nargs, kAllResults, nullptr);
  if (err) {
    // A run past its deadline or killed stops here too: the error is not the script's to catch.
    L->CheckInterrupt();
    L->PushBool(false);
    L->Push(err->object);
    return 2;
  }
  // PCall has replaced the function and its arguments by the results, so they start at slot 1 and
  // true goes below them: results 7, 8 become true, 7, 8 and the count is 3.
  L->Insert(kTrue, 1);
  return L->GetTop();
}

int BaseXPCall(LState* L) {
  LFunction* f = L->CheckFunction(1);
  LFunction* h = L->CheckFunction(2);
  // f and the handler stay on the stack, so the collector sees the handler during the call.
  L->SetTop(2);
  // A second copy of f is pushed for the call to consume. Arguments after the handler were cut off
  // above, so f runs with none.
  L->Push(LValue::Object(f));
  auto err = L->PCall(0, kAllResults, h);
  if (err) {
    L->CheckInterrupt();
    L->PushBool(false);
    L->Push(err->object);
    return 2;
  }
  // Slots 1 and 2 still hold f and the handler, so true goes to slot 3 and the two are left out of
  // the count: with one result the top is 4 and 2 is returned.
  L->Insert(kTrue, 3);
  return L->GetTop() - 2;
}

int BasePrint(LState* L) {
  int n = L->GetTop();
  std::string out;
  for (int i = 1; i <= n; i++) {
    if (i > 1) out += '\t';
    LValue s = ToStringValue(L, L->Get(i));
    out += s.String();
  }
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

int BaseRawEqual(LState* L) {
  L->PushBool(RawEqual(L->CheckAny(1), L->CheckAny(2)));
  return 1;
}

int BaseRawGet(LState* L) {
  LTable* t = L->CheckTable(1);
  L->Push(t->RawGet(L->CheckAny(2)));
  return 1;
}

int BaseRawSet(LState* L) {
  LTable* t = L->CheckTable(1);
  LValue k = L->CheckAny(2);
  LValue v = L->CheckAny(3);
  L->RawSet(t, k, v);
  return 0;
}

int BaseSelect(LState* L) {
  LValue a = L->Get(1);
  int count = L->GetTop();
  if (a.IsNumber()) {
    int64_t n = TruncToInt64(a.AsNumber());
    if (n < 0) {
      // A negative n counts from the end: select(-1, 'a', 'b') has a count of 3, n becomes 2 and
      // one value, 'b', is returned.
      n = count + n;
    } else if (n > count) {
      n = count;
    }
    if (n < 1) L->ArgError(1, "index out of range");
    // The results are the topmost values, already in place. select(2, 'a', 'b', 'c') has a count
    // of 4 and returns the top 2, 'b' and 'c'.
    return count - static_cast<int>(n);
  }
  if (a.IsString()) {
    if (a.AsString()->view() != "#") {
      L->ArgError(1, "invalid string '" + a.AsString()->str() + "'");
    }
    L->PushNumber(count - 1);
    return 1;
  }
  L->CheckTypes(1, {LValueType::kNumber, LValueType::kString});
  return 0;
}

int BasePrintRegs(LState* L) {
  L->printReg();
  return 0;
}

int BaseSetMetatable(LState* L) {
  L->CheckTypes(2, {LValueType::kNil, LValueType::kTable});
  LValue v = L->Get(1);
  if (v.IsNil()) L->RaiseErrorText("cannot set metatable to a nil object.");
  LValue raw = L->metatable(v, true);
  if (raw.IsTable() && !raw.AsTable()->RawGetString(L->G->tm_metatable).IsNil()) {
    L->RaiseErrorText("cannot change a protected metatable");
  }
  if (!v.IsTable() && !v.IsUserData()) {
    // A per-kind metatable is shared by every script of the state: only the host may change
    // it once the globals are frozen.
    if (L->G->global->readonly() && L->ReadonlyBypass() <= 0) L->RaiseErrorText(kReadonlyError);
  }
  L->SetMetatable(v, L->Get(2));
  L->SetTop(1);
  return 1;
}

// tonumber's integer conversion in a base (2..36): sign, digits of the base only.
bool ParseIntBase(std::string_view s, int base, double* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Wider than any accepted value, so that the next step can't overflow: v is at most 2^64 when a
  // digit is added, and 2^64 * 36 + 35 fits easily in 128 bits.
  unsigned __int128 v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    v = v * base + d;
    if (v > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  // The range is that of a signed 64-bit integer, which has one more negative value: in base 10
  // '-9223372036854775808' is accepted and the same digits without the sign are not.
  unsigned __int128 limit = neg ? (static_cast<unsigned __int128>(1) << 63)
                                : (static_cast<unsigned __int128>(1) << 63) - 1;
  if (v > limit) return false;
  *out = neg ? -static_cast<double>(static_cast<uint64_t>(v))
             : static_cast<double>(static_cast<uint64_t>(v));
  return true;
}

int BaseToNumber(LState* L) {
  // Kept apart from the default of 10, since the 0x prefix counts only when no base was given:
  // '0x10' is 16, but with an explicit base 16 the 'x' is no digit and the result is nil.
  bool no_base = L->Get(2).IsNil();
  int64_t base = L->OptInt64(2, 10);
  LValue v = L->CheckAny(1);
  if (v.IsNumber()) {
    L->Push(v);
    return 1;
  }
  if (!v.IsString()) {
    L->PushNil();
    return 1;
  }
  std::string_view s = v.AsString()->view();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  std::optional<double> n;
  double out;
  if (s.find('.') != std::string_view::npos) {
    // Only the floating-point form applies to a text with a point.
    n = ParseNumber(s);
  } else if (base == 0) {
    n = ParseIntegerForm(s);
  } else {
    // Only a leading "0x" selects base 16 (so '-0x10' is no number); a sign may not precede it.
    if (no_base && s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
      // ParseIntBase takes a sign itself, so one after the prefix, as in '0x-10', is swapped for a
      // text it is sure to refuse.
      if (!s.empty() && (s[0] == '+' || s[0] == '-')) s = "?";
    }
    if (base >= 2 && base <= 36 && ParseIntBase(s, static_cast<int>(base), &out)) n = out;
  }
  if (n) {
    L->PushNumber(*n);
  } else {
    L->PushNil();
  }
  return 1;
}

int BaseToString(LState* L) {
  L->Push(ToStringValue(L, L->CheckAny(1)));
  return 1;
}

int BaseType(LState* L) {
  L->Push(LValue::Str(L->G->TypeNameString(L->CheckAny(1).Type())));
  return 1;
}

int BaseUnpack(LState* L) {
  LTable* t = L->CheckTable(1);
  int64_t i = L->OptInt64(2, 1);
  int64_t j = L->OptInt64(3, t->Len());
  if (i > j) return 0;
  // In unsigned arithmetic: the bounds may lie anywhere in the 64-bit range.
  uint64_t span = static_cast<uint64_t>(j) - static_cast<uint64_t>(i);
  // span is one less than the number of values: unpack(t, 1, 3) has a span of 2 and pushes 3. The
  // largest call allowed has a span of 99998, so 99999 values.
  if (span >= 100000 - 1) L->RaiseErrorText("too many results to unpack");
  int64_t n = static_cast<int64_t>(span) + 1;
  for (int64_t k = i; k <= j; k++) L->Push(t->RawGetInt(k));
  return static_cast<int>(n);
}

int IpairsAux(LState* L) {
  LTable* t = L->CheckTable(1);
  int64_t i = L->CheckInt64(2) + 1;
  // Index i lives in array slot i - 1. The range test comes first, as the slot may be read only
  // inside the array part; past it the value counts as nil, which ends the loop.
  LValue v = (i >= 1 && static_cast<size_t>(i) <= t->ArraySize()) ? t->ArraySlot(i - 1) : kNil;
  if (v.IsNil()) return 0;
  L->PushNumber(static_cast<double>(i));
  L->Push(v);
  return 2;
}

int PairsAux(LState* L) {
  LTable* t = L->CheckTable(1);
  LValue k, v;
  if (!t->Next(L->Get(2), &k, &v)) return 0;
  L->Push(k);
  L->Push(v);
  return 2;
}

int BaseIpairs(LState* L) {
  L->CheckTable(1);
  // The pseudo-index one below that of the globals is the closure's first upvalue, where OpenBase
  // put IpairsAux.
  L->Push(L->Get(kGlobalsPseudoIndex - 1));
  L->Push(L->Get(1));
  L->PushNumber(0);
  return 3;
}

int BasePairs(LState* L) {
  L->CheckTable(1);
  L->Push(L->Get(kGlobalsPseudoIndex - 1));
  L->Push(L->Get(1));
  L->PushNil();
  return 3;
}

int BaseNewProxy(LState* L) {
  LUserData* u = L->NewUserData();
  LValue a = L->Get(1);
  if (a.IsBool() && a.AsBool()) {
    u->metatable = LValue::Object(L->newLTable(32, 32));
  } else if (a.IsUserData()) {
    u->metatable = L->GetMetatable(a);
  }
  L->Push(LValue::Object(u));
  return 1;
}

int LoModule(LState* L) {
  std::string name = L->CheckString(1);
  LValue loaded = L->GetField(LValue::Object(L->G->registry), "_LOADED");
  // During a require this entry holds the loading sentinel, which is no table, so a module being
  // loaded goes through the lookup below and its table replaces the sentinel.
  LValue m = L->GetField(loaded, name);
  if (!m.IsTable()) {
    m = L->FindTable(L->G->global, name, 1);
    if (!m.IsTable()) L->RaiseErrorText("name conflict for module: " + name);
    L->SetField(loaded, name, m);
  }
  // _NAME marks a table that is already set up, so a second module() call for it leaves these
  // fields alone.
  if (L->GetField(m, "_NAME").IsNil()) {
    L->SetField(m, "_M", m);
    L->SetField(m, "_NAME", L->Str(name));
    size_t dot = name.rfind('.');
    // The package is the name up to and including its last dot: 'a.b.c' gives 'a.b.', and a name
    // without a dot gives an empty string.
    L->SetField(m, "_PACKAGE", L->Str(dot == std::string::npos ? "" : name.substr(0, dot + 1)));
  }
  CallFrame* caller = L->cf_ ? L->cf_->parent : nullptr;
  if (caller == nullptr) L->RaiseErrorText("no calling stack.");
  if (caller->fn->is_g) L->RaiseErrorText("module() can not be called from GFunctions.");
  // From here on the globals the calling chunk assigns land in the module table.
  caller->fn->env = m.AsTable();
  int top = L->GetTop();
  for (int i = 2; i <= top; i++) {
    L->Push(L->Get(i));
    L->Push(m);
    L->Call(1, 0);
  }
  L->Push(m);
  return 1;
}

int LoRequire(LState* L) {
  std::string name = L->CheckString(1);
  LValue reg = LValue::Object(L->G->registry);
  LValue loaded = L->GetField(reg, "_LOADED");
  LValue v = L->GetField(loaded, name);
  LValue sentinel = LoadingSentinel(L);
  if (v.Truthy()) {
    // The sentinel is still there if the module is being loaded further up the stack, or if an
    // earlier load ended in an error, as nothing here removes it then.
    if (RawEqual(v, sentinel)) L->RaiseErrorText("loop or previous error loading module: " + name);
    L->Push(v);
    return 1;
  }
  LValue loaders = L->GetField(reg, "_LOADERS");
  if (!loaders.IsTable()) L->RaiseErrorText("package.loaders must be a table");
  std::string messages;
  LValue found;
  for (int64_t i = 1;; i++) {
    // Loaders are tried in order, and the first nil in the list ends it. A function ends the
    // search; a string says why a loader found nothing and joins the message; any other result is
    // passed over in silence.
    LValue loader = loaders.AsTable()->RawGetInt(i);
    if (loader.IsNil()) {
      L->RaiseErrorText("module " + name + " not found:\n\t" + messages + ", ");
    }
    LValue r = L->CallValue(loader, {L->Str(name)});
    if (r.IsFunction()) {
      found = r;
      break;
    }
    if (r.IsString()) {
      if (!messages.empty()) messages += "\n\t";
      messages += r.AsString()->view();
    }
  }
  // Must come before the call, so that a require of the same name from inside the module meets the
  // sentinel and doesn't recurse forever.
  L->SetField(loaded, name, sentinel);
  L->Push(found);  // keep it reachable
  LValue r = L->CallValue(found, {L->Str(name)});
  L->Push(r);  // reachable while loaded[name] is read and written
  // What the module stored under its own name wins over what it returned, as after module(), which
  // replaces the sentinel by the module table.
  LValue now = L->GetField(loaded, name);
  if (RawEqual(now, sentinel)) {
    if (!r.IsNil()) {
      L->SetField(loaded, name, r);
      L->Push(r);
      return 1;
    }
    // No value from either side: true is stored, so that the next require finds the module loaded
    // and doesn't run it again.
    L->SetField(loaded, name, kTrue);
    L->Push(kTrue);
    return 1;
  }
  L->Push(now);
  return 1;
}

// ---- package ----

int LoLoadLib(LState* L) { L->RaiseErrorText("loadlib is not supported"); }

int LoSeeAll(LState* L) {
  LTable* m = L->CheckTable(1);
  LValue mt = L->GetMetatable(LValue::Object(m));
  if (mt.IsNil()) {
    mt = LValue::Object(L->newLTable(0, 1));
    L->SetMetatable(LValue::Object(m), mt);
  }
  L->SetField(mt, "__index", LValue::Object(L->G->global));
  return 0;
}

int LoLoaderPreload(LState* L) {
  std::string name = L->CheckString(1);
  LValue pkg = L->GetField(L->Get(kEnvironmentPseudoIndex), "package");
  LValue preload = L->GetField(pkg, "preload");
  if (!preload.IsTable()) L->RaiseErrorText("package.preload must be a table");
  LValue f = L->GetField(preload, name);
  if (f.IsNil()) {
    // A miss is reported as a string, which LoRequire adds to its "not found" message before it
    // tries the next loader.
    L->PushString("no field package.preload['" + name + "']");
    return 1;
  }
  L->Push(f);
  return 1;
}

// The search path from an environment variable: unset or empty means the default, and every
// ";;" stands for the default between separators.
std::string SearchPath(const char* variable, const std::string& def) {
  const char* env = std::getenv(variable);
  if (env == nullptr || *env == 0) return def;
  std::string p = env, out;
  for (size_t i = 0; i < p.size(); i++) {
    // With the variable set to 'a;;b' the result is 'a;', the default, then ';b'. The extra i++
    // steps over the second separator, so a third in a row is copied as it is.
    if (p[i] == ';' && i + 1 < p.size() && p[i + 1] == ';') {
      out += ";" + def + ";";
      i++;
    } else {
      out += p[i];
    }
  }
  return out;
}

int LoLoaderLua(LState* L) {
  std::string name = L->CheckString(1);
  LValue pkg = L->GetField(L->Get(kEnvironmentPseudoIndex), "package");
  LValue path = L->GetField(pkg, "path");
  if (!path.IsString()) L->RaiseErrorText("package.path must be a string");
  std::string fname = name;
  for (char& c : fname) {
    if (c == '.') c = '/';
  }
  std::string messages;
  std::string_view p = path.AsString()->view();
  size_t start = 0;
  while (start <= p.size()) {
    size_t semi = p.find(';', start);
    std::string templ(
        p.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    {
      std::string file;
      for (char c : templ) {
        if (c == '?') {
          file += fname;
        } else {
          file += c;
        }
      }
      struct stat st;
      // The first path that exists is the answer. If it does not load, the error is thrown and no
      // later template is tried, so a broken module isn't hidden by another.
      if (stat(file.c_str(), &st) == 0) {
        ApiError err;
        auto fn = L->LoadFile(file, &err);
        if (!fn.ok()) L->ThrowValue(err.object, false);
        L->Push(LValue::Object(*fn));
        return 1;
      }
      if (!messages.empty()) messages += "\n\t";
      messages += "no file '" + file + "'";
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  L->PushString(messages);
  return 1;
}

}  // namespace

LValue ToStringValue(LState* L, const LValue& v) { return L->ToStringMeta(v); }

int OpenBase(LState* L) {
  LValue g = LValue::Object(L->G->global);
  L->SetGlobal("_G", g);
  L->SetGlobal("_VERSION", L->Str("Lua 5.1"));
  L->SetGlobal("_ZOLVEX_LUA_VERSION", L->Str("Zolvex Lua 0.1"));
  LValue m = L->RegisterModule("_G", {{"assert", BaseAssert},
                                      {"collectgarbage", BaseCollectGarbage},
                                      {"dofile", BaseDoFile},
                                      {"error", BaseError},
                                      {"getfenv", BaseGetFEnv},
                                      {"getmetatable", BaseGetMetatable},
                                      {"load", BaseLoad},
                                      {"loadfile", BaseLoadFile},
                                      {"loadstring", BaseLoadString},
                                      {"next", BaseNext},
                                      {"pcall", BasePCall},
                                      {"print", BasePrint},
                                      {"rawequal", BaseRawEqual},
                                      {"rawget", BaseRawGet},
                                      {"rawset", BaseRawSet},
                                      {"select", BaseSelect},
                                      {"_printregs", BasePrintRegs},
                                      {"setfenv", BaseSetFEnv},
                                      {"setmetatable", BaseSetMetatable},
                                      {"tonumber", BaseToNumber},
                                      {"tostring", BaseToString},
                                      {"type", BaseType},
                                      {"unpack", BaseUnpack},
                                      {"xpcall", BaseXPCall},
                                      {"module", LoModule},
                                      {"require", LoRequire},
                                      {"newproxy", BaseNewProxy},
                                      {"ipairs", BaseIpairs},
                                      {"pairs", BasePairs}});
  // The plain entries registered above have no upvalue, so ipairs and pairs are set again as
  // closures that carry their iterator for BaseIpairs and BasePairs to push.
  LValue ia = LValue::Object(L->NewFunction(IpairsAux));
  L->SetField(g, "ipairs", LValue::Object(L->NewClosure(BaseIpairs, {ia})));
  LValue pa = LValue::Object(L->NewFunction(PairsAux));
  L->SetField(g, "pairs", LValue::Object(L->NewClosure(BasePairs, {pa})));
  L->Push(m);
  return 1;
}

int OpenPackage(LState* L) {
  LValue pkg = L->RegisterModule("package", {{"loadlib", LoLoadLib}, {"seeall", LoSeeAll}});
  L->SetField(pkg, "preload", LValue::Object(L->NewTable()));
  LTable* loaders = L->CreateTable(2, 0);
  loaders->rawSetInt(1, LValue::Object(L->NewFunction(LoLoaderPreload)));
  loaders->rawSetInt(2, LValue::Object(L->NewFunction(LoLoaderLua)));
  L->SetField(pkg, "loaders", LValue::Object(loaders));
  // require reads the list from the registry. Both places hold the same table, so a script can add
  // loaders to package.loaders, but assigning a new table to that field doesn't reach require.
  L->SetField(LValue::Object(L->G->registry), "_LOADERS", LValue::Object(loaders));
  LTable* loaded = L->NewTable();
  L->SetField(pkg, "loaded", LValue::Object(loaded));
  // Shared in the same way: clearing package.loaded[name] makes the next require load the module
  // again.
  L->SetField(LValue::Object(L->G->registry), "_LOADED", LValue::Object(loaded));
  std::string libdir = "/usr/local/share/lua/5.1";
  std::string def = "./?.lua;" + libdir + "/?.lua;" + libdir + "/?/init.lua";
  L->SetField(pkg, "path", L->Str(SearchPath("LUA_PATH", def)));
  L->SetField(pkg, "cpath", L->Str(""));
  L->SetField(pkg, "config", L->Str("/\n;\n?\n!\n-\n"));
  L->Push(pkg);
  return 1;
}

void OpenLibs(LState* L) {
  static const std::pair<const char*, LGFunction> kLibs[] = {
      {"package", OpenPackage}, {"", OpenBase},
      {"table", OpenTable},     {"io", OpenIo},
      {"os", OpenOs},           {"string", OpenString},
      {"math", OpenMath},       {"debug", OpenDebug},
      {"channel", OpenChannel}, {"coroutine", OpenCoroutine}};
  // Each opener runs in a host function call of its own, with the library name as argument and its
  // module table dropped. package comes first, so _LOADED and _LOADERS are in the registry before
  // the others open.
  for (const auto& [name, fn] : kLibs) {
    L->Push(LValue::Object(L->NewFunction(fn)));
    L->PushString(name);
    L->Call(1, 0);
  }
}

}  // namespace lua

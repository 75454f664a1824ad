// The auxiliary API: argument checks with their uniform error texts, module registration,
// metamethod helpers.
#include <cmath>

#include "lua/number.h"
#include "lua/state.h"

namespace lua {

// Checks the arguments of the running host function, registers host functions in tables and calls
// metamethods. The checks read slot n with Get and report a mismatch through TypeError or
// ArgError, which take the function's name from cf_ and end in RaiseError; that throws, so nothing
// after a failed check runs. The Opt forms differ from the Check forms in that nil yields the
// caller's default. Module registration rests on FindTable, which walks a dotted path and creates
// the tables it lacks, and the registry holds both the loaded modules and the named type
// metatables.
void LState::ArgError(int n, std::string_view msg) {
  std::string name = "?";
  if (cf_) {
    bool chunk;
    name = frameFuncName(cf_, &chunk);
  }
  RaiseError("bad argument #%d to %s (%s)", n, name.c_str(), std::string(msg).c_str());
}

void LState::TypeError(int n, LValueType t) {
  std::string name = "?";
  if (cf_) {
    bool chunk;
    name = frameFuncName(cf_, &chunk);
  }
  RaiseError("bad argument #%d to %s (%s expected, got %s)", n, name.c_str(), TypeName(t),
             TypeName(Get(n).Type()));
}

LValue LState::CheckAny(int n) {
  // Only an index past the top fails, so an explicit nil counts as a value: with one argument
  // passed, n = 1 succeeds even for nil and n = 2 raises.
  if (n > GetTop()) ArgError(n, "value expected");
  return Get(n);
}

int64_t LState::CheckInt64(int n) {
  LValue v = Get(n);
  // A string of digits is refused here, while CheckNumber parses it.
  if (!v.IsNumber()) TypeError(n, LValueType::kNumber);
  return TruncToInt64(v.AsNumber());
}

double LState::CheckNumber(int n) {
  LValue v = Get(n);
  if (v.IsNumber()) return v.AsNumber();
  if (v.IsString()) {
    // Text that does not parse falls through to the type error, the same one that a table or nil
    // gets.
    auto x = ParseNumber(v.AsString()->view());
    if (x) return *x;
  }
  TypeError(n, LValueType::kNumber);
}

LString* LState::CheckLString(int n) {
  LValue v = Get(n);
  if (v.IsString()) return v.AsString();
  // The argument's slot keeps the number; only the returned string is the converted form.
  if (v.IsNumber()) return NewString(NumberToString(v.AsNumber()));
  TypeError(n, LValueType::kString);
}

bool LState::CheckBool(int n) {
  LValue v = Get(n);
  if (!v.IsBool()) TypeError(n, LValueType::kBool);
  return v.AsBool();
}

LTable* LState::CheckTable(int n) {
  LValue v = Get(n);
  if (!v.IsTable()) TypeError(n, LValueType::kTable);
  return v.AsTable();
}

LFunction* LState::CheckFunction(int n) {
  LValue v = Get(n);
  if (!v.IsFunction()) TypeError(n, LValueType::kFunction);
  return v.AsFunction();
}

LUserData* LState::CheckUserData(int n) {
  LValue v = Get(n);
  if (!v.IsUserData()) TypeError(n, LValueType::kUserData);
  return v.AsUserData();
}

LState* LState::CheckThread(int n) {
  LValue v = Get(n);
  if (!v.IsThread()) TypeError(n, LValueType::kThread);
  return v.AsThread();
}

void LState::CheckType(int n, LValueType t) {
  if (Get(n).Type() != t) TypeError(n, t);
}

void LState::CheckTypes(int n, std::initializer_list<LValueType> ts) {
  LValueType actual = Get(n).Type();
  std::string names;
  for (LValueType t : ts) {
    // The names gathered so far matter only when no type matches; the error then reads "A or B
    // expected, got C".
    if (t == actual) return;
    if (!names.empty()) names += " or ";
    names += TypeName(t);
  }
  ArgError(n, names + " expected, got " + TypeName(actual));
}

int LState::CheckOption(int n, std::initializer_list<const char*> options) {
  std::string s = CheckString(n);
  int i = 0;
  std::string all;
  for (const char* o : options) {
    // The result is the zero-based position in the list, by exact comparison: for options "a",
    // "b", "c" the argument "b" gives 1. Callers switch on this number, so reordering a list
    // changes its meaning.
    if (s == o) return i;
    if (!all.empty()) all += ",";
    all += o;
    i++;
  }
  ArgError(n, "invalid option: " + s + " (must be one of " + all + ")");
}

int64_t LState::OptInt64(int n, int64_t d) {
  LValue v = Get(n);
  if (v.IsNil()) return d;
  if (!v.IsNumber()) TypeError(n, LValueType::kNumber);
  return TruncToInt64(v.AsNumber());
}

double LState::OptNumber(int n, double d) {
  LValue v = Get(n);
  if (v.IsNil()) return d;
  if (!v.IsNumber()) TypeError(n, LValueType::kNumber);
  return v.AsNumber();
}

std::string LState::OptString(int n, std::string_view d) {
  LValue v = Get(n);
  if (v.IsNil()) return std::string(d);
  if (!v.IsString()) TypeError(n, LValueType::kString);
  return v.AsString()->str();
}

bool LState::OptBool(int n, bool d) {
  LValue v = Get(n);
  if (v.IsNil()) return d;
  if (!v.IsBool()) TypeError(n, LValueType::kBool);
  return v.AsBool();
}

LTable* LState::OptTable(int n, LTable* d) {
  LValue v = Get(n);
  if (v.IsNil()) return d;
  if (!v.IsTable()) TypeError(n, LValueType::kTable);
  return v.AsTable();
}

LFunction* LState::OptFunction(int n, LFunction* d) {
  LValue v = Get(n);
  if (v.IsNil()) return d;
  if (!v.IsFunction()) TypeError(n, LValueType::kFunction);
  return v.AsFunction();
}

LValue LState::FindTable(LTable* t, std::string_view name, int hint) {
  LTable* cur = t;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    // For "a.bc" the first pass takes "a" (start 0, dot 1), and the second starts at 2, finds no
    // dot and takes the rest, "bc".
    std::string_view part =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    LString* key = NewString(part);
    LValue v = cur->RawGetString(key);
    if (v.IsNil()) {
      LTable* nt = newLTable(0, hint);
      // The new table is attached to its parent at once, so tables made for earlier parts stay
      // even if the walk is repeated or extended later.
      RawSet(cur, LValue::Str(key), LValue::Object(nt));
      cur = nt;
    } else if (v.IsTable()) {
      cur = v.AsTable();
    } else {
      // A value that is not a table blocks the path. Nil tells the caller so, and the value is
      // left as it was.
      return kNil;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return LValue::Object(cur);
}

LValue LState::RegisterModule(std::string_view name,
                              std::initializer_list<std::pair<const char*, LGFunction>> fns) {
  LValue loaded = FindTable(G->registry, "_LOADED", 1);
  LValue m = GetField(loaded, name);
  // A name already loaded returns its existing table, and fns is ignored.
  if (m.IsTable()) return m;
  // The function count is only a size hint for a table that has to be created; an existing global
  // table is extended instead.
  LValue t = FindTable(G->global, name, static_cast<int>(fns.size()));
  if (!t.IsTable()) RaiseError("name conflict for module(%s)", std::string(name).c_str());
  for (const auto& [fname, fn] : fns) {
    t.AsTable()->rawSetString(FixedStr(fname), LValue::Object(newLFunctionG(fn, env_, 0)));
  }
  SetField(loaded, name, t);
  return t;
}

LTable* LState::SetFuncs(LTable* t, std::initializer_list<std::pair<const char*, LGFunction>> fns,
                         std::initializer_list<LValue> upvalues) {
  for (const auto& [fname, fn] : fns) {
    // Every function gets the same list of initial upvalues.
    t->rawSetString(FixedStr(fname), LValue::Object(NewClosure(fn, upvalues)));
  }
  return t;
}

void LState::PreloadModule(std::string_view name, LGFunction loader) {
  LValue pkg = GetField(Get(kEnvironmentPseudoIndex), "package");
  LValue p = GetField(pkg, "preload");
  // The package table must already be set up in the current environment, with its preload field,
  // before a loader can be added.
  if (!p.IsTable()) RaiseErrorText("package.preload must be a table");
  SetField(p, name, LValue::Object(NewFunction(loader)));
}

LValue LState::CallMeta(const LValue& v, std::string_view event) {
  LValue m = metaOp1(v, event);
  // Nil also stands for "no handler", so a caller cannot tell that from a handler that returned
  // nil.
  if (!m.IsFunction()) return kNil;
  return CallValue(m, {v});
}

LValue LState::ToStringMeta(const LValue& v) {
  // The metamethod is tried before the string test, so it takes precedence even for strings. Its
  // result is returned as it is, without a check that it is a string.
  LValue m = metaOp1(v, G->tm_tostring);
  if (m.IsFunction()) return CallValue(m, {v});
  if (v.IsString()) return v;
  return Str(v.String());
}

LValue LState::NewTypeMetatable(std::string_view name) {
  LValue reg = LValue::Object(G->registry);
  LValue v = GetField(reg, name);
  // Asking again for the same name gives the same table, so methods set on it earlier are kept.
  if (v.IsTable()) return v;
  LTable* t = newLTable(32, 32);
  SetField(reg, name, LValue::Object(t));
  return LValue::Object(t);
}

LValue LState::GetTypeMetatable(std::string_view name) {
  return GetField(LValue::Object(G->registry), name);
}

}  // namespace lua

// The Lua client, the redis API tables, and results back into replies.
#include "kv/scripting/lua_client.h"

#include <openssl/sha.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "absl/strings/ascii.h"
#include "base/scope_guard.h"
#include "kv/clients/context.h"
#include "kv/commands/table.h"
#include "kv/errors/errors.h"
#include "kv/scripting/registry.h"
#include "kv/shared/strutil/format_float.h"
#include "kv/store/library_entry.h"

namespace kv::scripting {

using lua::LState;
using lua::LTable;
using lua::LValue;

namespace {
// Each CR and LF becomes one space, so the length is kept: "12\r\n3" turns into "12  3". Used for
// big numbers, which RESP sends as a single line that a CR LF would end early.
std::string noNewlines(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}
}  // namespace

// ---- LuaClient ----

LuaClient::LuaClient(LState* L, int64_t maxRequestSize) : L_(L) {
  SetMaxRequestSize(maxRequestSize);
}

// Resets identity, errors and settings, but not the reply state (response_, open_, failure_):
// Unbind clears that, so it has to run between two Binds of the same client. CallArgs sees to it
// in its destructor.
void LuaClient::Bind(LState* L, clients::Client& caller, clients::Context& ctx, unsigned proto,
                     bool dropped) {
  L_ = L;
  dropped_ = dropped;
  caller_ = &caller;
  // Not owned: an owning copy would write the caller's reference count (a line of another
  // core's, under the global lock) twice per call.
  SetContext(std::shared_ptr<clients::Context>(std::shared_ptr<void>(), &ctx));
  SetMaxRequestSize(caller.MaxRequestSize());
  SetProtoVersion(proto);
  SetBlocked(false);
  LastErr.reset();
  // Clears a name the last call's command set. It goes to BaseClient::SetName directly, because
  // this class's own SetName would set named_ again and hide the caller's name.
  if (named_) {
    named_ = false;
    BaseClient::SetName("");
  }
  if (!LibName().empty()) SetLibName("");
  if (!LibVer().empty()) SetLibVer("");
  MarkConsoleClient(false);
}

// The client outlives the call in its thread's pool, while the caller and its context do not. Both
// pointers must go here, as must the Lua values, which belong to a state that may be gone before
// the next Bind.
void LuaClient::Unbind() {
  caller_ = nullptr;
  SetContext(nullptr);
  response_ = lua::kNil;
  has_response_ = false;
  open_.clear();
  failure_.reset();
  LastErr.reset();
}

// Builds the one-field table, such as {err = "..."} or {double = 1.5}, that marks a reply type Lua
// has no value for. shapeOf reads the same field names on the way back.
LValue LuaClient::withField(std::string_view field, const LValue& v) {
  LTable* t = L_->CreateTable(0, 1);
  t->rawSetString(StaticName(field), v);
  return LValue::Object(t);
}

// Puts one value into the innermost open container, which must exist. The count goes up even when
// nothing is stored (dropped reply, nil or NaN key), since it follows what the command has
// written, not what the table holds.
void LuaClient::add(const LValue& v) {
  Capped& c = open_.back();
  switch (c.kind) {
    case kArray:
      ++c.count;
      if (c.table != nullptr) c.table->rawSetInt(c.count, v);
      break;
    case kMap:
      // The first value of a pair is only remembered; the pair counts once its value arrives.
      // has_key is a flag of its own because the key may itself be nil, as every key of a dropped
      // reply is.
      if (!c.has_key) {
        c.key = v;
        c.has_key = true;
        return;
      }
      // Lua tables accept neither nil nor NaN as a key, so such a pair is left out instead of
      // raising an error.
      if (c.table != nullptr && !c.key.IsNil() &&
          !(c.key.IsNumber() && std::isnan(c.key.AsNumber()))) {
        c.table->rawSet(c.key, v);
      }
      c.has_key = false;
      c.key = lua::kNil;
      c.count++;
      break;
    case kSet:
      if (c.table != nullptr && !v.IsNil() && !(v.IsNumber() && std::isnan(v.AsNumber()))) {
        c.table->rawSet(v, lua::kTrue);
      }
      c.count++;
      break;
  }
}

// Pops every container that has all its elements, inner ones first, since finishing one may finish
// its parent. For BeginArray(2), WriteInt(1), BeginArray(1), WriteInt(5): the 5 fills the inner
// array (1 of 1), which is popped, and then the outer one (already 2 of 2).
void LuaClient::closeFull() {
  while (!open_.empty() && open_.back().count >= open_.back().cap && !open_.back().has_key) {
    open_.pop_back();
  }
}

// Takes a finished value: into the open container if there is one, else as the whole reply. A
// second top-level value is not stored; the first stays and LastErr notes the misuse.
void LuaClient::write(const LValue& v) {
  if (!open_.empty()) {
    add(v);
    closeFull();
    return;
  }
  if (has_response_) {
    LastErr = base::Error(std::string(kResponseAlreadySet));
    return;
  }
  response_ = v;
  has_response_ = true;
}

// Opens a container of n elements (pairs for a map). It is added to its parent before being
// pushed, as add works on the back of open_. The closing closeFull matters for n = 0: an empty
// container gets no later write that would pop it.
void LuaClient::begin(Kind kind, int64_t n) {
  if (n < 0) n = 0;
  if (dropped_) {
    // The same bookkeeping, with no tables: what the command writes is counted into place.
    if (open_.empty()) {
      if (has_response_) {
        LastErr = base::Error(std::string(kLenAlreadySet));
        return;
      }
      // Set when the container opens rather than when it fills, so that anything written after its
      // last element is refused as a second reply.
      has_response_ = true;
    } else {
      add(lua::kNil);
    }
    open_.push_back(Capped{nullptr, n, 0, kind, lua::kNil, false});
    closeFull();
    return;
  }
  // The length announced by the command only sizes the table up to 1024 slots; a larger reply
  // grows as its elements arrive, so a huge count alone does not reserve memory.
  LTable* outer = L_->CreateTable(kind == kArray ? static_cast<int>(std::min<int64_t>(n, 1024)) : 0,
                                  kind == kArray ? 0 : 1);
  LTable* fill = outer;
  // In RESP3 a map or set is wrapped as {map = {...}} or {set = {...}}: the outer table becomes
  // the value, while the elements go into the inner one. Under RESP2 the Begin methods ask for
  // kArray, so no wrapper is made.
  if (kind != kArray) {
    fill = L_->CreateTable(0, static_cast<int>(std::min<int64_t>(n, 1024)));
    outer->rawSetString(StaticName(kind == kMap ? "map" : "set"), LValue::Object(fill));
  }
  if (open_.empty()) {
    if (has_response_) {
      LastErr = base::Error(std::string(kLenAlreadySet));
      return;
    }
    response_ = LValue::Object(outer);
    has_response_ = true;
  } else {
    add(LValue::Object(outer));
  }
  open_.push_back(Capped{fill, n, 0, kind, lua::kNil, false});
  closeFull();
}

void LuaClient::WriteBigNumber(std::string_view digits) {
  if (dropped_) return write(lua::kNil);
  guarded([&] {
    if (proto_ == 3) {
      write(withField("big_number", L_->Str(digits)));
    } else {
      write(L_->Str(noNewlines(digits)));
    }
  });
}

void LuaClient::WriteBlob(std::string_view bytes) {
  if (dropped_) return write(lua::kNil);
  guarded([&] { write(L_->Str(bytes)); });
}

void LuaClient::WriteBool(bool flag) {
  // RESP2 has no boolean, so the script sees 1 or 0. Neither form allocates in Lua, which is why
  // this writer, like WriteInt and WriteNull, has no separate path for dropped replies.
  guarded([&] { write(proto_ == 3 ? LValue::Bool(flag) : LValue(flag ? 1.0 : 0.0)); });
}

void LuaClient::WriteDouble(double value) {
  if (dropped_) return write(lua::kNil);
  guarded([&] {
    if (proto_ == 3) {
      write(withField("double", LValue(value)));
    } else {
      write(L_->Str(shared::strutil::FormatFloat(value)));
    }
  });
}

void LuaClient::WriteError(const base::Error& err) {
  // Noted before the value is written and also for an error nested in an array, so redis.call
  // raises for either. It is noted for dropped replies too, where it is all that remains of the
  // error.
  LastErr = err;
  if (dropped_) return write(lua::kNil);
  guarded([&] { write(withField("err", L_->Str(err.ToString()))); });
}

void LuaClient::WriteInline(std::string_view text) {
  if (dropped_) return write(lua::kNil);
  guarded([&] { write(withField("ok", L_->Str(text))); });
}

void LuaClient::WriteInt(int64_t n) {
  // Lua numbers are doubles, so integers beyond 2^53 may be rounded: 9007199254740993 reaches the
  // script as 9007199254740992.
  guarded([&] { write(LValue(static_cast<double>(n))); });
}

void LuaClient::WriteNull() {
  // RESP2 nulls become false, not nil: a nil inside an array would look like its end to Lua code
  // and to convert.
  guarded([&] { write(proto_ == 3 ? lua::kNil : lua::kFalse); });
}

void LuaClient::WriteVerbatimString(std::string_view format, std::string_view text) {
  if (dropped_) return write(lua::kNil);
  guarded([&] {
    if (proto_ != 3) {
      write(L_->Str(text));
      return;
    }
    // The format is made exactly three characters, as RESP3 requires: "markdown" is cut to "mar"
    // and "md" is padded to "md ".
    std::string f(format.substr(0, 3));
    f.resize(3, ' ');
    LTable* inner = L_->CreateTable(0, 2);
    inner->rawSetString(StaticName("format"), L_->Str(f));
    inner->rawSetString(StaticName("string"), L_->Str(text));
    write(withField("verbatim_string", LValue::Object(inner)));
  });
}

// ---- helpers ----

std::string Sha1Hex(std::string_view s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  static const char* hex = "0123456789abcdef";
  std::string out(2 * SHA_DIGEST_LENGTH, '0');
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) {
    // High half of the byte first: 0xa9 gives 'a' and then '9'.
    out[2 * i] = hex[d[i] >> 4];
    out[2 * i + 1] = hex[d[i] & 15];
  }
  return out;
}

namespace {
constexpr const char* kNotSupported = "function not supported";

// The arguments of one call from the `first`-th on (the name is read in place) as the
// command's strings, into `out` (its strings keep their buffers from the last call). False
// when one is neither a string nor a number.
bool scriptArgs(LState* L, int first, int n, std::vector<std::string>* out) {
  const size_t count = static_cast<size_t>(n - first + 1);
  if (out->size() < count) out->resize(count);
  for (int i = first; i <= n; ++i) {
    LValue v = L->Get(i);
    std::string& a = (*out)[static_cast<size_t>(i - first)];
    if (v.IsString()) {
      // Into the kept buffer: a plain append, not assign's general replace.
      std::string_view b = v.AsString()->view();
      a.clear();
      a.append(b.data(), b.size());
    } else if (v.IsNumber()) {
      a = lua::NumberToString(v.AsNumber());
    } else {
      return false;
    }
  }
  return true;
}

// Argument vectors and Lua clients reused from call to call on this thread. A command run by a
// call does not start another call on the same thread (scripts do not nest), but one that did
// would get a vector and a client of its own rather than the ones in use.
class CallArgs {
 public:
  CallArgs() {
    Pool& p = pool();
    if (p.depth < kKept) {
      v_ = &p.kept[p.depth];
      client_ = &p.clients[p.depth];
    } else {
      own_.emplace();
      v_ = &*own_;
      own_client_.emplace();
      client_ = &*own_client_;
    }
    ++p.depth;
  }
  ~CallArgs() {
    // Runs on every way out of callCommand, including a raised Lua error, so a pooled client does
    // not carry a half-built reply or a stale context into the next call.
    client_->Unbind();
    --pool().depth;
  }
  CallArgs(const CallArgs&) = delete;
  CallArgs& operator=(const CallArgs&) = delete;
  std::vector<std::string>& get() { return *v_; }
  LuaClient& client() { return *client_; }

 private:
  static constexpr int kKept = 2;
  struct Pool {
    std::vector<std::string> kept[kKept];
    LuaClient clients[kKept];
    int depth = 0;
  };
  static Pool& pool() {
    thread_local Pool p;
    return p;
  }
  std::vector<std::string>* v_;
  LuaClient* client_;
  std::optional<std::vector<std::string>> own_;
  std::optional<LuaClient> own_client_;
};

// The caller noted by the innermost CallerScope of this thread, for its state and context.
struct NotedCaller {
  const LState* state = nullptr;
  const lua::Context* ctx = nullptr;
  clients::Client* client = nullptr;
};
thread_local NotedCaller tl_caller;

clients::Client* lookUpCaller(LState* L) {
  lua::Context* ctx = L->ContextPtr();
  const std::any* v = ctx ? ctx->Value(kClientContextKey) : nullptr;
  // any_cast needs the exact type: the value must have been stored as clients::Client*, or the
  // cast throws.
  return v == nullptr ? nullptr : std::any_cast<clients::Client*>(*v);
}

clients::Client* callerOf(LState* L) {
  if (tl_caller.state == L && tl_caller.ctx == L->ContextPtr() && tl_caller.client != nullptr) {
    return tl_caller.client;
  }
  clients::Client* c = lookUpCaller(L);
  if (c == nullptr) L->RaiseError("redis.call is not available outside a script run");
  return c;
}

store::Library* libraryOf(LState* L) {
  lua::Context* ctx = L->ContextPtr();
  const std::any* v = ctx ? ctx->Value(kLibraryContextKey) : nullptr;
  return v == nullptr ? nullptr : std::any_cast<store::Library*>(*v);
}

const LibraryLoad* libraryLoadOf(LState* L) {
  lua::Context* ctx = L->ContextPtr();
  const std::any* v = ctx ? ctx->Value(kLibraryLoadContextKey) : nullptr;
  return v == nullptr ? nullptr : std::any_cast<const LibraryLoad*>(*v);
}

// Whether the command, by its place in the command table, may change the data. The name is
// upper case already (callCommand), the table's form.
bool writesData(std::string_view name) {
  commands::Command word = commands::Lookup(name);
  return word.Type() == commands::CommandType::kWrite || word.FlagSet(commands::FlagWrite);
}

// Runs one redis.call or redis.pcall: checks the arguments, binds a pooled client to the caller,
// dispatches, then hands back the collected reply. With `raise` an error reply becomes a Lua
// error; without it the script gets the {err = ...} table. Lua errors unwind through here, so all
// state that needs undoing is held by objects with destructors.
int callCommand(LState* L, clients::LocalDispatcher* dispatcher, bool raise) {
  int n = L->GetTop();
  if (n == 0) L->RaiseError("Please specify at least one argument for redis.call()");
  CallArgs held;
  std::vector<std::string>& args = held.get();
  LValue word = L->Get(1);
  std::string numberName;
  std::string_view given;
  // The name is viewed, not copied: `given` points into the Lua string or into numberName, both of
  // which stay alive for the call. A number serves as a name too, as its text.
  if (word.IsString()) {
    given = word.AsString()->view();
  } else if (word.IsNumber()) {
    numberName = lua::NumberToString(word.AsNumber());
    given = numberName;
  }
  if ((!word.IsString() && !word.IsNumber()) || !scriptArgs(L, 2, n, &args)) {
    L->RaiseError("Lua redis() command arguments must be strings or integers");
  }
  clients::Client* caller = callerOf(L);
  clients::Context& cctx = clients::GetContext(*caller);
  LuaClient& lc = held.client();
  // A call made as a statement drops its results: its reply needs no Lua value (a reply
  // error still raises, from the error the command wrote).
  lc.Bind(L, *caller, cctx, cctx.Script.NestedRespVersion(), L->ResultsWanted() == 0);
  // The command table's names are upper case: hand it that form (on the stack when short).
  char upper[32];
  std::string longName;
  std::string_view name;
  // Names of up to 32 bytes are upper-cased on the stack, longer ones in longName. `name` points
  // into one of the two, so both are declared outside the branches and live until the dispatch is
  // over.
  if (given.size() <= sizeof(upper)) {
    for (size_t i = 0; i < given.size(); ++i) {
      upper[i] = absl::ascii_toupper(static_cast<unsigned char>(given[i]));
    }
    name = std::string_view(upper, given.size());
  } else {
    longName = absl::AsciiStrToUpper(std::string(given));
    name = longName;
  }
  // A run that goes on to write is no longer stopped by a kill, which would leave part of its
  // writes applied; killed before this write, it ends here without it. A read-only run has
  // every write refused, so stays killable.
  if (!cctx.Script.Readonly && writesData(name) && !LuaRegistry::NoteRunWrites()) {
    L->CheckInterrupt();
  }
  // The dispatch times the command (NestedTicks).
  cctx.Script.Nested = true;
  {
    // Cleared by a guard so that an exception from the dispatch does not leave the caller's
    // context marked as nested.
    base::ScopeGuard done([&] { cctx.Script.Nested = false; });
    dispatcher->LocalDispatch(lc, name, clients::Args(args.data(), static_cast<size_t>(n - 1)));
  }
  // Checked before the reply, which is incomplete once building it has failed. It is raised for
  // redis.pcall as well, since this is the interpreter's error and not the command's.
  if (lc.Failure()) L->RaiseErrorText(*lc.Failure(), 0);
  auto [resp, err] = lc.Response();
  if (err && raise) L->RaiseErrorText(err->ToString(), 1);
  L->Push(resp);
  return 1;
}

LValue replyTable(LState* L, std::string_view field, const LValue& v) {
  LTable* t = L->CreateTable(0, 1);
  t->rawSetString(StaticName(field), v);
  return LValue::Object(t);
}

// Bad arguments are answered with an error table rather than raised. Only a string is accepted:
// status_reply(5) returns {err = ...}.
int fieldReply(LState* L, std::string_view field) {
  if (L->GetTop() == 1 && L->Get(1).IsString()) {
    L->Push(replyTable(L, field, L->Get(1)));
  } else {
    L->Push(replyTable(L, "err", L->Str("ERR wrong number or type of arguments")));
  }
  return 1;
}

// Numbers are hashed as their text. A value of any other type is hashed as an empty input, not
// refused.
int sha1hex(LState* L) {
  if (L->GetTop() != 1) L->RaiseError("wrong number of arguments");
  LValue v = L->Get(1);
  std::string s;
  if (v.IsString()) {
    s = v.AsString()->str();
  } else if (v.IsNumber()) {
    s = lua::NumberToString(v.AsNumber());
  }
  L->PushString(Sha1Hex(s));
  return 1;
}

// Accepts 2 or 3 as a number or as a string that is a number to its last byte: "3" and "3.0" pass,
// "3x" does not. *out is written only on success.
bool respVersionArg(LState* L, int i, unsigned* out) {
  LValue v = L->Get(i);
  double d;
  if (v.IsNumber()) {
    d = v.AsNumber();
  } else if (v.IsString()) {
    std::string s = v.AsString()->str();
    char* end = nullptr;
    d = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size()) return false;
  } else {
    return false;
  }
  if (d == 2 || d == 3) {
    *out = static_cast<unsigned>(d);
    return true;
  }
  return false;
}

int setresp(LState* L) {
  if (L->GetTop() != 1) L->RaiseError("redis.setresp() requires one argument.");
  unsigned v = 0;
  if (!respVersionArg(L, 1, &v)) L->RaiseError("RESP version must be 2 or 3.");
  // Kept in the caller's context, not in this state or in a LuaClient.
  clients::GetContext(*callerOf(L)).Script.RespVersion = v;
  return 0;
}

int notSupported(LState* L) { L->RaiseError("%s", kNotSupported); }

int replicateCommands(LState* L) {
  L->PushBool(true);
  return 1;
}

// Checks the argument count only; the message itself is not written anywhere.
int logFn(LState* L) {
  if (L->GetTop() < 2) L->RaiseError("wrong number of arguments");
  return 0;
}

// ASCII letters, digits and underscores, at least one: "my_func1" passes, "my-func" does not.
bool validName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!(absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

// Takes either one table of named fields or a name and a function. What happens then depends on
// the run's context: while a library is being built its description is recorded, while a loaded
// one is put into a state its callback is stored, and elsewhere the call is an error.
int registerFunction(LState* L) {
  std::string name, description;
  std::vector<std::string> flags;
  LValue callback;
  LValue first = L->Get(1);
  if (first.IsTable()) {
    LTable* t = first.AsTable();
    LValue fn = t->RawGetString("function_name");
    if (!fn.IsString()) L->ArgError(1, "function_name must be a string");
    name = fn.AsString()->str();
    callback = t->RawGetString("callback");
    if (!callback.IsFunction()) L->ArgError(2, "callback must be a function");
    LValue fl = t->RawGetString("flags");
    if (fl.IsTable()) {
      bool bad = false;
      // The walk only notes a flag that is not a string; the error is raised after it, outside the
      // ForEach callback.
      fl.AsTable()->ForEach([&](const LValue&, const LValue& v) {
        if (!v.IsString()) {
          bad = true;
        } else {
          flags.push_back(v.AsString()->str());
        }
      });
      if (bad) L->ArgError(3, "flags must be an array of strings");
    }
    LValue d = t->RawGetString("description");
    if (!d.IsNil()) {
      if (!d.IsString()) L->ArgError(1, "description must be a string");
      description = d.AsString()->str();
    }
  } else {
    name = L->CheckString(1);
    callback = LValue::Object(L->CheckFunction(2));
  }
  if (!validName(name)) L->ArgError(1, errors::kInvalidLibraryName.ToString());
  // Only name, flags and description are kept here. The callback has been checked but belongs to
  // this state; running states get theirs when the body runs again with a LibraryLoad.
  if (store::Library* lib = libraryOf(L)) {
    lib->Functions.push_back(store::Function{name, std::move(flags), std::move(description)});
    return 0;
  }
  const LibraryLoad* load = libraryLoadOf(L);
  if (load == nullptr) L->RaiseError("%s", kRegisterOutsideLoad);
  std::string lower = absl::AsciiStrToLower(name);
  // Names are compared without regard to case, matching the lower-case registry key below:
  // "MyFunc" and "myfunc" are the same function.
  const bool own =
      std::any_of(load->functions->begin(), load->functions->end(),
                  [&](const std::string& f) { return absl::AsciiStrToLower(f) == lower; });
  if (!own) {
    L->RaiseError(kRegisterForeignFunction, name.c_str(), std::string(load->name).c_str());
  }
  registrySet(L, kFuncKeyPrefix + lower, callback);
  return 0;
}
}  // namespace

CallerScope::CallerScope(LState* L, clients::Client* caller)
    : prev_state_(tl_caller.state), prev_ctx_(tl_caller.ctx), prev_client_(tl_caller.client) {
  // The context is taken as it is now. If L is given another one during the scope, callerOf no
  // longer matches this note and falls back to the lookup.
  tl_caller = NotedCaller{L, L->ContextPtr(), caller};
}

CallerScope::~CallerScope() { tl_caller = NotedCaller{prev_state_, prev_ctx_, prev_client_}; }

// The call and pcall closures hold the bare dispatcher pointer, so the dispatcher must outlive
// every state these functions are put into.
FunctionSet createLuaModule(clients::LocalDispatcher* dispatcher) {
  return FunctionSet{
      {"call", [dispatcher](LState* L) { return callCommand(L, dispatcher, true); }},
      {"pcall", [dispatcher](LState* L) { return callCommand(L, dispatcher, false); }},
      {"error_reply", [](LState* L) { return fieldReply(L, "err"); }},
      {"status_reply", [](LState* L) { return fieldReply(L, "ok"); }},
      {"sha1hex", sha1hex},
      {"setresp", setresp},
      {"breakpoint", notSupported},
      {"debug", notSupported},
      {"set_repl", notSupported},
      {"replicate_commands", replicateCommands},
      {"log", logFn},
  };
}

FunctionSet createRestrictedModule() {
  return FunctionSet{{"register_function", registerFunction}};
}

// ---- results as replies ----

namespace {
struct Entry {
  LValue key, value;
};

// Copies the pairs out first because a map or set reply has to announce its length before its
// elements. The order is that of the table walk, not one the script chose.
std::vector<Entry> tableEntries(const LTable* t) {
  std::vector<Entry> out;
  LValue k, nk, nv;
  while (t->Next(k, &nk, &nv)) {
    k = nk;
    if (!nv.IsNil()) out.push_back({nk, nv});
  }
  return out;
}

bool strField(const LTable* t, std::string_view name, LValue* out) {
  LValue v = t->RawGetString(name);
  if (!v.IsString()) return false;
  *out = v;
  return true;
}

// Which shape a table takes (the same rules as the writer), so depth can be checked first.
enum class Shape { kErr, kOk, kDouble, kBig, kVerbatim, kMap, kSet, kArray };
// The first match wins, so a table with both "err" and "ok" is an error. A field of the wrong type
// does not count: {err = 5} falls through to kArray and, having no element 1, becomes an empty
// array.
Shape shapeOf(const LTable* t) {
  LValue v;
  if (strField(t, "err", &v)) return Shape::kErr;
  if (strField(t, "ok", &v)) return Shape::kOk;
  if (t->RawGetString("double").IsNumber()) return Shape::kDouble;
  if (strField(t, "big_number", &v)) return Shape::kBig;
  LValue vs = t->RawGetString("verbatim_string");
  if (vs.IsTable() && vs.AsTable()->RawGetString("format").IsString() &&
      vs.AsTable()->RawGetString("string").IsString()) {
    return Shape::kVerbatim;
  }
  if (t->RawGetString("map").IsTable()) return Shape::kMap;
  if (t->RawGetString("set").IsTable()) return Shape::kSet;
  return Shape::kArray;
}

// Also bounds the number of values a result may expand to, so that a table shared many times
// over cannot keep the thread busy without end.
constexpr int64_t kMaxReplyValues = 50000000;

// Walks the result just as convert will, without writing. Each visit costs one from the budget, so
// a table reached twice is paid for twice: 30 levels of t = {t, t} would be over a billion values.
// The outermost table is at depth 0, so 1000 nested tables pass and a 1001st fails. A {map = ...}
// wrapper and its inner table count as one level.
bool withinDepth(const LValue& v, int depth, int64_t* budget) {
  if (--*budget < 0) return false;
  if (!v.IsTable()) return true;
  if (depth >= kMaxReplyDepth) return false;
  const LTable* t = v.AsTable();
  switch (shapeOf(t)) {
    case Shape::kMap:
      for (const Entry& e : tableEntries(t->RawGetString("map").AsTable())) {
        if (!withinDepth(e.key, depth + 1, budget) || !withinDepth(e.value, depth + 1, budget))
          return false;
      }
      return true;
    case Shape::kSet:
      for (const Entry& e : tableEntries(t->RawGetString("set").AsTable())) {
        if (!withinDepth(e.key, depth + 1, budget)) return false;
      }
      return true;
    case Shape::kArray:
      // Ends at the first nil, as convert does; the two must agree for the limits to cover what is
      // written.
      for (int64_t i = 1;; ++i) {
        LValue x = t->RawGetInt(i);
        if (x.IsNil()) break;
        if (!withinDepth(x, depth + 1, budget)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Recurses without limits of its own and relies on withinDepth having accepted the value. The
// shape tables (err, double, map and so on) are written the same way for both protocols here;
// `resp3` only decides how booleans go out.
void convert(clients::Client& c, const LValue& v, bool resp3) {
  switch (v.Type()) {
    case lua::LValueType::kBool:
      if (resp3) {
        c.WriteBool(v.AsBool());
      } else if (v.AsBool()) {
        c.WriteInt(1);
      } else {
        // In RESP2 false goes out as null, the reverse of WriteNull, so a missing value read by
        // redis.call can be returned unchanged.
        c.WriteNull();
      }
      return;
    case lua::LValueType::kNumber: {
      double x = v.AsNumber();
      int64_t n;
      // Casting NaN or a value outside int64_t is undefined in C++, so those cases are settled
      // first: NaN gives 0 and the ends are clamped. The upper literal rounds to 2^63 as a double,
      // hence >= and not >.
      if (std::isnan(x)) {
        n = 0;
      } else if (x >= 9223372036854775807.0) {
        n = INT64_MAX;
      } else if (x <= -9223372036854775808.0) {
        n = INT64_MIN;
      } else {
        // The fraction is cut off toward zero: 3.99 is sent as 3 and -3.99 as -3.
        n = static_cast<int64_t>(x);
      }
      c.WriteInt(n);
      return;
    }
    case lua::LValueType::kString:
      c.WriteBlob(v.AsString()->view());
      return;
    case lua::LValueType::kTable:
      break;
    default:
      c.WriteNull();
      return;
  }
  const LTable* t = v.AsTable();
  LValue f;
  switch (shapeOf(t)) {
    case Shape::kErr:
      strField(t, "err", &f);
      c.WriteError(base::Error(f.AsString()->str()));
      return;
    case Shape::kOk:
      strField(t, "ok", &f);
      c.WriteInline(f.AsString()->view());
      return;
    case Shape::kDouble:
      c.WriteDouble(t->RawGetString("double").AsNumber());
      return;
    case Shape::kBig:
      strField(t, "big_number", &f);
      c.WriteBigNumber(noNewlines(f.AsString()->view()));
      return;
    case Shape::kVerbatim: {
      const LTable* vs = t->RawGetString("verbatim_string").AsTable();
      c.WriteVerbatimString(vs->RawGetString("format").AsString()->view(),
                            vs->RawGetString("string").AsString()->view());
      return;
    }
    case Shape::kMap: {
      auto entries = tableEntries(t->RawGetString("map").AsTable());
      c.BeginMap(static_cast<int64_t>(entries.size()));
      for (const Entry& e : entries) {
        convert(c, e.key, resp3);
        convert(c, e.value, resp3);
      }
      return;
    }
    case Shape::kSet: {
      auto entries = tableEntries(t->RawGetString("set").AsTable());
      c.BeginSet(static_cast<int64_t>(entries.size()));
      for (const Entry& e : entries) convert(c, e.key, resp3);
      return;
    }
    case Shape::kArray: {
      // Counted before writing, since BeginArray needs the length. Elements after a gap are not
      // sent: {1, 2, nil, 4} is a reply of two.
      int64_t n = 0;
      while (!t->RawGetInt(n + 1).IsNil()) ++n;
      c.BeginArray(n);
      for (int64_t i = 1; i <= n; ++i) convert(c, t->RawGetInt(i), resp3);
      return;
    }
  }
}
}  // namespace

void LuaToRedis(LState*, clients::Client& client, const LValue& value, bool resp3) {
  int64_t budget = kMaxReplyValues;
  // Checked in full before the first write: once part of a reply has gone to the client, an error
  // could no longer take its place.
  if (!withinDepth(value, 0, &budget)) {
    client.WriteError(errors::LuaError(base::Error(
        budget < 0 ? "reply holds more than " + std::to_string(kMaxReplyValues) + " values"
                   : "reply nested more than " + std::to_string(kMaxReplyDepth) + " levels deep")));
    return;
  }
  convert(client, value, resp3);
}

}  // namespace kv::scripting

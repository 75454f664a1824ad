// LuaClient is the client through which a command run by a script (redis.call, redis.pcall)
// is dispatched to the engine exactly like a command from the network: it shares the calling
// connection's Context (same user, rights, script flags and declared keys) and turns the reply
// the command writes into one Lua value, in the shapes of RESP2 or RESP3. A LuaClient serves
// one call at a time, on the thread that runs the script: each call rebinds one kept for its
// thread (Bind), which names the caller for what the command reads of its client.
//
// This header also declares the `redis` API tables: the run functions (call, pcall and the
// helpers) and the restricted one (register_function), and the conversion of a script's result
// back into a reply (LuaToRedis).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/clients/client.h"
#include "kv/clients/dispatch.h"
#include "kv/scripting/sandbox.h"
#include "lua/state.h"

namespace kv::scripting {

// Keys of the run's lua::Context values: the calling clients::Client*; while FUNCTION LOAD
// runs a library body, the store::Library* being built; and while a loaded library's body runs
// in a state to put its functions there, the const LibraryLoad* naming it.
inline constexpr const char* kClientContextKey = "nelvora.client";
inline constexpr const char* kLibraryContextKey = "nelvora.library";
inline constexpr const char* kLibraryLoadContextKey = "nelvora.library_load";

// A loaded library whose body runs in a state: only its own functions may be registered there,
// so that no other body (nor a function keeping register_function for later) replaces a
// function of another library in the state.
struct LibraryLoad {
  std::string_view name;
  const std::vector<std::string>* functions = nullptr;  // as loaded; not owned
};

inline constexpr const char* kRegisterOutsideLoad =
    "ERR redis.register_function can only be called while loading a library";
// Takes the function name and the library name.
inline constexpr const char* kRegisterForeignFunction =
    "ERR function '%s' does not belong to library '%s'";

inline constexpr std::string_view kResponseAlreadySet =
    "illegal state: could not write value, response is already set";
inline constexpr std::string_view kLenAlreadySet =
    "illegal state: could not write len, response is already set";
// Deepest result table that LuaToRedis converts; deeper (or self-containing) results get an
// error reply instead of unbounded recursion.
inline constexpr int kMaxReplyDepth = 1000;

class LuaClient final : public clients::BaseClient {
 public:
  LuaClient(lua::LState* L, int64_t maxRequestSize);
  LuaClient() = default;

  // Readies the client for one call of `caller`'s script on L: no reply yet, no error, the
  // caller's context (not owned: the call lives inside the caller's run), request size and
  // identity, and the RESP version the script chose for its commands. With `dropped` the
  // script keeps nothing of the reply: it is followed as it is written (its errors, and the
  // errors of a reply written twice, are noted as ever) but no Lua string or table is made
  // of it.
  void Bind(lua::LState* L, clients::Client& caller, clients::Context& ctx, unsigned proto,
            bool dropped = false);
  // Forgets the call: the caller's context and the reply's values.
  void Unbind();

  // The caller's identity, read through to it (a bound client copies none of it); a name set
  // on this client during the call is its own.
  std::string_view Addr() const override {
    return caller_ != nullptr ? caller_->Addr() : BaseClient::Addr();
  }
  std::string_view LAddr() const override {
    return caller_ != nullptr ? caller_->LAddr() : BaseClient::LAddr();
  }
  int64_t Id() const override { return caller_ != nullptr ? caller_->Id() : BaseClient::Id(); }
  std::string_view Name() const override {
    return caller_ != nullptr && !named_ ? caller_->Name() : BaseClient::Name();
  }
  void SetName(std::string_view name) override {
    named_ = true;
    BaseClient::SetName(name);
  }
  // A call's client is never closed: hooks would never run, so none is kept.
  void OnClose(std::function<void()>) override {}

  void BeginArray(int64_t n) override {
    guarded([&] { begin(kArray, n); });
  }
  void BeginMap(int64_t n) override {
    guarded([&] { begin(proto_ == 3 ? kMap : kArray, proto_ == 3 ? n : 2 * n); });
  }
  void BeginPush(int64_t n) override {
    guarded([&] { begin(kArray, n); });
  }
  void BeginSet(int64_t n) override {
    guarded([&] { begin(proto_ == 3 ? kSet : kArray, n); });
  }
  unsigned ProtoVersion() const override { return proto_; }
  void SetProtoVersion(unsigned v) override { proto_ = v == 3 ? 3 : 2; }
  void WriteBigNumber(std::string_view digits) override;
  void WriteBlob(std::string_view bytes) override;
  void WriteBool(bool flag) override;
  void WriteDouble(double value) override;
  void WriteError(const base::Error& err) override;
  void WriteInline(std::string_view text) override;
  void WriteInt(int64_t n) override;
  void WriteNull() override;
  void WriteNullArray() override { WriteNull(); }
  void WriteOK() override { WriteInline("OK"); }
  void WriteVerbatimString(std::string_view format, std::string_view text) override;

  // The converted reply (nil when nothing was written; no more than a number or a boolean when
  // the reply is dropped) and the last error written.
  std::pair<lua::LValue, std::optional<base::Error>> Response() const {
    return {response_, LastErr};
  }
  // The interpreter's error (the memory limit) met while building the reply, if any: the
  // command's own code never sees it, the script gets it once the command returns.
  const std::optional<std::string>& Failure() const { return failure_; }

 private:
  enum Kind { kArray = 0, kMap = 1, kSet = 2 };
  struct Capped {
    lua::LTable* table;  // nullptr when the reply is dropped
    int64_t cap;
    int64_t count;
    Kind kind;
    lua::LValue key;
    bool has_key;
  };
  void begin(Kind kind, int64_t n);
  void write(const lua::LValue& v);
  void add(const lua::LValue& v);
  void closeFull();
  lua::LValue withField(std::string_view field, const lua::LValue& v);
  // Runs a writer, keeping an interpreter error instead of letting it unwind the engine.
  template <typename F>
  void guarded(F&& f) {
    if (failure_) return;
    try {
      f();
    } catch (lua::LuaError& e) {
      failure_ = e.err.object.String();
    }
  }

  lua::LState* L_ = nullptr;
  clients::Client* caller_ = nullptr;
  bool named_ = false;
  bool dropped_ = false;
  lua::LValue response_;
  bool has_response_ = false;
  std::vector<Capped> open_;
  unsigned proto_ = 2;
  std::optional<std::string> failure_;
};

// For the scope's length on the calling thread, the commands the runs of L call find their
// caller (`caller`, the client the runner made L's context for) without a lookup per call. The
// context must stay the one L has when the scope begins. Scopes nest.
class CallerScope {
 public:
  CallerScope(lua::LState* L, clients::Client* caller);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;

 private:
  const lua::LState* prev_state_;
  const lua::Context* prev_ctx_;
  clients::Client* prev_client_;
};

// The run environment's functions for states whose commands go to `dispatcher`.
FunctionSet createLuaModule(clients::LocalDispatcher* dispatcher);
// The restricted environment's functions (register_function).
FunctionSet createRestrictedModule();

// Writes the reply of a script's result; `resp3` when the script chose protocol 3.
void LuaToRedis(lua::LState* L, clients::Client& client, const lua::LValue& value, bool resp3);

// The SHA-1 of the bytes as 40 lower-case hexadecimal digits.
std::string Sha1Hex(std::string_view s);

}  // namespace kv::scripting

// Client is the connection as every command handler sees it: handlers write their reply
// through it (the same calls under RESP2 and RESP3; the client's encoder chooses the bytes),
// read the connection's identity and protocol version from it, and reach the per-connection
// Context through it. BaseClient holds the identity fields and the defaults every kind of
// client shares; the reply writers stay pure, since each concrete client supplies its own.
//
// A client is used by the one thread that serves its connection. The only cross-thread access
// is through the context's push queue, and Close/CheckAlive, whose flags are atomic in the
// network and REST clients.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"

namespace kv::clients {

class Context;

inline constexpr std::string_view kPlaceholderAddr = "0.0.0.0:0";

class Client {
 public:
  virtual ~Client() = default;

  virtual std::string_view Addr() const = 0;
  // Aggregates: the next n (maps: 2n) values written are the elements; nothing marks the end.
  virtual void BeginArray(int64_t n) = 0;
  virtual void BeginMap(int64_t n) = 0;
  virtual void BeginPush(int64_t n) = 0;
  virtual void BeginSet(int64_t n) = 0;
  // Marks (true) or clears (false) a failed authentication on the connection.
  virtual void Blacklist(bool failed) = 0;
  virtual bool CheckAlive() = 0;
  // Whether a blocking command of the connection waits right now (the "b" flag of CLIENT LIST).
  // Set by the blocked-command registry; read from any thread.
  virtual bool Blocked() const = 0;
  virtual void SetBlocked(bool blocked) = 0;
  virtual void Close() = 0;
  // The context last given to SetContext, or nullptr (GetContext makes one on first use).
  virtual clients::Context* Context() const = 0;
  virtual int64_t Id() const = 0;
  virtual bool IsConsoleClient() const = 0;
  virtual std::string_view LAddr() const = 0;
  // The error most recently written with WriteError since the client's last Reset.
  virtual const std::optional<base::Error>& LastError() const = 0;
  virtual std::string_view LibName() const = 0;
  virtual std::string_view LibVer() const = 0;
  virtual void MarkConsoleClient(bool console) = 0;
  virtual int64_t MaxRequestSize() const = 0;
  virtual std::string_view Name() const = 0;
  // Registers a hook run when the connection ends (and by RESET); hooks run in reverse order.
  virtual void OnClose(std::function<void()> hook) = 0;
  virtual unsigned ProtoVersion() const = 0;
  // Drops what the kind keeps for the current reply cycle.
  virtual void Reset() = 0;
  // Sets the address only when `addr` is not empty and none (or the placeholder) is set.
  virtual bool SetAddr(std::string_view addr) = 0;
  virtual void SetContext(std::shared_ptr<clients::Context> ctx) = 0;
  virtual void SetId(int64_t id) = 0;
  virtual bool SetLAddr(std::string_view addr) = 0;
  virtual void SetLibName(std::string_view name) = 0;
  virtual void SetLibVer(std::string_view ver) = 0;
  virtual void SetName(std::string_view name) = 0;
  virtual void SetProtoVersion(unsigned version) = 0;
  virtual void WriteBigNumber(std::string_view digits) = 0;
  virtual void WriteBlob(std::string_view bytes) = 0;
  virtual void WriteBool(bool flag) = 0;
  virtual void WriteDouble(double value) = 0;
  // An error reply with the error's text (which starts with its class); also kept as LastError.
  virtual void WriteError(const base::Error& err) = 0;
  // A simple (status) string.
  virtual void WriteInline(std::string_view text) = 0;
  virtual void WriteInt(int64_t n) = 0;
  virtual void WriteNull() = 0;
  virtual void WriteNullArray() = 0;
  virtual void WriteOK() = 0;
  virtual void WriteVerbatimString(std::string_view format, std::string_view text) = 0;
};

class BaseClient : public Client {
 public:
  BaseClient() = default;
  BaseClient(const BaseClient&) = delete;
  BaseClient& operator=(const BaseClient&) = delete;

  std::string_view Addr() const override { return addr_.empty() ? kPlaceholderAddr : addr_; }
  void Blacklist(bool) override {}
  bool CheckAlive() override { return true; }
  bool Blocked() const override { return blocked_.load(std::memory_order_relaxed); }
  void SetBlocked(bool blocked) override { blocked_.store(blocked, std::memory_order_relaxed); }
  void Close() override {}
  clients::Context* Context() const override { return ctx_.get(); }
  int64_t Id() const override { return id_; }
  bool IsConsoleClient() const override { return is_console_; }
  std::string_view LAddr() const override { return laddr_.empty() ? kPlaceholderAddr : laddr_; }
  const std::optional<base::Error>& LastError() const override { return LastErr; }
  // The connection's own thread only (see SetLibName).
  std::string_view LibName() const override ZV_NO_THREAD_SAFETY_ANALYSIS { return lib_name_; }
  std::string_view LibVer() const override ZV_NO_THREAD_SAFETY_ANALYSIS { return lib_ver_; }
  void MarkConsoleClient(bool console) override { is_console_ = console; }
  int64_t MaxRequestSize() const override { return max_req_size_; }
  std::string_view Name() const override ZV_NO_THREAD_SAFETY_ANALYSIS { return name_; }
  void OnClose(std::function<void()> hook) override { on_close_.push_back(std::move(hook)); }
  unsigned ProtoVersion() const override { return 2; }
  void Reset() override {}
  bool SetAddr(std::string_view addr) override { return SetAddress(addr_, addr); }
  void SetContext(std::shared_ptr<clients::Context> ctx) override { ctx_ = std::move(ctx); }
  void SetId(int64_t id) override { id_ = id; }
  bool SetLAddr(std::string_view addr) override { return SetAddress(laddr_, addr); }
  // The connection's own thread is the only writer of the names, so its own reads above need
  // no lock; other threads (CLIENT LIST) take a copy through Names.
  void SetLibName(std::string_view name) override {
    base::MutexLock l(names_mu_);
    lib_name_ = name;
  }
  void SetLibVer(std::string_view ver) override {
    base::MutexLock l(names_mu_);
    lib_ver_ = ver;
  }
  void SetName(std::string_view name) override {
    base::MutexLock l(names_mu_);
    name_ = name;
  }
  void SetProtoVersion(unsigned) override {}

  struct NameCopies {
    std::string name, lib_name, lib_ver;
  };
  // The name, library name and library version, safe to call from any thread.
  NameCopies Names() const {
    base::MutexLock l(names_mu_);
    return {name_, lib_name_, lib_ver_};
  }

  // Runs the close hooks from the last registered to the first, then forgets them. Hooks
  // registered while they run are kept for the next run.
  void RunCloseHooks();
  void SetMaxRequestSize(int64_t n) { max_req_size_ = n; }
  // The shared handle of the context (a script client copies it to share the connection's).
  const std::shared_ptr<clients::Context>& ContextRef() const { return ctx_; }

  // The error most recently written with WriteError; absent at first.
  std::optional<base::Error> LastErr;

 private:
  static bool SetAddress(std::string& field, std::string_view addr) {
    if (addr.empty() || !(field.empty() || field == kPlaceholderAddr)) return false;
    field = addr;
    return true;
  }

  std::shared_ptr<clients::Context> ctx_;
  std::vector<std::function<void()>> on_close_;
  int64_t max_req_size_ = 0;
  std::string name_ ZV_GUARDED_BY(names_mu_);
  int64_t id_ = 0;
  std::string addr_;
  std::string laddr_;
  bool is_console_ = false;
  std::string lib_name_ ZV_GUARDED_BY(names_mu_);
  std::string lib_ver_ ZV_GUARDED_BY(names_mu_);
  mutable base::Mutex names_mu_;
  std::atomic<bool> blocked_{false};
};

}  // namespace kv::clients

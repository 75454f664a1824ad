// How the network layer hands a parsed command to the engine. The network server holds one
// Dispatcher and sends every request through it, one at a time (a batch of buffered requests
// too: the engine runs each command to completion). Dispatchers are shared by all connections
// and must be safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kv/commands/command.h"

namespace kv::clients {

class Client;
class Context;

// Arguments after the command name. Handlers may move strings out of them.
using Args = std::span<std::string>;

// Called with a connection's context after each request or batch, before latency is recorded.
using WaitCommandSync = std::function<void(Context&)>;
// Whether a request counts as a simple command for the simple-command latency histogram.
using SimpleCommandReq = std::function<bool(Client&, commands::Command)>;

// The default WaitCommandSync: does nothing.
inline void NoWait(Context&) {}

// What a script's client calls a command through: the engine's LocalDispatch.
class LocalDispatcher {
 public:
  virtual ~LocalDispatcher() = default;
  // Runs one command (upper-case name) for the client; returns the word of the command that ran.
  virtual commands::Command LocalDispatch(Client& client, std::string_view name, Args args) = 0;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Runs one command (the canonical upper-case name) for the client; returns its word.
  virtual commands::Command Dispatch(Client& client, std::string_view name, Args args) = 0;
  // Whether a request of this command (canonical name) may run the requests buffered behind it
  // that are the same command on the same key (the first argument) under its own hold of the
  // key's lock (Followers::PeekReady): the network layer then reads the run of such requests
  // behind it ahead (any key; a request of another command ends the run) before it dispatches
  // the first of them.
  virtual bool RunsSameKeyFollowers(std::string_view name) const {
    (void)name;
    return false;
  }
  // A hint before such requests run, read ahead: the keys (first arguments) they will write,
  // for the engine to start loading what their writes will read. Changes nothing.
  virtual void PrefetchKeys(std::span<const std::string> keys) { (void)keys; }
  // Whether the requests of this command (canonical name) buffered behind one of its own are
  // read ahead too, only so that their keys (AheadKeys) are fetched while the ones before them
  // run: kWrites for commands that may write them (PrefetchKeys), kReads for those that only
  // read them (PrefetchReadKeys). Such requests then run one by one, as read; a request of
  // another command ends the run. (Commands that run same-key followers are read ahead anyway.)
  enum class ReadAhead { kNone, kWrites, kReads };
  virtual ReadAhead ReadsAhead(std::string_view name) const {
    (void)name;
    return ReadAhead::kNone;
  }
  // The keys a request of a command read ahead names, at most out.size() of them; `args` follow
  // the name. Reads nothing but the arguments.
  virtual size_t AheadKeys(std::string_view name, Args args,
                           std::span<std::string_view> out) const {
    (void)name;
    (void)args;
    (void)out;
    return 0;
  }
  // A hint before read-ahead requests that only read their keys run. Changes nothing.
  virtual void PrefetchReadKeys(std::span<const std::string> keys) { (void)keys; }
};

// The requests a connection has buffered behind the one being dispatched, which the command
// may take and run together with its own (a pipeline of scripts under one hold of the global
// lock). The network layer offers them for the length of one Dispatch call on its thread
// (Offered); a command that takes some writes their replies in order and calls EndReply after
// each of them but its own last one, whose end the network layer marks as usual.
class Followers {
 public:
  virtual ~Followers() = default;
  // The next buffered request, complete, without taking it; false when there is none (the
  // buffer is empty, reading failed, or the connection may not run more in this batch). The
  // name is the canonical upper-case one and `args` follow it, both valid until the next Peek
  // or the call's end. A request only partly received is waited for, as the batch would: never
  // peek while holding a lock.
  virtual bool Peek(std::string_view* name, Args* args) = 0;
  // The next request when the network layer has read it already (a run of the same command on
  // the same key, see Dispatcher::RunsSameKeyFollowers), without taking it; false otherwise.
  // Never waits, so it may be called under a lock. Valid as Peek's results are.
  virtual bool PeekReady(std::string_view* name, Args* args) {
    (void)name;
    (void)args;
    return false;
  }
  // Takes the peeked request: it is counted as served in this batch.
  virtual void Take() = 0;
  // The reply written last is complete (of the current request or of a taken one).
  virtual void EndReply() = 0;

  // The followers offered to the dispatch running on this thread, or nullptr; cleared when read,
  // so that only the outermost command sees them.
  static Followers* TakeOffered() {
    Followers* f = offered_;
    offered_ = nullptr;
    return f;
  }
  // Offers `f` for the scope's length.
  class Offered {
   public:
    explicit Offered(Followers* f) { offered_ = f; }
    ~Offered() { offered_ = nullptr; }
    Offered(const Offered&) = delete;
    Offered& operator=(const Offered&) = delete;
  };

 private:
  static inline thread_local Followers* offered_ = nullptr;
};

// A function used as a Dispatcher.
class DispatcherFunc final : public Dispatcher {
 public:
  using Func = std::function<commands::Command(Client&, std::string_view, Args)>;
  explicit DispatcherFunc(Func fn) : fn_(std::move(fn)) {}
  commands::Command Dispatch(Client& client, std::string_view name, Args args) override {
    return fn_(client, name, args);
  }

 private:
  Func fn_;
};

}  // namespace kv::clients

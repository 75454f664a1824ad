// How the network layer hands a parsed command to the engine. The network server holds one
// Dispatcher and sends every request through it; for a batch of buffered requests it takes a
// Pipeliner. Dispatchers are shared by all connections and must be safe for concurrent use; a
// Pipeliner belongs to one connection's thread for one batch.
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

// Called once a request's reply is in the client.
using OnResponse = std::function<void()>;
// Called with a connection's context after each request or batch, before latency is recorded.
using WaitCommandSync = std::function<void(Context&)>;
// Whether a request counts as a simple command for the simple-command latency histogram.
using SimpleCommandReq = std::function<bool(Client&, commands::Command)>;

// The default WaitCommandSync: does nothing.
inline void NoWait(Context&) {}

class LocalDispatcher {
 public:
  virtual ~LocalDispatcher() = default;
  // Runs one command (upper-case name) for the client; returns the word of the command that ran.
  virtual commands::Command LocalDispatch(Client& client, std::string_view name, Args args) = 0;
};

class Pipeliner {
 public:
  virtual ~Pipeliner() = default;
  virtual void Flush() = 0;
  virtual commands::Command Pipeline(std::string_view name, Args args,
                                     const OnResponse& onResponse) = 0;
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  virtual commands::Command Dispatch(Client& client, std::string_view name, Args args) = 0;
  virtual std::unique_ptr<clients::Pipeliner> Pipeliner(Client& client) = 0;
};

// Dispatches each request at once; Flush does nothing.
class NoPipeline final : public Pipeliner {
 public:
  NoPipeline(Client& c, Dispatcher& d) : C(c), D(d) {}
  void Flush() override {}
  // Calls onResponse after the dispatch, also when the dispatch throws (which then goes on).
  commands::Command Pipeline(std::string_view name, Args args,
                             const OnResponse& onResponse) override {
    struct Respond {
      const OnResponse& fn;
      ~Respond() {
        if (fn) fn();
      }
    } respond{onResponse};
    return D.Dispatch(C, name, args);
  }

  Client& C;
  Dispatcher& D;
};

// A function used as a Dispatcher, with NoPipeline batches.
class DispatcherFunc final : public Dispatcher {
 public:
  using Func = std::function<commands::Command(Client&, std::string_view, Args)>;
  explicit DispatcherFunc(Func fn) : fn_(std::move(fn)) {}
  commands::Command Dispatch(Client& client, std::string_view name, Args args) override {
    return fn_(client, name, args);
  }
  std::unique_ptr<clients::Pipeliner> Pipeliner(Client& client) override {
    return std::make_unique<NoPipeline>(client, *this);
  }

 private:
  Func fn_;
};

}  // namespace kv::clients

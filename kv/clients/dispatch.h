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

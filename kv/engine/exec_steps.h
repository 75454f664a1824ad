// ExecSteps: the steps of the executors that EXEC and scripts run themselves, because they
// take the locks of many commands at once: the write refusal of the read-only modes, the
// data-size limit, the check that a client which waited for its locks is still there, and the
// wake-up of clients blocked on the keys a command notified.
//
// Thread safety: every method may be called from any connection thread; a client and its
// context are used only by the thread serving them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kv/engine/command_env.h"

namespace kv::engine {

// Whether a plain request of this command (canonical name) runs the same command's requests on
// the same key that its connection sent right behind it under its own hold of the key's lock
// (clients::Followers::PeekReady). Only commands whose one lock is that of their first argument
// qualify: the key, or its slot, alone.
bool RunsSameKeyFollowers(std::string_view name);
// Whether the requests of this command buffered behind one of its own have their keys fetched
// ahead (clients::Dispatcher::ReadsAhead: scripts and function calls), and those keys: a
// script's declared keys.
clients::Dispatcher::ReadAhead ReadsAhead(std::string_view name);
size_t AheadKeys(std::string_view name, clients::Args args, std::span<std::string_view> out);

class ExecSteps {
 public:
  explicit ExecSteps(RedisEngine& e) : e_(e) {}
  ExecSteps(const ExecSteps&) = delete;
  ExecSteps& operator=(const ExecSteps&) = delete;

  // The write refusal of the read-only modes (or of a read-only script) for this context.
  std::optional<base::Error> ErrorIfReadonly(const Context& ctx) const;
  // The data-size limit of writes.
  base::Status CheckDataSize();
  // Whether a client that waited `waited` for its locks is still connected; answers the
  // caller-gone error when it is not.
  bool CheckClientIsAlive(Client& client, Duration waited);
  // Wakes the clients blocked on the keys the context notified.
  void NotifyIfNeeded(Context& ctx);
  // The key checks of a command's executor: the client's ACL allows the keys and none is
  // reserved; answers the refusal when not.
  bool CheckKeys(Client& client, Context& ctx, std::span<const std::string> keys);

 private:
  RedisEngine& e_;
};

}  // namespace kv::engine

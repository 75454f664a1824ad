// What the engine's benches and tests share to dispatch requests locally, without the network:
// an engine over a store in memory, a client's login, and the requests a batch has read behind
// the first one. No test framework here, so that benches include it too.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/clients/byte_buffer_client.h"
#include "kv/clients/dispatch.h"
#include "kv/engine/engine.h"

namespace kv::engine::testing {

// An engine whose password is "pw", over a large store in memory; not started.
inline std::unique_ptr<RedisEngine> NewLocalEngine(int parallelism = 0) {
  EngineOptions o;
  o.Config.Password = "pw";
  o.Config.PersistenceCfg.ResourceSize = "L";
  if (parallelism > 0) o.Config.Parallelism = parallelism;
  auto r = RedisEngine::New("bench", std::move(o));
  return std::move(*r);
}

// Logs the client in to an engine of NewLocalEngine and drops the reply.
inline void LogIn(RedisEngine& e, clients::ByteBufferClient& c) {
  std::vector<std::string> auth = {"pw"};
  e.LocalDispatch(c, "AUTH", clients::Args(auth.data(), 1));
  c.Consume();
}

// The requests a connection has read behind a write, offered as ready ones (PeekReady), as the
// network layer's batch offers a run of the same command on one key.
class ReadyFollowers final : public clients::Followers {
 public:
  explicit ReadyFollowers(std::vector<std::vector<std::string>> reqs) : reqs_(std::move(reqs)) {}
  bool Peek(std::string_view* name, clients::Args* args) override { return PeekReady(name, args); }
  bool PeekReady(std::string_view* name, clients::Args* args) override {
    if (at_ == reqs_.size()) return false;
    *name = reqs_[at_][0];
    *args = clients::Args(reqs_[at_].data() + 1, reqs_[at_].size() - 1);
    return true;
  }
  void Take() override { ++at_; }
  void EndReply() override { ++ended_; }
  size_t taken() const { return at_; }
  int ended() const { return ended_; }

 private:
  std::vector<std::vector<std::string>> reqs_;
  size_t at_ = 0;
  int ended_ = 0;
};

}  // namespace kv::engine::testing

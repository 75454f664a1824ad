// RedisTracker counts the reply bytes that each user's commands read from the key-value
// servers; TrackingHook charges every successful command (and every successful command of a
// pipeline) to the user on the command's context. The process has one tracker, GlobalTracker(),
// cleared by the coordinator at midnight while commands keep being charged.
//
// Thread safety: the tracker is a concurrent map; the hook holds no state.
#pragma once

#include <cstdint>
#include <string>

#include "service/redisclient/client.h"
#include "service/util/collections/sync_map.h"
#include "service/util/context/context.h"

namespace zolvex::redistracker {

class RedisTracker {
 public:
  // Adds n to the user's count, creating it with n.
  void Track(const std::string& user_id, int64_t n);
  int64_t Get(const std::string& user_id) const { return counts_.Get(user_id).first; }
  void Clear() { counts_.Clear(); }
  template <typename F>
  void ForEach(F&& f) const {
    counts_.ForEach(std::forward<F>(f));
  }

 private:
  util::collections::SyncMap<std::string, int64_t> counts_;
};

RedisTracker& GlobalTracker();

// The user on whose behalf a context's commands run ("userId").
util::context::Context ContextWithUserId(const util::context::Context& ctx, std::string user_id);
// The user id of a context, or nullptr.
const std::string* UserIdOf(const util::context::Context& ctx);

// The bytes a command's reply is charged: 8 for an integer, a bulk text's length, the sum of
// the texts of a list of texts (also of a text map's keys and values), a stream-entry list's
// ids and text fields; 0 for everything else and for a failed command.
int64_t ReplySize(const redis::Cmd& cmd);

class TrackingHook final : public redis::Hook {
 public:
  explicit TrackingHook(RedisTracker& tracker = GlobalTracker()) : tracker_(tracker) {}
  redis::ProcessFn ProcessHook(redis::ProcessFn next) override;
  redis::PipelineFn ProcessPipelineHook(redis::PipelineFn next) override;

 private:
  RedisTracker& tracker_;
};

}  // namespace zolvex::redistracker

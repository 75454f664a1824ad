// The data layer's way to reach a key-value server: NewRedisClient builds the one kind of client
// the service uses (600 s time-outs, no retries of its own, the tracking hook outermost, then
// the retry hook, then the caller's hook), and the retry hook that repeats every failure that
// may heal until it does, the failure is final, or the caller's context ends.
//
// Thread safety: clients and hooks may be used by any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "service/redisclient/client.h"
#include "service/redistracker/tracker.h"
#include "service/util/context/context.h"

namespace zolvex::redisutil {

using redis::Client;
using redis::Cmd;
using redistracker::ContextWithUserId;
using util::context::Context;

// Marks a context so that the retry hook does not repeat a command whose outcome is unknown.
Context WithNoRetryWhenOutcomeUnknown(const Context& ctx);
bool NoRetryWhenOutcomeUnknown(const Context& ctx);

// True for a present error that is neither a context's end nor a Redis error: time-outs,
// broken connections and I/O errors, after which the command may or may not have run.
bool IsUnknownOutcomeError(const std::optional<base::Error>& err);
// A Redis error whose text (less "ERR ") begins with "Invalid stream ID", "invalid time part
// of stream id" or "invalid sequence part of stream id".
bool IsInvalidStreamIdError(const std::optional<base::Error>& err);

// The retry hook. Server error replies that no retry can cure (a wrong type, a script's own
// error, a refused password) are given up at once with their cause, so that a misconfiguration
// fails instead of hanging and a refused script is not run again; a pipeline in which a command
// got an error reply is never sent again (its other writes are done); transient failures are
// repeated without end.
class RetryHook final : public redis::Hook {
 public:
  redis::ProcessFn ProcessHook(redis::ProcessFn next) override;
  redis::PipelineFn ProcessPipelineHook(redis::PipelineFn next) override;
};

// The error to give up with, or nullopt to try again (exposed for tests). `attempts`: the
// failed attempts so far.
std::optional<base::Error> IsFinalError(const Context& ctx, const base::Error& err, int attempts);

// Builds a client and PINGs the server through the hooks (a transient failure is retried
// without end). pool_size 0: the client's own default.
base::Result<std::shared_ptr<Client>> NewRedisClient(std::string_view url, int pool_size,
                                                     std::shared_ptr<redis::Hook> hook = nullptr);

// The current thread's stack on one line.
std::string StackTraceSingleLine();

}  // namespace zolvex::redisutil

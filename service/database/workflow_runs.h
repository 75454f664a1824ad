// Workflow runs in a user's message database: the run record (metadata and counters, expiring
// 400 days after its last write here) and the run's step list. Runs are created with their
// first steps, extended one step at a time, read with or without their steps, and deleted with
// everything that belongs to them. Records of the older layout, which kept their steps inside
// the record, are read as they are and moved to the step list at their next append.
//
// Every change of a run is a WATCH transaction on the run key and the step list, repeated until
// no other writer changed them in between, so concurrent appends on different nodes keep the
// step count and the list in step. The waiter scripts change the same two keys atomically and
// compare the whole record, so a script and a transaction never both apply on a stale read.
//
// The functions hold no state and may be called from any number of threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/logging/logger.h"
#include "service/proto/records.h"
#include "service/proto/workflow.pb.h"
#include "service/util/httpconv/header.h"
#include "service/util/redisutil/redisutil.h"

namespace zolvex::database {

using redisutil::Client;
using redisutil::Context;

// 400 days: the run record's expiry, set again at every write by these functions.
inline constexpr int64_t kWorkflowRunExpirySeconds = 34560000;

struct WorkflowRunWithRaw {
  std::optional<proto::WorkflowRun> run;
  // The stored bytes exactly as read; empty when there is no run.
  std::string raw;
};

// The run and the bytes it was decoded from, which the waiter scripts compare against.
base::Result<WorkflowRunWithRaw> GetWorkflowRunWithRaw(const Context& ctx, Client& client,
                                                       std::string_view user_id,
                                                       std::string_view run_id);

// The run; with `with_steps`, a current-layout record gets the first `step_limit` steps of its
// list (-1: all). A record of the older layout keeps its own steps whatever the flag.
base::Result<std::optional<proto::WorkflowRun>> GetWorkflowRun(const Context& ctx, Client& client,
                                                               std::string_view user_id,
                                                               std::string_view run_id,
                                                               bool with_steps, int32_t step_limit);

// The first `step_limit` steps (0 reads the first step only, a negative limit n reads up to the
// n-th step from the end, so -1 reads all). A missing list is empty.
base::Result<std::vector<proto::WorkflowStep>> GetWorkflowStepList(const Context& ctx,
                                                                   Client& client,
                                                                   std::string_view user_id,
                                                                   std::string_view run_id,
                                                                   int32_t step_limit);

base::Result<std::optional<proto::WorkflowStep>> GetLastWorkflowStep(const Context& ctx,
                                                                     Client& client,
                                                                     std::string_view user_id,
                                                                     std::string_view run_id);

// Creates the run with its first steps (at least one). A run that already has steps is left
// alone and 0 is answered; otherwise the creation time (Unix ms).
base::Result<int64_t> SetWorkflow(const Context& ctx, Client& client,
                                  const std::vector<proto::WorkflowStep>& steps,
                                  std::string_view user_id, std::string_view workflow_url,
                                  std::string_view run_id);

// The step AppendToWorkflow adds, and what a new run starts with.
struct AppendToWorkflowRequest {
  std::string MessageId;
  std::string CallType;
  std::string Body;
  // Start a new run: refused when a run with this id exists.
  bool NewRun = false;
  // The creation time of the run the caller means; 0 accepts any.
  int64_t ExpectedCreatedAt = 0;
  util::httpconv::Header RequestHeaders;
  std::optional<proto::InvokerContext> InvokerContext;
  std::string CallerIp;
};

struct AppendToWorkflowResult {
  // None, with length -1, when the append was refused: a run exists (new run), or it is gone,
  // was replaced or has no steps.
  std::optional<proto::WorkflowRun> run;
  int64_t length = -1;
};

base::Result<AppendToWorkflowResult> AppendToWorkflow(const Context& ctx, Client& client,
                                                      std::string_view user_id,
                                                      std::string_view workflow_url,
                                                      std::string_view run_id,
                                                      const AppendToWorkflowRequest& request);

// Deletes the run, its step list and its stored notifications, when it exists and (for an
// `expected_created_at` other than 0) was created then. Answers the deleted run with all its
// steps, so that the caller can clean up what the steps name; none when nothing was deleted.
base::Result<std::optional<proto::WorkflowRun>> DeleteWorkflow(const Context& ctx, Client& client,
                                                               std::string_view user_id,
                                                               std::string_view run_id,
                                                               int64_t expected_created_at,
                                                               const logging::Logger& log);

// A step that counts against the run's step quota: a "step" call whose body is a step of type
// Run, SleepFor, SleepUntil, Wait, Notify or Invoke with no target step.
bool IsCountableStep(const proto::WorkflowStep& step);

}  // namespace zolvex::database

/*
 * Keeps each run under two Redis keys, a run record holding metadata and counters and a list
 * holding its encoded steps. The template readers take either the shared client or a transaction's
 * session, so the public getters and the transactions decode in the same way. Each change is split
 * into a prepare function, which reads and decides without writing, and an exec function, which
 * only queues commands from what prepare returned. A refusal therefore travels as a value (0, an
 * aborted flag or an empty optional) that makes exec queue nothing. Errors are kept for failed
 * reads, encoding or commands.
 */
#include "service/database/workflow_runs.h"

#include <boost/json/parse.hpp>
#include <chrono>
#include <set>
#include <utility>

#include "service/namespace/keys.h"
#include "service/proto/workflow.pb.h"
#include "service/types/workflow.h"
#include "service/util/redisutil/pipeline.h"
#include "service/util/redisutil/scan.h"

namespace zolvex::database {
namespace {

constexpr int64_t kNotificationScanCount = 200;

// Unix time in milliseconds. The value stored as a run's creation time also tells it from a later
// run under the same id: append and delete compare it for equality.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The readers run on the shared client and, inside a transaction, on its WATCH session; both
// offer the same Do.
template <typename Commands>
base::Result<WorkflowRunWithRaw> readRun(const Context& ctx, Commands& c, std::string_view user_id,
                                         std::string_view run_id) {
  auto raw = c.Do(ctx, {"GET", ns::WorkflowRunKey(user_id, run_id)}).Text();
  if (!raw.ok()) {
    // A missing key is an ordinary answer, a result with no run and empty bytes, so callers must
    // test `run` as well as the error state.
    if (raw.error().Is(redis::Nil())) return WorkflowRunWithRaw{};
    return raw.error();
  }
  proto::WorkflowRun run;
  // Decoding works on a view of the reply and the bytes are moved out only afterwards, so `raw`
  // stays exactly what was stored rather than a re-encoding, which might differ byte for byte.
  if (auto st = proto::Unmarshal(*raw, &run); !st.ok()) {
    return st.error().Wrap("unable to unmarshal workflow run record");
  }
  return WorkflowRunWithRaw{std::move(run), std::move(*raw)};
}

// Reads the step list alone, never the record. For a run whose steps are still embedded in its
// record the result is empty until an append has moved them.
template <typename Commands>
base::Result<std::vector<proto::WorkflowStep>> readSteps(const Context& ctx, Commands& c,
                                                         std::string_view user_id,
                                                         std::string_view run_id,
                                                         int32_t step_limit) {
  // LRANGE includes its stop index, so a positive limit is lowered by one: 5 reads indexes 0 to 4.
  // Zero and negative limits pass unchanged: 0 reads 0 to 0, one step, and -1 reads to the last
  // element.
  int64_t stop = step_limit > 0 ? int64_t{step_limit} - 1 : int64_t{step_limit};
  auto items =
      c.Do(ctx, {"LRANGE", ns::StepListKey(user_id, run_id), "0", std::to_string(stop)}).Texts();
  if (!items.ok()) {
    if (items.error().Is(redis::Nil())) return std::vector<proto::WorkflowStep>{};
    return items.error();
  }
  std::vector<proto::WorkflowStep> steps(items->size());
  for (size_t i = 0; i < items->size(); ++i) {
    // One element that cannot be decoded fails the whole read; callers never get a list with a gap
    // in it.
    ZV_RETURN_IF_ERROR(proto::Unmarshal((*items)[i], &steps[i]));
  }
  return steps;
}

template <typename Commands>
base::Result<std::optional<proto::WorkflowRun>> readRunWithSteps(const Context& ctx, Commands& c,
                                                                 std::string_view user_id,
                                                                 std::string_view run_id,
                                                                 bool with_steps,
                                                                 int32_t step_limit) {
  ZV_ASSIGN_OR_RETURN(WorkflowRunWithRaw read, readRun(ctx, c, user_id, run_id));
  if (!read.run) return std::optional<proto::WorkflowRun>();
  // The list is consulted only when the record embeds no steps. Otherwise the embedded ones are
  // the answer, `step_limit` does not apply to them, and the two sources are never mixed.
  if (with_steps && read.run->steps_size() == 0) {
    ZV_ASSIGN_OR_RETURN(auto steps, readSteps(ctx, c, user_id, run_id, step_limit));
    for (auto& s : steps) *read.run->add_steps() = std::move(s);
  }
  return std::move(read.run);
}

// Replaces the whole record and restarts its expiry. The caller must pass the complete run, since
// a field left unset here is lost from the stored record. Encoding comes first, so a failure
// returns before the SET is queued.
base::Status setWorkflowMetadata(redis::Pipeliner& p, std::string_view user_id,
                                 std::string_view run_id, const proto::WorkflowRun& run) {
  auto bytes = proto::Marshal(run);
  if (!bytes.ok()) return bytes.error().Wrap("unable to marshal workflow run record");
  p.Do({"SET", ns::WorkflowRunKey(user_id, run_id), std::move(*bytes), "EX",
        std::to_string(kWorkflowRunExpirySeconds)});
  return base::Ok();
}

// RPUSH adds at the tail, so the list order is the order in which steps were queued. The
// first-steps and last-step reads both depend on that.
base::Status pushNewStep(redis::Pipeliner& p, std::string_view user_id, std::string_view run_id,
                         const proto::WorkflowStep& step) {
  auto bytes = proto::Marshal(step);
  if (!bytes.ok()) return bytes.error().Wrap("unable to marshal WorkflowStep");
  p.Do({"RPUSH", ns::StepListKey(user_id, run_id), std::move(*bytes)});
  return base::Ok();
}

// Queues the embedded steps in their original order and leaves `run` untouched; the caller has to
// clear them before writing the record, or they would be stored twice.
base::Status migrateStepsFromMetadata(redis::Pipeliner& p, std::string_view user_id,
                                      std::string_view run_id, const proto::WorkflowRun& run) {
  for (const auto& s : run.steps()) ZV_RETURN_IF_ERROR(pushNewStep(p, user_id, run_id, s));
  return base::Ok();
}

// The writes of a transaction fail together at EXEC; name what they were for.
base::Status wrapWrite(base::Status st, std::string_view what) {
  // TxFailed is handed back without added text, like success; other errors gain the description of
  // the operation.
  if (st.ok() || st.error().Is(redis::TxFailed())) return st;
  return st.error().Wrap(std::string(what));
}

// Run ids may hold ':', and so may the event id of a hook notification, so the scan for run "P"
// also meets "notifications:P:x:e", which is run "P:x"'s list for event "e" as much as run
// "P"'s for event "x:e". Notifications are kept only for a run that exists, so such a list is
// taken as this run's only when no run named by a longer prefix of it ("P:x") exists; a list
// that cannot be told apart stays, as a cancel must never take another run's notifications.
std::vector<std::string> ownNotificationLists(const Context& ctx, Client& client,
                                              std::string_view user_id, std::string_view run_id,
                                              std::vector<std::string> lists,
                                              const logging::Logger& log) {
  // Built from the raw ids, unlike the escaped prefix used for the scan, because here it is
  // compared literally with key names.
  const std::string prefix = ns::NotificationsKey(user_id, run_id, "");
  std::vector<std::string> own;
  own.reserve(lists.size());
  for (std::string& key : lists) {
    if (key.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view rest = std::string_view(key).substr(prefix.size());
    std::vector<std::string> exists{"EXISTS"};
    // Every colon in the rest of the key could be where a longer run id ends. For run "P" and the
    // rest "x:y:e" the candidates are "P:x" and "P:x:y". A rest without a colon, such as "e",
    // gives no candidate, so the list is taken without asking Redis.
    for (size_t at = rest.find(':'); at != std::string_view::npos; at = rest.find(':', at + 1)) {
      exists.push_back(
          ns::WorkflowRunKey(user_id, std::string(run_id) + ":" + std::string(rest.substr(0, at))));
    }
    if (exists.size() > 1) {
      auto others = client.Do(ctx, std::move(exists)).Int();
      if (!others.ok()) {
        log.Warn()
            .Err(others.error())
            .Str("workflowRunId", run_id)
            .Msg("failed to check the owner of a notification list of the workflow run");
        // When the check fails the owner is unknown, so the list is left in place and the loop
        // moves on; the deletion of the run itself is not stopped.
        continue;
      }
      // EXISTS answers how many of the named keys exist, so a single live candidate is enough to
      // leave the list alone.
      if (*others > 0) continue;
    }
    own.push_back(std::move(key));
  }
  return own;
}

}  // namespace

bool IsCountableStep(const proto::WorkflowStep& step) {
  if (step.calltype() != types::kCallTypeStep) return false;
  // The error_code overload reports malformed JSON without throwing, so a body that is not JSON
  // simply does not count.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(step.body(), ec);
  if (ec) return false;
  auto x = types::XStep::FromJson(v);
  if (!x.ok() || x->TargetStep != 0) return false;
  // Built once, on the first call that gets this far, and only read afterwards, so concurrent
  // callers can share it.
  static const std::set<std::string, std::less<>> kCountable = {
      types::kStepTypeRun,  types::kStepTypeSleepFor, types::kStepTypeSleepUntil,
      types::kStepTypeWait, types::kStepTypeNotify,   types::kStepTypeInvoke};
  return kCountable.count(x->StepType) > 0;
}

base::Result<WorkflowRunWithRaw> GetWorkflowRunWithRaw(const Context& ctx, Client& client,
                                                       std::string_view user_id,
                                                       std::string_view run_id) {
  return readRun(ctx, client, user_id, run_id);
}

base::Result<std::optional<proto::WorkflowRun>> GetWorkflowRun(const Context& ctx, Client& client,
                                                               std::string_view user_id,
                                                               std::string_view run_id,
                                                               bool with_steps,
                                                               int32_t step_limit) {
  return readRunWithSteps(ctx, client, user_id, run_id, with_steps, step_limit);
}

base::Result<std::vector<proto::WorkflowStep>> GetWorkflowStepList(const Context& ctx,
                                                                   Client& client,
                                                                   std::string_view user_id,
                                                                   std::string_view run_id,
                                                                   int32_t step_limit) {
  return readSteps(ctx, client, user_id, run_id, step_limit);
}

base::Result<std::optional<proto::WorkflowStep>> GetLastWorkflowStep(const Context& ctx,
                                                                     Client& client,
                                                                     std::string_view user_id,
                                                                     std::string_view run_id) {
  // Index -1 is the last element for both ends, so at most one step is transferred whatever the
  // length of the list. A missing list comes back empty and gives no step.
  auto items = client.Do(ctx, {"LRANGE", ns::StepListKey(user_id, run_id), "-1", "-1"}).Texts();
  if (!items.ok()) {
    if (items.error().Is(redis::Nil())) return std::optional<proto::WorkflowStep>();
    return items.error();
  }
  if (items->empty()) return std::optional<proto::WorkflowStep>();
  proto::WorkflowStep step;
  ZV_RETURN_IF_ERROR(proto::Unmarshal(items->front(), &step));
  return std::optional<proto::WorkflowStep>(std::move(step));
}

base::Result<int64_t> SetWorkflow(const Context& ctx, Client& client,
                                  const std::vector<proto::WorkflowStep>& steps,
                                  std::string_view user_id, std::string_view workflow_url,
                                  std::string_view run_id) {
  // Besides refusing a run without steps, this guards `steps.front()` below, which is undefined on
  // an empty vector.
  if (steps.empty()) return base::Error("unable to set workflow: no steps given");
  // 0: aborted, nothing written.
  redisutil::PrepareFunc<int64_t> prepare = [&](const Context& c,
                                                redis::Tx& tx) -> base::Result<int64_t> {
    ZV_ASSIGN_OR_RETURN(WorkflowRunWithRaw read, readRun(c, tx, user_id, run_id));
    // Both layouts are tested: embedded steps mark the older one, a nonzero counter the current
    // one. A record with neither does not block creation and is overwritten.
    if (read.run && (read.run->steps_size() > 0 || read.run->stepcount() != 0)) return 0;
    return NowMillis();
  };
  redisutil::ExecFn<int64_t> exec = [&](const Context&, redis::Pipeliner& p,
                                        int64_t& created_at) -> base::Status {
    if (created_at == 0) return base::Ok();
    proto::WorkflowRun run;
    run.set_url(std::string(workflow_url));
    run.set_createdat(created_at);
    *run.mutable_triggerheaders() = steps.front().requestheaders();
    // The counter in the record and the list grow together: three steps of which two are countable
    // give three pushes, a step count of 3 and a countable count of 2. The record is queued last
    // because it carries the final totals.
    for (const auto& s : steps) {
      ZV_RETURN_IF_ERROR(pushNewStep(p, user_id, run_id, s));
      if (IsCountableStep(s)) run.set_countablestepcount(run.countablestepcount() + 1);
      run.set_stepcount(run.stepcount() + 1);
    }
    return setWorkflowMetadata(p, user_id, run_id, run);
  };
  auto [created_at, st] = redisutil::Transaction<int64_t>(
      ctx, client, prepare, exec,
      {ns::WorkflowRunKey(user_id, run_id), ns::StepListKey(user_id, run_id)});
  ZV_RETURN_IF_ERROR(wrapWrite(st, "unable to set workflow"));
  return created_at;
}

base::Result<AppendToWorkflowResult> AppendToWorkflow(const Context& ctx, Client& client,
                                                      std::string_view user_id,
                                                      std::string_view workflow_url,
                                                      std::string_view run_id,
                                                      const AppendToWorkflowRequest& request) {
  // Converted once, outside prepare, which may run several times; it is copied into the step and,
  // for a new run, into the trigger headers.
  const auto headers = util::httpconv::HttpHeaderToProto(request.RequestHeaders);
  // Carries the decision from prepare to exec. `aborted` starts as true and is cleared only at the
  // end of prepare, so every early return there is a refusal.
  struct Prepared {
    bool aborted = true;
    bool migrate = false;
    proto::WorkflowRun run;
    proto::WorkflowStep step;
  };
  redisutil::PrepareFunc<Prepared> prepare = [&](const Context& c,
                                                 redis::Tx& tx) -> base::Result<Prepared> {
    ZV_ASSIGN_OR_RETURN(WorkflowRunWithRaw read, readRun(c, tx, user_id, run_id));
    Prepared out;
    if (request.NewRun) {
      if (read.run) return out;
      out.run.set_url(std::string(workflow_url));
      *out.run.mutable_triggerheaders() = headers;
      out.run.set_createdat(NowMillis());
      if (request.InvokerContext) *out.run.mutable_invokercontext() = *request.InvokerContext;
      out.run.set_callerip(request.CallerIp);
    } else {
      // A missing record is refused rather than created, so a late append cannot bring back a run
      // that was deleted or has expired.
      if (!read.run) return out;
      out.run = std::move(*read.run);
      if (out.run.steps_size() > 0) {
        // The older layout: the counters are rebuilt from the embedded steps, which move to the
        // step list in the same transaction.
        int64_t countable = 0;
        for (const auto& s : out.run.steps()) countable += IsCountableStep(s) ? 1 : 0;
        // The embedded steps are counted here and the new one is added further down: a record with
        // 4 embedded steps gets 4, then 5, matching the 4 moved steps and the 1 new step pushed by
        // exec.
        out.run.set_stepcount(out.run.steps_size());
        out.run.set_countablestepcount(out.run.countablestepcount() + countable);
        out.migrate = true;
      } else if (out.run.stepcount() == 0) {
        // No embedded steps and a zero counter mean that the run never got its first steps, so
        // there is nothing to extend.
        return out;
      }
      // Catches a run id that was reused: a caller holding the creation time of the earlier run
      // must not add a step to its successor. Only this branch looks at the value; a new run
      // ignores it.
      if (request.ExpectedCreatedAt != 0 && request.ExpectedCreatedAt != out.run.createdat()) {
        return out;
      }
    }
    out.step.set_messageid(request.MessageId);
    out.step.set_body(request.Body);
    out.step.set_calltype(request.CallType);
    *out.step.mutable_requestheaders() = headers;
    out.run.set_stepcount(out.run.stepcount() + 1);
    // Grows by the body's length in bytes; headers and message id are not included.
    out.run.set_contextsize(out.run.contextsize() + static_cast<int64_t>(request.Body.size()));
    if (IsCountableStep(out.step)) {
      out.run.set_countablestepcount(out.run.countablestepcount() + 1);
    }
    out.aborted = false;
    return out;
  };
  redisutil::ExecFn<Prepared> exec = [&](const Context&, redis::Pipeliner& p,
                                         Prepared& prep) -> base::Status {
    if (prep.aborted) return base::Ok();
    if (prep.migrate) {
      // The order matters. The old steps are pushed before they are cleared from the record, the
      // record is encoded after clearing so that it no longer embeds them, and the new step is
      // pushed last so that it ends up behind the old ones.
      ZV_RETURN_IF_ERROR(migrateStepsFromMetadata(p, user_id, run_id, prep.run));
      prep.run.clear_steps();
    }
    ZV_RETURN_IF_ERROR(setWorkflowMetadata(p, user_id, run_id, prep.run));
    return pushNewStep(p, user_id, run_id, prep.step);
  };
  auto [prep, st] = redisutil::Transaction<Prepared>(
      ctx, client, prepare, exec,
      {ns::WorkflowRunKey(user_id, run_id), ns::StepListKey(user_id, run_id)});
  ZV_RETURN_IF_ERROR(wrapWrite(st, "unable to append to workflow"));
  if (prep.aborted) return AppendToWorkflowResult{};
  // Read before the run is moved into the result. It is the step count including the new step, so
  // the first append of a new run answers 1.
  int64_t length = prep.run.stepcount();
  return AppendToWorkflowResult{std::move(prep.run), length};
}

base::Result<std::optional<proto::WorkflowRun>> DeleteWorkflow(const Context& ctx, Client& client,
                                                               std::string_view user_id,
                                                               std::string_view run_id,
                                                               int64_t expected_created_at,
                                                               const logging::Logger& log) {
  using Found = std::optional<proto::WorkflowRun>;
  // A cheap first look without steps, outside the transaction. It settles early that there is
  // something to delete and fixes the creation time that the transaction must find again.
  ZV_ASSIGN_OR_RETURN(Found first, readRunWithSteps(ctx, client, user_id, run_id, false, 0));
  if (!first) return Found();
  const int64_t created_at = first->createdat();
  if (expected_created_at != 0 && expected_created_at != created_at) return Found();

  // Ids are outside input: escaped, a "*" or "?" in them matches only itself, never the
  // notification lists of other runs or users.
  const std::string prefix = ns::NotificationsKey(redisutil::EscapeScanPattern(user_id),
                                                  redisutil::EscapeScanPattern(run_id), "");
  std::vector<std::string> lists;
  base::Status scanned = redisutil::ScanBatch(
      ctx, client, prefix, "list", kNotificationScanCount,
      [&](const std::vector<std::string>& page) {
        lists.insert(lists.end(), page.begin(), page.end());
        return base::Ok();
      },
      log);
  // A failed scan is only logged. The run is still deleted, along with those lists that were
  // collected before the failure and pass the ownership check.
  if (!scanned.ok()) {
    log.Warn()
        .Err(scanned.error())
        .Str("workflowRunId", run_id)
        .Msg("failed to scan notifications of the workflow run");
  }
  // This must precede the transaction, because the check tells owners apart by run records that
  // exist at this moment.
  lists = ownNotificationLists(ctx, client, user_id, run_id, std::move(lists), log);

  redisutil::PrepareFunc<Found> prepare = [&](const Context& c,
                                              redis::Tx& tx) -> base::Result<Found> {
    // Read again under WATCH and with all steps (-1), so the steps answered to the caller are the
    // ones the same transaction deletes.
    ZV_ASSIGN_OR_RETURN(Found run, readRunWithSteps(c, tx, user_id, run_id, true, -1));
    // A run created anew under this id since the first look has another creation time and is left
    // alone; the caller then gets none.
    if (!run || run->createdat() != created_at) return Found();
    return run;
  };
  redisutil::ExecFn<Found> exec = [&](const Context&, redis::Pipeliner& p,
                                      Found& run) -> base::Status {
    if (!run) return base::Ok();
    p.Do({"DEL", ns::WorkflowRunKey(user_id, run_id)});
    // DEL without a key is a command error in Redis and would make EXEC discard the whole
    // transaction, so it is queued only when there are lists. A key that is repeated or already
    // gone does no harm, as DEL skips it.
    if (!lists.empty()) {
      std::vector<std::string> del{"DEL"};
      del.insert(del.end(), lists.begin(), lists.end());
      p.Do(std::move(del));
    }
    p.Do({"DEL", ns::StepListKey(user_id, run_id)});
    return base::Ok();
  };
  auto [run, st] = redisutil::Transaction<Found>(
      ctx, client, prepare, exec,
      {ns::WorkflowRunKey(user_id, run_id), ns::StepListKey(user_id, run_id)});
  ZV_RETURN_IF_ERROR(wrapWrite(st, "unable to delete workflow"));
  return run;
}

}  // namespace zolvex::database

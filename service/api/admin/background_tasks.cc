// The background worker's task stream, its state on this node, its restart, filing and
// deleting jobs by hand, and the active bulk-action filters; with the two HTML panels.
#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>

#include "service/api/admin/internal.h"
#include "service/api/admin/panels.h"
#include "service/backgroundworker/active_bulk_action.h"
#include "service/backgroundworker/background_worker.h"
#include "service/coordinator/coordinator.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/types/bulk_action.h"

namespace zolvex::api::admin {

namespace {

namespace json = boost::json;

// Listing, size and deletion work on this stream directly, while new jobs go through the worker's
// own enqueue calls.
constexpr char kTasksStream[] = "cluster:background:tasks";
// Upper limit of one page, which bounds what a single XRANGE has to load and send.
constexpr int64_t kMaxCount = 1000;
constexpr int64_t kDefaultCount = 100;
constexpr char kHtmlUtf8[] = "text/html; charset=utf-8";

std::string Message(const std::string& text) {
  // The text goes through the JSON serializer because callers put user ids, queue names and task
  // ids from the query into it, and quotes in them must be escaped.
  return json::serialize(json::object{{"message", text}});
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

base::Status listBackgroundTasks(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  // When there is no coordinator, NeedCoordinator has already written the reply with the given
  // code and left its status in `answered`. The handler must then return that status and send
  // nothing more.
  coordinator::Coordinator* co = NeedCoordinator(a, c, 503, &answered);
  if (co == nullptr) return answered;
  int64_t count = kDefaultCount;
  if (auto t = c.Query("count"); t.has_value()) {
    int64_t v = 0;
    auto r = std::from_chars(t->data(), t->data() + t->size(), v);
    // The whole text has to be a number. "12x", an empty value or one too large for 64 bits keeps
    // the default of 100, while a readable number out of range, such as 0 or 1001, is refused
    // below.
    if (r.ec == std::errc() && r.ptr == t->data() + t->size()) count = v;
  }
  if (count < 1 || count > kMaxCount) {
    return BadRequest(c, "count must be between 1 and " + std::to_string(kMaxCount));
  }
  std::string cursor = c.Query("cursor").value_or("");
  // "-" is the smallest possible id. The "(" makes the start exclusive, so with cursor "5-0" the
  // page begins after that entry and does not repeat it.
  std::string start = cursor.empty() ? "-" : "(" + cursor;
  redis::Client& db = *co->GetConfig().ConsensusDb;
  // The size comes from a separate command, so jobs added or removed between the two calls can
  // make it differ from what the pages show.
  auto size = db.Do(c.Context(), {"XLEN", kTasksStream}).Int();
  if (!size.ok()) return InternalError(c, "failed to get stream size: " + ErrorText(size.error()));
  redis::Cmd range =
      db.Do(c.Context(), {"XRANGE", kTasksStream, start, "+", "COUNT", std::to_string(count)});
  json::array tasks;
  std::string last;
  // A nil reply is not a failure but an empty page, which leaves the loop below with nothing to
  // do.
  if (range.Err().has_value() && !range.Err()->Is(redis::Nil())) {
    return InternalError(c, "failed to read stream: " + ErrorText(*range.Err()));
  }
  for (const redis::Reply& e : range.Value().elements) {
    // A stream entry is a pair of its id and a flat list of names and values. Anything of another
    // shape is left out of the page.
    if (e.elements.size() != 2) continue;
    json::object values;
    const auto& f = e.elements[1].elements;
    // Names sit at even places with their value right behind. The bound i + 1 leaves out a
    // trailing name without a value.
    for (size_t i = 0; i + 1 < f.size(); i += 2) values[f[i].str] = f[i + 1].str;
    last = e.elements[0].str;
    tasks.push_back(json::object{{"id", last}, {"values", std::move(values)}});
  }
  json::object out{{"streamSize", *size}};
  // A cursor is given only for a full page. With 250 entries and count 100, the pages hold 100,
  // 100 and 50 tasks and the last one has no cursor. This has to stay above the move of `tasks`,
  // which empties the array.
  if (static_cast<int64_t>(tasks.size()) == count) out["cursor"] = last;
  out["tasks"] = std::move(tasks);
  return prettyJson(c, json::serialize(out));
}

base::Status backgroundWorkerStatus(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 503, &answered);
  if (co == nullptr) return answered;
  auto size = co->GetConfig().ConsensusDb->Do(c.Context(), {"XLEN", kTasksStream}).Int();
  if (!size.ok()) return InternalError(c, "failed to get stream size: " + ErrorText(size.error()));
  auto& w = co->GetBackgroundWorker();
  backgroundworker::Status s = w.CurrentStatus();
  // The worker's state, limit and jobs in flight describe this node, while streamSize counts the
  // shared stream.
  json::object out{{"running", s.Running}, {"started", s.Started}};
  // A reason is shown only for a worker that is not running, so one left from an earlier stop does
  // not appear beside running: true.
  if (!s.Running && !s.StopReason.empty()) out["stopReason"] = s.StopReason;
  out["restarting"] = s.Restarting;
  out["streamSize"] = *size;
  out["taskLimit"] = w.HandlerLimit();
  out["inFlight"] = w.InFlight();
  return prettyJson(c, json::serialize(out));
}

base::Status restartBackgroundWorker(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 503, &answered);
  if (co == nullptr) return answered;
  // Restart reports an error when it cannot begin, which is answered with 400. Success only means
  // that it has started, so the caller has to watch the status route for its end.
  if (auto st = co->GetBackgroundWorker().Restart(); !st.ok()) {
    return BadRequest(c, ErrorText(st.error()));
  }
  a.Logger()
      .Warn()
      .Str("callerIp", server::ExtractCallerIp(c))
      .Msg("restarting the background worker on admin api request");
  return prettyJson(
      c, Message("background worker restart started, it is done once the state is RUNNING again"));
}

base::Status enqueueBulkAction(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 503, &answered);
  if (co == nullptr) return answered;
  std::string user = c.Query("userId").value_or("");
  std::string action = c.Query("actionId").value_or("");
  std::string mode = c.Query("mode").value_or("");
  if (user.empty() || action.empty()) return BadRequest(c, "userId and actionId are required");
  // The id is checked before anything is enqueued. As with NeedCoordinator, a refusal has already
  // been answered and `answered` carries the status to return.
  if (!UsableUserId(c, user, &answered)) return answered;
  if (mode != types::kModeMessages && mode != types::kModeWorkflow) {
    return BadRequest(c, "mode must be one of " + Quoted(types::kModeMessages) + " or " +
                             Quoted(types::kModeWorkflow));
  }
  // The mode stands between user and action here, unlike the order in which the query is read.
  // Several of these arguments are strings, so a swap may well compile.
  if (auto st = co->GetBackgroundWorker().EnqueueCancelMessages(c.Context(), user, mode, action);
      !st.ok()) {
    return InternalError(c, "failed to enqueue the cancel_message task: " + ErrorText(st.error()));
  }
  return prettyJson(c,
                    Message("cancel_message task enqueued for user " + user + " action " + action));
}

base::Status deleteBackgroundTask(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 503, &answered);
  if (co == nullptr) return answered;
  std::string id = c.Query("taskId").value_or("");
  if (id.empty()) return BadRequest(c, "taskId is required");
  // XDEL returns how many entries it removed. An id that is not in the stream gives 0, which is
  // answered as bad input and not as a server error.
  auto n = co->GetConfig().ConsensusDb->Do(c.Context(), {"XDEL", kTasksStream, id}).Int();
  if (!n.ok()) return InternalError(c, "failed to delete the task: " + ErrorText(n.error()));
  if (*n == 0) return BadRequest(c, "task " + id + " is not in the stream");
  // Logged only after the entry is really gone, with the caller's address, so a failed or
  // pointless request leaves no such line.
  a.Logger()
      .Warn()
      .Str("callerIp", server::ExtractCallerIp(c))
      .Str("taskId", id)
      .Msg("deleting a background task on admin api request");
  return prettyJson(c, Message("task " + id + " deleted"));
}

base::Status listActiveBulkActions(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 503, &answered);
  if (co == nullptr) return answered;
  std::string user = c.Query("userId").value_or("");
  std::string mode = c.Query("mode").value_or("");
  std::string kind = c.Query("kind").value_or("");
  if (user.empty()) return BadRequest(c, "userId is required");
  if (!UsableUserId(c, user, &answered)) return answered;
  if (mode != types::kModeMessages && mode != types::kModeWorkflow) {
    return BadRequest(c, "mode must be one of " + Quoted(types::kModeMessages) + " or " +
                             Quoted(types::kModeWorkflow));
  }
  // A missing kind means cancel, the single kind accepted. The parameter is still checked, so
  // another value gets a 400 instead of an empty list.
  if (kind.empty()) kind = types::kBulkActionCancel;
  if (kind != types::kBulkActionCancel) {
    return BadRequest(c, "kind must be " + Quoted(types::kBulkActionCancel));
  }
  // The coordinator can be there while this store is not, so it needs its own check before the
  // dereference below.
  if (!co->ActiveBulkActions()) return ErrorJson(c, 503, kCoordinatorNotReady);
  auto listed = backgroundworker::ListActiveBulkActions(c.Context(), *co->ActiveBulkActions(), user,
                                                        kind, mode, a.Logger());
  if (!listed.ok()) {
    return InternalError(c, "failed to list active bulk actions: " + ErrorText(listed.error()));
  }
  struct Row {
    std::string id;
    backgroundworker::ActiveBulkAction action;
  };
  std::vector<Row> rows;
  for (const auto& [id, act] : *listed) rows.push_back({id, act});
  // Newest first. Actions created at the same time are ordered by id, so repeated requests show
  // them in the same order.
  std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) {
    if (x.action.CreatedAt != y.action.CreatedAt) return x.action.CreatedAt > y.action.CreatedAt;
    return x.id < y.id;
  });
  json::array list;
  for (const auto& r : rows) {
    // An action without a filter is reported as null and not as an empty object, so a reader can
    // tell it from one that has conditions.
    json::value filter = nullptr;
    if (!r.action.Filter.empty()) {
      json::object f;
      for (const auto& [k, vs] : r.action.Filter) {
        json::array values;
        for (const auto& v : vs) values.push_back(json::string(v));
        f[k] = std::move(values);
      }
      filter = std::move(f);
    }
    // The action id and the expiry are not stored fields: the first is derived from the
    // deduplication id and the creation time, the second is the creation time plus the fixed
    // lifetime.
    list.push_back(json::object{
        {"deduplicationId", r.id},
        {"actionId", types::ActionIdAt(r.id, r.action.CreatedAt)},
        {"createdAt", r.action.CreatedAt},
        {"expiresAt", r.action.CreatedAt + backgroundworker::kActiveBulkActionExpiryMs},
        {"filter", std::move(filter)}});
  }
  return prettyJson(c, json::serialize(json::object{{"activeBulkActions", std::move(list)}}));
}

}  // namespace

// Unlike the other handlers, this one stands outside the unnamed namespace and so can be called
// from other source files.
base::Status enqueueCancelQueue(Admin& a, server::Ctx& c) {
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 503, &answered);
  if (co == nullptr) return answered;
  std::string user = c.Query("userId").value_or("");
  std::string queue = c.Query("queueName").value_or("");
  if (user.empty() || queue.empty()) return BadRequest(c, "userId and queueName are required");
  if (!UsableUserId(c, user, &answered)) return answered;
  if (auto st = co->GetBackgroundWorker().EnqueueCancelQueue(c.Context(), user, queue); !st.ok()) {
    return InternalError(c, "failed to enqueue the cancel_queue task: " + ErrorText(st.error()));
  }
  return prettyJson(c, Message("cancel_queue task enqueued for user " + user + " queue " + queue));
}

EndpointSection ActiveBulkActionEndpoints(Routes& r) {
  // The handlers keep this pointer by value and run long after this function has returned, so the
  // Admin has to outlive its routes.
  Admin* a = &r.admin();
  r.Add("GET", "/v2/activeBulkActions", Access::kRead, [a](server::Ctx& c) {
    return c.SendString(200, ActiveBulkActionsPanel(a->GetConfig().Region), kHtmlUtf8);
  });
  r.Add("GET", "/v2/activeBulkActions/filters", Access::kRead,
        [a](server::Ctx& c) { return listActiveBulkActions(*a, c); });
  return {"Active Bulk Actions",
          {
              {"Active Bulk Action Filters", "/v2/activeBulkActions",
               "Standalone viewer for the active bulk action filters of a user, mode and kind."},
              {"List Active Bulk Action Filters",
               "/v2/activeBulkActions/filters?userId=:userId&mode=zolvex&kind=cancel",
               "Lists a single active bulk action cache partition and removes expired entries "
               "encountered while reading it."},
          }};
}

EndpointSection BackgroundTaskEndpoints(Routes& r) {
  Admin* a = &r.admin();
  // Turns a handler that takes the Admin into one that takes only the request. The inner lambda
  // copies both the Admin pointer and the function pointer, so it stays valid once `bind` itself
  // is gone.
  auto bind = [a](base::Status (*fn)(Admin&, server::Ctx&)) {
    return [a, fn](server::Ctx& c) { return fn(*a, c); };
  };
  r.Add("GET", "/v2/backgroundTasks", Access::kRead, [a](server::Ctx& c) {
    return c.SendString(200, BackgroundTasksPanel(a->GetConfig().Region), kHtmlUtf8);
  });
  r.Add("GET", "/v2/backgroundTasks/tasks", Access::kRead, bind(listBackgroundTasks));
  r.Add("GET", "/v2/backgroundTasks/status", Access::kRead, bind(backgroundWorkerStatus));
  // Routes that restart the worker or add or delete jobs ask for kChange, while those that only
  // show something ask for kRead. A new route has to choose accordingly.
  r.Add("POST", "/v2/backgroundTasks/restart", Access::kChange, bind(restartBackgroundWorker));
  r.Add("POST", "/v2/backgroundTasks/cancelQueue", Access::kChange, bind(enqueueCancelQueue));
  r.Add("POST", "/v2/backgroundTasks/bulkAction", Access::kChange, bind(enqueueBulkAction));
  r.Add("DELETE", "/v2/backgroundTasks/task", Access::kChange, bind(deleteBackgroundTask));
  // Only the panel and the task list get a row in the section. The status route and those that
  // change something are registered above without one.
  return {"Background Tasks",
          {
              {"Background Worker Panel", "/v2/backgroundTasks",
               "Control panel of the BackgroundWorker: its state on this node, restarting it, "
               "adding cancel queue and bulk action tasks, and the tasks waiting in the stream."},
              {"List Background Tasks", "/v2/backgroundTasks/tasks?cursor=&count=100",
               "Lists the BackgroundWorker jobs in the background tasks stream with its current "
               "size. Pass the returned cursor to page."},
          }};
}

}  // namespace zolvex::api::admin

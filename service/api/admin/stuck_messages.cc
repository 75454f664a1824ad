// Stuck queue messages: in-flight messages of deleted queues, found in the log store's index of
// in-progress messages and cancelled like a user's cancel would, per user (the request waits)
// or for every user (a background job); each kind of run can be stopped.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <map>

#include "service/api/admin/internal.h"
#include "service/api/admin/runs.h"
#include "service/coordinator/coordinator.h"
#include "service/database/database.h"
#include "service/proto/message.pb.h"
#include "service/proto/queue.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/uid/uid.h"
#include "service/util/async/panic.h"

namespace zolvex::api::admin {

namespace {

namespace json = boost::json;
using util::context::Context;

// Finds messages whose queue no longer exists by asking the search index for a user's in-progress
// queue messages minus those of the user's current queues, then cancels each in the database named
// by its id. One pass handles one page of results, and a loop repeats passes from the last
// position until a page comes back empty. The per-user handler runs that loop inside the request;
// the all-users handler runs it on a thread. Each kind holds its own RunSlot while it works, and
// the stop routes reach the run through the cancel function in that slot, which the loop notices
// between messages.
constexpr int64_t kDefaultBatchSize = 10000;
constexpr char kNoElasticSearch[] = "elasticsearch client not found";

// One search hit. A field that the hit lacks keeps its default, an empty text or 0.
struct orphanedQueueMessage {
  std::string MessageId;
  std::string QueueName;
  int64_t Timestamp = 0;
};

// Where the next pass starts: after this (time, message id) pair, newest first. Rows that
// share a time are told apart by their id, so none of them is skipped.
struct Position {
  // Means something only while `set` is true. A default Position makes the first pass start from
  // the newest message.
  int64_t time = 0;
  std::string message_id;
  bool set = false;
};

base::Result<std::vector<orphanedQueueMessage>> parseOrphanedQueueMessages(
    const SearchResponse& r) {
  // A missing index means that there are no in-progress messages to look at, so it reads as an
  // empty result. Another 404 falls through to the error below.
  if (r.Status == 404 && r.Body.find("index_not_found_exception") != std::string::npos) {
    return std::vector<orphanedQueueMessage>{};
  }
  if (r.Status >= 300) {
    return base::Error("search error: [" + std::to_string(r.Status) + "] " + r.Body);
  }
  boost::system::error_code ec;
  json::value v = json::parse(r.Body, ec);
  if (ec) return base::Error(ec.message());
  const json::object* top = v.if_object();
  // The rows sit in an array `hits` inside an object `hits`. If either is missing the reply is an
  // error, not an empty page, because an empty page would end the run as if all work were done.
  const json::value* hits = top ? top->if_contains("hits") : nullptr;
  if (hits == nullptr || !hits->is_object()) {
    return base::Error("unexpected response structure: hits field not found");
  }
  const json::value* list = hits->as_object().if_contains("hits");
  if (list == nullptr || !list->is_array()) {
    return base::Error("unexpected response structure: hits array not found");
  }
  std::vector<orphanedQueueMessage> rows;
  for (const json::value& h : list->as_array()) {
    const json::object* o = h.if_object();
    const json::value* src = o ? o->if_contains("_source") : nullptr;
    if (src == nullptr || !src->is_object()) continue;
    const json::object& s = src->as_object();
    orphanedQueueMessage m;
    const json::value* id = s.if_contains("messageId");
    const json::value* q = s.if_contains("queueName");
    const json::value* t = s.if_contains("time");
    // An absent field is accepted, but one of the wrong type drops the whole row, so the
    // conversions below always meet the type they expect.
    if ((id && !id->is_string()) || (q && !q->is_string()) || (t && !t->is_number())) continue;
    if (id) m.MessageId = std::string(id->as_string());
    if (q) m.QueueName = std::string(q->as_string());
    if (t) m.Timestamp = t->to_number<int64_t>();
    rows.push_back(std::move(m));
  }
  return rows;
}

// Absent or empty gives 0, which the search treats as no limit. Malformed text such as "12x" is
// refused instead of ignored, because falling back to 0 would widen the set of messages to cancel.
base::Result<int64_t> parseBeforeTimestamp(server::Ctx& c) {
  std::string b = c.Query("before").value_or("");
  if (b.empty()) return int64_t{0};
  int64_t v = 0;
  auto r = std::from_chars(b.data(), b.data() + b.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    return base::Error(
        "before must be a unix timestamp in milliseconds: strconv.ParseInt: "
        "parsing " +
        JsonQuote(b) + ": value out of range");
  }
  if (r.ec != std::errc() || r.ptr != b.data() + b.size()) {
    return base::Error(
        "before must be a unix timestamp in milliseconds: strconv.ParseInt: "
        "parsing " +
        JsonQuote(b) + ": invalid syntax");
  }
  return v;
}

// Unlike `before`, a malformed size falls back to the default: it changes how many rows a pass
// takes, not which messages qualify. Any integer that parses is used as given.
int64_t BatchSize(server::Ctx& c) {
  std::string b = c.Query("batchSize").value_or("");
  int64_t v = 0;
  auto r = std::from_chars(b.data(), b.data() + b.size(), v);
  if (b.empty() || r.ec != std::errc() || r.ptr != b.data() + b.size()) return kDefaultBatchSize;
  return v;
}

// `count` is the number of rows the pass found, including those that could not be cancelled.
// `next` stays unset when there were none.
struct PassResult {
  int64_t count = 0;
  Position next;
};

// One search pass and the cancellation of what it found.
base::Result<PassResult> cancelStuckQueueMessagesPerUser(
    Admin& a, coordinator::Coordinator& co, const Context& ctx, const std::string& caller_ip,
    const std::string& user_id, int64_t before, const Position& after, int64_t batch_size) {
  std::shared_ptr<InProgressSearch> search = a.ElasticSearchClient();
  if (search == nullptr) return base::Error(kNoElasticSearch);
  users::Store& store = co.UserStore();
  // Read again in each pass, so a queue created while the run is going on is left alone from the
  // next pass onward.
  ZV_ASSIGN_OR_RETURN(auto queues, store.ListQueues(ctx, user_id));
  ZV_ASSIGN_OR_RETURN(auto user, store.GetUserRecord(ctx, user_id));
  if (user == nullptr) return base::Error("user not found");
  pool::Pool& pl = *co.GetConfig().Pool;
  ZV_ASSIGN_OR_RETURN(auto user_db, pl.GetDatabase(user->databaseid()));

  // The `exists` clause keeps out messages that were not sent through a queue; without it they
  // would match too, as they carry no name to exclude.
  json::array filter{json::object{{"term", json::object{{"userId", user_id}}}},
                     json::object{{"exists", json::object{{"field", "queueName"}}}}};
  if (before > 0) {
    filter.push_back(json::object{{"range", json::object{{"time", json::object{{"lt", before}}}}}});
  }
  json::object boolq{{"filter", std::move(filter)}};
  // The names of existing queues are excluded, which leaves the deleted ones. A user with no
  // queues gets no such clause, and then every in-progress queue message qualifies.
  if (!queues.empty()) {
    json::array names;
    for (const auto& [name, q] : queues) names.push_back(json::string(name));
    boolq["must_not"] = json::object{{"terms", json::object{{"queueName", std::move(names)}}}};
  }
  // The sort must list time and then messageId, because the `search_after` values below are
  // matched to the sort keys by position.
  json::object body{
      {"query", json::object{{"bool", std::move(boolq)}}},
      {"size", batch_size},
      {"sort", json::array{json::object{{"time", "desc"}}, json::object{{"messageId", "desc"}}}},
      {"_source", json::array{"messageId", "queueName", "time"}}};
  // Continues after the last row instead of repeating the query, so a message that stays in the
  // index after its cancellation is not met again. With two rows per pass and (600,"c"),
  // (500,"b"), (500,"a"), the second pass starts after (500,"b") and still finds "a".
  if (after.set) body["search_after"] = json::array{after.time, json::string(after.message_id)};
  const std::string index = co.ElasticSearchNamespace().EventInProgressIndex;
  ZV_ASSIGN_OR_RETURN(SearchResponse resp, search->Search(ctx, index, json::serialize(body)));
  ZV_ASSIGN_OR_RETURN(auto rows, parseOrphanedQueueMessages(resp));

  // Counted per queue for the log line alone, which is written before the first cancellation.
  std::map<std::string, int64_t> per_queue;
  for (const auto& r : rows) ++per_queue[r.QueueName];
  json::object qc;
  for (const auto& [q, n] : per_queue) qc[q] = n;
  a.Logger()
      .Info()
      .Str("userId", user_id)
      .Int("before", before)
      .Int("messageCount", static_cast<int64_t>(rows.size()))
      .Str("queueCounts", json::serialize(qc))
      .Msg("continue to cancel stuck queue messages");

  for (const auto& r : rows) {
    // The point where a stop takes effect: between two messages. The pass then returns an error,
    // so its own cancellations are not included in the reported count.
    if (ctx.Done()) return *ctx.Err();
    ZV_ASSIGN_OR_RETURN(auto mid, uid::ParseMessageId(r.MessageId));
    // The database is taken from the message id, since it need not be the one that holds the user;
    // the user's own database is passed to the call as well.
    ZV_ASSIGN_OR_RETURN(auto db, pl.GetDatabase(mid.database_id()));
    // A stop never interrupts one cancellation half-way.
    database::CancelResult res =
        db->CancelMessage(util::context::Background(), user_id, r.MessageId, *user_db, true,
                          a.Logger(), false, types::CancelFilter{}, caller_ip);
    if (!res.Err.ok()) return res.Err.error();
    // Logged and passed over, so that one message that is not found or not cancelled does not hold
    // up the rest. A real error from the call, tested above, ends the pass.
    if (!res.Found || !res.Cancelled) {
      a.Logger()
          .Error()
          .Str("userId", user_id)
          .Str("messageId", r.MessageId)
          .Msg(std::string("could not cancel message found ") + (res.Found ? "true" : "false") +
               " cancelled " + (res.Cancelled ? "true" : "false"));
    }
  }
  PassResult out;
  out.count = static_cast<int64_t>(rows.size());
  // The rows arrive newest first, so the last one is the oldest of this page and marks where the
  // next page begins.
  if (!rows.empty()) out.next = {rows.back().Timestamp, rows.back().MessageId, true};
  return out;
}

// Every pass for one user; the count so far comes with an error.
std::pair<int64_t, base::Status> cancelAllStuckQueueMessagesOfUser(
    Admin& a, coordinator::Coordinator& co, const Context& ctx, const std::string& caller_ip,
    const std::string& user_id, int64_t before, int64_t batch_size) {
  int64_t total = 0;
  Position pos;
  // Ends on an empty page, not on a short one: 250 messages with a size of 100 take passes of 100,
  // 100, 50 and 0. Only finished passes enter the total.
  while (true) {
    auto pass =
        cancelStuckQueueMessagesPerUser(a, co, ctx, caller_ip, user_id, before, pos, batch_size);
    if (!pass.ok()) return {total, pass.error()};
    total += pass->count;
    if (pass->count == 0) return {total, base::Ok()};
    pos = pass->next;
  }
}

// Both conditions are needed. A done context alone would present an unrelated failure as a stop,
// and the text search catches a cancellation that was wrapped in another error and no longer
// compares equal.
bool IsCancelled(const base::Error& e, const Context& ctx) {
  return ctx.Done() && (e.Is(util::context::Canceled()) ||
                        e.Message().find(util::context::Canceled().Message()) != std::string::npos);
}

// Runs to the end before it answers, on a context derived from the request's, so a stop or the end
// of that context breaks it off.
base::Status cancelStuckQueueMessagesForUser(Admin& a, server::Ctx& c) {
  std::string user_id = c.Query("userId").value_or("");
  int64_t batch = BatchSize(c);
  if (user_id.empty()) return BadRequest(c, "userId is required");
  base::Status answered = base::Ok();
  if (!UsableUserId(c, user_id, &answered)) return answered;
  auto before = parseBeforeTimestamp(c);
  if (!before.ok()) return BadRequest(c, ErrorText(before.error()));
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  auto [ctx, cancel] = util::context::WithCancel(c.Context());
  RunSlot& slot = a.StuckMessageRuns().per_user;
  // A refused run calls its own `cancel` to give up the context it has just made, and leaves the
  // slot alone, since that belongs to the other run.
  if (!slot.TryTake(cancel)) {
    cancel();
    return BadRequest(c, "a cancelStuckMessages run is already in progress on this node");
  }
  // Empties the slot on every way out from here, errors included. It is declared only after the
  // slot was taken; placed earlier, a refused request would release the slot of the running one.
  struct Release {
    RunSlot& slot;
    util::context::CancelFunc& cancel;
    ~Release() {
      slot.Release();
      cancel();
    }
  } release{slot, cancel};
  auto [count, st] = cancelAllStuckQueueMessagesOfUser(a, *co, ctx, server::ExtractCallerIp(c),
                                                       user_id, *before, batch);
  if (!st.ok()) {
    // A stopped run is a success with a partial count and `stopped` set, so the caller can tell it
    // from a finished one.
    if (IsCancelled(st.error(), ctx)) {
      a.Logger()
          .Warn()
          .Str("userId", user_id)
          .Int("cancelledCount", count)
          .Msg("cancelStuckMessages run stopped before completion");
      return c.SendJson(200, "{\"cancelledCount\":" + std::to_string(count) + ",\"stopped\":true}");
    }
    return InternalError(c, ErrorText(st.error()));
  }
  a.Logger().Info().Int("cancelledCount", count).Msg("finished to cancel stuck queue messages");
  return c.SendJson(200, "{\"cancelledCount\":" + std::to_string(count) + "}");
}

// Checks and lists within the request, then leaves the work to a thread and answers at once with
// an empty body. Progress and failures of the job therefore appear in the log, not in the reply.
base::Status cancelStuckQueueMessagesForAllUsers(Admin& a, server::Ctx& c) {
  int64_t batch = BatchSize(c);
  auto before = parseBeforeTimestamp(c);
  if (!before.ok()) return BadRequest(c, ErrorText(before.error()));
  base::Status answered = base::Ok();
  coordinator::Coordinator* co = NeedCoordinator(a, c, 500, &answered);
  if (co == nullptr) return answered;
  // Based on the background context because the job outlives the request; with the request's
  // context it could be cancelled once the answer is sent.
  auto [ctx, cancel] = util::context::WithCancel(util::context::Background());
  Admin::Runs& runs = a.StuckMessageRuns();
  if (!runs.all_users.TryTake(cancel)) {
    cancel();
    return BadRequest(c, "a cancelStuckMessagesAllUsers run is already in progress on this node");
  }
  auto ids = co->UserStore().ListUserIds(c.Context());
  // No thread exists yet to free the slot, so this path has to do it; otherwise later runs would
  // be refused.
  if (!ids.ok()) {
    runs.all_users.Release();
    cancel();
    return InternalError(c, ErrorText(ids.error()));
  }
  const logging::Logger& log = a.Logger();
  log.Info()
      .Int("userCount", static_cast<int64_t>(ids->size()))
      .Int("before", *before)
      .Int("batchSize", batch)
      .Msg("starting to cancel stuck queue messages of all users");
  // Guards the thread object. Assigning to a std::thread that is still joinable would terminate
  // the process, hence the join before the new start.
  base::MutexLock l(runs.job_mu);
  if (runs.job.joinable()) runs.job.join();  // the previous job has released its slot: it ends
  // Everything the job needs is copied in, since the handler's locals are gone while it runs. The
  // Admin is held by reference, and the destructor of Runs stops and joins the job.
  runs.job = std::thread(
      [&a, co, ctx = ctx, cancel = cancel, users = *ids, before = *before, batch, log]() mutable {
        Admin::Runs& r = a.StuckMessageRuns();
        util::async::RecoverPanic(
            [&](std::string_view value, std::string_view stack) {
              log.Error().Msg("panic while cancelStuckMessagesAllUsers run: " + std::string(value) +
                              "\n" + std::string(stack));
            },
            [&] {
              const int64_t user_count = static_cast<int64_t>(users.size());
              int64_t total = 0, handled = 0;
              for (const std::string& id : users) {
                // The caller address is empty here, as no request is being served. Users are
                // handled one after another on the same context, so one stop ends the whole job.
                auto [count, st] =
                    cancelAllStuckQueueMessagesOfUser(a, *co, ctx, "", id, before, batch);
                // Added before the status is tested, so the finished passes of a user that fails
                // still count in the total that is logged.
                total += count;
                if (!st.ok()) {
                  if (IsCancelled(st.error(), ctx)) {
                    log.Warn()
                        .Str("userId", id)
                        .Int("handledUserCount", handled)
                        .Int("userCount", user_count)
                        .Int("totalCancelledCount", total)
                        .Msg("cancelStuckMessagesAllUsers run stopped before completion");
                  } else {
                    log.Error()
                        .Err(st.error())
                        .Str("userId", id)
                        .Int("handledUserCount", handled)
                        .Int("userCount", user_count)
                        .Int("cancelledCount", count)
                        .Int("totalCancelledCount", total)
                        .Msg("cancelStuckMessagesAllUsers run failed");
                  }
                  // Leaves just the inner function, so the release below still runs. The first
                  // user that fails ends the job, and later users are not tried.
                  return;
                }
                ++handled;
                log.Info()
                    .Str("userId", id)
                    .Int("handledUserCount", handled)
                    .Int("userCount", user_count)
                    .Int("cancelledCount", count)
                    .Int("totalCancelledCount", total)
                    .Msg("cancelled stuck queue messages of user");
              }
              log.Info()
                  .Int("userCount", user_count)
                  .Int("totalCancelledCount", total)
                  .Msg("finished to cancel stuck queue messages of all users");
            });
        // Placed after RecoverPanic so that the slot is freed after a normal end, a stop, a
        // failure or a panic alike.
        r.all_users.Release();
        cancel();
      });
  return c.SendString(200, "");
}

// Asks the run to end and does not wait for it. The slot stays taken until the run has noticed, so
// a new run started right after this may still be refused.
base::Status stopRun(Admin& a, server::Ctx& c, RunSlot& slot, const std::string& name) {
  if (!slot.Stop()) return BadRequest(c, "no " + name + " run is in progress on this node");
  a.Logger()
      .Warn()
      .Str("callerIp", server::ExtractCallerIp(c))
      .Msg("stopping " + name + " run on admin api request");
  return c.SendString(200, "");
}

}  // namespace

// Each stop route is tied to the slot of its own kind of run, so stopping one leaves the other
// going. Slots live in this process, which means that a stop has to reach the node where the run
// was started.
EndpointSection EventsEndpoints(Routes& r) {
  Admin* a = &r.admin();
  auto bind = [a](base::Status (*fn)(Admin&, server::Ctx&)) {
    return [a, fn](server::Ctx& c) { return fn(*a, c); };
  };
  r.Add("GET", "/v2/queues/cancelSingleQueueStream", Access::kChange, bind(enqueueCancelQueue));
  r.Add("GET", "/v2/queues/cancelStuckMessages", Access::kChange,
        bind(cancelStuckQueueMessagesForUser));
  r.Add("GET", "/v2/queues/cancelStuckMessages/stop", Access::kChange, [a](server::Ctx& c) {
    return stopRun(*a, c, a->StuckMessageRuns().per_user, "cancelStuckMessages");
  });
  r.Add("GET", "/v2/queues/cancelStuckMessagesAllUsers", Access::kChange,
        bind(cancelStuckQueueMessagesForAllUsers));
  r.Add("GET", "/v2/queues/cancelStuckMessagesAllUsers/stop", Access::kChange, [a](server::Ctx& c) {
    return stopRun(*a, c, a->StuckMessageRuns().all_users, "cancelStuckMessagesAllUsers");
  });
  return {"Events",
          {
              {"Cancel Stuck All Queue Messages of a User",
               "/v2/queues/cancelStuckMessages?userId=:userId&before=:beforeTimestampMillis",
               "Cancel in-progress messages belonging to deleted queues for a user. Optional "
               "before param (unix millis) limits to messages created before that timestamp."},
              {"Stop Cancelling Stuck Queue Messages", "/v2/queues/cancelStuckMessages/stop",
               "Stop the ongoing cancelStuckMessages run on this process."},
              {"Cancel Stuck Queue Messages of All Users",
               "/v2/queues/cancelStuckMessagesAllUsers?before=:beforeTimestampMillis",
               "Cancel in-progress messages belonging to deleted queues for all users, one user "
               "at a time. Optional before param (unix millis) limits to messages created before "
               "that timestamp."},
              {"Stop Cancelling Stuck Queue Messages of All Users",
               "/v2/queues/cancelStuckMessagesAllUsers/stop",
               "Stop the ongoing cancelStuckMessagesAllUsers run on this process."},
              {"Cancel Single Queue Stream",
               "/v2/queues/cancelSingleQueueStream?userId=:userId&queueId=:queueId",
               "Cancel a single queue stream for a user."},
          }};
}

}  // namespace zolvex::api::admin

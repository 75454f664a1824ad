/*
 * Writes event batches to Elasticsearch and answers the log queries from it. Each batch goes to a
 * history index and also keeps an in-progress index up to date, where a message or run has a
 * document only while it is open. Flat reads page through the history directly; grouped reads
 * first pick ids from one of the two indexes, then fetch the events of those ids. Query builders
 * are plain functions over the request, parsers turn hits into rows, and the stream id serves as
 * page cursor throughout.
 */
#include "logserver/db/elasticsearch/store.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <map>
#include <optional>

#include "logserver/db/elasticsearch/documents.h"
#include "logserver/util/util.h"
#include "service/elasticsearch/bulk.h"
#include "service/elasticsearch/operations.h"
#include "service/elasticsearch/search.h"
#include "service/proto/event.pb.h"

namespace zolvex::logserver::db::elasticsearch {
namespace json = boost::json;
namespace es = ::zolvex::elasticsearch;
using zolvex::types::WorkflowRunIdentifier;

namespace {

// Exact match on the whole value, which suits the keyword fields of the mappings; a text field
// would be compared word by word.
json::object Term(const char* field, const std::string& v) {
  return json::object{{"term", json::object{{field, json::value(json::string_view(v))}}}};
}
json::object TermInt(const char* field, int64_t v) {
  return json::object{{"term", json::object{{field, v}}}};
}
// Matches a document whose field equals at least one of the values. An empty list matches nothing,
// so the callers leave the clause out when the filter is empty.
json::object Terms(const char* field, const std::vector<std::string>& values) {
  json::array arr;
  for (const auto& v : values) arr.emplace_back(v);
  return json::object{{"terms", json::object{{field, std::move(arr)}}}};
}
json::object Range(const char* field, const char* op, json::value v) {
  return json::object{{"range", json::object{{field, json::object{{op, std::move(v)}}}}}};
}
// The stream id breaks ties between events of the same timestamp, so that their order is the same
// from one page to the next.
json::array NewestFirst() {
  return json::array{json::object{{"@timestamp", "desc"}}, json::object{{"streamId", "desc"}}};
}
json::array OldestFirst() {
  return json::array{json::object{{"@timestamp", "asc"}}, json::object{{"streamId", "asc"}}};
}
json::array Fields(std::initializer_list<const char*> names) {
  json::array a;
  for (const char* n : names) a.emplace_back(n);
  return a;
}

// These two predicates decide when a message enters and leaves the in-progress index. States in
// neither of them, such as a retry in between, leave its document as it is.
bool Opens(proto::EventState s) { return s == proto::REQUESTED; }
// A cancel request already closes the message, without waiting for CANCELED. When CANCELED
// follows, it only asks for a second deletion of the same id.
bool Closes(proto::EventState s) {
  return s == proto::DELIVERED || s == proto::FAILED || s == proto::CANCELED ||
         s == proto::CANCEL_REQUESTED;
}
bool RunCloses(proto::EventState s) {
  return s == proto::RUN_SUCCESS || s == proto::RUN_FAILED || s == proto::RUN_CANCELED;
}

// Takes the last character off the encoded body, so the encoded text must not be empty and must
// end in a character that is not part of the document.
base::Result<std::string> Marshal(const json::object& d) {
  auto text = es::EncodeBody(d);
  if (!text.ok()) return text.error();
  text->pop_back();  // one document per line
  return *text;
}

// Identifies a run by id and creation time together: run "r1" created at 1700 becomes "r1-1700".
// Deletion and insertion both build the id here, which is what lets a closing event find the
// document its start wrote.
std::string RunDocId(const std::string& run_id, int64_t created_at) {
  return fmt::format("{}-{}", run_id, created_at);
}

// The hits of a search answer as sources, each handed to `convert`; malformed hits are logged
// and skipped.
template <typename F, typename S>
base::Status EachSourceOrSkip(const es::Response& r, const logging::Logger& log, F&& convert,
                              S&& skipped) {
  // A failed status or an answer of the wrong shape fails the whole search, while a bad single hit
  // below costs only that hit.
  if (r.status > 299) return base::Error("search error: " + r.TextForm());
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec) return base::Error(ec.message());
  if (!v.is_object()) return base::Error("search answer is not an object");
  const auto* hits = v.get_object().if_contains("hits");
  if (hits == nullptr || !hits->is_object())
    return base::Error("unexpected response structure: hits field not found or invalid type");
  const auto* list = hits->get_object().if_contains("hits");
  if (list == nullptr || !list->is_array())
    return base::Error("unexpected response structure: hits array not found or invalid type");
  for (const auto& h : list->get_array()) {
    if (!h.is_object()) {
      log.Error().Msg("failed to parse hit as map");
      // There is no source to pass on, so the callback gets null and has to cope with it.
      skipped(nullptr);
      continue;
    }
    const auto* src = h.get_object().if_contains("_source");
    if (src == nullptr) {
      log.Error().Msg("failed to find _source in hit");
      skipped(nullptr);
      continue;
    }
    auto st = convert(*src);
    if (!st.ok()) {
      log.Error().Err(st.error()).Msg("failed to parse the source");
      // Here the source exists but did not convert; passing it on lets the callback still read
      // single fields, such as the stream id.
      skipped(src);
    }
  }
  return base::Ok();
}

// For searches where a lost hit does not matter to paging: the callback does nothing, so a
// malformed hit simply leaves the result one row shorter.
template <typename F>
base::Status EachSource(const es::Response& r, const logging::Logger& log, F&& convert) {
  return EachSourceOrSkip(r, log, std::forward<F>(convert), [](const json::value*) {});
}

template <typename Row, typename Conv>
std::function<base::Result<std::vector<Row>>(const es::Response&)> ListParser(
    const logging::Logger& log, Conv conv) {
  // Logger and converter are captured by value, since the returned function runs later, inside the
  // search, when the arguments of this call may be gone.
  return [log, conv](const es::Response& r) -> base::Result<std::vector<Row>> {
    std::vector<Row> rows;
    auto st = EachSource(r, log, [&](const json::value& src) -> base::Status {
      auto row = conv(src);
      if (!row.ok()) return row.error();
      rows.push_back(std::move(*row));
      return base::Ok();
    });
    if (!st.ok()) return st.error();
    return rows;
  };
}

// Keys the rows by the id that the converter returns beside each of them. Under a newest-first
// sort the oldest hit of an id wins: hits for "m1" at stream ids 20 and then 10 leave the one at
// 10.
template <typename Row, typename Conv>
std::function<base::Result<std::map<std::string, Row>>(const es::Response&)> MapParser(
    const logging::Logger& log, Conv conv) {
  return [log, conv](const es::Response& r) -> base::Result<std::map<std::string, Row>> {
    std::map<std::string, Row> rows;
    auto st = EachSource(r, log, [&](const json::value& src) -> base::Status {
      auto row = conv(src);
      if (!row.ok()) return row.error();
      rows[row->first] = std::move(row->second);  // a later (older) hit replaces
      return base::Ok();
    });
    if (!st.ok()) return st.error();
    return rows;
  };
}

// One hit of a pick search, parsed or not. A hit that does not parse keeps its place (and its
// stream id when that can be read) so that a full page still yields a cursor and the walk goes
// on past it.
template <typename T>
struct Picked {
  std::optional<T> row;
  uint64_t stream_id = 0;
};

// Returns 0 for a missing source, a missing field or an unreadable number. SplitPicks takes 0 as
// "no stream id" and does not let it become the cursor.
uint64_t ReadableStreamId(const json::value* src) {
  if (src == nullptr || !src->is_object()) return 0;
  const auto* sid = src->get_object().if_contains("streamId");
  if (sid == nullptr) return 0;
  auto n = ParseUint64(sid);
  return n.ok() ? *n : 0;
}

// Unlike ListParser, puts one entry in the result for each hit, good or bad, so the size of the
// result can be compared with the page size. The row type needs a StreamId member.
template <typename T, typename Conv>
std::function<base::Result<std::vector<Picked<T>>>(const es::Response&)> PickParser(
    const logging::Logger& log, Conv conv) {
  return [log, conv](const es::Response& r) -> base::Result<std::vector<Picked<T>>> {
    std::vector<Picked<T>> out;
    auto st = EachSourceOrSkip(
        r, log,
        [&](const json::value& src) -> base::Status {
          auto row = conv(src);
          if (!row.ok()) return row.error();
          // Read before the row is moved into the result.
          uint64_t sid = row->StreamId;
          out.push_back({std::move(*row), sid});
          return base::Ok();
        },
        [&](const json::value* src) {
          out.push_back({std::nullopt, ReadableStreamId(src)});
        });
    if (!st.ok()) return st.error();
    return out;
  };
}

// The parsed picks, and the next cursor by the page-size rule: the stream id of the oldest
// readable hit of a page that holds `count` hits, otherwise 0.
template <typename T>
std::pair<std::vector<T>, uint64_t> SplitPicks(std::vector<Picked<T>> picked, int64_t count) {
  std::vector<T> rows;
  uint64_t last = 0;
  for (auto& p : picked) {
    // Each readable id overwrites the one before, so the last hit in sort order decides. With
    // count 3 and ids 90, 0, 70 the cursor is 70, even if only two rows parsed; with count 4 the
    // page is short and the cursor is 0, which ends the walk.
    if (p.stream_id != 0) last = p.stream_id;
    if (p.row) rows.push_back(std::move(*p.row));
  }
  return {std::move(rows), static_cast<int64_t>(picked.size()) == count ? last : 0};
}

struct MessagePick {
  std::string MessageId;
  uint64_t StreamId = 0;
};

// Turns the stored number back into the two-part stream id: the part above the last six digits, a
// dash, then those six digits without leading zeros. 1700000000000000005 becomes
// "1700000000000-5".
base::Result<std::string> StreamIdText(const json::value& src) {
  if (!src.is_object()) return base::Error("failed to parse source as map");
  const auto* sid = src.get_object().if_contains("streamId");
  // A document without the field counts as the very start of the stream and not as a malformed
  // hit.
  if (sid == nullptr) return std::string("0-0");
  auto n = ParseUint64(sid);
  if (!n.ok()) return es::WrapError("unexpected streamId value", n.error());
  return fmt::format("{}-{}", *n / 1000000, *n % 1000000);
}

// Both fields are required: the id to fetch the message's events, the stream id to form the
// cursor. A hit lacking either is reported as an error, and PickParser then keeps only its place.
base::Result<MessagePick> PickOf(const json::value& src) {
  if (!src.is_object()) return base::Error("failed to parse source as map");
  const auto& o = src.get_object();
  const auto* id = o.if_contains("messageId");
  if (id == nullptr || !id->is_string()) return base::Error("failed to parse messageId as string");
  const auto* sid = o.if_contains("streamId");
  if (sid == nullptr) return base::Error("streamId not found");
  auto n = ParseUint64(sid);
  if (!n.ok()) return es::WrapError("unexpected streamId value", n.error());
  return MessagePick{std::string(id->get_string()), *n};
}

// A run needs id and creation time to be identified, and the stream id for the cursor, so a hit
// without one of the three gives no pick.
base::Result<WorkflowRunIdentifier> RunOf(const json::value& src) {
  if (!src.is_object()) return base::Error("failed to parse source as map");
  const auto& o = src.get_object();
  const auto* id = o.if_contains("workflowRunId");
  if (id == nullptr || !id->is_string())
    return base::Error("failed to parse workflowRunId as string");
  auto created = ParseInt64(o.if_contains("workflowCreatedAt"));
  if (!created.ok()) return es::WrapError("failed to parse workflowCreatedAt", created.error());
  const auto* sid = o.if_contains("streamId");
  if (sid == nullptr) return base::Error("streamId not found");
  auto n = ParseUint64(sid);
  if (!n.ok()) return es::WrapError("unexpected streamId value", n.error());
  return WorkflowRunIdentifier{std::string(id->get_string()), *created, *n};
}

base::Result<types::Event> EventOf(const json::value& src) {
  if (!src.is_object()) return base::Error("failed to parse source as map");
  return EventRow(src.get_object());
}

// Puts the same context in front of both kinds of failure, so a log line shows that a workflow
// event was being read.
base::Result<types::WorkflowEvent> WorkflowOf(const json::value& src) {
  if (!src.is_object()) return base::Error("failed to unmarshal workflow event from elasticsearch");
  auto row = WorkflowEventRow(src.get_object());
  if (!row.ok())
    return es::WrapError("failed to unmarshal workflow event from elasticsearch", row.error());
  return row;
}

json::object Body(json::object query, json::array sort, int64_t size) {
  return json::object{{"query", std::move(query)}, {"sort", std::move(sort)}, {"size", size}};
}

// Expects the {"bool": {...}} shape that the two filter builders return; at() throws on anything
// else. must_not stands beside the filter list, so the other conditions stay in force.
json::object WithRequestedExcluded(json::object filter) {
  filter.at("bool").as_object()["must_not"] = Term("state", "REQUESTED");
  return filter;
}

}  // namespace

// Collects one clause per filter that is set, and a document must satisfy all of them. Clauses
// under "filter" do not compute a score, which the explicit sort makes unnecessary. The same
// filter serves the history and the in-progress index, so a caller must clear whatever its index
// does not hold.
json::object MessageQueryFilter(const types::LogRequest& r) {
  const auto& f = r.Filter;
  json::array c;
  // The one clause that is added unconditionally: it keeps each query within the events of the
  // requesting user.
  c.push_back(Term("userId", r.UserId));
  if (!f.MessageId.empty()) c.push_back(Term("messageId", f.MessageId));
  if (!f.MessageIds.empty()) c.push_back(Terms("messageId", f.MessageIds));
  if (!f.State.empty()) c.push_back(Term("state", f.State));
  if (!f.Url.empty()) c.push_back(es::OneOf(f.Url, "url", true));
  if (!f.ScheduleId.empty()) c.push_back(Terms("scheduleId", f.ScheduleId));
  if (!f.TopicName.empty()) c.push_back(Terms("topicName", f.TopicName));
  if (!f.QueueName.empty()) c.push_back(Terms("queueName", f.QueueName));
  if (!f.FlowControlKey.empty()) c.push_back(Terms("flowControlKey", f.FlowControlKey));
  if (!f.Label.empty()) c.push_back(es::OneOf(f.Label, "label", true));
  if (!f.CallerIp.empty()) c.push_back(Terms("callerIp", f.CallerIp));
  // Both date bounds are inclusive. They are optional values, so a bound of 0 still counts as
  // given.
  if (f.FromDate) c.push_back(Range("@timestamp", "gte", *f.FromDate));
  if (f.ToDate) c.push_back(Range("@timestamp", "lte", *f.ToDate));
  if (!f.Host.empty()) c.push_back(Terms("host", f.Host));
  if (!f.Path.empty()) c.push_back(Terms("path", f.Path));
  // Strictly below the cursor, because the event at the cursor belonged to the page before. With
  // cursor 70 the next page starts at 69 or lower; 0 means the first page and adds no bound.
  if (r.Cursor != 0) c.push_back(Range("streamId", "lt", r.Cursor));
  return json::object{{"bool", json::object{{"filter", std::move(c)}}}};
}

// The workflow counterpart of MessageQueryFilter, built on the same rule that an unset filter adds
// no clause. Alternatives within one filter are wrapped in a bool of their own, so that they are
// joined by "or" while the outer list stays joined by "and".
json::object WorkflowQueryFilter(const types::LogWorkflowRequest& r) {
  const auto& f = r.Filter;
  json::array c;
  c.push_back(Term("userId", r.UserId));
  if (!f.MessageId.empty()) c.push_back(Term("messageId", f.MessageId));
  if (!f.WorkflowRunId.empty()) c.push_back(Term("workflowRunId", f.WorkflowRunId));
  if (f.WorkflowCreatedAt) c.push_back(TermInt("workflowCreatedAt", *f.WorkflowCreatedAt));
  if (!f.WorkflowUrl.empty()) c.push_back(es::OneOf(f.WorkflowUrl, "workflowUrl", true));
  if (!f.WorkflowUrlPrefix.empty()) {
    json::array should;
    // Any one of the prefixes is enough. An exact URL filter given as well is a separate clause,
    // so a document then has to pass both.
    for (const auto& p : f.WorkflowUrlPrefix)
      should.push_back(json::object{{"prefix", json::object{{"workflowUrl", p}}}});
    c.push_back(json::object{
        {"bool", json::object{{"should", std::move(should)}, {"minimum_should_match", 1}}}});
  }
  if (!f.State.empty()) c.push_back(Term("state", f.State));
  if (!f.Label.empty()) c.push_back(es::OneOf(f.Label, "label", true));
  if (!f.CallerIp.empty()) c.push_back(Terms("callerIp", f.CallerIp));
  if (f.FromDate) c.push_back(Range("@timestamp", "gte", *f.FromDate));
  if (f.ToDate) c.push_back(Range("@timestamp", "lte", *f.ToDate));
  if (!f.FlowControlKey.empty()) c.push_back(Terms("flowControlKey", f.FlowControlKey));
  if (!f.Host.empty()) c.push_back(Terms("host", f.Host));
  if (!f.Path.empty()) c.push_back(Terms("path", f.Path));
  if (!f.WorkflowRuns.empty()) {
    json::array should;
    // Id and creation time are matched as a pair. For runs (a, 1) and (b, 2), two independent
    // value lists would also let (a, 2) through.
    for (const auto& run : f.WorkflowRuns) {
      should.push_back(json::object{
          {"bool", json::object{{"must", json::array{Term("workflowRunId", run.WorkflowRunId),
                                                     TermInt("workflowCreatedAt",
                                                             run.WorkflowCreatedAt)}}}}});
    }
    c.push_back(json::object{
        {"bool", json::object{{"should", std::move(should)}, {"minimum_should_match", 1}}}});
  }
  if (r.Cursor != 0) c.push_back(Range("streamId", "lt", r.Cursor));
  return json::object{{"bool", json::object{{"filter", std::move(c)}}}};
}

// Leaves the REQUESTED events out of the flat list; SelectEvents fetches them separately to fill
// in the fields that the listed rows lack.
json::object PaginateEventsQuery(const types::LogRequest& r) {
  return Body(WithRequestedExcluded(MessageQueryFilter(r)), NewestFirst(), r.Count);
}

// Picks messages by one kind of event: the REQUESTED one unless the filter names a state. The page
// size therefore counts matching events, and a message with two events in the chosen state can be
// picked twice. Only the two fields that PickOf reads are fetched.
json::object SearchLastMessagesIdsQuery(types::LogRequest r) {
  if (r.Filter.State.empty()) r.Filter.State = "REQUESTED";
  auto b = Body(MessageQueryFilter(r), NewestFirst(), r.Count);
  b["_source"] = Fields({"messageId", "streamId"});
  return b;
}

// Asks which of the picked ids also have a matching event on the earlier pages, that is at or
// above the cursor. With cursor 70, a message with matching events at 90 and 60 was shown at 90;
// it is picked again at 60, and this query finds the 90.
json::object SearchShownMessagesQuery(types::LogRequest r, const std::vector<std::string>& ids) {
  uint64_t cursor = r.Cursor;
  // Cleared so that the filter builder does not add its "below the cursor" clause, which together
  // with the "gte" clause further down would match nothing.
  r.Cursor = 0;
  // Must be the same default as in SearchLastMessagesIdsQuery; otherwise the check would look at
  // other events than the pick did.
  if (r.Filter.State.empty()) r.Filter.State = "REQUESTED";
  r.Filter.MessageIds = ids;  // the picks already passed any id list of the filter
  auto q = MessageQueryFilter(r);
  q.at("bool").at("filter").as_array().push_back(Range("streamId", "gte", cursor));
  auto b = Body(std::move(q), NewestFirst(), kGroupFetchLimit);
  b["_source"] = Fields({"messageId", "streamId"});
  return b;
}

json::object SearchInProgressMessagesQuery(types::LogRequest r) {
  // The requested state has done its work by choosing the in-progress index, whose mapping has no
  // such field.
  r.Filter.State.clear();
  auto b = Body(MessageQueryFilter(r), NewestFirst(), r.Count);
  b["_source"] = Fields({"messageId", "streamId"});
  return b;
}

// Takes the same filter as the in-progress search, without sort and size, which a count does not
// use. A total over all pages needs a request with cursor 0.
json::object CountInProgressMessagesQuery(types::LogRequest r) {
  r.Filter.State.clear();
  return json::object{{"query", MessageQueryFilter(r)}};
}

json::object PaginateWorkflowEventsQuery(const types::LogWorkflowRequest& r) {
  return Body(WithRequestedExcluded(WorkflowQueryFilter(r)), NewestFirst(), r.Count);
}

// A run is represented by its RUN_STARTED event unless a state is asked for. The creation time is
// fetched with the id because later steps compare runs by both.
json::object SearchLastWorkflowRunsQuery(types::LogWorkflowRequest r) {
  if (r.Filter.State.empty()) r.Filter.State = "RUN_STARTED";
  auto b = Body(WorkflowQueryFilter(r), NewestFirst(), r.Count);
  b["_source"] = Fields({"workflowRunId", "workflowCreatedAt", "streamId"});
  return b;
}

// The run version of SearchShownMessagesQuery: the same filters and default state as the pick, but
// limited to the picked runs and to stream ids at or above the old cursor.
json::object SearchShownWorkflowRunsQuery(types::LogWorkflowRequest r,
                                          const std::vector<WorkflowRunIdentifier>& runs) {
  uint64_t cursor = r.Cursor;
  r.Cursor = 0;
  if (r.Filter.State.empty()) r.Filter.State = "RUN_STARTED";
  r.Filter.WorkflowRuns.clear();  // the picks already passed any run list of the filter
  for (const auto& run : runs)
    r.Filter.WorkflowRuns.push_back({run.WorkflowRunId, run.WorkflowCreatedAt});
  auto q = WorkflowQueryFilter(r);
  q.at("bool").at("filter").as_array().push_back(Range("streamId", "gte", cursor));
  auto b = Body(std::move(q), NewestFirst(), kGroupFetchLimit);
  b["_source"] = Fields({"workflowRunId", "workflowCreatedAt", "streamId"});
  return b;
}

json::object SearchInProgressWorkflowRunsQuery(types::LogWorkflowRequest r) {
  // The in-progress run documents are mapped without messageId and state, so either clause would
  // keep open runs out of the answer.
  r.Filter.MessageId.clear();
  r.Filter.State.clear();
  auto b = Body(WorkflowQueryFilter(r), NewestFirst(), r.Count);
  b["_source"] = Fields({"workflowRunId", "workflowCreatedAt", "streamId"});
  return b;
}

json::object CountInProgressWorkflowRunsQuery(types::LogWorkflowRequest r) {
  r.Filter.MessageId.clear();
  r.Filter.State.clear();
  return json::object{{"query", WorkflowQueryFilter(r)}};
}

// Asks for as many hits as there are ids, which counts on one REQUESTED event per message. The set
// has already removed duplicates, so ten rows of two messages ask for two hits.
json::object SearchRequestedEventsWithData(const std::set<std::string>& ids,
                                           const std::string& user_id) {
  json::array should;
  for (const auto& id : ids) should.push_back(Term("messageId", id));
  return json::object{
      {"query",
       json::object{{"bool", json::object{{"filter", json::array{Term("userId", user_id),
                                                                 Term("state", "REQUESTED")}},
                                          {"should", std::move(should)},
                                          {"minimum_should_match", 1}}}}},
      {"size", static_cast<int64_t>(ids.size())},
      {"sort", NewestFirst()}};
}

// Sorts oldest first, unlike the message version of this step, so the events of a run arrive in
// the order they happened. The fetch limit covers the picked runs together, not each of them.
json::object SearchEventsByWorkflowRunIdQuery(const std::vector<WorkflowRunIdentifier>& runs,
                                              const std::string& user_id) {
  json::array should;
  for (const auto& run : runs) {
    should.push_back(json::object{
        {"bool", json::object{{"filter", json::array{Term("workflowRunId", run.WorkflowRunId),
                                                     TermInt("workflowCreatedAt",
                                                             run.WorkflowCreatedAt)}}}}});
  }
  json::object runs_clause{
      {"bool", json::object{{"should", std::move(should)}, {"minimum_should_match", 1}}}};
  return Body(json::object{{"bool", json::object{{"filter", json::array{Term("userId", user_id),
                                                                        std::move(runs_clause)}}}}},
              OldestFirst(), kGroupFetchLimit);
}

// Fetches the RUN_STARTED events of the given runs, with room for one per run. The caller passes
// distinct runs in limited portions, which bounds the number of clauses in one query.
json::object SearchRunStartsQuery(const std::vector<std::pair<std::string, int64_t>>& runs,
                                  const std::string& user_id) {
  json::array should;
  for (const auto& [id, created] : runs) {
    should.push_back(json::object{
        {"bool", json::object{{"filter", json::array{Term("workflowRunId", id),
                                                     TermInt("workflowCreatedAt", created)}}}}});
  }
  return json::object{
      {"query",
       json::object{{"bool", json::object{{"filter", json::array{Term("userId", user_id),
                                                                 Term("state", "RUN_STARTED")}},
                                          {"should", std::move(should)},
                                          {"minimum_should_match", 1}}}}},
      {"size", static_cast<int64_t>(runs.size())},
      {"sort", NewestFirst()}};
}

// The logger is a child that marks each line of this store with its type. The names are computed
// once here and must come from the prefix that the set-up used.
ElasticsearchDB::ElasticsearchDB(std::shared_ptr<const es::Client> client,
                                 const std::string& prefix, const logging::Logger& log)
    : client_(std::move(client)),
      logger_(log.With({logging::Str("type", "elasticsearch")})),
      ns_(NewElasticSearchNamespace(prefix)) {}

// First works out the net effect of the batch on the in-progress index, then writes in three
// steps: delete closed messages, add the events to the history, insert open messages. Each step
// returns on failure, so an error can leave the earlier steps done. Ids derive from the events
// themselves, so repeating a batch addresses the same documents again.
base::Status ElasticsearchDB::InsertEventBatch(const std::string& user_id,
                                               const std::vector<types::StreamEvent>& events) {
  if (events.empty()) return base::Ok();
  es::Context ctx;
  // Holds pointers into the caller's batch, which outlives this call; a later opening event of the
  // same message replaces the earlier one.
  std::map<std::string, const types::StreamEvent*> open;
  std::vector<std::string> closed;
  for (const auto& e : events) {
    const auto& id = e.Event.messageid();
    if (Opens(e.Event.state())) {
      open[id] = &e;
    } else if (Closes(e.Event.state())) {
      // A message opened and closed within the batch is dropped from the open set and needs no
      // deletion. Otherwise its document may stem from an earlier batch: DELIVERED alone puts the
      // id on the list to delete.
      if (open.erase(id) == 0) closed.push_back(id);
    }
  }
  // Comes before the insertion below, because one id can be in both lists: a message that is
  // closed and then requested again in the same batch has to end up present.
  auto st = es::BulkDelete(ctx, *client_, {ns_.EventInProgressIndex, closed}, logger_);
  if (!st.ok()) return st;

  es::BulkInsertOptions<types::StreamEvent, json::object> all;
  all.Index = ns_.EventIndex;
  all.Documents = events;
  all.Marshal = Marshal;
  all.Convert =
      [&](const types::StreamEvent& e) -> base::Result<std::pair<json::object, std::string>> {
    auto sid = util::DecodeStreamId(e.StreamId);
    if (!sid.ok()) return sid.error();
    // User and decoded stream id name the history document, so each event of a message gets its
    // own; user "u1" and stream id 42 give "u1-42".
    return std::pair{EventToDocument(e.Event, *sid, user_id), fmt::format("{}-{}", user_id, *sid)};
  };
  st = es::BulkInsert(ctx, *client_, logger_, all);
  if (!st.ok()) return st;

  es::BulkInsertOptions<types::StreamEvent, json::object> in_progress;
  in_progress.Index = ns_.EventInProgressIndex;
  // Only what is still open at the end of the batch is written, in order of message id and not of
  // arrival.
  for (const auto& [id, e] : open) in_progress.Documents.push_back(*e);
  in_progress.Marshal = Marshal;
  in_progress.Convert =
      [&](const types::StreamEvent& e) -> base::Result<std::pair<json::object, std::string>> {
    auto sid = util::DecodeStreamId(e.StreamId);
    if (!sid.ok()) return sid.error();
    // The message id alone is the document id here, since that is what the deletion above uses. A
    // message thus has at most one in-progress document.
    return std::pair{EventToInProgressDocument(e.Event, *sid, user_id), e.Event.messageid()};
  };
  return es::BulkInsert(ctx, *client_, logger_, in_progress);
}

// Follows InsertEventBatch step by step, with runs in place of messages: RUN_STARTED opens, the
// three final run states close, and step events touch only the history.
base::Status ElasticsearchDB::InsertWorkflowEventBatch(
    const std::string& user_id, const std::vector<types::StreamWorkflowEvent>& events) {
  if (events.empty()) return base::Ok();
  es::Context ctx;
  std::map<std::string, const types::StreamWorkflowEvent*> open;
  std::vector<std::string> closed;
  for (const auto& e : events) {
    // Creation time is part of the key, so a second run under the same id counts as a run of its
    // own, and closing one leaves the other open.
    std::string id = RunDocId(e.Event.workflowrunid(), e.Event.workflowcreatedat());
    if (e.Event.state() == proto::RUN_STARTED) {
      open[id] = &e;
    } else if (RunCloses(e.Event.state())) {
      if (open.erase(id) == 0) closed.push_back(id);
    }
  }
  auto st = es::BulkDelete(ctx, *client_, {ns_.WorkflowInProgressIndex, closed}, logger_);
  if (!st.ok()) return st;

  es::BulkInsertOptions<types::StreamWorkflowEvent, json::object> all;
  all.Index = ns_.WorkflowIndex;
  all.Documents = events;
  all.Marshal = Marshal;
  all.Convert = [&](const types::StreamWorkflowEvent& e)
      -> base::Result<std::pair<json::object, std::string>> {
    auto sid = util::DecodeStreamId(e.StreamId);
    if (!sid.ok()) return sid.error();
    return std::pair{WorkflowEventToDocument(e.Event, *sid, user_id),
                     fmt::format("{}-{}", user_id, *sid)};
  };
  st = es::BulkInsert(ctx, *client_, logger_, all);
  if (!st.ok()) return st;

  es::BulkInsertOptions<types::StreamWorkflowEvent, json::object> in_progress;
  // Written last, after the deletions, so that a run closed and started again within the batch
  // remains listed as open.
  in_progress.Index = ns_.WorkflowInProgressIndex;
  for (const auto& [id, e] : open) in_progress.Documents.push_back(*e);
  in_progress.Marshal = Marshal;
  in_progress.Convert = [&](const types::StreamWorkflowEvent& e)
      -> base::Result<std::pair<json::object, std::string>> {
    auto sid = util::DecodeStreamId(e.StreamId);
    if (!sid.ok()) return sid.error();
    // Must be the same id that the closing event computes above, or the document would never be
    // deleted.
    return std::pair{WorkflowEventToInProgressDocument(e.Event, *sid, user_id),
                     RunDocId(e.Event.workflowrunid(), e.Event.workflowcreatedat())};
  };
  return es::BulkInsert(ctx, *client_, logger_, in_progress);
}

// Needs two searches: the page itself without REQUESTED events, then the REQUESTED events of the
// messages on that page, whose fields are filled into the rows. A failure of the second search
// fails the call instead of returning incomplete rows.
base::Result<std::vector<types::Event>> ElasticsearchDB::SelectEvents(const types::LogRequest& r) {
  es::Context ctx;
  json::object body = PaginateEventsQuery(r);
  es::SearchOptions<types::Event> o{ns_.EventSearchIndexes, &body,
                                    ListParser<types::Event>(logger_, EventOf)};
  auto rows = es::Search(ctx, *client_, o);
  if (!rows.ok()) return rows.error();
  // Stops before the second query, which for no ids would have an empty list of alternatives.
  if (rows->empty()) return std::vector<types::Event>{};
  std::set<std::string> ids;
  // Several rows of a page often belong to one message; the set asks for its request only once.
  for (const auto& row : *rows) ids.insert(row.Event.MessageId);
  json::object req_body = SearchRequestedEventsWithData(ids, r.UserId);
  es::SearchMapOptions<types::Event> mo{
      ns_.EventSearchIndexes, &req_body,
      MapParser<types::Event>(
          logger_,
          [](const json::value& src) -> base::Result<std::pair<std::string, types::Event>> {
            auto row = EventOf(src);
            if (!row.ok()) return row.error();
            std::string key = row->Event.MessageId;
            return std::pair{key, std::move(*row)};
          })};
  auto requested = es::SearchMap(ctx, *client_, mo);
  if (!requested.ok()) return requested.error();
  std::map<std::string, zolvex::types::Event> by_id;
  for (auto& [k, v] : *requested) by_id[k] = v.Event;
  util::PopulateRequestedFieldsFlat(*rows, by_id);
  return rows;
}

// Shared path of both grouped message reads: pick ids and cursor, drop messages that an earlier
// page showed, then load the full events of the rest. The flag is true for picks from the history.
// In-progress picks pass false, because that index holds one document per message and cannot show
// it on two pages.
base::Result<std::pair<std::vector<types::Event>, uint64_t>> ElasticsearchDB::eventsOfPicked(
    const types::LogRequest& r, const json::object& pick_body,
    const std::vector<std::string>& pick_index, bool reset_on_ids) {
  es::Context ctx;
  es::SearchOptions<Picked<MessagePick>> po{pick_index, &pick_body,
                                            PickParser<MessagePick>(logger_, PickOf)};
  auto picked = es::Search(ctx, *client_, po);
  if (!picked.ok()) return picked.error();
  auto [pick_rows, cursor] = SplitPicks(std::move(*picked), r.Count);
  // With an explicit id list the caller has named the messages it wants, so no further page is
  // offered.
  if (reset_on_ids && !r.Filter.MessageIds.empty()) cursor = 0;
  // A message picked by its state may have an older event in that state: the page that showed
  // it, at its newest one, lies above the cursor, and this page must not show it again.
  if (reset_on_ids && r.Cursor != 0 && !pick_rows.empty()) {
    std::vector<std::string> ids;
    for (const auto& p : pick_rows) ids.push_back(p.MessageId);
    json::object shown_body = SearchShownMessagesQuery(r, ids);
    es::SearchOptions<Picked<MessagePick>> so{pick_index, &shown_body,
                                              PickParser<MessagePick>(logger_, PickOf)};
    auto shown = es::Search(ctx, *client_, so);
    if (!shown.ok()) return shown.error();
    std::set<std::string> seen;
    // Picks that did not parse have no row and cannot rule out a message.
    for (const auto& s : *shown)
      if (s.row) seen.insert(s.row->MessageId);
    std::erase_if(pick_rows, [&](const MessagePick& p) { return seen.contains(p.MessageId); });
  }
  // The cursor is returned even when no message is left, so a page made up only of repeated
  // messages does not end the walk: the caller can go on below it.
  if (pick_rows.empty()) return std::pair{std::vector<types::Event>{}, cursor};
  const auto* picks = &pick_rows;
  json::array should;
  // From here on only the user and the picked ids count. The request's other filters are left out,
  // so a picked message comes back with its other events too, not just the one that matched.
  for (const auto& p : *picks) should.push_back(Term("messageId", p.MessageId));
  json::object body{
      {"query",
       json::object{{"bool", json::object{{"filter", json::array{Term("userId", r.UserId)}},
                                          {"should", std::move(should)},
                                          {"minimum_should_match", 1}}}}},
      {"sort", NewestFirst()},
      {"size", kGroupFetchLimit}};
  es::SearchOptions<types::Event> eo{ns_.EventSearchIndexes, &body,
                                     ListParser<types::Event>(logger_, EventOf)};
  auto rows = es::Search(ctx, *client_, eo);
  if (!rows.ok()) return rows.error();
  util::PopulateRequestedFields(*rows);
  return std::pair{std::move(*rows), cursor};
}

// The in-progress state is a choice of index and not a stored state; other states, or none, pick
// from the history.
base::Result<std::pair<std::vector<types::Event>, uint64_t>> ElasticsearchDB::GroupEvents(
    const types::LogRequest& r) {
  if (r.Filter.State == kInProgressState) {
    return eventsOfPicked(r, SearchInProgressMessagesQuery(r), {ns_.EventInProgressIndex}, false);
  }
  return eventsOfPicked(r, SearchLastMessagesIdsQuery(r), ns_.EventSearchIndexes, true);
}

// Completes the page in two passes: first the redaction fields of each run, then the step data
// from the REQUESTED events of the messages on the page. Rows without a message id, such as a
// run's own events, skip the second pass.
base::Result<std::vector<types::WorkflowEvent>> ElasticsearchDB::SelectWorkflowEvents(
    const types::LogWorkflowRequest& r) {
  es::Context ctx;
  json::object body = PaginateWorkflowEventsQuery(r);
  es::SearchOptions<types::WorkflowEvent> o{ns_.WorkflowSearchIndexes, &body,
                                            ListParser<types::WorkflowEvent>(logger_, WorkflowOf)};
  auto rows = es::Search(ctx, *client_, o);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::vector<types::WorkflowEvent>{};
  ZV_RETURN_IF_ERROR(withRunRedactFields(ctx, r.UserId, *rows));
  std::set<std::string> ids;
  for (const auto& row : *rows)
    if (!row.MessageId.empty()) ids.insert(row.MessageId);
  // A page of run events alone needs no step lookup and is already finished.
  if (ids.empty()) return rows;
  json::object req_body = SearchRequestedEventsWithData(ids, r.UserId);
  es::SearchMapOptions<types::WorkflowEvent> mo{
      ns_.WorkflowSearchIndexes, &req_body,
      MapParser<types::WorkflowEvent>(
          logger_,
          [](const json::value& src) -> base::Result<std::pair<std::string, types::WorkflowEvent>> {
            auto row = WorkflowOf(src);
            if (!row.ok()) return row.error();
            std::string key = row->MessageId;
            return std::pair{key, std::move(*row)};
          })};
  auto requested = es::SearchMap(ctx, *client_, mo);
  if (!requested.ok()) return requested.error();
  for (auto& row : *rows) {
    if (row.MessageId.empty()) continue;
    auto it = requested->find(row.MessageId);
    // Only the step is taken over; the row keeps its own state, times and other fields. A row
    // whose request was not found stays as it was.
    if (it != requested->end()) row.WorkflowEvent.Step = it->second.WorkflowEvent.Step;
  }
  return rows;
}

// Works in three passes over the rows: note the runs that need a lookup, read their start events,
// copy the fields back. The rows are changed in place, and a failed search returns before any of
// them is touched.
base::Status ElasticsearchDB::withRunRedactFields(const es::Context& ctx,
                                                  const std::string& user_id,
                                                  std::vector<types::WorkflowEvent>& rows) {
  // A run's redaction is named on its RUN_STARTED event only; the run's other events are shown
  // under it, as the grouped view of the run shows them.
  std::map<std::pair<std::string, int64_t>, std::vector<std::string>> fields;
  for (const auto& row : rows) {
    const auto& e = row.WorkflowEvent;
    // The bare subscript is enough to add the run with an empty list, and rows of the same run
    // share that entry.
    if (e.RedactFields.empty()) fields[{e.WorkflowRunId, e.WorkflowCreatedAt}];
  }
  std::vector<std::pair<std::string, int64_t>> runs;
  for (const auto& [run, unused] : fields) runs.push_back(run);
  // Splits the runs into portions of at most kRunsPerQuery. If that were 100, 250 runs would take
  // three searches of 100, 100 and 50, the min() ending the last one at the end of the list.
  for (size_t from = 0; from < runs.size(); from += kRunsPerQuery) {
    std::vector<std::pair<std::string, int64_t>> part(
        runs.begin() + static_cast<std::ptrdiff_t>(from),
        runs.begin() + static_cast<std::ptrdiff_t>(std::min(runs.size(), from + kRunsPerQuery)));
    json::object body = SearchRunStartsQuery(part, user_id);
    es::SearchOptions<types::WorkflowEvent> o{
        ns_.WorkflowSearchIndexes, &body, ListParser<types::WorkflowEvent>(logger_, WorkflowOf)};
    auto starts = es::Search(ctx, *client_, o);
    if (!starts.ok()) return starts.error();
    for (const auto& st : *starts) {
      const auto& e = st.WorkflowEvent;
      auto it = fields.find({e.WorkflowRunId, e.WorkflowCreatedAt});
      // The first start event that names fields wins, which is the newest under this query's sort;
      // later ones do not overwrite it.
      if (it != fields.end() && it->second.empty()) it->second = e.RedactFields;
    }
  }
  for (auto& row : rows) {
    auto& e = row.WorkflowEvent;
    // A row that carries its own list keeps it.
    if (!e.RedactFields.empty()) continue;
    auto it = fields.find({e.WorkflowRunId, e.WorkflowCreatedAt});
    if (it != fields.end()) e.RedactFields = it->second;
  }
  return base::Ok();
}

// Does for runs what eventsOfPicked does for messages, with the same order: pick, remove runs
// already shown, load events. The flag has the same meaning, true for history picks and false for
// the in-progress index.
base::Result<std::pair<std::vector<types::WorkflowEvent>, uint64_t>> ElasticsearchDB::eventsOfRuns(
    const types::LogWorkflowRequest& r, const json::object& pick_body,
    const std::vector<std::string>& pick_index, bool reset_on_runs) {
  es::Context ctx;
  es::SearchOptions<Picked<WorkflowRunIdentifier>> po{
      pick_index, &pick_body, PickParser<WorkflowRunIdentifier>(logger_, RunOf)};
  auto picked = es::Search(ctx, *client_, po);
  if (!picked.ok()) return picked.error();
  auto [picks, cursor] = SplitPicks(std::move(*picked), r.Count);
  // A request that lists its runs gets them without a next page.
  if (reset_on_runs && !r.Filter.WorkflowRuns.empty()) cursor = 0;
  // As for messages: a run with a matching event at or above the cursor was on an earlier page.
  if (reset_on_runs && r.Cursor != 0 && !picks.empty()) {
    json::object shown_body = SearchShownWorkflowRunsQuery(r, picks);
    es::SearchOptions<Picked<WorkflowRunIdentifier>> so{
        pick_index, &shown_body, PickParser<WorkflowRunIdentifier>(logger_, RunOf)};
    auto shown = es::Search(ctx, *client_, so);
    if (!shown.ok()) return shown.error();
    std::set<std::pair<std::string, int64_t>> seen;
    for (const auto& s : *shown)
      if (s.row) seen.insert({s.row->WorkflowRunId, s.row->WorkflowCreatedAt});
    // Compares id and creation time, so an earlier run with the same id does not hide this one.
    std::erase_if(picks, [&](const WorkflowRunIdentifier& p) {
      return seen.contains({p.WorkflowRunId, p.WorkflowCreatedAt});
    });
  }
  if (picks.empty()) return std::pair{std::vector<types::WorkflowEvent>{}, cursor};
  // Uses the picked runs and the user only, so filters such as state or label select the runs but
  // do not thin out their events.
  json::object body = SearchEventsByWorkflowRunIdQuery(picks, r.UserId);
  es::SearchOptions<types::WorkflowEvent> eo{ns_.WorkflowSearchIndexes, &body,
                                             ListParser<types::WorkflowEvent>(logger_, WorkflowOf)};
  auto rows = es::Search(ctx, *client_, eo);
  if (!rows.ok()) return rows.error();
  util::PopulateWorkflowFields(*rows);
  return std::pair{std::move(*rows), cursor};
}

// Chooses between the two indexes by the requested state, as GroupEvents does. Only the history
// path passes true and so gets the check for runs shown before.
base::Result<std::pair<std::vector<types::WorkflowEvent>, uint64_t>>
ElasticsearchDB::GroupWorkflowEvents(const types::LogWorkflowRequest& r) {
  if (r.Filter.State == kRunProgressState) {
    return eventsOfRuns(r, SearchInProgressWorkflowRunsQuery(r), {ns_.WorkflowInProgressIndex},
                        false);
  }
  return eventsOfRuns(r, SearchLastWorkflowRunsQuery(r), ns_.WorkflowSearchIndexes, true);
}

// Fetches the single newest document of the user and returns its stream id in the two-part text
// form. With no rows the answer is "0-0", the same as for a document without a stream id, so a
// caller need not treat a new user specially.
base::Result<std::string> ElasticsearchDB::latestId(const std::string& user_id,
                                                    const std::vector<std::string>& index) {
  json::object body = Body(Term("userId", user_id), NewestFirst(), 1);
  es::SearchOptions<std::string> o{index, &body, ListParser<std::string>(logger_, StreamIdText)};
  auto rows = es::Search(es::Context(), *client_, o);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::string("0-0");
  return rows->front();
}

base::Result<std::string> ElasticsearchDB::LatestEventId(const std::string& user_id) {
  return latestId(user_id, ns_.EventSearchIndexes);
}

base::Result<std::string> ElasticsearchDB::LatestWorkflowEventId(const std::string& user_id) {
  return latestId(user_id, ns_.WorkflowSearchIndexes);
}

// Counts documents, which equals messages because the in-progress index uses the message id as
// document id.
base::Result<int64_t> ElasticsearchDB::CountInProgressMessages(const types::LogRequest& r) {
  return es::Count(es::Context(), *client_, {ns_.EventInProgressIndex},
                   CountInProgressMessagesQuery(r));
}

// Here one document stands for one pair of run id and creation time, so two open runs under the
// same id count as two.
base::Result<int64_t> ElasticsearchDB::CountInProgressWorkflowRuns(
    const types::LogWorkflowRequest& r) {
  return es::Count(es::Context(), *client_, {ns_.WorkflowInProgressIndex},
                   CountInProgressWorkflowRunsQuery(r));
}

}  // namespace zolvex::logserver::db::elasticsearch

/*
 * Stores each failed message as one JSON document in Elasticsearch and serves reads, deletions and
 * failure-callback marks through queries on user and entry id. New prepares a policy and a
 * template for each tier before the object exists, then starts a thread that rotates the latency
 * histogram. Appends go to the single stream picked by WriteDataStream, while reads, deletions and
 * updates address the set from ReadDataStreams, because an entry id does not tell which stream
 * holds it. After New the members stay unchanged apart from the histogram, which the rotation
 * thread shares with the request calls.
 */
#include "service/dlq/elasticsearch/elasticsearch_dlq.h"

#include <boost/json.hpp>
#include <condition_variable>

#include "service/dlq/dlqshared/ids.h"
#include "service/dlq/dlqshared/initial_request.h"
#include "service/dlq/elasticsearch/document.h"
#include "service/elasticsearch/operations.h"
#include "service/elasticsearch/search.h"
#include "service/metrics/handler_metrics.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/util/redisutil/scan.h"
#include "service/util/until_success.h"

namespace zolvex::dlq::elasticsearch {
namespace json = boost::json;
namespace es = ::zolvex::elasticsearch;
using errors::BadRequestError;
using errors::InternalServerError;
using errors::NotFoundError;

namespace {

constexpr char kNotFoundResource[] = "dlq";
constexpr char kErrIdConflict[] = "dlq id conflict, retrying";
// Matched as a substring of the error text in AppendFailed, so it has to stay identical to the
// wording the client reports for status 413.
constexpr char kTooLarge[] = "413 Request Entity Too Large";

json::object Prop(const char* type) { return json::object{{"type", type}}; }
// The setting is switched off with the string "false", which Elasticsearch accepts for a boolean
// mapping parameter.
json::object Prop(const char* type, const char* setting) {
  return json::object{{"type", type}, {setting, "false"}};
}

// The mapping of the DLQ documents: what the queries filter and sort on is indexed, the rest is
// kept in the document only, so that the message can be rebuilt.
json::object DlqMapping() {
  json::object m;
  for (const char* k : {"dlqId", "userId", "messageId", "url", "topicName", "scheduleId",
                        "queueName", "callerIp", "label", "flowControlKey", "workflowRunId",
                        "workflowUrl", "source", "failureCallbackState"}) {
    m[k] = Prop("keyword");
  }
  m["@timestamp"] = Prop("date");
  m["responseStatus"] = Prop("integer");
  m["workflowCreatedAt"] = Prop("long");
  m["isWorkflowFailureCb"] = Prop("boolean");
  m["body"] = Prop("binary");
  m["responseBody"] = Prop("text");
  for (const char* k : {"header", "callbackHeader", "failureCallbackHeader", "responseHeader",
                        "featureSet", "requestHeaders", "failureCallbackData"}) {
    // With "enabled" off, Elasticsearch keeps the object in the source but does not parse its
    // contents. Arbitrary header names therefore add no fields to the mapping and cannot clash in
    // type between messages.
    m[k] = Prop("object", "enabled");
  }
  for (const char* k : {"method", "callback", "failureCallback", "retryDelayExpr", "state",
                        "endpointName", "key", "redactFields"}) {
    // Turning "index" off leaves these fields out of the search index; they come back with the
    // document source. A new filter on one of them needs it moved to the indexed group above.
    m[k] = Prop("keyword", "index");
  }
  for (const char* k : {"maxRetries", "stepListLength", "period", "rate", "parallelism", "retries"})
    m[k] = Prop("integer", "index");
  for (const char* k : {"timeout", "createdAt", "notBefore"}) m[k] = Prop("long", "index");
  for (const char* k : {"hideHeaders", "workflowInitCall", "isRepeated"})
    m[k] = Prop("boolean", "index");
  return m;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The list is built once, on first use, and lives until the program ends, so references into it,
// such as those from TierFor, stay valid.
const std::vector<Tier>& DlqTiers() {
  static const std::vector<Tier> tiers{
      {"dlq_7d", "dlq-7d-template", "dlq-7d-policy", "7d", 604800000},
      {"dlq_30d", "dlq-30d-template", "dlq-30d-policy", "30d", 2592000000},
      {"dlq_90d", "dlq-90d-template", "dlq-90d-policy", "90d", 7776000000},
  };
  return tiers;
}

const Tier& TierFor(int64_t retention_ms) {
  const auto& tiers = DlqTiers();
  // The loop stops before the last tier, which serves as the fallback. Ten days (864000000 ms)
  // exceeds the first limit of 604800000 but fits 2592000000, giving "dlq_30d"; 100 days fits
  // neither and gives "dlq_90d". Exactly seven days still gets "dlq_7d", as does zero.
  for (size_t i = 0; i + 1 < tiers.size(); ++i) {
    if (tiers[i].retentionMs >= retention_ms) return tiers[i];
  }
  return tiers.back();
}

base::Status InitTier(const Context& ctx, const es::Client& c, const std::string& data_stream,
                      const std::string& template_name, const std::string& policy_name,
                      const std::string& retention, int64_t /*retention_ms*/) {
  // Once an index rolls over, Elasticsearch counts the delete phase's min_age from the rollover
  // and not from the entry's timestamp. With "7d" and a daily rollover, an entry written early in
  // an index can stay on disk for about eight days, which is why listing and counting pass a
  // retention bound of their own.
  json::object policy{
      {"policy",
       json::object{
           {"phases",
            json::object{
                {"hot", json::object{{"actions", json::object{{"rollover",
                                                               json::object{{"max_size", "50gb"},
                                                                            {"max_age", "1d"}}}}}}},
                {"delete",
                 json::object{{"min_age", retention},
                              {"actions", json::object{{"delete", json::object{}}}}}}}}}}};
  // The policy goes first because the template refers to it by name; if it fails, the template is
  // not touched.
  auto st = es::CreatePolicy(ctx, c, policy_name, &policy);
  if (!st.ok()) return st;
  json::object mapping = DlqMapping();
  return es::CreateOrUpdateTemplate(ctx, c, template_name, {data_stream}, true, &mapping,
                                    policy_name);
}

base::Result<std::shared_ptr<ElasticSearchDlq>> ElasticSearchDlq::New(
    const Context& ctx, std::shared_ptr<const es::Client> client, const std::string& prefix,
    const logging::Logger& log) {
  std::vector<Tier> tiers;
  std::vector<std::string> streams;
  for (const auto& t : DlqTiers()) {
    // The object works with prefixed copies, while DlqTiers and TierFor keep the bare names, so a
    // name taken from those needs the prefix added.
    tiers.push_back({prefix + t.dataStreamName, prefix + t.templateName, prefix + t.policyName,
                     t.retention, t.retentionMs});
    streams.push_back(prefix + t.dataStreamName);
  }
  for (const auto& t : tiers) {
    auto st = InitTier(ctx, *client, t.dataStreamName, t.templateName, t.policyName, t.retention,
                       t.retentionMs);
    if (!st.ok()) return st.error();
  }
  // The constructor is private, which rules out std::make_shared here.
  std::shared_ptr<ElasticSearchDlq> d(new ElasticSearchDlq());
  d->client_ = std::move(client);
  d->logger_ = log.With({logging::Str("pkg", "dlq"), logging::Str("db", "elasticSearch")});
  d->latency_ = metrics::histogram::NewSafeWindowedHistogram();
  d->prefix_ = prefix;
  d->tiers_ = std::move(tiers);
  d->data_streams_ = std::move(streams);
  // The thread gets a plain pointer to the histogram and not the shared_ptr, which would keep the
  // object alive for as long as the thread runs. This relies on rotation_ being the last member:
  // it is destroyed first, and its destructor requests the stop and joins before latency_ is
  // freed.
  auto* hist = d->latency_.get();
  d->rotation_ = std::jthread([hist, ctx](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    // Has to be constructed before the lock below is taken: if ctx has already ended, the callback
    // runs at once on this thread and locks mu itself. On exit the lock is released first, so a
    // callback still waiting for mu can finish before this destructor returns.
    std::stop_callback on_ctx(ctx.StopToken(), [&] {
      // Holding mu here closes the gap between the waiter's check of ctx.Done() and its going to
      // sleep, where a notification would otherwise be lost.
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    while (!stop.stop_requested() && !ctx.Done()) {
      // The result is the predicate's value: true once ctx has ended, false both for an elapsed
      // window and for a stop request. The stop therefore needs its own check, or destroying the
      // object would cause one more rotation.
      bool ended = cv.wait_for(lock, stop, hist->Window(), [&] { return ctx.Done(); });
      if (ended || stop.stop_requested()) break;
      hist->Rotate();
    }
  });
  return d;
}

ElasticSearchDlq::~ElasticSearchDlq() = default;

std::string ElasticSearchDlq::WriteDataStream(const proto::User& user) const {
  // A tier stored on the user wins over the one derived from the quota. It must be an unprefixed
  // stream name: "dlq_30d" with prefix "x-" gives "x-dlq_30d".
  if (!user.dlqtier().empty()) return prefix_ + user.dlqtier();
  return prefix_ + TierFor(user.quota().maxdlqretentiontimemillis()).dataStreamName;
}

std::vector<std::string> ElasticSearchDlq::ReadDataStreams(const proto::User& user) const {
  // Zero means no recorded tier change. With a seven-day retention, a change three days ago still
  // reads all streams; after eight days only the current one is read, since entries written before
  // the change are by then older than the retention.
  if (user.dlqupdatedat() > 0 &&
      NowMs() - user.dlqupdatedat() < user.quota().maxdlqretentiontimemillis()) {
    return data_streams_;
  }
  return {WriteDataStream(user)};
}

base::Result<std::string> ElasticSearchDlq::AppendFailed(const Context& ctx,
                                                         const proto::User& user,
                                                         const proto::Message& message) {
  auto start = std::chrono::steady_clock::now();
  // Its destructor records the duration on every way out, so one sample covers the whole append
  // with all retries and the waits between them.
  struct Record {
    metrics::histogram::WindowedHistogram* h;
    std::chrono::steady_clock::time_point t;
    ~Record() { h->RecordDuration(std::chrono::steady_clock::now() - t); }
  } record{latency_.get(), start};

  // Taken once, outside the attempts, so a retry keeps the same millisecond and a conflict is
  // resolved by the sequence number alone.
  int64_t ms = NowMs();
  int64_t seq = 0;
  auto log = logger_.With(
      {logging::Str("userId", user.id()), logging::Str("messageId", message.messageid())});
  std::optional<base::Error> kept;
  std::string id;
  auto attempt = [&]() -> base::Status {
    // The first attempt yields an id such as "1700000000000-0"; after a conflict the next one is
    // "1700000000000-1". The document is rebuilt each time because it contains the id.
    id = std::to_string(ms) + "-" + std::to_string(seq);
    json::object doc = ProtoMessageToDocument(message, ms, id, user.id());
    auto body = es::EncodeBody(doc);
    if (!body.ok()) {
      kept = body.error();
      log.Error().Err(body.error()).Msg(kLogMarshalFailed);
      id.clear();
      // Ok ends the retry loop, since encoding the same message again would fail again. The caller
      // still gets the error through `kept`.
      return base::Ok();
    }
    auto st = es::Insert(ctx, *client_, WriteDataStream(user), user.id() + "-" + id, *body, "true");
    kept = st.ok() ? std::nullopt : std::optional<base::Error>(st.error());
    if (!st.ok() && st.error().Is(es::ErrDocumentAlreadyExists())) {
      // The id is taken, so the sequence moves on and the returned error makes UntilSuccess try
      // again. Other insert errors leave the sequence unchanged.
      ++seq;
      id.clear();
      return base::Error(kErrIdConflict);
    }
    if (!st.ok() && st.error().ToString().find(kTooLarge) != std::string::npos) {
      log.Error().Err(st.error()).Int("size", static_cast<int64_t>(body->size())).Msg(kLogTooLarge);
      id.clear();
      // Reported as Ok to stop retrying, because the same body would be too large every time;
      // `kept` carries the failure to the caller.
      return base::Ok();
    }
    return st;
  };
  // Every attempt records its outcome in `kept`, so the last attempt's is answered below.
  (void)util::UntilSuccess(ctx, attempt, kLogAppendFailed, log);
  if (kept) return *kept;
  return id;
}

void ElasticSearchDlq::Cleanup(const Context&, const proto::User&, const logging::Logger&) {}

std::pair<bool, ErrOpt> ElasticSearchDlq::DeleteMessage(const Context& ctx, const proto::User& user,
                                                        const std::string& dlq_id) {
  auto valid = redisutil::ParseStreamID(dlq_id);
  if (!valid.ok()) return {false, BadRequestError(valid.error().ToString())};
  auto [n, err] = DeleteMessages(ctx, user, {dlq_id});
  if (err) return {false, std::move(err)};
  // False without an error means that a well-formed id matched no entry of this user.
  return {n == 1, std::nullopt};
}

std::pair<int64_t, ErrOpt> ElasticSearchDlq::DeleteMessages(const Context& ctx,
                                                            const proto::User& user,
                                                            const std::vector<std::string>& ids) {
  // Returns before any request is sent or any latency is recorded.
  if (ids.empty()) return {0, std::nullopt};
  auto start = std::chrono::steady_clock::now();
  json::array list;
  for (const auto& id : ids) list.emplace_back(id);
  // Both filters must match, so an id belonging to another user deletes nothing. Ids are not
  // checked for their form here, and a repeated id still matches its entry only once.
  json::object body{
      {"query",
       json::object{
           {"bool",
            json::object{{"filter",
                          json::array{json::object{{"term", json::object{{"userId", user.id()}}}},
                                      json::object{{"terms", json::object{{"dlqId", list}}}}}}}}}}};
  auto n = es::DeleteByQuery(ctx, *client_, ReadDataStreams(user), body, true);
  // Recorded before the outcome is examined, so failed deletions count in the histogram as well.
  latency_->RecordDuration(std::chrono::steady_clock::now() - start);
  if (!n.ok())
    return {0, InternalServerError("failed to delete dlq messages: " + n.error().ToString())};
  return {*n, std::nullopt};
}

std::pair<std::optional<proto::Message>, ErrOpt> ElasticSearchDlq::GetMessage(
    const Context& ctx, const proto::User& user, const std::string& dlq_id,
    bool with_initial_request) {
  auto valid = redisutil::ParseStreamID(dlq_id);
  if (!valid.ok()) return {std::nullopt, BadRequestError(valid.error().ToString())};
  // Searches by user and entry id across the read streams, so an entry written before a tier
  // change is still found. The options hold a pointer to `q`, which must outlive the search.
  json::object q{{"query", EntryQuery(user.id(), dlq_id)}, {"size", 1}};
  es::SearchOptions<MessageWithDlqId> o;
  o.Index = ReadDataStreams(user);
  o.Query = &q;
  o.ResponseParser = ParseDlqMessages;
  auto rows = es::Search(ctx, *client_, o);
  if (!rows.ok())
    return {std::nullopt,
            InternalServerError("failed to get dlq message: " + rows.error().ToString())};
  if (rows->empty()) return {std::nullopt, NotFoundError(kNotFoundResource, dlq_id)};
  proto::Message m = std::move(rows->front().Message);
  if (with_initial_request) dlqshared::SetInitialBodyAndHeaderForWorkflow(m, logger_);
  return {std::move(m), std::nullopt};
}

base::Result<std::optional<proto::MessageFailureCallback>>
ElasticSearchDlq::IsFailureCallbackRegistered(const Context& ctx, const proto::User& user,
                                              const std::string& dlq_id) {
  // Only the two callback fields are fetched, so the parsed row lacks the rest of the message and
  // must not be used as a full entry.
  json::object q{{"query", EntryQuery(user.id(), dlq_id)},
                 {"size", 1},
                 {"_source", json::array{"failureCallbackState", "failureCallbackData"}}};
  es::SearchOptions<MessageWithDlqId> o;
  o.Index = ReadDataStreams(user);
  o.Query = &q;
  o.ResponseParser = ParseDlqMessages;
  auto rows = es::Search(ctx, *client_, o);
  if (!rows.ok()) return es::WrapError("failed to check failure callback", rows.error());
  // A missing entry and an entry without a callback give the same empty answer; neither is an
  // error.
  if (rows->empty() || !rows->front().Message.has_messagefailurecallback())
    return std::optional<proto::MessageFailureCallback>{};
  return std::optional<proto::MessageFailureCallback>(
      rows->front().Message.messagefailurecallback());
}

dlqshared::Metrics ElasticSearchDlq::Metrics() {
  dlqshared::Metrics m;
  // The histogram covers appends and deletions; searches, counts and callback updates record
  // nothing in it.
  m.LatencyHistogram = metrics::Report(*latency_);
  return m;
}

std::pair<std::string, ErrOpt> ElasticSearchDlq::PaginateMessages(
    const Context& ctx, const proto::User& user, const std::string& cursor, const Filter& filter,
    std::optional<int> count, const std::string& order, int /*trim_body*/,
    bool with_initial_request, const Visitor& visitor) {
  // No count, or one above the maximum, becomes kMaxPageCount; zero and negative counts pass
  // through to be rejected below.
  int page = count && *count < kMaxPageCount ? *count : kMaxPageCount;
  if (page <= 0) return {"", BadRequestError(kErrCountNotPositive)};
  auto [cursor_ms, cursor_err] = dlqshared::ParseCursorStr(cursor);
  if (cursor_err) return {"", std::move(cursor_err)};
  bool newest_first;
  if (order == kOrderLatestFirst) {
    newest_first = true;
  } else if (order == kOrderEarliestFirst || order.empty()) {
    // An empty order means earliest first; any other unknown value is refused.
    newest_first = false;
  } else {
    return {"", BadRequestError(std::string(kErrInvalidOrder) + order)};
  }
  json::object body = PaginateQuery(user.id(), cursor_ms, cursor, page,
                                    proto::DlqRetentionBound(user), filter, newest_first);
  es::SearchOptions<MessageWithDlqId> o;
  o.Index = ReadDataStreams(user);
  o.Query = &body;
  o.ResponseParser = ParseDlqMessages;
  auto rows = es::Search(ctx, *client_, o);
  if (!rows.ok())
    return {"", InternalServerError("failed to paginate dlq messages: " + rows.error().ToString())};
  for (auto& row : *rows) {
    if (with_initial_request) dlqshared::SetInitialBodyAndHeaderForWorkflow(row.Message, logger_);
    // An error from the visitor ends the walk and is returned without a cursor, although earlier
    // rows have already been delivered.
    if (auto err = visitor(row.Message, row.DlqId)) return {"", std::move(err)};
  }
  // A short page marks the end. With 200 entries and pages of 100, the second page is full and
  // still returns a cursor; the third is empty and returns "". As `page` is at least 1, back()
  // below never meets an empty list.
  if (static_cast<int>(rows->size()) < page) return {"", std::nullopt};
  return {rows->back().DlqId, std::nullopt};
}

std::tuple<std::vector<MessageWithDlqId>, std::string, ErrOpt>
ElasticSearchDlq::PaginateMessagesWithResponse(const Context& ctx, const proto::User& user,
                                               const std::string& cursor, const Filter& filter,
                                               std::optional<int> count, const std::string& order,
                                               int trim_body, bool with_initial_request) {
  std::vector<MessageWithDlqId> rows;
  auto [next, err] =
      PaginateMessages(ctx, user, cursor, filter, count, order, trim_body, with_initial_request,
                       [&](const proto::Message& m, const std::string& id) -> ErrOpt {
                         // Copied because the visitor sees the message as const and the row is
                         // gone once the call returns.
                         rows.push_back({m, id});
                         return std::nullopt;
                       });
  // Rows gathered before the error are dropped, so the caller gets a complete page or none.
  if (err) return {{}, "", std::move(err)};
  return {std::move(rows), next, std::nullopt};
}

base::Status ElasticSearchDlq::RegisterFailureCallback(
    const Context& ctx, const proto::User& user, const std::string& dlq_id,
    const proto::MessageFailureCallback& record) {
  // Only a record in the in-progress state sets the in_progress_only argument; other states pass
  // false.
  json::object body = SaveFailureCallbackScript(
      user.id(), dlq_id, record.state(), record.state() == proto::CALLBACK_INPROGRESS, record);
  // Data streams accept only newly created documents through ordinary writes, so changing an
  // existing entry goes through an update by query. The status does not tell how many entries
  // matched.
  return es::UpdateByQuery(ctx, *client_, ReadDataStreams(user), body, true);
}

base::Result<int64_t> ElasticSearchDlq::Size(const Context& ctx, const proto::User& user) {
  // Uses the same retention bound as the listing, so entries past it that are still on disk are
  // not counted.
  return es::Count(ctx, *client_, ReadDataStreams(user),
                   CountQuery(user.id(), proto::DlqRetentionBound(user)));
}

base::Status ElasticSearchDlq::UnregisterFailureCallback(const Context& ctx,
                                                         const proto::User& user,
                                                         const std::string& dlq_id) {
  // Removes both fields together, so no state is left without its data. Removing an absent key
  // does nothing, which makes a repeated call harmless.
  json::object body{
      {"script", json::object{{"source", kRemoveFailureCallbackScript}, {"lang", "painless"}}},
      {"query", EntryQuery(user.id(), dlq_id)}};
  return es::UpdateByQuery(ctx, *client_, ReadDataStreams(user), body, true);
}

}  // namespace zolvex::dlq::elasticsearch

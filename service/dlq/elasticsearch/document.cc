/*
 * Converts dead-letter entries to and from the documents stored in Elasticsearch and builds the
 * request bodies that list, count, select and update them. Writing leaves out empty values and
 * reading turns a missing member back into the empty value, so the two directions have to agree on
 * names and encodings. The failure-callback state is not part of the written document: it travels
 * as parameters of a later update script, and the reader picks it up. Queries lean on fields the
 * writer derives, such as source and isWorkflowFailureCb, so a change to these must be made on
 * both sides.
 */
#include "service/dlq/elasticsearch/document.h"

#include <boost/json.hpp>

#include "service/dlq/dlqshared/initial_request.h"
#include "service/elasticsearch/json_number.h"
#include "service/elasticsearch/operations.h"
#include "service/elasticsearch/search.h"
#include "service/proto/message.pb.h"
#include "service/util/base64/base64.h"
#include "service/util/httpconv/header.h"

namespace zolvex::dlq::elasticsearch {
namespace json = boost::json;
namespace es = ::zolvex::elasticsearch;

namespace {

using HeaderMap = google::protobuf::Map<std::string, proto::HeaderValues>;

// The Put helpers write nothing for an empty, zero or false value. Reader gives the same value
// back for a missing member, so the message survives the round trip, but a query cannot tell an
// unset field from a zero one.
void PutStr(json::object& o, const char* k, const std::string& v) {
  if (!v.empty()) o[k] = v;
}
void PutInt(json::object& o, const char* k, int64_t v) {
  if (v != 0) o[k] = v;
}
void PutBool(json::object& o, const char* k, bool v) {
  if (v) o[k] = true;
}
void PutBytes(json::object& o, const char* k, const std::string& v) {
  // Raw bytes need not be valid UTF-8, which JSON text requires, so they are stored as Base64;
  // Reader::Bytes undoes it.
  if (!v.empty()) o[k] = util::base64::Encode(v);
}
json::object HeaderObject(const HeaderMap& h) {
  json::object out;
  for (const auto& [name, values] : h) {
    // Even a single value becomes an array, as in {"X-A":["1"]}, because Reader::Headers refuses
    // other kinds.
    json::array arr;
    for (const auto& v : values.values()) arr.emplace_back(v);
    out[name] = std::move(arr);
  }
  return out;
}
void PutHeaders(json::object& o, const char* k, const HeaderMap& h) {
  if (!h.empty()) o[k] = HeaderObject(h);
}

// Readers: a missing member or JSON null is the empty value; a wrong kind is an error.
struct Reader {
  const json::object& o;
  std::optional<base::Error> err;

  const json::value* Get(const char* k) {
    const auto* v = o.if_contains(k);
    return v == nullptr || v->is_null() ? nullptr : v;
  }
  void Fail(const char* k, const char* what) {
    // Keeps the first fault only. Reading goes on with empty values, and the caller looks at err
    // once at the end instead of after each field.
    if (!err) err = base::Error(std::string("cannot read \"") + k + "\" as " + what);
  }
  std::string Str(const char* k) {
    const auto* v = Get(k);
    if (v == nullptr) return {};
    if (!v->is_string()) {
      Fail(k, "text");
      return {};
    }
    return std::string(v->get_string());
  }
  // The stored fields are 64-bit or 32-bit integers; a fraction or a value out of the field's
  // range fails the document instead of being cut to fit.
  template <typename T>
  T Number(const char* k, base::Result<T> (*read)(const json::value&)) {
    const auto* v = Get(k);
    if (v == nullptr) return 0;
    if (!v->is_number()) {
      Fail(k, "number");
      return 0;
    }
    auto n = read(*v);
    if (n.ok()) return *n;
    if (!err) err = n.error().Wrap(std::string("cannot read \"") + k + "\"");
    return 0;
  }
  // The same stored number can pass here and fail in Int32: 3000000000 fits in 64 bits but not in
  // 32.
  int64_t Int(const char* k) { return Number<int64_t>(k, es::JsonInt64); }
  int32_t Int32(const char* k) { return Number<int32_t>(k, es::JsonInt32); }
  bool Bool(const char* k) {
    const auto* v = Get(k);
    if (v == nullptr) return false;
    if (!v->is_bool()) {
      Fail(k, "flag");
      return false;
    }
    return v->get_bool();
  }
  std::string Bytes(const char* k) {
    std::string text = Str(k);
    if (text.empty()) return {};
    auto d = util::base64::Decode(text);
    if (!d.ok()) {
      Fail(k, "Base64");
      return {};
    }
    return *d;
  }
  HeaderMap Headers(const json::object& from, const char* k) {
    const auto* v = from.if_contains(k);
    util::httpconv::Header h;
    if (v == nullptr || v->is_null()) return util::httpconv::HttpHeaderToProto(h);
    if (!v->is_object()) {
      Fail(k, "header object");
      return {};
    }
    for (const auto& kv : v->get_object()) {
      auto& values = h[std::string(kv.key())];
      if (!kv.value().is_array()) {
        Fail(k, "header object");
        continue;
      }
      for (const auto& e : kv.value().get_array()) {
        if (e.is_string()) values.emplace_back(e.get_string());
      }
    }
    return util::httpconv::HttpHeaderToProto(h);
  }
};

std::optional<proto::FailureCallbackState> StateNamed(const std::string& name) {
  proto::FailureCallbackState s;
  if (!proto::FailureCallbackState_Parse(name, &s)) return std::nullopt;
  return s;
}

}  // namespace

// The first three fields are written whatever their value, as the queries select and sort by them.
// PaginateQuery compares "@timestamp" with the milliseconds of a cursor, which is itself a DLQ id,
// so ms has to be the first part of dlq_id.
json::object ProtoMessageToDocument(const proto::Message& m, int64_t ms, const std::string& dlq_id,
                                    const std::string& user_id) {
  json::object d;
  d["@timestamp"] = ms;
  d["dlqId"] = dlq_id;
  d["userId"] = user_id;
  PutStr(d, "messageId", m.messageid());
  PutStr(d, "url", m.url());
  PutStr(d, "topicName", m.topicname());
  PutStr(d, "endpointName", m.endpointname());
  PutStr(d, "key", m.key());
  PutStr(d, "method", m.method());
  PutHeaders(d, "header", m.header());
  PutBytes(d, "body", m.body());
  PutInt(d, "maxRetries", m.maxretries());
  PutInt(d, "notBefore", m.notbefore());
  PutInt(d, "createdAt", m.createdat());
  PutStr(d, "callback", m.callback());
  PutHeaders(d, "callbackHeader", m.callbackheader());
  PutStr(d, "state", m.state());
  PutStr(d, "failureCallback", m.failurecallback());
  PutHeaders(d, "failureCallbackHeader", m.failurecallbackheader());
  PutStr(d, "scheduleId", m.scheduleid());
  PutInt(d, "responseStatus", m.responsestatus());
  PutBytes(d, "responseBody", m.responsebody());
  PutHeaders(d, "responseHeader", m.responseheader());
  PutStr(d, "callerIp", m.callerip());
  PutStr(d, "queueName", m.queuename());
  PutInt(d, "timeout", m.timeout());
  PutStr(d, "workflowRunId", m.workflowrunid());
  PutStr(d, "workflowUrl", m.workflowurl());
  PutInt(d, "workflowCreatedAt", m.workflowcreatedat());
  PutBool(d, "hideHeaders", m.hideheaders());
  PutBool(d, "workflowInitCall", m.workflowinitcall());
  if (!m.featureset().empty()) {
    json::object fs;
    // False entries are stored as well, so a feature that is present but off stays distinct from
    // one that is absent.
    for (const auto& [k, v] : m.featureset()) fs[k] = v;
    d["featureSet"] = std::move(fs);
  }
  PutStr(d, "flowControlKey", m.flowcontrolkey());
  PutInt(d, "parallelism", m.parallelism());
  PutInt(d, "rate", m.rate());
  PutInt(d, "period", m.period());
  PutBool(d, "isRepeated", m.isrepeated());
  PutInt(d, "stepListLength", m.steplistlength());
  PutStr(d, "retryDelayExpr", m.retrydelayexpr());
  if (!m.label().empty()) {
    json::array labels;
    for (const auto& l : m.label()) labels.emplace_back(l);
    d["label"] = std::move(labels);
  }
  PutHeaders(d, "requestHeaders", m.requestheaders());
  PutInt(d, "retries", m.retries());
  // Joined into one text, for example "a,b"; DocumentToProtoMessage splits it at the commas.
  std::string redact;
  for (int i = 0; i < m.redactfields_size(); ++i) {
    if (i > 0) redact += ",";
    redact += m.redactfields(i);
  }
  PutStr(d, "redactFields", redact);
  // Derived from the run id so that PaginateQuery can select by origin with one term; the two
  // texts have to equal those in its Source clauses.
  d["source"] = m.workflowrunid().empty() ? "zolvex" : "workflow";
  auto wf = m.header().find(dlqshared::kHeaderWorkflowFailureCallback);
  // Only a header with at least one value sets the flag. Listing and counting leave out flagged
  // documents.
  PutBool(d, "isWorkflowFailureCb", wf != m.header().end() && wf->second.values_size() > 0);
  return d;
}

// Fills the fields first and checks the reader's error at the end, so one recorded fault fails the
// whole message.
base::Result<proto::Message> DocumentToProtoMessage(const json::object& doc) {
  Reader r{doc, std::nullopt};
  proto::Message m;
  m.set_messageid(r.Str("messageId"));
  m.set_url(r.Str("url"));
  m.set_topicname(r.Str("topicName"));
  m.set_endpointname(r.Str("endpointName"));
  m.set_key(r.Str("key"));
  m.set_method(r.Str("method"));
  *m.mutable_header() = r.Headers(doc, "header");
  m.set_body(r.Bytes("body"));
  m.set_maxretries(r.Int32("maxRetries"));
  m.set_notbefore(r.Int("notBefore"));
  m.set_createdat(r.Int("createdAt"));
  m.set_callback(r.Str("callback"));
  *m.mutable_callbackheader() = r.Headers(doc, "callbackHeader");
  m.set_state(r.Str("state"));
  m.set_failurecallback(r.Str("failureCallback"));
  *m.mutable_failurecallbackheader() = r.Headers(doc, "failureCallbackHeader");
  m.set_scheduleid(r.Str("scheduleId"));
  m.set_responsestatus(r.Int32("responseStatus"));
  m.set_responsebody(r.Bytes("responseBody"));
  *m.mutable_responseheader() = r.Headers(doc, "responseHeader");
  m.set_callerip(r.Str("callerIp"));
  m.set_queuename(r.Str("queueName"));
  m.set_timeout(r.Int("timeout"));
  m.set_workflowrunid(r.Str("workflowRunId"));
  m.set_workflowurl(r.Str("workflowUrl"));
  m.set_workflowcreatedat(r.Int("workflowCreatedAt"));
  m.set_hideheaders(r.Bool("hideHeaders"));
  m.set_workflowinitcall(r.Bool("workflowInitCall"));
  if (const auto* fs = r.Get("featureSet"); fs != nullptr) {
    if (!fs->is_object()) {
      r.Fail("featureSet", "object");
    } else {
      for (const auto& kv : fs->get_object()) {
        (*m.mutable_featureset())[std::string(kv.key())] =
            kv.value().is_bool() && kv.value().get_bool();
      }
    }
  }
  m.set_flowcontrolkey(r.Str("flowControlKey"));
  m.set_parallelism(r.Int32("parallelism"));
  m.set_rate(r.Int32("rate"));
  m.set_period(r.Int32("period"));
  m.set_isrepeated(r.Bool("isRepeated"));
  m.set_steplistlength(r.Int32("stepListLength"));
  m.set_retrydelayexpr(r.Str("retryDelayExpr"));
  if (const auto* labels = r.Get("label"); labels != nullptr) {
    if (!labels->is_array()) {
      r.Fail("label", "list");
    } else {
      for (const auto& l : labels->get_array())
        if (l.is_string()) m.add_label(std::string(l.get_string()));
    }
  }
  *m.mutable_requestheaders() = r.Headers(doc, "requestHeaders");
  m.set_retries(r.Int32("retries"));
  std::string redact = r.Str("redactFields");
  if (!redact.empty()) {
    size_t start = 0;
    for (;;) {
      size_t comma = redact.find(',', start);
      // In the last round comma is npos and substr stops at the end of the text: "a,b" gives "a"
      // from position 0 and "b" from position 2.
      m.add_redactfields(redact.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // ProtoMessageToDocument does not write this member or failureCallbackData; they carry the names
  // of the parameters in SaveFailureCallbackScript. An unknown state name leaves the callback
  // unset, without a fault.
  std::string state = r.Str("failureCallbackState");
  if (auto s = StateNamed(state); !state.empty() && s) {
    auto* fc = m.mutable_messagefailurecallback();
    fc->set_state(*s);
    if (const auto* data = r.Get("failureCallbackData"); data != nullptr && data->is_object()) {
      // A second reader is needed because names repeat: messageId and dlqId in this object are the
      // callback's, not the entry's.
      Reader dr{data->get_object(), std::nullopt};
      fc->set_messageid(dr.Str("messageId"));
      fc->set_dlqid(dr.Str("dlqId"));
      fc->set_responsebody(dr.Bytes("responseBody"));
      fc->set_responsestatus(dr.Int32("responseStatus"));
      *fc->mutable_responseheaders() = dr.Headers(data->get_object(), "responseHeaders");
      // Carries a fault of the nested object out; otherwise the entry would pass with a half-read
      // callback.
      if (dr.err) r.err = dr.err;
    }
  }
  if (r.err) return *r.err;
  return m;
}

// One unreadable hit fails the whole page; no rows are returned beside the error.
base::Result<std::vector<MessageWithDlqId>> ParseDlqMessages(const es::Response& resp) {
  auto hits = es::ParseHits(resp, "elasticsearch search error", "failed to decode search response");
  if (!hits.ok()) return hits.error();
  std::vector<MessageWithDlqId> rows;
  for (const auto& h : *hits) {
    const auto* src = h.if_contains("_source");
    if (src == nullptr || !src->is_object())
      return es::WrapError("failed to unmarshal dlq document", base::Error("no _source object"));
    auto m = DocumentToProtoMessage(src->get_object());
    if (!m.ok()) return es::WrapError("failed to unmarshal dlq document", m.error());
    std::string dlq_id;
    // Read apart from the message, whose conversion does not carry the entry's own id; a document
    // without it gives a row with an empty id.
    if (const auto* id = src->get_object().if_contains("dlqId"); id != nullptr && id->is_string())
      dlq_id = std::string(id->get_string());
    rows.push_back({std::move(*m), std::move(dlq_id)});
  }
  return rows;
}

namespace {

json::object Term(const char* field, json::value v) {
  return json::object{{"term", json::object{{field, std::move(v)}}}};
}
json::object Term(const char* field, const std::string& v) {
  return Term(field, json::value(json::string_view(v)));
}
// Matches a document when the field equals one of the values. An empty terms list matches nothing
// in Elasticsearch, which is why PaginateQuery adds the clause only for a non-empty condition.
template <typename T>
json::object Terms(const char* field, const std::vector<T>& values) {
  json::array arr;
  for (const auto& v : values) arr.emplace_back(v);
  return json::object{{"terms", json::object{{field, std::move(arr)}}}};
}
json::object Range(const char* field, const char* op, int64_t v) {
  return json::object{{"range", json::object{{field, json::object{{op, v}}}}}};
}
int64_t UnixMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
// Meant for must_not: PutBool leaves the field out when false, so a filter on isWorkflowFailureCb
// equal to false would miss the entries that lack it.
json::array NotWorkflowFailureCb() { return json::array{Term("isWorkflowFailureCb", true)}; }

}  // namespace

json::object PaginateQuery(const std::string& user_id, int64_t cursor_ms, const std::string& cursor,
                           int page_size, std::chrono::system_clock::time_point retention_bound,
                           const Filter& f, bool newest_first) {
  // All clauses in this list must hold, so repeated ranges on "@timestamp" narrow one another:
  // with a retention bound of 1000, FromDate 500 changes nothing and FromDate 2000 raises the
  // start to 2000.
  json::array filter;
  filter.push_back(Term("userId", user_id));
  filter.push_back(Range("@timestamp", "gte", UnixMs(retention_bound)));
  if (!f.MessageId.empty()) filter.push_back(Term("messageId", f.MessageId));
  if (!f.Url.empty()) filter.push_back(es::OneOf(f.Url, "url", true));
  if (!f.TopicName.empty()) filter.push_back(Terms("topicName", f.TopicName));
  if (!f.ScheduleId.empty()) filter.push_back(Terms("scheduleId", f.ScheduleId));
  if (!f.QueueName.empty()) filter.push_back(Terms("queueName", f.QueueName));
  if (!f.ResponseStatus.empty()) filter.push_back(Terms("responseStatus", f.ResponseStatus));
  if (!f.CallerIP.empty()) filter.push_back(Terms("callerIp", f.CallerIP));
  if (!f.Label.empty()) filter.push_back(Terms("label", f.Label));
  if (!f.FlowControlKey.empty()) filter.push_back(Terms("flowControlKey", f.FlowControlKey));
  if (!f.WorkflowRunId.empty()) filter.push_back(Term("workflowRunId", f.WorkflowRunId));
  if (!f.WorkflowUrl.empty()) filter.push_back(es::OneOf(f.WorkflowUrl, "workflowUrl", true));
  if (f.WorkflowCreatedAt) filter.push_back(Term("workflowCreatedAt", *f.WorkflowCreatedAt));
  if (f.Source == dlqshared::kSourceWorkflow)
    filter.push_back(Term("source", std::string("workflow")));
  if (f.Source == dlqshared::kSourceMessage)
    filter.push_back(Term("source", std::string("zolvex")));
  // A document with no stored state lacks the field and so cannot match, as in Filter::Matches.
  if (!f.FailureFunctionState.empty())
    filter.push_back(Terms("failureCallbackState", f.FailureFunctionState));
  if (f.FromDate) filter.push_back(Range("@timestamp", "gte", *f.FromDate));
  if (f.ToDate) filter.push_back(Range("@timestamp", "lte", *f.ToDate));
  // Inclusive, because further entries may share the cursor's millisecond. After cursor "1700-3",
  // oldest first, "1700-4" still falls within gte 1700, while search_after keeps "1700-3" from
  // coming back.
  if (cursor_ms != 0)
    filter.push_back(Range("@timestamp", newest_first ? "lte" : "gte", cursor_ms));
  const char* order = newest_first ? "desc" : "asc";
  json::object body{
      {"query", json::object{{"bool", json::object{{"filter", std::move(filter)},
                                                   {"must_not", NotWorkflowFailureCb()}}}}},
      {"size", page_size},
      {"sort", json::array{json::object{{"@timestamp", json::object{{"order", order}}}},
                           json::object{{"dlqId", json::object{{"order", order}}}}}}};
  // search_after takes one value per sort key in the same order, here the timestamp and then the
  // DLQ id that separates entries of one millisecond. A cursor_ms of 0 starts from the beginning
  // of the listing.
  if (cursor_ms != 0) body["search_after"] = json::array{cursor_ms, cursor};
  return body;
}

// Uses the same user, retention and must_not conditions as PaginateQuery, so the count agrees with
// an unfiltered listing.
json::object CountQuery(const std::string& user_id,
                        std::chrono::system_clock::time_point retention_bound) {
  json::array filter{Term("userId", user_id), Range("@timestamp", "gte", UnixMs(retention_bound))};
  return json::object{
      {"query", json::object{{"bool", json::object{{"filter", std::move(filter)},
                                                   {"must_not", NotWorkflowFailureCb()}}}}}};
}

// Gives the inner query only, without the "query" member around it. The user id is part of the
// match, so an id from another user's queue selects nothing; retention and the isWorkflowFailureCb
// flag play no part.
json::object EntryQuery(const std::string& user_id, const std::string& dlq_id) {
  return json::object{{"bool", json::object{{"filter", json::array{Term("userId", user_id),
                                                                   Term("dlqId", dlq_id)}}}}};
}

// The state stored is the one passed as a parameter; the state inside rec is not read here.
json::object SaveFailureCallbackScript(const std::string& user_id, const std::string& dlq_id,
                                       proto::FailureCallbackState state, bool in_progress_only,
                                       const proto::MessageFailureCallback& rec) {
  json::object data;
  PutStr(data, "messageId", rec.messageid());
  PutStr(data, "dlqId", rec.dlqid());
  PutBytes(data, "responseBody", rec.responsebody());
  PutInt(data, "responseStatus", rec.responsestatus());
  PutHeaders(data, "responseHeaders", rec.responseheaders());
  std::string script = kSetFailureCallbackScript;
  // Wraps the script so that it runs only while no state is stored. With CALLBACK_FAIL stored, a
  // late in-progress mark turns into a noop and the document stays as it is.
  if (in_progress_only) {
    script =
        "if (ctx._source.failureCallbackState == null) { " + script + " } else { ctx.op = 'noop' }";
  }
  // State and data travel as params, so the script source takes just two forms, which
  // Elasticsearch can compile once and reuse, and no value has to be escaped into it.
  return json::object{
      {"script", json::object{{"source", script},
                              {"lang", "painless"},
                              {"params", json::object{{"failureCallbackState",
                                                       proto::FailureCallbackState_Name(state)},
                                                      {"failureCallbackData", std::move(data)}}}}},
      {"query", EntryQuery(user_id, dlq_id)}};
}

}  // namespace zolvex::dlq::elasticsearch

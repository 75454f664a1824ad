#include "service/elasticsearch/operations.h"

#include <boost/json.hpp>
#include <ctime>
#include <optional>

#include "service/elasticsearch/json_number.h"

namespace zolvex::elasticsearch {
namespace json = boost::json;

namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ",";
    out += v[i];
  }
  return out;
}

base::Error StatusError(const std::string& prefix, const Response& r, bool with_body = true) {
  return base::Error(prefix + ": " + r.TextForm(with_body));
}

base::Result<json::value> Decode(const std::string& body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return base::Error(ec.message());
  return v;
}

Request Make(std::string method, std::vector<std::string> segments, std::vector<Param> params = {},
             std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.segments = std::move(segments);
  r.params = std::move(params);
  r.body = std::move(body);
  return r;
}

// A missing or non-numeric member reads as 0; a number that is not a whole 64-bit integer
// reads as 0 and keeps the first such failure in `err` for the caller's parse error.
int64_t Int(const json::object& o, std::string_view k, std::optional<base::Error>& err) {
  auto it = o.find(k);
  if (it == o.end() || !it->value().is_number()) return 0;
  auto n = JsonInt64(it->value());
  if (n.ok()) return *n;
  if (!err) err = n.error().Wrap(std::string(k));
  return 0;
}
double Dbl(const json::object& o, std::string_view k) {
  auto it = o.find(k);
  if (it == o.end() || !it->value().is_number()) return 0;
  return it->value().to_number<double>();
}
std::string Str(const json::object& o, std::string_view k) {
  auto it = o.find(k);
  if (it == o.end() || !it->value().is_string()) return "";
  return std::string(it->value().get_string());
}
bool Bool(const json::object& o, std::string_view k) {
  auto it = o.find(k);
  return it != o.end() && it->value().is_bool() && it->value().get_bool();
}
const json::object& Obj(const json::object& o, std::string_view k) {
  static const json::object kEmpty;
  auto it = o.find(k);
  if (it == o.end() || !it->value().is_object()) return kEmpty;
  return it->value().get_object();
}

TaskStatusDetails ParseStatus(const json::object& o, std::optional<base::Error>& err) {
  TaskStatusDetails s;
  s.TimedOut = Bool(o, "timed_out");
  s.Total = Int(o, "total", err);
  s.Created = Int(o, "created", err);
  s.Updated = Int(o, "updated", err);
  s.Deleted = Int(o, "deleted", err);
  s.Conflicts = Int(o, "version_conflicts", err);
  s.Batches = Int(o, "batches", err);
  s.Noops = Int(o, "noops", err);
  s.RequestsPerSecond = Dbl(o, "requests_per_second");
  s.ThrottledMillis = Int(o, "throttled_millis", err);
  s.ThrottledUntilMilli = Int(o, "throttled_until_millis", err);
  if (auto it = o.find("failures"); it != o.end() && it->value().is_array())
    s.Failures = it->value().get_array();
  return s;
}

TaskInfo ParseTask(const json::object& o, std::optional<base::Error>& err) {
  TaskInfo t;
  t.Node = Str(o, "node");
  t.ID = Int(o, "id", err);
  t.Type = Str(o, "type");
  t.Action = Str(o, "action");
  t.Description = Str(o, "description");
  t.StartTimeInMillis = Int(o, "start_time_in_millis", err);
  t.RunningTimeInNanos = Int(o, "running_time_in_nanos", err);
  t.Cancellable = Bool(o, "cancellable");
  t.Cancelled = Bool(o, "cancelled");
  t.Status = ParseStatus(Obj(o, "status"), err);
  return t;
}

// The task list {"nodes": {<node>: {"tasks": {<id>: task}}}}.
base::Result<json::object> DecodeNodes(const std::string& body) {
  auto v = Decode(body);
  if (!v.ok()) return v.error();
  if (!v->is_object()) return base::Error("expected an object");
  const auto& root = v->get_object();
  auto it = root.find("nodes");
  if (it == root.end()) return json::object{};
  if (!it->value().is_object()) return base::Error("nodes is not an object");
  return it->value().get_object();
}

// One send with the layer's two first failure texts; the answer when it came.
base::Result<Response> Send(const Context& ctx, const Client& c, const Request& r,
                            const std::string& transport_prefix) {
  auto resp = c.Perform(ctx, r);
  if (!resp.ok()) return WrapError(transport_prefix, resp.error());
  return resp;
}

base::Status SimpleCall(const Context& ctx, const Client& c, const Request& r,
                        const std::string& transport, const std::string& status) {
  auto resp = Send(ctx, c, r, transport);
  if (!resp.ok()) return resp.error();
  if (!resp->ok()) return StatusError(status, *resp);
  return base::Ok();
}

}  // namespace

base::Error WrapError(const std::string& prefix, const base::Error& cause) {
  return cause.Wrap(prefix);
}

std::string Rfc3339Seconds(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

base::Result<bool> PolicyExists(const Context& ctx, const Client& c, const std::string& name) {
  auto resp = Send(ctx, c, Make("GET", {"_ilm", "policy", name}), "failed to check ILM policy");
  if (!resp.ok()) return resp.error();
  if (resp->status == 200) return true;
  if (resp->status == 404) return false;
  return base::Error("unexpected status code " + std::to_string(resp->status) + ": " +
                     resp->TextForm());
}

base::Status CreatePolicy(const Context& ctx, const Client& c, const std::string& name,
                          const JsonObject* policy) {
  if (policy == nullptr) return base::Error("policy is not provided");
  if (name.empty()) return base::Error("policy name is not provided");
  auto exists = PolicyExists(ctx, c, name);
  if (!exists.ok()) return exists.error();
  if (*exists) return base::Ok();
  auto body = EncodeBody(*policy);
  if (!body.ok()) return WrapError("failed to encode ILM policy", body.error());
  return SimpleCall(ctx, c, Make("PUT", {"_ilm", "policy", name}, {}, *body),
                    "failed to create ILM policy", "error creating ILM policy");
}

base::Status CreateOrUpdateTemplate(const Context& ctx, const Client& c, const std::string& name,
                                    const std::vector<std::string>& index_patterns,
                                    bool data_stream, const JsonObject* mappings,
                                    const std::string& lifecycle_policy) {
  if (name.empty()) return base::Error("template name is not provided");
  if (index_patterns.empty()) return base::Error("index patterns are not provided");
  if (mappings == nullptr) return base::Error("mappings are not provided");
  if (lifecycle_policy.empty()) return base::Error("ILM policy is not provided");
  json::array patterns;
  for (const auto& p : index_patterns) patterns.emplace_back(p);
  json::object tmpl{{"settings", json::object{{"index.lifecycle.name", lifecycle_policy},
                                              {"index.translog.durability", "async"}}},
                    {"mappings", json::object{{"dynamic", false}, {"properties", *mappings}}}};
  json::object root{{"index_patterns", std::move(patterns)}, {"template", std::move(tmpl)}};
  if (data_stream) root["data_stream"] = json::object{};
  auto body = EncodeBody(root);
  if (!body.ok()) return WrapError("failed to encode template", body.error());
  return SimpleCall(ctx, c, Make("PUT", {"_index_template", name}, {}, *body),
                    "failed to create index template " + name,
                    "error response from creating index template " + name);
}

base::Status CreateOrUpdateIndex(const Context& ctx, const Client& c, const std::string& index,
                                 const JsonObject* mappings, const JsonObject* settings) {
  if (index.empty()) return base::Error("index name is not provided");
  if (mappings == nullptr) return base::Error("mappings are not provided");
  auto head = Send(ctx, c, Make("HEAD", {index}), "failed to check if index " + index + " exists");
  if (!head.ok()) return head.error();
  json::object mapping{{"dynamic", false}, {"properties", *mappings}};
  bool has_settings = settings != nullptr && !settings->empty();
  if (head->status != 200) {
    json::object root{{"mappings", mapping}};
    if (has_settings) root["settings"] = *settings;
    auto body = EncodeBody(root);
    if (!body.ok()) return WrapError("failed to encode index body", body.error());
    return SimpleCall(ctx, c, Make("PUT", {index}, {}, *body), "failed to create index " + index,
                      "error creating index " + index);
  }
  auto body = EncodeBody(mapping);
  if (!body.ok()) return WrapError("failed to encode mapping update", body.error());
  auto st =
      SimpleCall(ctx, c, Make("PUT", {index, "_mapping"}, {}, *body),
                 "failed to update mappings for " + index, "error updating mappings for " + index);
  if (!st.ok() || !has_settings) return st;
  auto sbody = EncodeBody(*settings);
  if (!sbody.ok()) return WrapError("failed to encode settings update", sbody.error());
  return SimpleCall(ctx, c, Make("PUT", {index, "_settings"}, {}, *sbody),
                    "failed to update settings for " + index,
                    "error updating settings for " + index);
}

base::Status Insert(const Context& ctx, const Client& c, const std::string& index,
                    const std::string& doc_id, const std::string& body,
                    const std::string& refresh) {
  std::vector<Param> params{{"op_type", "create"}};
  if (!refresh.empty()) params.emplace_back("refresh", refresh);
  auto resp = Send(ctx, c, Make("PUT", {index, "_doc", doc_id}, std::move(params), body),
                   "failed to index document");
  if (!resp.ok()) return resp.error();
  if (resp->status == 409) return ErrDocumentAlreadyExists();
  if (resp->ok()) return base::Ok();
  return StatusError("error indexing document", *resp, /*with_body=*/false);
}

base::Status DeleteById(const Context& ctx, const Client& c, const std::string& index,
                        const std::string& doc_id) {
  auto resp = Send(ctx, c, Make("DELETE", {index, "_doc", doc_id}), "failed to delete document");
  if (!resp.ok()) return resp.error();
  if (resp->ok() || resp->status == 404) return base::Ok();
  return StatusError("error deleting document", *resp, /*with_body=*/false);
}

namespace {

base::Result<json::object> ByQuery(const Context& ctx, const Client& c,
                                   const std::vector<std::string>& indexes, const JsonObject& body,
                                   const std::string& op, std::vector<Param> params,
                                   const std::string& encode_text, const std::string& transport,
                                   const std::string& status, const std::string& parse_text,
                                   bool decode) {
  if (indexes.empty()) return base::Error("index name is not provided");
  auto text = EncodeBody(body);
  if (!text.ok()) return WrapError(encode_text, text.error());
  auto resp = Send(ctx, c, Make("POST", {Join(indexes), op}, std::move(params), *text), transport);
  if (!resp.ok()) return resp.error();
  if (!resp->ok()) return StatusError(status, *resp);
  if (!decode) return json::object{};
  auto v = Decode(resp->body);
  if (!v.ok()) return WrapError(parse_text, v.error());
  if (!v->is_object()) return base::Error(parse_text + ": not an object");
  return v->get_object();
}

}  // namespace

base::Result<int64_t> DeleteByQuery(const Context& ctx, const Client& c,
                                    const std::vector<std::string>& indexes, const JsonObject& body,
                                    bool refresh) {
  auto o = ByQuery(ctx, c, indexes, body, "_delete_by_query",
                   {{"conflicts", "proceed"}, {"refresh", refresh ? "true" : "false"}},
                   "failed to encode delete query", "failed to delete by query",
                   "error deleting by query", "failed to parse delete response", true);
  if (!o.ok()) return o.error();
  auto it = o->find("deleted");
  if (it != o->end() && !it->value().is_number())
    return base::Error("failed to parse delete response: deleted is not a number");
  std::optional<base::Error> err;
  int64_t deleted = Int(*o, "deleted", err);
  if (err) return WrapError("failed to parse delete response", *err);
  return deleted;
}

base::Result<std::string> AsyncDeleteByQuery(const Context& ctx, const Client& c,
                                             const std::vector<std::string>& indexes,
                                             const JsonObject& body, bool refresh,
                                             int64_t requests_per_second) {
  std::vector<Param> params{{"refresh", refresh ? "true" : "false"},
                            {"conflicts", "proceed"},
                            {"wait_for_completion", "false"}};
  if (requests_per_second != 0)
    params.emplace_back("requests_per_second", std::to_string(requests_per_second));
  auto o = ByQuery(ctx, c, indexes, body, "_delete_by_query", std::move(params),
                   "failed to encode delete query", "failed to delete by query",
                   "error deleting by query", "failed to parse async delete response", true);
  if (!o.ok()) return o.error();
  std::string task = Str(*o, "task");
  if (task.empty()) return base::Error("async delete response did not contain a task ID");
  return task;
}

base::Status UpdateByQuery(const Context& ctx, const Client& c,
                           const std::vector<std::string>& indexes, const JsonObject& body,
                           bool refresh) {
  std::vector<Param> params{{"conflicts", "proceed"}};
  if (refresh) params.emplace_back("refresh", "true");
  auto o = ByQuery(ctx, c, indexes, body, "_update_by_query", std::move(params),
                   "failed to encode update query", "failed to update by query",
                   "error updating by query", "", false);
  if (!o.ok()) return o.error();
  return base::Ok();
}

base::Result<int64_t> Count(const Context& ctx, const Client& c,
                            const std::vector<std::string>& indexes, const JsonObject& body) {
  auto o = ByQuery(ctx, c, indexes, body, "_count", {}, "failed to encode count query",
                   "failed to count documents", "error counting documents",
                   "failed to parse count response", true);
  if (!o.ok()) return o.error();
  auto it = o->find("count");
  if (it == o->end() || !it->value().is_number())
    return base::Error("failed to parse count response: count is missing");
  auto count = JsonInt64(it->value());
  if (!count.ok()) return WrapError("failed to parse count response", count.error());
  return *count;
}

// ---- administration ----

base::Result<std::string> StartReindex(const Context& ctx, const Client& c,
                                       const std::string& source, const std::string& dest,
                                       std::chrono::system_clock::time_point before) {
  json::object body{
      {"source",
       json::object{
           {"index", source},
           {"query",
            json::object{
                {"range",
                 json::object{{"@timestamp", json::object{{"lt", Rfc3339Seconds(before)}}}}}}}}},
      {"dest", json::object{{"index", dest}, {"op_type", "create"}}},
      {"conflicts", "proceed"}};
  auto text = EncodeBody(body);
  if (!text.ok()) return WrapError("failed to encode reindex query", text.error());
  auto resp = Send(
      ctx, c,
      Make("POST", {"_reindex"},
           {{"requests_per_second", "-1"}, {"wait_for_completion", "false"}, {"slices", "auto"}},
           *text),
      "failed to start reindex");
  if (!resp.ok()) return resp.error();
  if (!resp->ok()) return StatusError("reindex error", *resp);
  auto v = Decode(resp->body);
  if (!v.ok() || !v->is_object())
    return WrapError("failed to decode reindex response",
                     v.ok() ? base::Error("not an object") : v.error());
  return Str(v->get_object(), "task");
}

base::Result<TaskDetails> GetTaskDetails(const Context& ctx, const Client& c,
                                         const std::string& task_id) {
  auto resp = Send(ctx, c, Make("GET", {"_tasks", task_id}), "failed to get task status");
  if (!resp.ok()) return resp.error();
  if (!resp->ok()) return StatusError("task status error", *resp);
  auto v = Decode(resp->body);
  if (!v.ok() || !v->is_object())
    return WrapError("failed to decode task status",
                     v.ok() ? base::Error("not an object") : v.error());
  const auto& o = v->get_object();
  TaskDetails d;
  std::optional<base::Error> err;
  d.Completed = Bool(o, "completed");
  d.Task = ParseTask(Obj(o, "task"), err);
  if (auto it = o.find("response"); it != o.end() && it->value().is_object())
    d.Response = ParseStatus(it->value().get_object(), err);
  if (err) return WrapError("failed to decode task status", *err);
  if (auto it = o.find("error"); it != o.end() && it->value().is_object())
    d.Error =
        TaskError{Str(it->value().get_object(), "type"), Str(it->value().get_object(), "reason")};
  return d;
}

base::Result<std::vector<ReindexTask>> ListReindexTasks(const Context& ctx, const Client& c) {
  auto resp = Send(ctx, c, Make("GET", {"_tasks"}, {{"actions", "*reindex"}, {"detailed", "true"}}),
                   "failed to list tasks");
  if (!resp.ok()) return resp.error();
  if (!resp->ok()) return StatusError("list tasks error", *resp);
  auto nodes = DecodeNodes(resp->body);
  if (!nodes.ok()) return WrapError("failed to decode tasks response", nodes.error());
  std::vector<ReindexTask> out;
  for (const auto& node : *nodes) {
    if (!node.value().is_object()) continue;
    for (const auto& t : Obj(node.value().get_object(), "tasks")) {
      if (!t.value().is_object()) continue;
      std::optional<base::Error> err;
      TaskInfo info = ParseTask(t.value().get_object(), err);
      if (err) return WrapError("failed to decode tasks response", *err);
      out.push_back(
          ReindexTask{info.Node, info.ID, std::string(t.key()), info.Action, info.Status});
    }
  }
  return out;
}

base::Status SetIndexSettings(const Context& ctx, const Client& c, const std::string& index,
                              const JsonObject& settings) {
  auto text = EncodeBody(json::object{{"index", settings}});
  if (!text.ok()) return WrapError("failed to encode settings", text.error());
  return SimpleCall(ctx, c, Make("PUT", {index, "_settings"}, {}, *text),
                    "failed to update index settings", "error updating index settings");
}

base::Status RefreshIndex(const Context& ctx, const Client& c, const std::string& index) {
  return SimpleCall(ctx, c, Make("POST", {index, "_refresh"}), "failed to refresh index",
                    "error refreshing index");
}

base::Result<int64_t> GetIndexDocCount(const Context& ctx, const Client& c,
                                       const std::string& index) {
  auto resp = Send(ctx, c, Make("POST", {index, "_count"}), "failed to get doc count");
  if (!resp.ok()) return resp.error();
  if (!resp->ok()) return StatusError("error getting doc count", *resp);
  auto v = Decode(resp->body);
  if (!v.ok() || !v->is_object())
    return WrapError("failed to decode count response",
                     v.ok() ? base::Error("not an object") : v.error());
  std::optional<base::Error> err;
  int64_t count = Int(v->get_object(), "count", err);
  if (err) return WrapError("failed to decode count response", *err);
  return count;
}

base::Status ThrottleReindex(const Context& ctx, const Client& c, const std::string& task_id,
                             int64_t rps) {
  return SimpleCall(ctx, c,
                    Make("POST", {"_reindex", task_id, "_rethrottle"},
                         {{"requests_per_second", std::to_string(rps)}}),
                    "failed to throttle task", "error throttling the task");
}

base::Status RethrottleDeleteByQuery(const Context& ctx, const Client& c,
                                     const std::string& task_id, int64_t rps) {
  return SimpleCall(ctx, c,
                    Make("POST", {"_delete_by_query", task_id, "_rethrottle"},
                         {{"requests_per_second", std::to_string(rps)}}),
                    "failed to rethrottle delete-by-query task",
                    "error rethrottling delete-by-query task");
}

base::Status CancelTask(const Context& ctx, const Client& c, const std::string& task_id) {
  return SimpleCall(ctx, c, Make("POST", {"_tasks", task_id, "_cancel"}), "failed to cancel task",
                    "error cancelling task");
}

base::Result<bool> HasActiveDeleteByQueryTask(const Context& ctx, const Client& c) {
  auto resp = Send(ctx, c, Make("GET", {"_tasks"}, {{"actions", "*delete/byquery"}}),
                   "failed to list delete-by-query tasks");
  if (!resp.ok()) return resp.error();
  if (!resp->ok()) return StatusError("list delete-by-query tasks error", *resp);
  auto nodes = DecodeNodes(resp->body);
  if (!nodes.ok())
    return WrapError("failed to decode delete-by-query tasks response", nodes.error());
  for (const auto& node : *nodes) {
    if (node.value().is_object() && !Obj(node.value().get_object(), "tasks").empty()) return true;
  }
  return false;
}

namespace {

base::Result<json::object> FirstDataStream(const std::string& body, const std::string& name,
                                           const std::string& decode_text) {
  auto v = Decode(body);
  if (!v.ok() || !v->is_object())
    return WrapError(decode_text, v.ok() ? base::Error("not an object") : v.error());
  auto it = v->get_object().find("data_streams");
  if (it == v->get_object().end() || !it->value().is_array() || it->value().get_array().empty())
    return base::Error("data stream " + name + " not found");
  const auto& first = it->value().get_array()[0];
  if (!first.is_object()) return WrapError(decode_text, base::Error("not an object"));
  return first.get_object();
}

}  // namespace

base::Result<DataStreamInfo> GetDataStream(const Context& ctx, const Client& c,
                                           const std::string& name) {
  auto resp = Send(ctx, c, Make("GET", {"_data_stream", name}), "failed to get data stream");
  if (!resp.ok()) return resp.error();
  if (!resp->ok()) return StatusError("error getting data stream", *resp);
  auto o = FirstDataStream(resp->body, name, "failed to decode data stream response");
  if (!o.ok()) return o.error();
  DataStreamInfo d;
  d.Name = Str(*o, "name");
  d.TimestampField = Str(Obj(*o, "timestamp_field"), "name");
  if (auto it = o->find("indices"); it != o->end() && it->value().is_array()) {
    for (const auto& e : it->value().get_array()) {
      if (!e.is_object()) continue;
      const auto& x = e.get_object();
      d.Indices.push_back({Str(x, "index_name"), Str(x, "index_uuid"), Bool(x, "prefer_ilm"),
                           Str(x, "managed_by")});
    }
  }
  std::optional<base::Error> err;
  d.Generation = Int(*o, "generation", err);
  if (err) return WrapError("failed to decode data stream response", *err);
  d.Status = Str(*o, "status");
  d.Template = Str(*o, "template");
  d.ILMPolicy = Str(*o, "ilm_policy");
  d.Hidden = Bool(*o, "hidden");
  d.System = Bool(*o, "system");
  d.AllowCustomRouting = Bool(*o, "allow_custom_routing");
  d.Replicated = Bool(*o, "replicated");
  return d;
}

base::Result<std::map<std::string, JsonObject>> GetMapping(const Context& ctx, const Client& c,
                                                           const std::string& index) {
  auto resp = Send(ctx, c, Make("GET", {index, "_mapping"}), "failed to get mapping for " + index);
  if (!resp.ok()) return resp.error();
  if (!resp->ok()) return StatusError("error getting mapping for " + index, *resp);
  auto v = Decode(resp->body);
  if (!v.ok() || !v->is_object())
    return WrapError("failed to decode mapping response",
                     v.ok() ? base::Error("not an object") : v.error());
  std::map<std::string, JsonObject> out;
  for (const auto& kv : v->get_object()) {
    if (kv.value().is_object())
      out[std::string(kv.key())] = Obj(kv.value().get_object(), "mappings");
  }
  return out;
}

base::Result<DataStreamMappingInfo> GetDataStreamMappings(const Context& ctx, const Client& c,
                                                          const std::string& name) {
  auto resp = Send(ctx, c, Make("GET", {"_data_stream", name, "_mappings"}),
                   "failed to get data stream mappings for " + name);
  if (!resp.ok()) return resp.error();
  if (!resp->ok()) return StatusError("error getting data stream mappings for " + name, *resp);
  auto o = FirstDataStream(resp->body, name, "failed to decode data stream mappings response");
  if (!o.ok()) return o.error();
  return DataStreamMappingInfo{Str(*o, "name"), Obj(*o, "mappings"), Obj(*o, "effective_mappings")};
}

base::Status RolloverDataStream(const Context& ctx, const Client& c, const std::string& name) {
  return SimpleCall(ctx, c, Make("POST", {name, "_rollover"}),
                    "failed to rollover data stream " + name,
                    "error rolling over data stream " + name);
}

boost::json::value ToJson(const TaskStatusDetails& s) {
  return json::object{{"timed_out", s.TimedOut},
                      {"total", s.Total},
                      {"created", s.Created},
                      {"updated", s.Updated},
                      {"deleted", s.Deleted},
                      {"version_conflicts", s.Conflicts},
                      {"batches", s.Batches},
                      {"noops", s.Noops},
                      {"requests_per_second", s.RequestsPerSecond},
                      {"throttled_millis", s.ThrottledMillis},
                      {"throttled_until_millis", s.ThrottledUntilMilli},
                      {"failures", s.Failures}};
}

boost::json::value ToJson(const TaskInfo& t) {
  return json::object{{"node", t.Node},
                      {"id", t.ID},
                      {"type", t.Type},
                      {"action", t.Action},
                      {"description", t.Description},
                      {"start_time_in_millis", t.StartTimeInMillis},
                      {"running_time_in_nanos", t.RunningTimeInNanos},
                      {"cancellable", t.Cancellable},
                      {"cancelled", t.Cancelled},
                      {"status", ToJson(t.Status)}};
}

boost::json::value ToJson(const TaskDetails& d) {
  json::object o{{"completed", d.Completed}, {"task", ToJson(d.Task)}};
  if (d.Response) o["response"] = ToJson(*d.Response);
  if (d.Error) o["error"] = json::object{{"type", d.Error->Type}, {"reason", d.Error->Reason}};
  return o;
}

boost::json::value ToJson(const ReindexTask& t) {
  return json::object{{"node", t.Node},
                      {"id", t.ID},
                      {"type", t.Type},
                      {"action", t.Action},
                      {"status", ToJson(t.Status)}};
}

boost::json::value ToJson(const DataStreamInfo& d) {
  json::array indices;
  for (const auto& i : d.Indices) {
    json::object x{{"index_name", i.IndexName},
                   {"index_uuid", i.IndexUUID},
                   {"prefer_ilm", i.PreferILMIndices}};
    if (!i.ManagedBy.empty()) x["managed_by"] = i.ManagedBy;
    indices.push_back(std::move(x));
  }
  json::object o{{"name", d.Name},
                 {"timestamp_field", json::object{{"name", d.TimestampField}}},
                 {"indices", std::move(indices)},
                 {"generation", d.Generation},
                 {"status", d.Status},
                 {"template", d.Template}};
  if (!d.ILMPolicy.empty()) o["ilm_policy"] = d.ILMPolicy;
  o["hidden"] = d.Hidden;
  o["system"] = d.System;
  o["allow_custom_routing"] = d.AllowCustomRouting;
  o["replicated"] = d.Replicated;
  return o;
}

boost::json::value ToJson(const DataStreamMappingInfo& d) {
  return json::object{
      {"name", d.Name}, {"mappings", d.Mappings}, {"effective_mappings", d.EffectiveMappings}};
}

}  // namespace zolvex::elasticsearch

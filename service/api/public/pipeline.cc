#include "service/api/public/pipeline.h"

#include "service/util/jsonutil/json_writer.h"

namespace zolvex::api::publicapi {

using util::jsonutil::JsonWriter;

namespace {

void WriteHeader(JsonWriter& w, const Header& h) {
  w.BeginObject();
  for (const auto& [k, vs] : h) {
    w.Key(k).BeginArray();
    for (const auto& v : vs) w.String(v);
    w.EndArray();
  }
  w.EndObject();
}

void WriteWaiter(JsonWriter& w, const WaiterView& v) {
  w.BeginObject();
  w.Key("url").String(v.Url);
  if (!v.Headers.empty()) {
    w.Key("headers");
    WriteHeader(w, v.Headers);
  }
  w.Key("deadline").Int(v.Deadline);
  if (!v.TimeoutBody.empty()) w.Key("timeoutBody").Bytes(v.TimeoutBody);
  if (!v.TimeoutUrl.empty()) w.Key("timeoutUrl").String(v.TimeoutUrl);
  if (!v.TimeoutHeaders.empty()) {
    w.Key("timeoutHeaders");
    WriteHeader(w, v.TimeoutHeaders);
  }
  w.EndObject();
}

}  // namespace

std::string Response::Json() const {
  JsonWriter w;
  w.BeginObject().Key("messageId").String(MessageId);
  if (!Url.empty()) w.Key("url").String(Url);
  if (Deduplicated) w.Key("deduplicated").Bool(true);
  w.EndObject();
  return w.Take();
}

std::string WorkflowResponse::Json() const {
  JsonWriter w;
  w.BeginObject().Key("workflowRunId").String(WorkflowRunId);
  w.Key("workflowCreatedAt").Int(WorkflowCreatedAt);
  if (Deduplicated) w.Key("deduplicated").Bool(true);
  w.EndObject();
  return w.Take();
}

std::string WaiterView::Json() const {
  JsonWriter w;
  WriteWaiter(w, *this);
  return w.Take();
}

std::string NotifyResponse::Json() const {
  JsonWriter w;
  w.BeginObject().Key("waiter");
  WriteWaiter(w, Waiter);
  w.Key("messageId").String(MessageId);
  if (Deduplicated) w.Key("deduplicated").Bool(true);
  if (!Error.empty()) w.Key("error").String(Error);
  if (!WorkflowRunId.empty()) w.Key("workflowRunId").String(WorkflowRunId);
  if (WorkflowCreatedAt != 0) w.Key("workflowCreatedAt").Int(WorkflowCreatedAt);
  w.EndObject();
  return w.Take();
}

}  // namespace zolvex::api::publicapi

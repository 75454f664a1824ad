/*
 * Turns the publisher's answer types into JSON text. Each Json overload fills a JsonWriter of its
 * own and hands the text over with Take, so calls share no state. A publish or workflow response
 * writes itself through its WriteJson; waiters are laid out by the helpers here, which the notify
 * response uses too.
 */
#include "service/api/public/pipeline.h"

#include "service/util/jsonutil/json_writer.h"

namespace zolvex::api::publicapi {

using util::jsonutil::JsonWriter;

namespace {

// A name's values stay an array even when there is one: X holding a gives {"X":["a"]}.
void WriteHeader(JsonWriter& w, const Header& h) {
  w.BeginObject();
  for (const auto& [k, vs] : h) {
    w.Key(k).BeginArray();
    for (const auto& v : vs) w.String(v);
    w.EndArray();
  }
  w.EndObject();
}

// Writes a complete object, braces included, so a caller can nest it after a key.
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

std::string Json(const Response& r) {
  JsonWriter w;
  // Every publish answers with one: its text grown once, not a few times on the way.
  w.Reserve(48 + r.MessageId.size() + r.Url.size());
  r.WriteJson(w);
  return w.Take();
}

std::string Json(const WorkflowResponse& r) {
  JsonWriter w;
  r.WriteJson(w);
  return w.Take();
}

std::string Json(const WaiterView& v) {
  JsonWriter w;
  WriteWaiter(w, v);
  return w.Take();
}

std::string Json(const NotifyResponse& n) {
  JsonWriter w;
  w.BeginObject().Key("waiter");
  WriteWaiter(w, n.Waiter);
  w.Key("messageId").String(n.MessageId);
  if (n.Deduplicated) w.Key("deduplicated").Bool(true);
  if (!n.Error.empty()) w.Key("error").String(n.Error);
  if (!n.WorkflowRunId.empty()) w.Key("workflowRunId").String(n.WorkflowRunId);
  if (n.WorkflowCreatedAt != 0) w.Key("workflowCreatedAt").Int(n.WorkflowCreatedAt);
  w.EndObject();
  return w.Take();
}

}  // namespace zolvex::api::publicapi

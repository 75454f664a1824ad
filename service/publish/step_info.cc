/*
 * Turns a workflow message, and where there is one its raw step JSON, into the StepInfo record
 * handed to the event log. CreateStepInfo and CreateStepInfoCallback choose a builder by call
 * type; the builders fill a fresh record, finish with the message's retry fields and pass parse
 * errors up as a Result. OrBare is where such a Result becomes a log line plus a bare record.
 * CreateInvokeResultStepInfo stands apart: it takes the step from the invoker context and logs its
 * own failure. No state is kept between calls.
 */
#include "service/publish/step_info.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>

#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/publish/request.h"
#include "service/types/callback.h"
#include "service/util/base64/base64.h"
#include "service/util/datetime/duration.h"
#include "service/util/httpconv/header.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::publish {

namespace {

// The prefixed names are looked up in the message's callback headers, the plain ones below in its
// own headers. They must be written in canonical form, because StoredHeader canonicalises the
// stored key but not the name it is given: "Nelvora-Workflow-StepId" would match nothing.
constexpr char kHeaderFwdStepId[] = "Nelvora-Forward-Nelvora-Workflow-Stepid";
constexpr char kHeaderFwdStepName[] = "Nelvora-Forward-Nelvora-Workflow-Stepname";
constexpr char kHeaderFwdConcurrent[] = "Nelvora-Forward-Nelvora-Workflow-Concurrent";
constexpr char kHeaderStepId[] = "Nelvora-Workflow-Stepid";
constexpr char kHeaderStepName[] = "Nelvora-Workflow-Stepname";
constexpr char kHeaderConcurrent[] = "Nelvora-Workflow-Concurrent";

// Retry fields that the builders share. Bare leaves them out, so a record from a failed build
// carries no retry settings.
void CopyFromMessage(proto::StepInfo& s, const proto::Message& m) {
  s.set_isrepeated(m.isrepeated());
  s.set_maxretries(m.maxretries());
  s.set_retrydelayexpr(m.retrydelayexpr());
}

// The type name a Go-style "%T" shows for a decoded JSON value.
std::string TypeName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "[]interface {}";
    case boost::json::kind::object:
      return "map[string]interface {}";
    // Signed, unsigned and floating numbers all end here, since Go decodes every JSON number to
    // one type: 7 and 7.5 get the same name.
    default:
      return "float64";
  }
}

// The first value of a stored header, by its canonical name.
std::string StoredHeader(const proto::HeaderMap& h, const std::string& name) {
  for (const auto& [k, v] : h) {
    // A matching key without values is passed over, and the search goes on to another spelling of
    // the same name.
    if (util::httpconv::CanonicalHeaderKey(k) == name && v.values_size() > 0) return v.values(0);
  }
  return "";
}

// A header that is absent reads as empty text. Refusing it before bindInt makes a missing step id
// or concurrency fail the build, whatever bindInt makes of empty text.
base::Result<int64_t> StrictInt(const std::string& text) {
  if (text.empty()) return base::Error("invalid value for : invalid syntax");
  return bindInt(text);
}

// Cannot fail, so its callers return it without OrBare. The message body becomes the output as it
// is, and no step id or concurrency is set.
proto::StepInfo FailureStepInfo(const proto::Message& m) {
  proto::StepInfo s;
  s.set_steptype(types::kStepTypeFailure);
  s.set_stepname("failure");
  s.set_calltype(types::kCallTypeFailureCall);
  s.set_messageid(m.messageid());
  s.set_stepcreatedat(m.createdat());
  s.set_out(m.body());
  CopyFromMessage(s, m);
  return s;
}

proto::StepInfo Bare(const proto::Message& m) {
  proto::StepInfo s;
  s.set_stepcreatedat(m.createdat());
  return s;
}

// Both paths return a record; the optional only matches the return type of the callers. The error
// is logged with the ids needed to find the run, as it goes no further than this.
std::optional<proto::StepInfo> OrBare(base::Result<proto::StepInfo> r, const std::string& call_type,
                                      const proto::Message& m, const logging::Logger& log) {
  if (r) return std::move(*r);
  log.Error()
      .Str("callType", call_type)
      .Str("messageId", m.messageid())
      .Str("workflowRunId", m.workflowrunid())
      .Err(r.error())
      .Msg(kErrCreateStepInfo);
  return Bare(m);
}

// Decodes whole groups of four while they decode, so a bad tail keeps what came before it.
std::string DecodeBase64Prefix(const std::string& text, bool* ok) {
  auto full = util::base64::Decode(text);
  if (full) {
    *ok = true;
    return *full;
  }
  *ok = false;
  std::string out;
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    auto part = util::base64::Decode(text.substr(i, 4));
    if (!part) break;
    out += *part;
  }
  return out;
}

}  // namespace

// Boost.JSON keeps 5 as an integer and 5.0 as a double, so the three number kinds are accepted
// alike. Integers beyond 2^53 may lose their last digits in the conversion.
base::Result<double> Float64(const boost::json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return base::Error("expected float64, got " + TypeName(v));
}

base::Result<std::string> String(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return base::Error("expected string, got " + TypeName(v));
}

// Gives whole seconds from either form of the field: null is 0, the string "1500ms" is cut to 1,
// and the number 2.9 is cut to 2.
base::Result<int64_t> sleepForInt(const boost::json::value& v) {
  if (v.is_null()) return int64_t{0};
  // An empty string does not count as zero: it falls through to Float64 and comes back as a type
  // error.
  if (v.is_string() && !v.get_string().empty()) {
    auto d = util::datetime::ParseDuration(std::string(v.get_string()));
    if (!d) return d.error();
    return std::chrono::duration_cast<std::chrono::seconds>(*d).count();
  }
  ZV_ASSIGN_OR_RETURN(double f, Float64(v));
  return static_cast<int64_t>(std::trunc(f));
}

// Brings the step's output into the text form kept in the record. Decoding problems are logged and
// cost only part of the output, so the caller has no error to handle.
std::string extractOutFromStep(const std::string& run_id, bool skip_from_callback,
                               const types::XStep& step, const logging::Logger& log) {
  if (step.Out.is_null()) return "";
  std::string text;
  if (step.Out.is_string()) {
    text = std::string(step.Out.get_string());
  } else {
    // Structured output is wrapped in base64 so that it has the same shape as a string output:
    // {"a":1} becomes "eyJhIjoxfQ==". The wait branch below then unwraps both in the same way.
    text = util::base64::Encode(boost::json::serialize(step.Out));
  }
  // A wait step holds the notify body in base64, as mergeWaiterStepAndNotifyData writes it. On a
  // bad tail the readable part is still returned.
  if (step.StepType == types::kStepTypeWait) {
    bool ok = false;
    std::string out = DecodeBase64Prefix(text, &ok);
    if (!ok) log.Error().Msgf("failed to decode out in WaitStep for workflow {}", run_id);
    return out;
  }
  // Here the output is a CallResponse in JSON whose Body is base64. It is parsed, its Body decoded
  // and the whole written out as JSON again. If the parse fails, resp keeps its default fields and
  // is still written out.
  if (step.StepType == "Call" && skip_from_callback) {
    types::CallResponse resp;
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    base::Result<types::CallResponse> parsed =
        ec ? base::Result<types::CallResponse>(base::Error(ec.message()))
           : types::CallResponse::FromJson(v);
    if (parsed) {
      resp = std::move(*parsed);
    } else {
      log.Error()
          .Err(parsed.error())
          .Msgf("failed to unmarshall out in CallStep for workflow {}", run_id);
    }
    auto body = util::base64::Decode(resp.Body);
    if (body) {
      resp.Body = std::move(*body);
    } else {
      log.Error()
          .Err(body.error())
          .Msgf("failed to decode callResponse.Body in CallStep for workflow {}", run_id);
      resp.Body.clear();
    }
    return types::ToJson(resp);
  }
  return text;
}

base::Result<proto::StepInfo> defaultStepInfo(const types::WorkflowStep& step,
                                              const proto::Message& m, const logging::Logger& log) {
  proto::StepInfo s;
  // This must come before the JSON parse: the body of a first call is kept as output unparsed, so
  // it need not be a step at all. The step id 0 and the name "init" are fixed.
  if (m.workflowinitcall()) {
    s.set_steptype("Initial");
    s.set_stepname("init");
    s.set_calltype(types::kCallTypeStep);
    s.set_stepid(0);
    s.set_messageid(m.messageid());
    s.set_stepcreatedat(m.createdat());
    s.set_out(step.Body);
    s.set_concurrent(1);
    CopyFromMessage(s, m);
    return s;
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(step.Body, ec);
  if (ec) return base::Error(ec.message()).Wrap("failed to parse step");
  auto x = types::XStep::FromJson(v);
  if (!x) return x.error().Wrap("failed to parse step");
  // Only an empty string is refused here. A name of another JSON kind goes on to the cast below,
  // where a failure is logged and leaves the name empty.
  if (x->StepName.is_string() && x->StepName.get_string().empty()) {
    return base::Error(kErrStepNameEmpty);
  }
  // A bad duration is not fatal: it is logged, the field becomes 0 and the rest of the record is
  // kept.
  auto sleep_for = sleepForInt(x->SleepFor);
  if (!sleep_for) {
    log.Error()
        .Err(sleep_for.error())
        .Msgf("failed to parse sleepFor for workflow {}", m.workflowrunid());
  }
  auto name = util::jsonutil::CastToStringForJsonAny(x->StepName);
  if (!name) {
    log.Error()
        .Err(name.error())
        .Msgf("failed to parse stepName for workflow {}", m.workflowrunid());
  }
  s.set_stepid(x->StepId);
  s.set_steptype(x->StepType);
  s.set_targetstep(x->TargetStep);
  s.set_concurrent(x->Concurrent);
  s.set_waittimeout(x->WaitTimeout);
  s.set_invokedworkflowrunid(x->InvokedWorkflowRunId);
  s.set_invokedworkflowurl(x->InvokedWorkflowUrl);
  s.set_invokedworkflowcreatedat(x->InvokedWorkflowCreatedAt);
  s.set_stepname(name ? *name : "");
  s.set_sleepfor(sleep_for ? *sleep_for : 0);
  s.set_sleepuntil(static_cast<int64_t>(std::trunc(x->SleepUntil)));
  // The id and call type come from the step record, while the creation time and retry fields come
  // from the message.
  s.set_messageid(step.MessageId);
  s.set_calltype(step.CallType);
  s.set_stepcreatedat(m.createdat());
  s.set_out(extractOutFromStep(m.workflowrunid(),
                               m.featureset().count(kFeatureSkipFromCallback) > 0, *x, log));
  CopyFromMessage(s, m);
  return s;
}

// Describes the outgoing request of a call step. The message is that request, so url, method,
// headers and body are its own, while the step's identity is read from the headers meant for the
// callback.
base::Result<proto::StepInfo> toCallbackStepInfo(const proto::Message& m) {
  auto id = StrictInt(StoredHeader(m.callbackheader(), kHeaderFwdStepId));
  if (!id) return id.error().Wrap("failed to parse StepId for toCallback");
  auto concurrent = StrictInt(StoredHeader(m.callbackheader(), kHeaderFwdConcurrent));
  if (!concurrent) return concurrent.error().Wrap("failed to parse Concurrent for toCallback");
  proto::StepInfo s;
  s.set_stepid(*id);
  s.set_stepname(StoredHeader(m.callbackheader(), kHeaderFwdStepName));
  s.set_concurrent(*concurrent);
  s.set_steptype("Call");
  s.set_calltype(types::kCallTypeToCallback);
  s.set_messageid(m.messageid());
  s.set_stepcreatedat(m.createdat());
  s.set_callurl(m.url());
  // An empty stored method is recorded as POST.
  s.set_callmethod(m.method().empty() ? "POST" : m.method());
  s.set_callbody(m.body());
  *s.mutable_callheaders() = m.header();
  CopyFromMessage(s, m);
  return s;
}

// Describes a finished call from the message that reports it. The body must parse as a
// CallbackMessage and both numeric headers must be present, or the whole build fails; a missing
// step name just stays empty.
base::Result<proto::StepInfo> fromCallbackStepInfo(const proto::Message& m) {
  boost::system::error_code ec;
  auto v = boost::json::parse(m.body(), ec);
  base::Result<types::CallbackMessage> cb =
      ec ? base::Result<types::CallbackMessage>(base::Error(ec.message()))
         : types::CallbackMessage::FromJson(v);
  if (!cb) return cb.error().Wrap("failed to unmarshal responseBody for fromCallback");
  auto id = StrictInt(StoredHeader(m.header(), kHeaderStepId));
  if (!id) return id.error().Wrap("failed to read stepId from header for fromCallback");
  auto concurrent = StrictInt(StoredHeader(m.header(), kHeaderConcurrent));
  if (!concurrent) {
    return concurrent.error().Wrap("failed to read concurrent from header for fromCallback");
  }
  proto::StepInfo s;
  s.set_stepid(*id);
  s.set_concurrent(*concurrent);
  s.set_stepname(StoredHeader(m.header(), kHeaderStepName));
  s.set_steptype("Call");
  s.set_calltype(types::kCallTypeFromCallback);
  s.set_messageid(m.messageid());
  s.set_stepcreatedat(m.createdat());
  // The request half of the record comes from the Source fields and the url and method of the
  // callback, the response half from its Status, Body and Header. The message's own url would name
  // the wrong request.
  s.set_callurl(cb->Url);
  s.set_callmethod(cb->Method);
  s.set_callbody(cb->SourceBody);
  *s.mutable_callheaders() = util::httpconv::HttpHeaderToProto(cb->SourceHeader);
  s.set_callresponsestatus(cb->Status);
  s.set_callresponsebody(cb->Body);
  *s.mutable_callresponseheaders() = util::httpconv::HttpHeaderToProto(cb->Header);
  CopyFromMessage(s, m);
  return s;
}

std::optional<proto::StepInfo> CreateStepInfo(const types::WorkflowStep& step,
                                              const proto::Message& m, const logging::Logger& log) {
  // Tested first, as the last line of this function would otherwise treat it as an ordinary step
  // and parse its body.
  if (step.CallType == "stepConfig") return std::nullopt;
  if (step.CallType == types::kCallTypeToCallback) {
    return OrBare(toCallbackStepInfo(m), step.CallType, m, log);
  }
  if (step.CallType == types::kCallTypeFailureCall) return FailureStepInfo(m);
  if (step.CallType == types::kCallTypeFromCallback) {
    return OrBare(fromCallbackStepInfo(m), step.CallType, m, log);
  }
  return OrBare(defaultStepInfo(step, m, log), step.CallType, m, log);
}

std::optional<proto::StepInfo> CreateStepInfoCallback(const std::string& call_type,
                                                      const proto::Message& m,
                                                      const logging::Logger& log) {
  if (m.workflowrunid().empty()) return std::nullopt;
  if (call_type == types::kCallTypeFailureCall) return FailureStepInfo(m);
  if (call_type == types::kCallTypeFromCallback) {
    return OrBare(fromCallbackStepInfo(m), call_type, m, log);
  }
  // Another call type inside a run is logged as an error and yields a bare record, not none.
  return OrBare(base::Error("unsupported callType: " + call_type), call_type, m, log);
}

proto::StepInfo CreateInvokeResultStepInfo(const proto::Message& m,
                                           const proto::InvokerContext& invoker,
                                           const std::string& body, bool is_canceled,
                                           bool is_failed, const logging::Logger& log) {
  proto::StepInfo s;
  // The identity is that of the invoking step, but the message id and times are those of the
  // message that carries the result back.
  s.set_stepid(invoker.step().stepid());
  s.set_steptype(invoker.step().steptype());
  s.set_stepname(invoker.step().stepname());
  s.set_concurrent(invoker.step().concurrent());
  s.set_messageid(m.messageid());
  s.set_calltype(types::kCallTypeStep);
  s.set_stepcreatedat(m.createdat());
  types::WorkflowResponse result{body, is_canceled, is_failed};
  util::jsonutil::JsonWriter w;
  result.WriteJson(w);
  // If writing the JSON fails, the record is still returned, only without output.
  if (w.status()) {
    s.set_out(w.Take());
  } else {
    log.Warn()
        .Err(w.status().error())
        .Msgf("failed to marshal invoke result for workflow {}", m.workflowrunid());
  }
  CopyFromMessage(s, m);
  return s;
}

}  // namespace zolvex::publish

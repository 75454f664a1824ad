#include "service/publish/workflow.h"

#include <set>

#include "base/ascii.h"
#include "service/database/workflow_runs.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/types/workflow.h"
#include "service/util/base64/base64.h"
#include "service/util/httpconv/header.h"
#include "service/util/jsonutil/json_writer.h"

namespace zolvex::publish {

namespace {

using errors::BadRequestError;
using errors::InternalServerError;

const std::set<std::string>& ForbiddenNames() {
  static const std::set<std::string> kNames = [] {
    std::set<std::string> s;
    for (const char* n :
         {"via", "cf-connecting-ip", "cdn-loop", "cf-ew-via", "cf-ray", "render-proxy-ttl",
          "x-varnish", "x-timer", "x-real-ip", "x-request-start", "host"}) {
      s.insert(util::httpconv::CanonicalHeaderKey(n));
    }
    return s;
  }();
  return kNames;
}

constexpr std::string_view kForbiddenPrefixes[] = {"x-vercel-", "x-forwarded-", "cloudfront-",
                                                   "fastly-", "x-railway"};
constexpr std::string_view kExempt[] = {"x-vercel-protection-bypass", "x-vercel-protection-cookie"};

bool IsCallbackStep(const std::string& call_type) {
  return call_type == types::kCallTypeFromCallback || call_type == types::kCallTypeToCallback;
}

void WriteStep(util::jsonutil::JsonWriter& w, const proto::WorkflowStep& s, bool with_headers) {
  w.BeginObject();
  w.Key("messageId").String(s.messageid());
  w.Key("body").String(util::base64::Encode(s.body()));
  w.Key("callType").String(s.calltype());
  if (with_headers && !s.requestheaders().empty()) {
    w.Key("headers");
    types::WriteHeaders(w, types::FromProtoHeaders(s.requestheaders()));
  }
  w.EndObject();
}

}  // namespace

HeaderMap WithoutAuthorization(const HeaderMap& h) {
  HeaderMap out = h;
  out.erase(kHeaderAuthorization);
  return out;
}

void resetHeaderValue(HeaderMap& h, const std::string& name,
                      const std::vector<std::string>& values) {
  std::string canonical = util::httpconv::CanonicalHeaderKey(name);
  h.erase(canonical);
  if (!values.empty()) h[canonical] = values;
}

void deleteForbiddenHeaders(HeaderMap& h) {
  for (auto it = h.begin(); it != h.end();) {
    bool forbidden = ForbiddenNames().count(util::httpconv::CanonicalHeaderKey(it->first)) > 0;
    if (!forbidden) {
      std::string lower = base::AsciiStrToLower(it->first);
      bool exempt = false;
      for (auto e : kExempt) exempt = exempt || lower == e;
      if (!exempt) {
        for (auto p : kForbiddenPrefixes) forbidden = forbidden || lower.rfind(p, 0) == 0;
      }
    }
    it = forbidden ? h.erase(it) : std::next(it);
  }
}

void modifyConfigurationForWorkflow(Request& r, const HeaderMap& trigger) {
  if (r.WorkflowInitialCall) return;
  ErrOpt ignored;
  r.Label = parseLabel(ignored, HeaderValue(trigger, kHeaderLabel));
  if (ignored) r.Label.clear();
  auto features = parseFeatureSet(trigger);
  if (!features.count(kFeatureTriggerOnConfig) ||
      r.WorkflowCallType == types::kCallTypeToCallback) {
    return;
  }
  bool step_config = r.HasFeature(kFeatureStepConfig);
  if (!(step_config && !HeaderValue(r.RawHeaders, kHeaderRetries).empty())) {
    std::string retries = HeaderValue(trigger, kHeaderRetries);
    if (retries.empty()) {
      r.Retries = kDefaultRetries;
    } else {
      auto v = bindInt32(retries);
      r.Retries = v ? *v : 0;
    }
  }
  if (!(step_config && !r.RetryDelayExpr.empty())) {
    r.RetryDelayExpr = HeaderValue(trigger, kHeaderRetryDelay);
  }
  if (!(step_config && !r.FlowControlKey.empty())) {
    ErrOpt fc_err;
    FlowControl fc = parseFlowControl(fc_err, HeaderValue(trigger, kHeaderFlowControlKey),
                                      HeaderValues(trigger, kHeaderFlowControlValue));
    if (fc_err) fc = FlowControl{};
    r.FlowControlKey = fc.Key;
    r.Rate = fc.Rate;
    r.Period = fc.Period;
    r.Parallelism = fc.Parallelism;
  }
  if (r.IsWorkflowFailureCallback) return;
  r.FailureCallback = HeaderValue(trigger, kHeaderFailureCallback);
  r.FailureCallbackHeader = parseForwards(trigger, kPrefixFailureCallback, kPrefixService);
}

void modifyUserHeadersForWorkflow(Request& r, const HeaderMap& trigger) {
  if (r.WorkflowInitialCall) return;
  HeaderMap user = parseForwards(trigger, kPrefixForward, "");
  for (auto it = user.begin(); it != user.end();) {
    it = base::AsciiStrToLower(it->first).rfind(kPrefixService, 0) == 0 ? user.erase(it)
                                                                        : std::next(it);
  }
  deleteForbiddenHeaders(user);
  bool to_callback = r.WorkflowCallType == types::kCallTypeToCallback;
  for (const auto& [name, values] : user) {
    if (!to_callback) resetHeaderValue(r.Header, name, values);
    resetHeaderValue(r.CallbackHeader, name, values);
    resetHeaderValue(r.FailureCallbackHeader, name, values);
  }
}

ErrOpt modifyRequestForWorkflow(const util::context::Context& ctx, database::Database& user_db,
                                Request& r, const std::string& message_id,
                                const logging::Logger& log, const proto::WorkflowRun* known_run) {
  if (r.WorkflowRunId.empty()) return std::nullopt;
  // 1. Proxy and platform headers never travel with a workflow call; a failure callback is
  // not a step of the run.
  deleteForbiddenHeaders(r.Header);
  if (r.WorkflowCallType == types::kCallTypeFailureCall) return std::nullopt;
  const std::string& user_id = r.User->id();
  redis::Client& client = user_db.RedisClient();
  // 2. Two step configurations in a row would leave the first without a step to configure.
  if (r.WorkflowCallType == kCallTypeStepConfig) {
    auto last = database::GetLastWorkflowStep(ctx, client, user_id, r.WorkflowRunId);
    if (!last) {
      log.Error().Err(last.error()).Msg(kErrGetLastStep);
      return InternalServerError(kErrGetLastStep);
    }
    if (*last && (*last)->calltype() == kCallTypeStepConfig)
      return BadRequestError(kErrTwoStepConfigs);
  }
  // 3. The run: read, or appended to (which creates it for an initial call) atomically.
  std::optional<proto::WorkflowRun> run;
  int64_t step_count = 0;
  if (r.TriggerBySdk) {
    // A step the SDK triggers is already in the run's step list: only the run's configuration
    // is needed, and a continuing step's publish has read it already.
    if (known_run != nullptr) {
      run = *known_run;
    } else {
      auto got = database::GetWorkflowRun(ctx, client, user_id, r.WorkflowRunId, false, 0);
      if (!got) {
        log.Error().Err(got.error()).Msg(kErrGetRun);
        return InternalServerError(kErrGetRun);
      }
      run = std::move(*got);
    }
    if (run && r.WorkflowCreatedAt != 0 && r.WorkflowCreatedAt != run->createdat()) {
      return BadRequestError(kErrWorkflowExists);
    }
    step_count = 1;
  } else {
    database::AppendToWorkflowRequest req;
    req.MessageId = message_id;
    req.CallType = r.WorkflowCallType;
    req.Body = r.BodyText();
    req.NewRun = r.WorkflowInitialCall;
    req.ExpectedCreatedAt = r.WorkflowCreatedAt;
    req.RequestHeaders = WithoutAuthorization(r.RawHeaders);
    if (r.InvokerContext) req.InvokerContext = *r.InvokerContext;
    req.CallerIp = r.CallerIP;
    auto appended =
        database::AppendToWorkflow(ctx, client, user_id, r.WorkflowUrl, r.WorkflowRunId, req);
    if (!appended) {
      log.Error().Err(appended.error()).Msg(kErrAppend);
      return InternalServerError(kErrAppend);
    }
    run = std::move(appended->run);
    step_count = appended->length;
  }
  if (!run) {
    return BadRequestError(r.WorkflowInitialCall ? kErrWorkflowExists : kErrCancelledWorkflow);
  }
  // 4. The run's first request decides the configuration and the user headers of every step;
  // a step's body lives in the step list, so the message carries none.
  HeaderMap trigger = types::FromProtoHeaders(run->triggerheaders());
  modifyConfigurationForWorkflow(r, trigger);
  modifyUserHeadersForWorkflow(r, trigger);
  r.WorkflowCreatedAt = run->createdat();
  if (IsCallbackStep(r.WorkflowCallType)) return std::nullopt;
  r.StepListLength = static_cast<int32_t>(step_count);
  r.Body = std::string();
  return std::nullopt;
}

base::Result<std::string> JsonMarshallWorkflow(const std::vector<proto::WorkflowStep>& steps) {
  util::jsonutil::JsonWriter w;
  w.BeginArray();
  for (const auto& s : steps) WriteStep(w, s, false);
  w.EndArray();
  ZV_RETURN_IF_ERROR(w.status());
  return w.Take();
}

base::Result<std::string> JsonMarshallWorkflowStep(const proto::WorkflowStep& step) {
  util::jsonutil::JsonWriter w;
  WriteStep(w, step, true);
  ZV_RETURN_IF_ERROR(w.status());
  return w.Take();
}

}  // namespace zolvex::publish

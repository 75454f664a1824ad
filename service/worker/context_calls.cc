// The result of a workflow context call becomes the next step of its run: with the feature
// "WF_SkipFromCallback" the call's response is published straight to the run's workflow URL as
// a step, instead of travelling through a callback the SDK would have to turn into one.
#include <charconv>
#include <string>

#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/types/workflow.h"
#include "service/util/base64/base64.h"
#include "service/util/httpconv/header.h"
#include "service/worker/handler_internal.h"

namespace zolvex::worker {

namespace {

constexpr char kHeaderForwardCallback[] = "Nelvora-Forward-Nelvora-Workflow-Callback";
constexpr char kHeaderForwardStepId[] = "Nelvora-Forward-Nelvora-Workflow-Stepid";
constexpr char kHeaderForwardStepName[] = "Nelvora-Forward-Nelvora-Workflow-Stepname";
constexpr char kHeaderForwardStepType[] = "Nelvora-Forward-Nelvora-Workflow-Steptype";
constexpr char kHeaderForwardConcurrent[] = "Nelvora-Forward-Nelvora-Workflow-Concurrent";
constexpr char kHeaderForwardSdkVersion[] = "Nelvora-Forward-Nelvora-Workflow-Sdk-Version";
constexpr char kHeaderFeatureSet[] = "Nelvora-Feature-Set";
constexpr char kHeaderCallType[] = "Nelvora-Workflow-Calltype";
constexpr char kHeaderCreatedAt[] = "Nelvora-Workflow-Createdat";
constexpr char kErrMissingInfo[] = "missing info in callback message source header ";
constexpr char kErrInvalidStepId[] = "invalid stepId in callback message: ";
constexpr char kErrInvalidConcurrent[] = "invalid concurrent in callback message: ";

// The default text form of a header map: map[Name:[v1 v2] ...], names in order.
std::string HeaderText(const util::httpconv::Header& h) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, values] : h) {
    if (!first) out += " ";
    first = false;
    out += k + ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += " ";
      out += values[i];
    }
    out += "]";
  }
  return out + "]";
}

bool ParseInt(const std::string& s, int64_t* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

bool isCallbackOfWorkflowContextCall(const proto::Message& message) {
  if (message.workflowrunid().empty()) return false;
  auto it = message.callbackheader().find(kHeaderForwardCallback);
  if (it == message.callbackheader().end()) {
    // Stored names are canonical; look the name up without case as well.
    for (const auto& [k, v] : message.callbackheader()) {
      if (util::httpconv::CanonicalHeaderKey(k) == kHeaderForwardCallback) {
        return v.values_size() > 0 && v.values(0) == "true";
      }
    }
    return false;
  }
  return it->second.values_size() > 0 && it->second.values(0) == "true";
}

std::tuple<std::string, util::httpconv::Header, std::optional<base::Error>>
getCallBackBodyAndHeader(const proto::Message& message, const types::CallbackMessage& cb) {
  util::httpconv::Header header =
      util::httpconv::Clone(util::httpconv::ProtoToHttpHeader(message.callbackheader()));
  const std::string step_id = util::httpconv::Get(header, kHeaderForwardStepId);
  const std::string step_name = util::httpconv::Get(header, kHeaderForwardStepName);
  const std::string step_type = util::httpconv::Get(header, kHeaderForwardStepType);
  const std::string concurrent = util::httpconv::Get(header, kHeaderForwardConcurrent);
  if (step_id.empty() || step_name.empty() || step_type.empty() || concurrent.empty()) {
    return {"", {}, base::Error(kErrMissingInfo + HeaderText(header))};
  }
  for (const char* h : {kHeaderForwardStepId, kHeaderForwardStepName, kHeaderForwardStepType,
                        kHeaderForwardConcurrent}) {
    header.erase(h);
  }
  types::Step step;
  if (!ParseInt(step_id, &step.StepId)) {
    return {"", {}, base::Error(kErrInvalidStepId + cb.ToJson())};
  }
  if (!ParseInt(concurrent, &step.Concurrent)) {
    return {"", {}, base::Error(kErrInvalidConcurrent + cb.ToJson())};
  }
  types::CallResponse call;
  call.Status = cb.Status;
  call.Body = util::base64::Encode(cb.Body);
  call.Header = cb.Header;
  step.Out = types::ToJson(call, /*escape_html=*/true);
  header[kHeaderFeatureSet].push_back(publish::kFeatureSkipFromCallback);
  step.StepName = step_name;
  step.StepType = step_type;
  step.TargetStep = 0;
  std::string body = types::ToJson(step, /*escape_html=*/false);
  header[kHeaderCallType] = {types::kCallTypeStep};
  header.erase(kHeaderForwardCallback);
  if (message.workflowcreatedat() != 0) {
    header[kHeaderCreatedAt] = {std::to_string(message.workflowcreatedat())};
  }
  auto& sdk = header[kHeaderForwardSdkVersion];
  if (sdk.empty() || sdk.front().empty()) sdk.push_back("1");
  return {body, std::move(header), std::nullopt};
}

std::optional<base::Error> publishToWorkflow(const Context& ctx, const UserPtr& user,
                                             const proto::Message& message,
                                             const types::CallbackMessage& cb, deliveryContext& dc,
                                             const logging::Logger& logger) {
  auto [body, header, err] = getCallBackBodyAndHeader(message, cb);
  if (err.has_value()) return err;
  auto [req, rerr] = publish::CreateRequest(std::nullopt, user, body, header, message.callerip(),
                                            "", "", "", dc.pc.UrlValidator);
  if (rerr.has_value()) return base::Error(rerr->Text());
  auto [resp, wresp, perr] =
      Publisher(dc).publish(ctx, "", "", message.workflowurl(), logger, std::move(req));
  if (perr.has_value()) return base::Error(perr->Text());
  return std::nullopt;
}

}  // namespace zolvex::worker

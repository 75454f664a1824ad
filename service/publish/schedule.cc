#include "service/publish/schedule.h"

#include "service/cron/cron.h"
#include "service/proto/message.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/types/workflow.h"
#include "service/uid/uid.h"
#include "service/util/httpconv/header.h"
#include "service/validation/key_part.h"

namespace zolvex::publish {

namespace {
using errors::BadRequestError;
}  // namespace

std::string parseCron(ErrOpt& err, const std::string& cron) {
  if (err) return "";
  bool tz = cron.rfind("TZ=", 0) == 0 || cron.rfind("CRON_TZ=", 0) == 0;
  if (tz && cron.find(' ') == std::string::npos) {
    err = BadRequestError(kErrMissingTimezoneFields);
    return "";
  }
  if (auto s = cron::ParseBackwardCompatible(cron); !s) {
    err = BadRequestError(kErrInvalidCron + s.error().ToString());
    return "";
  }
  return cron;
}

std::string parseQueueName(ErrOpt& err, const std::string& name) {
  if (err || name.empty()) return "";
  if (auto bad = validation::CheckResourceName("queueName", name)) {
    err = BadRequestError(bad->Text());
    return "";
  }
  if (auto bad = validation::CheckKeyPart(kHeaderQueueName, name)) {
    err = BadRequestError(bad->Text());
    return "";
  }
  return name;
}

std::string parseScheduleId(ErrOpt& err, const std::string& id) {
  if (err) return "";
  if (id.empty()) return uid::NewWithPrefix("scd");
  if (auto bad = validation::CheckResourceName("scheduleId", id)) {
    err = BadRequestError(bad->Text());
    return "";
  }
  if (auto bad = validation::CheckKeyPart(kHeaderScheduleId, id)) {
    err = BadRequestError(bad->Text());
    return "";
  }
  return id;
}

std::pair<std::optional<proto::Schedule>, ErrOpt> CreateSchedule(
    const std::optional<std::string>& body, const HeaderMap& headers, const std::string& caller_ip,
    const UserPtr& user, const std::string& destination,
    const validation::URLValidator& validator) {
  auto get = [&](std::string_view name) { return HeaderValue(headers, name); };
  HeaderMap callback_header = parseForwards(headers, kPrefixCallback, kPrefixService);
  ErrOpt err =
      CreateRequest(std::nullopt, user, std::nullopt, callback_header, "", "", "", "", validator)
          .second;
  HeaderMap failure_header = parseForwards(headers, kPrefixFailureCallback, kPrefixService);
  err = CreateRequest(err, user, std::nullopt, failure_header, "", "", "", "", validator).second;

  const proto::User& u = *user;
  HeaderMap forwarded = parseRootForwards(err, headers, false);
  std::string cron = parseCron(err, get(kHeaderCron));
  auto delay = parseDelay(err, get(kHeaderDelay), u);
  std::string callback = parseCallback(err, get(kHeaderCallback), validator);
  std::string failure_callback = parseFailureCallback(err, get(kHeaderFailureCallback), validator);
  int32_t retries = parseRetries(err, get(kHeaderRetries), u);
  auto timeout = parseTimeout(err, get(kHeaderTimeout), u);
  auto parsed_body = parseBody(err, body, "", u).first;
  std::string queue = parseQueueName(err, get(kHeaderQueueName));
  std::string id = parseScheduleId(err, get(kHeaderScheduleId));
  FlowControl fc = parseFlowControl(err, get(kHeaderFlowControlKey),
                                    HeaderValues(headers, kHeaderFlowControlValue));
  std::string retry_delay = parseRetryDelayExpr(err, get(kHeaderRetryDelay));
  auto labels = parseLabel(err, get(kHeaderLabel));
  auto redact = parseRedactFields(err, get(kHeaderRedactFields));
  std::string method = parseMethod(err, get(kHeaderMethod));
  if (err) return {std::nullopt, err};

  proto::Schedule s;
  s.set_createdat(types::NowMillis());
  s.set_id(id);
  s.set_cron(cron);
  s.set_destination(destination);
  s.set_method(method);
  *s.mutable_header() = util::httpconv::HttpHeaderToProto(forwarded);
  if (parsed_body) s.set_body(*parsed_body);
  s.set_retries(retries);
  s.set_delay(
      static_cast<int32_t>(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
  s.set_callback(callback);
  s.set_failurecallback(failure_callback);
  s.set_callerip(caller_ip);
  s.set_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  *s.mutable_callbackheader() = util::httpconv::HttpHeaderToProto(callback_header);
  *s.mutable_failurecallbackheader() = util::httpconv::HttpHeaderToProto(failure_header);
  s.set_queuename(queue);
  s.set_flowcontrolkey(fc.Key);
  s.set_rate(fc.Rate);
  s.set_period(fc.Period);
  s.set_parallelism(fc.Parallelism);
  s.set_retrydelayexpr(retry_delay);
  for (auto& l : labels) s.add_label(l);
  for (auto& f : redact) s.add_redactfields(f);
  return {std::move(s), std::nullopt};
}

}  // namespace zolvex::publish

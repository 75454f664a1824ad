// Schedule creation from headers: the service headers of a schedule-creation request, its body
// and the user become the stored Schedule record, checked with the same parsers and quotas as a
// publish plus the cron, queue-name and schedule-id rules. Nothing is stored here.
//
// Pure functions of their inputs (the callback checks resolve host names); safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "service/publish/request.h"

namespace zolvex::publish {

inline constexpr char kErrMissingTimezoneFields[] = "missing fields after timezone in spec";
inline constexpr char kErrInvalidCron[] = "Invalid cron expression ";

std::pair<std::optional<proto::Schedule>, ErrOpt> CreateSchedule(
    const std::optional<std::string>& body, const HeaderMap& headers, const std::string& caller_ip,
    const UserPtr& user, const std::string& destination, const validation::URLValidator& validator);

std::string parseCron(ErrOpt& err, const std::string& cron);
std::string parseQueueName(ErrOpt& err, const std::string& name);
std::string parseScheduleId(ErrOpt& err, const std::string& id);

}  // namespace zolvex::publish

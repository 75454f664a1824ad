// Helpers shared by the log server's route handlers (not part of the API's interface).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "logserver/api/api.h"
#include "logserver/types/types.h"
#include "service/types/event.h"
#include "service/types/step_info.h"

namespace zolvex::logserver::api {

// What the handlers reach: the manager (set once serving starts) and the configuration.
struct Server::Routes {
  Config config;
  std::function<manager::Manager*()> manager;
  std::vector<RestEndpoint> debug_rows;
  std::vector<RestEndpoint> memlimit_rows;
};

// {"error": message} with `status`.
base::Status WriteError(server::Ctx& c, int status, const std::string& message);
// The compact JSON text indented, with the JSON content type of the log server.
base::Status PrettyJson(server::Ctx& c, std::string compact);

// Query binding of the log routes: names match without regard to case, a repeated parameter
// fills a list, numbers are decimal, unknown names are ignored.
class QueryBinder {
 public:
  void Text(std::string name, std::string* v);
  void List(std::string name, std::vector<std::string>* v);
  void Int(std::string name, std::optional<int64_t>* v);
  void Flag(std::string name, bool* v);
  // Binds the request's query; the error of the first value that does not convert.
  base::Status Bind(const server::Ctx& c);

 private:
  struct Field {
    std::string name;
    std::function<base::Status(const std::string&)> set;
  };
  std::vector<Field> fields_;
};

struct EventsRequest {
  std::string UserId;
  std::string Cursor;
  std::string MessageId;
  std::vector<std::string> MessageIds;
  std::string State;
  std::vector<std::string> Url, TopicName, ScheduleId, QueueName;
  std::optional<int64_t> FromDate, ToDate;
  std::vector<std::string> FlowControlKey, Label, CallerIp, Host, Path;
  std::optional<int64_t> Count, TrimBody;
};

struct WorkflowEventsRequest {
  std::string UserId;
  std::string Cursor;
  std::string WorkflowRunId;
  std::optional<int64_t> WorkflowCreatedAt;
  std::vector<std::string> WorkflowUrl, WorkflowUrlPrefix;
  std::string MessageId;
  std::string State;
  std::optional<int64_t> FromDate, ToDate;
  std::vector<std::string> Label, CallerIp, FlowControlKey, Host, Path;
  std::optional<int64_t> Count, TrimBody;
  bool RawSteps = false;
  std::vector<std::string> WorkflowRuns;
};

base::Result<types::WorkflowFilter> FilterFromWorkflowRequest(const WorkflowEventsRequest& r);

// The display redaction of admin views: sizes instead of bodies, "*" instead of URLs, only
// the service's own "Nelvora-" headers.
void RedactEvent(zolvex::types::Event& e);
void RedactWorkflowEvent(zolvex::types::WorkflowEvent& e);
void RedactGroupedWorkflowEvent(zolvex::types::GroupWorkflowEventsResponse& r);

// The runs of a page of workflow events (oldest first), in order of first appearance.
std::vector<zolvex::types::WorkflowRun> GroupEventsByWorkflowRunId(
    const std::vector<types::WorkflowEvent>& events);

void RegisterEventRoutes(server::Server& s, Server::Routes& r);
void RegisterAdminRoutes(server::Server& s, Server::Routes& r);
void RegisterDebugRoutes(server::Server& s, Server::Routes& r);

// A handler behind the configured basic authentication.
server::Handler Authed(const Server::Routes& r, server::Handler h);

}  // namespace zolvex::logserver::api

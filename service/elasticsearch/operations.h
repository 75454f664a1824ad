// The single-request operations of the Elasticsearch layer: lifecycle policies, index
// templates and indexes (set up at every start and idempotent), single documents, by-query
// deletes and updates, counts, and the administration calls over reindex tasks, data streams,
// mappings and settings.
//
// Every operation takes the caller's context and a shared Client, checks its arguments before
// sending anything, builds its body through the JSON encoder (members sorted, HTML characters
// escaped) and reports failures with its own texts: "failed to ...: <cause>" when no response
// came, "error ...: [<status> <reason>] <body>" for a refused status. Stateless: call from any
// thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "service/elasticsearch/client.h"

namespace zolvex::elasticsearch {

using JsonObject = boost::json::object;

// Lifecycle policies, templates and indexes. `policy` and `mappings` count as missing only
// when null; an empty object is accepted.
base::Result<bool> PolicyExists(const Context& ctx, const Client& c, const std::string& name);
base::Status CreatePolicy(const Context& ctx, const Client& c, const std::string& name,
                          const JsonObject* policy);
base::Status CreateOrUpdateTemplate(const Context& ctx, const Client& c, const std::string& name,
                                    const std::vector<std::string>& index_patterns,
                                    bool data_stream, const JsonObject* mappings,
                                    const std::string& lifecycle_policy);
base::Status CreateOrUpdateIndex(const Context& ctx, const Client& c, const std::string& index,
                                 const JsonObject* mappings, const JsonObject* settings);

// Documents. Insert refuses to overwrite: a taken id gives ErrDocumentAlreadyExists().
// `refresh` is the refresh parameter's text, empty for none.
base::Status Insert(const Context& ctx, const Client& c, const std::string& index,
                    const std::string& doc_id, const std::string& body, const std::string& refresh);
// A missing document is no error.
base::Status DeleteById(const Context& ctx, const Client& c, const std::string& index,
                        const std::string& doc_id);
base::Result<int64_t> DeleteByQuery(const Context& ctx, const Client& c,
                                    const std::vector<std::string>& indexes, const JsonObject& body,
                                    bool refresh);
// Starts the delete as a task of the cluster; returns its id. `requests_per_second` 0 leaves
// the parameter out.
base::Result<std::string> AsyncDeleteByQuery(const Context& ctx, const Client& c,
                                             const std::vector<std::string>& indexes,
                                             const JsonObject& body, bool refresh,
                                             int64_t requests_per_second);
base::Status UpdateByQuery(const Context& ctx, const Client& c,
                           const std::vector<std::string>& indexes, const JsonObject& body,
                           bool refresh);
base::Result<int64_t> Count(const Context& ctx, const Client& c,
                            const std::vector<std::string>& indexes, const JsonObject& body);

// Tasks, reindex and data streams.
struct TaskStatusDetails {
  bool TimedOut = false;
  int64_t Total = 0, Created = 0, Updated = 0, Deleted = 0, Conflicts = 0, Batches = 0, Noops = 0;
  double RequestsPerSecond = 0;
  int64_t ThrottledMillis = 0, ThrottledUntilMilli = 0;
  boost::json::array Failures;
};
struct TaskInfo {
  std::string Node;
  int64_t ID = 0;
  std::string Type, Action, Description;
  int64_t StartTimeInMillis = 0, RunningTimeInNanos = 0;
  bool Cancellable = false, Cancelled = false;
  TaskStatusDetails Status;
};
struct TaskError {
  std::string Type, Reason;
};
struct TaskDetails {
  bool Completed = false;
  TaskInfo Task;
  std::optional<TaskStatusDetails> Response;
  std::optional<TaskError> Error;
};
struct ReindexTask {
  std::string Node;
  int64_t ID = 0;
  std::string Type;  // the task id "<node>:<number>"
  std::string Action;
  TaskStatusDetails Status;
};
struct DataStreamIndex {
  std::string IndexName, IndexUUID;
  bool PreferILMIndices = false;
  std::string ManagedBy;
};
struct DataStreamInfo {
  std::string Name;
  std::string TimestampField;
  std::vector<DataStreamIndex> Indices;
  int64_t Generation = 0;
  std::string Status, Template, ILMPolicy;
  bool Hidden = false, System = false, AllowCustomRouting = false, Replicated = false;
};
struct DataStreamMappingInfo {
  std::string Name;
  JsonObject Mappings, EffectiveMappings;
};

// JSON forms with the keys of the cluster's answers, for handing the records on.
boost::json::value ToJson(const TaskStatusDetails& s);
boost::json::value ToJson(const TaskInfo& t);
boost::json::value ToJson(const TaskDetails& d);
boost::json::value ToJson(const ReindexTask& t);
boost::json::value ToJson(const DataStreamInfo& d);
boost::json::value ToJson(const DataStreamMappingInfo& d);

base::Result<std::string> StartReindex(const Context& ctx, const Client& c,
                                       const std::string& source, const std::string& dest,
                                       std::chrono::system_clock::time_point before);
base::Result<TaskDetails> GetTaskDetails(const Context& ctx, const Client& c,
                                         const std::string& task_id);
base::Result<std::vector<ReindexTask>> ListReindexTasks(const Context& ctx, const Client& c);
base::Status SetIndexSettings(const Context& ctx, const Client& c, const std::string& index,
                              const JsonObject& settings);
base::Status RefreshIndex(const Context& ctx, const Client& c, const std::string& index);
base::Result<int64_t> GetIndexDocCount(const Context& ctx, const Client& c,
                                       const std::string& index);
base::Status ThrottleReindex(const Context& ctx, const Client& c, const std::string& task_id,
                             int64_t requests_per_second);
base::Status RethrottleDeleteByQuery(const Context& ctx, const Client& c,
                                     const std::string& task_id, int64_t requests_per_second);
base::Status CancelTask(const Context& ctx, const Client& c, const std::string& task_id);
// False together with any error.
base::Result<bool> HasActiveDeleteByQueryTask(const Context& ctx, const Client& c);
base::Result<DataStreamInfo> GetDataStream(const Context& ctx, const Client& c,
                                           const std::string& name);
base::Result<std::map<std::string, JsonObject>> GetMapping(const Context& ctx, const Client& c,
                                                           const std::string& index);
base::Result<DataStreamMappingInfo> GetDataStreamMappings(const Context& ctx, const Client& c,
                                                          const std::string& name);
base::Status RolloverDataStream(const Context& ctx, const Client& c, const std::string& name);

// An error reading "<prefix>: <cause>" (ToString) that keeps the cause for Is().
base::Error WrapError(const std::string& prefix, const base::Error& cause);
// RFC 3339 to the second in UTC ("2024-05-01T00:00:00Z").
std::string Rfc3339Seconds(std::chrono::system_clock::time_point t);

}  // namespace zolvex::elasticsearch

// Declarations of the stored records, for headers that name them without looking inside: a
// record passed by reference or pointer, or returned from a function declared here and defined
// elsewhere. Code that builds a record or reads its fields includes the record's generated
// header (service/proto/<file>.pb.h); the protobuf runtime headers come only with those.
//
// The lists follow the .proto files of this directory; the generated headers declare the same
// names, so a name missing here is an error where it is first used.
#pragma once

#include <string>

namespace google::protobuf {
class Message;
template <typename Key, typename T>
class Map;
template <typename Element>
class RepeatedPtrField;
}  // namespace google::protobuf

namespace proto {

// bulk_action.proto
class ActiveBulkAction;
class BulkAction;
class StringList;
// cluster.proto
class ClusterEvent;
class Node;
enum ClusterEventType : int;
// event.proto
class Event;
class StepInfo;
class WorkflowEvent;
enum EventState : int;
// message.proto
class CompoundMessageId;
class HeaderValues;
class Message;
class MessageFailureCallback;
class Schedule;
class ScheduleStates;
enum ScheduleState : int;
enum FailureCallbackState : int;
// notification.proto
class Notification;
// pool.proto
class RedisConfig;
enum RedisState : int;
// queue.proto
class Queue;
// task.proto
class Task;
// topic.proto
class Endpoint;
class Topic;
// user.proto
class Quota;
class SigningKeys;
class User;
// waiter.proto
class Waiter;
// workflow.proto
class InvokerContext;
class Step;
class WorkflowRun;
class WorkflowStep;
// workflowInfo.proto
class WorkflowInfo;

// A header map of a record: header name to its values.
using HeaderMap = google::protobuf::Map<std::string, HeaderValues>;

}  // namespace proto

// The pieces the data layer's scripts are assembled from, joined with one line feed between
// them in the order each script lists: every piece defines only locals, so that a script never
// creates a global, and later pieces and the main body see what earlier pieces defined.
//
//   kBitOps             table `bit`: band, bxor (lowest 32 bits), rshift, lshift
//   kKeyHash            fnv1a_64(text) -> high, low; fnv1a_64_mod(text, n) = KeyHash(text) % n
//   kProtobufReader     protobufDecode(bytes, type name, schema) -> table
//   kProtobufWriter     protobufEncode(table, type name, schema) -> bytes
//   kTaskSchema         taskSchema: Task
//   kWaiterSchema       waiterSchema: Waiter, HeaderValues, Step
//   kNotificationSchema notificationSchema: Notification
//   kTaskReader         decodeTask(bytes) -> the table protobufDecode(bytes, "Task", taskSchema)
//                       gives, with its errors; needs the protobuf reader before it
//   kTaskWaker          taskWaker(user, key) -> the bytes protobufEncode({userId = user,
//                       flowControlKey = key}, "Task", taskSchema) gives
//
// Scripts assembled with Script::Link carry only the definitions their body reaches.
#pragma once

#include <string_view>

namespace zolvex::lua {

extern const std::string_view kBitOps;
extern const std::string_view kKeyHash;
extern const std::string_view kProtobufReader;
extern const std::string_view kProtobufWriter;
extern const std::string_view kTaskSchema;
extern const std::string_view kWaiterSchema;
extern const std::string_view kNotificationSchema;
extern const std::string_view kTaskReader;
extern const std::string_view kTaskWaker;
// The command wrapper each main body starts with: runs a command with redis.pcall and raises
// an error reply as the script's error.
extern const std::string_view kCommandWrapper;

}  // namespace zolvex::lua

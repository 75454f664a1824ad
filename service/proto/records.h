// The stored records of the service and the rules every record follows: encoding to and from
// the binary form (refusing text fields that are not valid UTF-8, as the stored form requires),
// the general JSON form, deep copies, and the few hand-written methods of individual records.
// It only declares the records (service/proto/fwd.h): code that builds a record or reads its
// fields includes the record's generated header, and enum names are in service/proto/enums.h.
//
// All functions are pure or work on the record they are given; a record is shared between
// threads only as any value is.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/proto/fwd.h"

namespace proto {

// The binary form of `record`: fields in ascending number, zero fields left out. A text field
// that is not valid UTF-8 is refused ("string field contains invalid UTF-8").
base::Result<std::string> Marshal(const google::protobuf::Message& record);

// Marshal of a message record, written straight from its fields (the general encoder first
// measures every field, maps' entries among them, then writes them, and Marshal then walks the
// bytes again for UTF-8): the same bytes and the same refusal. A message is stored with every
// publish.
base::Result<std::string> MarshalMessage(const Message& m);

// Decodes `bytes` into `record` (cleared first). Malformed wire data and text fields that are
// not valid UTF-8 are refused.
base::Status Unmarshal(std::string_view bytes, google::protobuf::Message* record);

// The general JSON form: declared field names, zero fields left out, enums as numbers, bytes as
// standard Base64, maps as objects with sorted keys, lists as arrays.
base::Result<std::string> MarshalJson(const google::protobuf::Message& record);

// Reads the general JSON form into `record` (cleared first); unknown keys are ignored.
base::Status UnmarshalJson(std::string_view json, google::protobuf::Message* record);

// The protobuf text form of a record, on one line. It shows secrets as they are: log records
// only through MaskedString (service/proto/masked.h).
std::string String(const google::protobuf::Message& record);

// An independent deep copy of `*src`; without a record, "unable to clone *proto.<Name>".
template <typename T>
base::Result<T> Copy(const T* src) {
  if (src == nullptr) return base::Error("unable to clone *proto." + T::descriptor()->name());
  return T(*src);
}

// The first value of the header "Nelvora-Workflow-Invoke-Count" as a signed decimal integer;
// 0 when missing, empty or not a number.
int64_t InvokeCount(const Message& m);

// The current time minus the quota's DLQ retention: entries older than this are not kept.
std::chrono::system_clock::time_point DlqRetentionBound(
    const User& u, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The labels of a run from its trigger header "Nelvora-Label": a single value holding a comma
// is split at every comma and each piece trimmed (empty pieces kept).
std::vector<std::string> Labels(const WorkflowRun& run);

// The first value of the trigger header "Nelvora-Flow-Control-Key", or empty text.
std::string FlowControlKey(const WorkflowRun& run);

// First value of header `name` in `headers`, exact name; empty when absent.
std::string FirstHeaderValue(const HeaderMap& headers, const std::string& name);

}  // namespace proto

// The JSON forms of the stored records the public API shows (messages, URL groups, schedules,
// queues, flow-control keys, bulk actions) and the helpers their routes share. Each record is
// built once as a RedactValue tree: the plain reply is written from it in declared field order
// (PlainJson), and the same tree is what the response-redaction step masks for admin tokens.
//
// Internal to service/api/public. Pure functions, except the request helpers, which touch only
// the request they are given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/api/public/handlers.h"
#include "service/api/public/redaction.h"
#include "service/pool/pool.h"
#include "service/proto/message.pb.h"
#include "service/proto/records.h"

namespace zolvex::api::publicapi {

// The tree as compact JSON: record fields in declared order (embedded records inline), a field
// marked omit-empty left out when its value is zero, an empty text, or an empty list or map.
std::string PlainJson(const RedactValue& v);

// Stores the tree for the redaction step and answers it as JSON.
base::Status SendRecord(server::Ctx& c, int status, RedactValue v);

// The JSON form of one stored message.
RedactValue FromProtoMessage(const proto::Message& m);
// None when the message has no failure-callback record.
std::optional<RedactValue> FromProtoMessageFailureCallback(const proto::Message& m);

// The JSON form of one URL group: its headers parsed as a publish by `user` would parse them.
RedactValue FromProtoTopic(Pipeline& pipe, const UserPtr& user, const proto::Topic& t);

// The JSON form of one schedule, with the run state filled in afterwards (fillStates).
struct ScheduleView {
  proto::Schedule Stored;
  std::string Body, BodyBase64;
  util::httpconv::Header Header;
  int64_t LastScheduleTime = 0, NextScheduleTime = 0;
  std::vector<std::pair<std::string, std::string>> LastScheduleStates;
  bool IsPaused = false;
  std::string Error;
  RedactValue ToValue() const;
};
ScheduleView FromProtoSchedule(const proto::Schedule& s);

// The pool of message databases; "database pool is not configured" (500) when the pipeline
// has none.
std::pair<pool::Pool*, MaybeError> DatabasePool(Public& api);
// The user's own database; the pool's refusal as an InternalServerError.
std::pair<std::shared_ptr<database::Database>, MaybeError> UserDatabase(Public& api,
                                                                        const proto::User& user);

// Reads a JSON value that may be a list of texts or a single text (an empty text and null give
// an empty list): the StringSlice of the request records.
struct StringSlice {
  std::vector<std::string> values;
  server::RawJson raw;
  // Decodes `raw` into `values`; no error when the field was absent.
  base::Status Decode();
};

// A boolean query value as the usual spellings read it ("1", "t", "T", "TRUE", "true", "True"
// and the same for false); none for anything else.
std::optional<bool> ParseBool(std::string_view text);

// A decimal 64-bit integer, the whole text; none otherwise.
std::optional<int64_t> ParseInt(std::string_view text);

}  // namespace zolvex::api::publicapi

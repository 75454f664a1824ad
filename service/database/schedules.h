// The records of the schedule operations of Database (declared with the other operations in
// database.h, built in schedules.cc) and the cron parser every part of the service reads
// schedules with.
//
// A schedule is its stored record, a count per user, a pause marker, the state keys of its last
// run and the task in its partition's schedule set, scored by the next fire time. Every change
// that touches several of these is one script, atomic in the key-value server; the readers read
// without a lock and may see a run half recorded.
//
// Plain values and a stateless parser: safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "service/cron/cron.h"

namespace zolvex::database {

// The parser of stored schedules: a day-of-week range written "1-7" at the end of the text is
// read as "0-6" (the record keeps the text as written).
struct BackwardCompatibleParser {
  base::Result<cron::Schedule> Parse(std::string_view expression) const {
    return cron::ParseBackwardCompatible(expression);
  }
};
inline constexpr BackwardCompatibleParser kBackwardCompatibleParser{};

// What the last run of a schedule did, and when it fires next (times in Unix ms).
struct LastScheduleState {
  std::vector<std::string> LastMessageIDs;
  int64_t LastScheduleTime = 0;
  int64_t NextScheduleTime = 0;
  std::string Error;
  // Message id to its ScheduleState name: "IN_PROGRESS", "SUCCESS" or "FAIL".
  std::map<std::string, std::string> LastScheduleStates;
};

// GetLastScheduleStates' answer. A failed read of the message states comes with what was read
// before it; any other failure with no state.
struct LastScheduleStatesRead {
  std::optional<LastScheduleState> state;
  bool paused = false;
  base::Status status;
};

// The paused marker's text forms: "1", "t", "T", "TRUE", "true", "True" and the same for false.
base::Result<bool> ParseBoolText(std::string_view text);

}  // namespace zolvex::database

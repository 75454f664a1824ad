// Stream cursors and event completion of the log server.
//
// A stream entry id "ms-seq" is held as the one integer ms * 1,000,000 + seq (0 = no cursor);
// the store sorts and pages by it and the log API hands its text back as the next cursor. The
// mapping is exact while seq stays below 1,000,000.
//
// The Populate functions copy the request details that only a message's REQUESTED event
// carries (body, headers, method, callbacks, ...) into the message's later events, and a
// workflow run's redact fields and step info into its later events. All functions are pure or
// change only the caller's list; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "logserver/types/types.h"

namespace zolvex::logserver::util {

// 0 gives ""; otherwise "%d-%d" of n / 1,000,000 and n % 1,000,000.
std::string EncodeStreamId(uint64_t n);
// "" gives 0; the text is split at "-": the first part is the milliseconds, the second (only
// when there are exactly two parts) the sequence; a part that is no decimal integer fails.
base::Result<uint64_t> DecodeStreamId(std::string_view id);

// d + (2r - 1) * d * fraction for r uniform in [0, 1).
int64_t WithJitter(int64_t d, double fraction);
template <typename Rep, typename Period>
std::chrono::duration<Rep, Period> WithJitter(std::chrono::duration<Rep, Period> d,
                                              double fraction) {
  return std::chrono::duration<Rep, Period>(
      static_cast<Rep>(WithJitter(static_cast<int64_t>(d.count()), fraction)));
}

// `events` newest first: each non-REQUESTED event takes the request fields of the newest
// REQUESTED event of its message that is older than it.
void PopulateRequestedFields(std::vector<types::Event>& events);
// Each event whose message has an entry in `requested` takes that entry's request fields.
void PopulateRequestedFieldsFlat(std::vector<types::Event>& events,
                                 const std::map<std::string, zolvex::types::Event>& requested);
// `events` oldest first: redact fields of a run's RUN_STARTED event, and the step info of the
// event of a message that carried it, pass on to the later events that lack them.
void PopulateWorkflowFields(std::vector<types::WorkflowEvent>& events);

// Copies the fifteen request fields of `from` into `to`.
void CopyRequestFields(const zolvex::types::Event& from, zolvex::types::Event& to);

}  // namespace zolvex::logserver::util

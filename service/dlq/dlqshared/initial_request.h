// Shows a workflow run's DLQ entry as the request that started the run: the body and headers of
// the first step of the stored step list replace the entry's own, and the callback header maps
// are cleared. Listings and reads of the DLQ apply it when their caller asks for the initial
// request.
//
// Changes only the message it is given: callers pass one that no other thread holds.
#pragma once

#include "service/logging/logger.h"
#include "service/proto/records.h"

namespace zolvex::dlq::dlqshared {

inline constexpr char kHeaderWorkflowFailureCallback[] = "Nelvora-Workflow-Failure-Callback";
inline constexpr char kLogInitialBodyDecode[] = "failed to decode initial step list body in DLQ";

// Leaves a message without workflow run id, and an entry of a failure-callback message, as
// they are. Never fails: a step list that does not decode keeps body and headers; a Base64
// fault in the first step's body keeps what decoded before it and is logged on `log`.
void SetInitialBodyAndHeaderForWorkflow(proto::Message& m, const logging::Logger& log);

}  // namespace zolvex::dlq::dlqshared

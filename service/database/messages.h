// The result records of the stored-message operations of Database (database.h): what a
// cancellation did, and what the read of a due task's message found. Plain values.
#pragma once

#include <chrono>
#include <optional>

#include "base/result.h"
#include "service/proto/message.pb.h"
#include "service/proto/records.h"
#include "service/proto/workflow.pb.h"

namespace zolvex::database {

// How long the delivery read waits for a workflow message's run or its steps to appear.
inline constexpr std::chrono::seconds kWorkflowNotFoundWindow{20};

// The final errors of the delivery read; compare with Is().
const base::Error& ErrMessageNotFound();            // "message not found"
const base::Error& ErrWorkflowMetadataNotFound();   // "workflow metadata not found"
const base::Error& ErrStepListNotFound();           // "step list not found"
const base::Error& ErrWorkflowCreatedAtMismatch();  // "workflow created at does not match"

// The outcome of cancelling one message: whether its record was there, whether this call
// removed it, and the failure, if any (Found may be true together with an error).
struct CancelResult {
  bool Found = false;
  bool Cancelled = false;
  base::Status Err;
};

// What the read of a due task's message gave: the record (with the run of a workflow message),
// or the cancelled record with Cancelled set. Neither record and no error means there is
// nothing to deliver (the caller's context ended while the read was waiting).
struct MessageToDeliver {
  std::optional<proto::Message> Message;
  std::optional<proto::WorkflowRun> Run;
  bool Cancelled = false;
  base::Status Err;
};

}  // namespace zolvex::database

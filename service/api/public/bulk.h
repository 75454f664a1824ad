// Cancellation by filter, shared by the message and workflow-run routes: a bulk action is
// created (or an identical running one joined), filed for the background worker, and, unless
// the caller asked for an asynchronous answer, waited for. Internal to service/api/public.
#pragma once

#include <cstdint>
#include <string>

#include "service/api/public/handlers.h"
#include "service/types/bulk_action.h"

namespace zolvex::api::publicapi {

// Cancels every in-progress item of `mode` ("zolvex" or "workflow") matching `filter`, and
// answers `status` with {"cancelled": the action's total, "actionId" (only when `async`)}. The
// waiting runs on a thread of its own (Public::Deferred).
base::Status ReplyBulkCancel(Public& api, server::Ctx& c, const UserPtr& user,
                             types::CancelFilter filter, bool async, const std::string& mode,
                             int status);

}  // namespace zolvex::api::publicapi

// The scripts that pair plain waiters with their events and store notifications for workflow
// runs that are not yet waiting: each checks and writes in one step inside the key-value server,
// so that a waiter is served once however many notifiers race for it.
//
// The Script objects are immutable and may be run from any number of threads.
#pragma once

#include "service/util/lua/script.h"

namespace zolvex::lua {

// KEYS waiter hash, ready set, message key; ARGV waiter id, task, its notBefore, message.
// 1 when the waiter was removed and its message and task written, else 0.
const Script& TryNotifyWaiterScript();
// KEYS waiter hash, notification list; ARGV notification, workflow run id. -1 (nothing
// written) while a waiter of that run waits for the event, else 1.
const Script& TryAddNotificationScript();

}  // namespace zolvex::lua

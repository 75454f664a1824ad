// The compare-and-set scripts that move a workflow run on at a wait: waking the run for its
// waiter, registering its waiter with the wait step and time-out task, and consuming a
// notification stored before the run waited. Each applies its writes only when the stored run
// record is byte for byte the one the caller read and the step list has the length the caller
// expects; otherwise it writes nothing and answers -1, and the caller reads again.
//
// The Script objects are immutable and may be run from any number of threads.
#pragma once

#include "service/util/lua/script.h"

namespace zolvex::lua {

// KEYS waiter hash, ready set, message key, step list, run key; ARGV waiter id, task, its
// notBefore, message, step, new run, new step count, expected run. 1 or -1.
const Script& TryNotifyWorkflowRunScript();
// KEYS waiter hash, ready set, notification list, step list, run key; ARGV waiter id, waiter,
// time-out task, its notBefore, wait step, new step count, new run, expected run. 1 or -1.
const Script& TryAddWaiterScript();
// KEYS ready set, message key, step list, run key, notification list; ARGV task, its notBefore,
// message, step, new run, notification id, new step count, expected run. 1 or -1.
const Script& TryConsumeNotificationScript();

}  // namespace zolvex::lua

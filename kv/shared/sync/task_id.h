// The identity of the calling task. Every connection and background task runs on its own
// thread, so the identity is per thread: a number unique among live threads and never reused
// within a run. Safe from any thread.
#pragma once

#include <cstdint>

namespace kv::shared::sync {

int64_t CurrentTaskId();

}  // namespace kv::shared::sync

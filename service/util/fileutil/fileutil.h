// File helpers of the service: pruning directories of old files. Stateless.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace zolvex::fileutil {

// Removes every entry of `dir` (sub-directories with their content) whose modification time
// is not after now - max_age. Errors: "failed to read dir: %q. Err: %w", "failed to read: %q.
// Err: %w", "failed to remove: %q. Err: %w"; the first failure stops the walk.
base::Status PruneStaleFiles(const std::string& dir, std::chrono::nanoseconds max_age);

}  // namespace zolvex::fileutil

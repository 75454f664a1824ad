// A guard against memory faults (SIGBUS, SIGSEGV) in code that reads a file through a memory
// map: a map of a file that is shorter than the pages read, or whose device fails a read, faults
// on the read instead of returning an error.
#pragma once

#include <functional>

#include "base/result.h"

namespace kv::disk::btree {

// Runs fn. A SIGBUS or SIGSEGV raised on this thread while fn runs ends fn where it stands and
// makes this return an error that names the signal and the address; the process lives on. A
// fault elsewhere, or on another thread, goes to the handler that was in place before the first
// guard (by default the process dies with its core). fn is abandoned at the fault without any
// unwinding: destructors of its frames do not run, so locks it holds stay held and memory it
// owns leaks; the caller must not use what fn was building after such an error, which sets
// *faulted (when given; fn's own error leaves it false).
base::Status RunCatchingMemoryFaults(const std::function<base::Status()>& fn,
                                     bool* faulted = nullptr);

}  // namespace kv::disk::btree

// EndOfBatch: a scope on one thread that runs a batch of jobs one after another (the answers one
// pool job settles, say), at whose end what those jobs left to do once is done: each job queues
// its own part (an acknowledgement) and defers the sending, so that the batch sends its parts
// together, and no job waits for an exchange while the ones after it in the batch wait for it.
//
// A scope belongs to the thread that made it; scopes nest, and Defer reaches the innermost. It
// has no synchronisation of its own and needs none.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace zolvex::util::sync {

class EndOfBatch {
 public:
  EndOfBatch();
  // Runs what was deferred, in the order it was deferred.
  ~EndOfBatch();
  EndOfBatch(const EndOfBatch&) = delete;
  EndOfBatch& operator=(const EndOfBatch&) = delete;

  // Whether a scope is open on this thread.
  static bool Active();
  // Keeps `fn` to run when the innermost scope of this thread ends; a `key` already kept in it
  // keeps its first `fn`. False, keeping nothing, when no scope is open.
  static bool Defer(const void* key, std::function<void()> fn);

 private:
  EndOfBatch* outer_;
  std::vector<std::pair<const void*, std::function<void()>>> deferred_;
};

}  // namespace zolvex::util::sync

// DeferredHandOff: the one piece of work a connection thread may leave undone while it serves a
// pipelined batch of its client's requests, to be done once for the batch instead of once per
// request: a component that hands a request's effects on (the persistence queue's hand-off of
// the updates a request numbered) records it here instead of doing it at once, while the batch
// allows it (Open), and the batch does it before any of its replies can reach the client.
//
// Whoever records work must keep it safe to leave until Flush: nothing else may wait for it
// without doing it (or something equivalent) itself. Flush runs it; the socket layer calls Flush
// before every read and write of a connection, so that nothing a reply acknowledges is left
// undone once the reply is written, and nothing is left undone while the thread waits for its
// client. A batch allows deferral only for the requests that run on behalf of the thread's own
// client alone and never wait (Batch::Allow); everything else is preceded by a Flush.
//
// Thread-local: each thread has its own record, and nothing here is shared between threads.
#pragma once

namespace kv::shared::sync {

namespace internal {
struct HandOffState {
  bool open = false;
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
};
// Trivially destructible and constant-initialized: each use is a plain thread-local access.
inline thread_local constinit HandOffState tl_hand_off{};
}  // namespace internal

class DeferredHandOff {
 public:
  using Fn = void (*)(void*);

  // Whether the calling thread's current request may leave its hand-off for later.
  static bool Open() { return state().open; }
  // Records fn(arg) as the thread's work left undone. Work recorded before for another target
  // is done first (one record per thread); the same target's is merged into this one.
  static void Leave(Fn fn, void* arg) {
    State& s = state();
    if (s.fn != nullptr && (s.fn != fn || s.arg != arg)) Flush();
    s.fn = fn;
    s.arg = arg;
  }
  // Does the work left undone, if any.
  static void Flush() {
    State& s = state();
    if (s.fn == nullptr) return;
    const Fn fn = s.fn;
    void* const arg = s.arg;
    s.fn = nullptr;
    s.arg = nullptr;
    fn(arg);
  }
  // Drops the record when it is fn(arg) (the caller is doing that work itself); true when it
  // was.
  static bool Cancel(Fn fn, void* arg) {
    State& s = state();
    if (s.fn != fn || s.arg != arg) return false;
    s.fn = nullptr;
    s.arg = nullptr;
    return true;
  }
  // Whether the thread has work left undone.
  static bool Pending() { return state().fn != nullptr; }

  // The scope of one batch: deferral stays closed until Allow opens it for a request, and the
  // work left undone is done when the scope ends. Batches do not nest.
  class Batch {
   public:
    Batch() = default;
    ~Batch() {
      state().open = false;
      Flush();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Before each request: whether it may leave its hand-off for later. A request that may not
    // finds the work of the ones before it done first.
    void Allow(bool allowed) {
      if (!allowed) Flush();
      state().open = allowed;
    }
  };

 private:
  using State = internal::HandOffState;
  static State& state() { return internal::tl_hand_off; }
};

}  // namespace kv::shared::sync

#include "service/util/context/context.h"

#include <atomic>
#include <condition_variable>
#include <thread>

namespace zolvex::util::context {

namespace {
enum Reason : int { kLive = 0, kCanceled = 1, kDeadline = 2 };
}  // namespace

const base::Error& Canceled() {
  static const base::Error* const e = new base::Error("context canceled");
  return *e;
}

const base::Error& DeadlineExceeded() {
  static const base::Error* const e = new base::Error("context deadline exceeded");
  return *e;
}

struct Context::State {
  std::shared_ptr<State> parent;
  // The context whose ending this one follows: itself when it can be ended on its own
  // (WithCancel, WithDeadline), else its parent's (a value context ends exactly when its parent
  // does, so it needs no stop state, no link to the parent and no cancellation of its own);
  // nullptr when nothing along the chain can end. Kept alive by `parent`.
  State* ender = nullptr;
  // Only an ender has a stop state (a default stop_source allocates one).
  std::stop_source source{std::nostopstate};
  std::optional<Clock::time_point> deadline;
  std::atomic<int> reason{kLive};
  const void* key = nullptr;
  std::any value;
  std::mutex mu;
  std::condition_variable cv;
  // Last member: destroyed first, so the parent can no longer call into a dying state.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  // REQUIRES: this is an ender.
  void End(int why) {
    int expected = kLive;
    reason.compare_exchange_strong(expected, why);
    source.request_stop();
  }

  // Marks the context ended when its deadline has passed; true when it has ended.
  // REQUIRES: this is an ender.
  bool Check() {
    if (reason.load(std::memory_order_acquire) != kLive) return true;
    if (deadline && Clock::now() >= *deadline) {
      End(kDeadline);
      return true;
    }
    return false;
  }

  // Waits on the ender `e` until `until` or until it is cancelled (its deadline bounds
  // `until` already). REQUIRES: `e` is an ender.
  static void WaitOn(State& e, Clock::time_point until) {
    // Registered before the lock is taken: it runs at once when the stop came first, and it
    // takes the lock before notifying, so a stop after the check below is never missed.
    std::stop_callback wake(e.source.get_token(), [&e] {
      std::lock_guard g(e.mu);
      e.cv.notify_all();
    });
    std::unique_lock lock(e.mu);
    e.cv.wait_until(lock, until, [&e] { return e.source.stop_requested(); });
  }
};

std::shared_ptr<Context::State> Context::Derive(const Context& parent) {
  auto s = std::make_shared<State>();
  s->source = std::stop_source();
  s->ender = s.get();
  s->parent = parent.s_;
  if (parent.s_ != nullptr) {
    s->deadline = parent.s_->deadline;
    if (State* p = parent.s_->ender) {
      State* raw = s.get();
      // Runs at once when the parent has already been cancelled.
      s->parent_link.emplace(p->source.get_token(), std::function<void()>([raw, p] {
                               raw->End(p->reason.load(std::memory_order_acquire));
                             }));
      p->Check();
    }
  }
  return s;
}

bool Context::Done() const { return s_ != nullptr && s_->ender != nullptr && s_->ender->Check(); }

std::optional<base::Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  return s_->ender->reason.load(std::memory_order_acquire) == kDeadline ? DeadlineExceeded()
                                                                        : Canceled();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (s_ == nullptr) return std::nullopt;
  return s_->deadline;
}

std::stop_token Context::StopToken() const {
  if (s_ == nullptr || s_->ender == nullptr) return std::stop_token();
  return s_->ender->source.get_token();
}

Clock::time_point Context::Bound(Clock::time_point t) const {
  if (s_ != nullptr && s_->deadline && *s_->deadline < t) return *s_->deadline;
  return t;
}

bool Context::SleepUntil(Clock::time_point t) const {
  if (s_ == nullptr || s_->ender == nullptr) {
    std::this_thread::sleep_until(t);
    return true;
  }
  State& e = *s_->ender;
  if (e.Check()) return false;
  State::WaitOn(e, Bound(t));
  return !e.Check();
}

void Context::Wait() const {
  if (s_ == nullptr || s_->ender == nullptr) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  State& e = *s_->ender;
  while (!e.Check()) State::WaitOn(e, Bound(Clock::now() + std::chrono::hours(24)));
}

const std::any* Context::FindValue(const void* key) const {
  for (const State* s = s_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return &s->value;
  }
  return nullptr;
}

void CancelFunc::operator()() const {
  if (s_ != nullptr) s_->End(kCanceled);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = Context::Derive(parent);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = Context::Derive(parent);
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  s->Check();
  return {Context(s), CancelFunc(s)};
}

Context WithValueAny(const Context& parent, const void* key, std::any value) {
  auto s = std::make_shared<Context::State>();
  s->parent = parent.s_;
  if (parent.s_ != nullptr) {
    s->ender = parent.s_->ender;
    s->deadline = parent.s_->deadline;
  }
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

}  // namespace zolvex::util::context

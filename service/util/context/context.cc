#include "service/util/context/context.h"

#include <atomic>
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
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::atomic<int> reason{kLive};
  const void* key = nullptr;
  std::any value;
  std::mutex mu;
  std::condition_variable_any cv;
  // Last member: destroyed first, so the parent can no longer call into a dying state.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  void End(int why) {
    int expected = kLive;
    reason.compare_exchange_strong(expected, why);
    source.request_stop();
  }

  // Marks the context ended when its deadline has passed; true when it has ended.
  bool Check() {
    if (reason.load(std::memory_order_acquire) != kLive) return true;
    if (deadline && Clock::now() >= *deadline) {
      End(kDeadline);
      return true;
    }
    return false;
  }
};

std::shared_ptr<Context::State> Context::Derive(const Context& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  if (parent.s_ != nullptr) {
    s->deadline = parent.s_->deadline;
    State* raw = s.get();
    State* p = parent.s_.get();
    // Runs at once when the parent has already been cancelled.
    s->parent_link.emplace(p->source.get_token(), std::function<void()>([raw, p] {
                             raw->End(p->reason.load(std::memory_order_acquire));
                           }));
    p->Check();
  }
  return s;
}

bool Context::Done() const { return s_ != nullptr && s_->Check(); }

std::optional<base::Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  return s_->reason.load(std::memory_order_acquire) == kDeadline ? DeadlineExceeded() : Canceled();
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (s_ == nullptr) return std::nullopt;
  return s_->deadline;
}

std::stop_token Context::StopToken() const {
  if (s_ == nullptr) return std::stop_token();
  return s_->source.get_token();
}

Clock::time_point Context::Bound(Clock::time_point t) const {
  if (s_ != nullptr && s_->deadline && *s_->deadline < t) return *s_->deadline;
  return t;
}

bool Context::SleepUntil(Clock::time_point t) const {
  if (s_ == nullptr) {
    std::this_thread::sleep_until(t);
    return true;
  }
  if (s_->Check()) return false;
  {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_until(lock, s_->source.get_token(), Bound(t), [] { return false; });
  }
  return !s_->Check();
}

void Context::Wait() const {
  if (s_ == nullptr) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  while (!s_->Check()) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait_until(lock, s_->source.get_token(), Bound(Clock::now() + std::chrono::hours(24)),
                      [] { return false; });
  }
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
  auto s = Context::Derive(parent);
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

}  // namespace zolvex::util::context

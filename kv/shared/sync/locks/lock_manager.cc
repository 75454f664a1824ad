#include "kv/shared/sync/locks/lock_manager.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kv/shared/hashing/hashing.h"

namespace kv::shared::sync::locks {

namespace {
[[noreturn]] void Fatal(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  std::abort();
}

// The text between the first "{" and the first "}" after it when not empty, else the key.
std::string_view HashTag(std::string_view key) {
  size_t open = key.find('{');
  if (open == std::string_view::npos) return key;
  size_t close = key.find('}', open + 1);
  if (close == std::string_view::npos || close == open + 1) return key;
  return key.substr(open + 1, close - open - 1);
}
}  // namespace

// ---- SlotLock ----

template <typename F>
void SlotLock::ForEachSlot(F&& f) const {
  if (multi_.empty()) {
    for (uint8_t i = 0; i < n_; ++i) {
      if (i > 0 && inline_[i] == inline_[i - 1]) continue;
      f(inline_[i]);
    }
  } else {
    for (size_t i = 0; i < multi_.size(); ++i) {
      if (i > 0 && multi_[i] == multi_[i - 1]) continue;
      f(multi_[i]);
    }
  }
}

void SlotLock::Lock() {
  if (global_) m_->LockShared();
  if (write_ && !multi_.empty()) {
    LockSlotsExclusive();
    return;
  }
  ForEachSlot([this](uint64_t s) { m_->LockSlot(s, write_); });
}

// A writer of many slots that waited for one of them while holding the ones below it would make
// every writer of those wait too, and their writers in turn: with ten-key writes from many
// connections, most of them end up asleep behind a few. So the slots are tried in ascending
// order without waiting; on the first busy one everything taken is let go and the writer waits
// for that slot alone, then tries the others again while holding it. It waits only while it
// holds no slot, so no two writers wait for each other. After a few such rounds it takes the
// slots in ascending order, waiting on each, which ends whatever the others do.
void SlotLock::LockSlotsExclusive() {
  constexpr int kTryRounds = 4;
  const size_t n = multi_.size();
  // The slot this writer waited for and holds, or n.
  size_t held = n;
  for (int round = 0; round < kTryRounds; ++round) {
    size_t busy = n;
    for (size_t i = 0; i < n; ++i) {
      if (i == held || (i > 0 && multi_[i] == multi_[i - 1])) continue;
      if (!m_->TryLockSlot(multi_[i])) {
        busy = i;
        break;
      }
    }
    if (busy == n) return;
    for (size_t i = 0; i < busy; ++i) {
      if (i == held || (i > 0 && multi_[i] == multi_[i - 1])) continue;
      m_->UnlockSlot(multi_[i], true);
    }
    if (held != n) m_->UnlockSlot(multi_[held], true);
    m_->LockSlot(multi_[busy], true);
    held = busy;
  }
  if (held != n) m_->UnlockSlot(multi_[held], true);
  ForEachSlot([this](uint64_t s) { m_->LockSlot(s, true); });
}

void SlotLock::Unlock() {
  ForEachSlot([this](uint64_t s) { m_->UnlockSlot(s, write_); });
  if (global_) m_->UnlockShared();
}

std::vector<uint64_t> SlotLock::Slots() const {
  std::vector<uint64_t> out;
  ForEachSlot([&](uint64_t s) { out.push_back(s); });
  return out;
}

// ---- LockManager ----

LockManager::LockManager() = default;
LockManager::~LockManager() = default;

void LockManager::Init(size_t slots, int64_t parallelism) {
  mutex_.Lock();
  if (slots_ != nullptr) {
    mutex_.Unlock();
    Fatal("manager already initialized");
  }
  slot_count_ = std::max<size_t>(slots, 1);
  slots_ = std::make_unique<Slot[]>(slot_count_);
  if (permits_ != nullptr) {
    mutex_.Unlock();
    Fatal("semaphore already initialized");
  }
  permits_ = std::make_unique<PermitPool>(static_cast<int32_t>(kMaxParallelism));
  parallelism = std::clamp<int64_t>(parallelism, 1, kMaxParallelism);
  permits_->Release(parallelism);
  parallelism_.store(parallelism);
  mutex_.Unlock();
}

PermitPool& LockManager::Permits() const {
  if (permits_ == nullptr) Fatal("uninitialized semaphore");
  return *permits_;
}

void LockManager::PassEverySlot() {
  for (size_t i = 0; i < slot_count_; ++i) {
    slots_[i].Lock();
    slots_[i].Unlock();
  }
}

void LockManager::LockShared() {
  PermitPool& p = Permits();
  mutex_.RLock();
  p.Acquire();
}

void LockManager::UnlockShared() {
  permits_->Release();
  mutex_.RUnlock();
}

void LockManager::GlobalLocker::Lock() {
  PermitPool& p = m_->Permits();
  m_->mutex_.Lock();
  p.Acquire();
}

void LockManager::GlobalLocker::Unlock() {
  m_->permits_->Release();
  m_->mutex_.Unlock();
}

int32_t LockManager::PermitSleepersForTesting() const { return Permits().SleepersForTesting(); }

int64_t LockManager::Acquired() const { return Parallelism() - Permits().Available(); }
int64_t LockManager::Available() const { return Permits().Available(); }

uint64_t LockManager::SlotOf(std::string_view key) const {
  return hashing::MapHash(HashTag(key)) % slot_count_;
}

void LockManager::SortInline(SlotLock& l) {
  uint64_t* s = l.inline_;
  if (l.n_ >= 2 && s[0] > s[1]) std::swap(s[0], s[1]);
  if (l.n_ == 3) {
    if (s[1] > s[2]) std::swap(s[1], s[2]);
    if (s[0] > s[1]) std::swap(s[0], s[1]);
  }
}

void LockManager::SortMulti(SlotLock& l) { std::sort(l.multi_.begin(), l.multi_.end()); }

bool LockManager::SetParallelism(std::stop_token stop, int64_t count) {
  if (count < 1 || count > kMaxParallelism) return false;
  if (count == Parallelism()) return true;
  // A try never blocks shared lockers, so commands keep starting while this waits for a gap.
  int step = 0;
  while (!mutex_.TryLock()) {
    auto unit = std::chrono::microseconds(1);
    auto ceiling = std::chrono::milliseconds(10);
    auto sleep = step <= 13 ? unit * (int64_t{1} << step) : std::chrono::microseconds(ceiling);
    ++step;
    std::this_thread::sleep_for(sleep);
    if (stop.stop_requested()) return false;
  }
  const int64_t old = Parallelism();
  if (old == count) {
    mutex_.Unlock();
    return true;
  }
  PermitPool& p = Permits();
  for (int64_t taken = 0; taken < old; ++taken) {
    if (!p.AcquireCancellable(stop)) {
      p.Release(taken);
      mutex_.Unlock();
      return false;
    }
  }
  p.Release(count);
  parallelism_.store(count);
  mutex_.Unlock();
  return true;
}

// ---- Sessions ----

class Session final : public LockSession {
 public:
  explicit Session(LockManager* m) : m_(m) { m_->LockShared(); }
  ~Session() override { Close(); }

  void Close() override {
    if (open_) {
      open_ = false;
      m_->UnlockShared();
    }
  }

  void WithReadLock(std::string_view key, const std::function<void(Locker&)>& fn) override {
    WithLock(m_->KeyReadLock({key}), fn);
  }
  void WithWriteLock(std::string_view key, const std::function<void(Locker&)>& fn) override {
    WithLock(m_->KeyWriteLock({key}), fn);
  }
  void WithWriteLocks(std::span<const std::string_view> keys,
                      const std::function<void(Locker&)>& fn) override {
    WithLock(m_->KeyWriteLock(keys), fn);
  }

 private:
  // Stands for the session's key lock plus its global hold: Unlock steps out of both.
  class AwareLock final : public Locker {
   public:
    explicit AwareLock(Session* s) : s_(s) {}
    void Unlock() override {
      s_->l_->Unlock();
      s_->m_->UnlockShared();
    }
    void Lock() override {
      s_->m_->LockShared();
      s_->l_->Lock();
    }

   private:
    Session* s_;
  };

  void WithLock(SlotLock key_lock, const std::function<void(Locker&)>& fn) {
    l_ = &key_lock;
    key_lock.Lock();
    struct Done {
      Session* s;
      ~Done() {
        s->l_->Unlock();
        s->l_ = nullptr;
      }
    } done{this};
    AwareLock aware(this);
    fn(aware);
  }

  LockManager* m_;
  SlotLock* l_ = nullptr;
  bool open_ = true;
};

std::unique_ptr<LockSession> LockManager::NewSession() { return std::make_unique<Session>(this); }

}  // namespace kv::shared::sync::locks

/*
 * Counts timeouts per host in fixed time windows and blocks a host for a set period when its count
 * reaches a threshold. RecordTimeout opens windows and sets blocks, IsBlocked reads them, and
 * trusted hosts bypass both. The counts and the trusted set share one reader/writer lock, while a
 * background thread with its own mutex periodically erases ended windows.
 */
#include "service/deliver/host_blocker.h"

namespace zolvex::deliver {

hostBlockerImpl::hostBlockerImpl(ClockFn clock) : timeNow_(std::move(clock)) {
  if (!timeNow_) timeNow_ = [] { return std::chrono::system_clock::now(); };
  // Started after the clock fallback is set, because Sweep calls timeNow_ from this thread.
  janitor_ = std::thread([this] { janitorLoop(); });
}

void hostBlockerImpl::janitorLoop() {
  for (;;) {
    {
      base::MutexLock lock(janitor_mu_);
      const auto until = std::chrono::steady_clock::now() + kHostJanitorPeriod;
      // The deadline is fixed before the loop, so a spurious wakeup resumes the same wait instead
      // of extending it.
      while (!stopping_ &&
             janitor_cv_.wait_until(janitor_mu_, until) == std::cv_status::no_timeout) {
      }
      if (stopping_) return;
    }
    Sweep();
  }
}

hostBlockerImpl::~hostBlockerImpl() {
  {
    base::MutexLock lock(janitor_mu_);
    // Set under the mutex so the janitor cannot test the flag, miss the notify and sleep out the
    // period.
    stopping_ = true;
  }
  janitor_cv_.notify_all();
  janitor_.join();
}

void hostBlockerImpl::Sweep() {
  base::WriterLock lock(mu_);
  SystemTime now = timeNow_();
  for (auto it = counts_.begin(); it != counts_.end();) {
    if (now > it->second.resetAfter) {
      it = counts_.erase(it);
    } else {
      ++it;
    }
  }
}

bool hostBlockerImpl::RecordTimeout(const std::string& host) {
  base::WriterLock lock(mu_);
  if (trustedHosts_.count(host) > 0) return false;
  SystemTime now = timeNow_();
  auto [it, inserted] = counts_.try_emplace(host);
  hostCount& e = it->second;
  // Later timeouts do not move resetAfter: the window runs from its first timeout.
  if (inserted || e.resetAfter < now) e = hostCount{0, SystemTime{}, now + kHostCountWindow};
  ++e.count;
  // True means this call set a block, not merely that one is in force. The first two steps match
  // exactly; from the third on, each further timeout restarts the block.
  if (e.count == kFirstBlockCount) {
    e.unblockAfter = now + kFirstBlock;
    return true;
  }
  if (e.count == kSecondBlockCount) {
    e.unblockAfter = now + kSecondBlock;
    return true;
  }
  if (e.count >= kThirdBlockCount) {
    e.unblockAfter = now + kThirdBlock;
    return true;
  }
  return false;
}

BlockState hostBlockerImpl::IsBlocked(const std::string& host) {
  hostCount e;
  {
    base::ReaderLock lock(mu_);
    if (trustedHosts_.count(host) > 0) return {};
    auto it = counts_.find(host);
    if (it == counts_.end()) return {};
    e = it->second;
  }
  SystemTime now = timeNow_();
  // Checked before the block, so the end of the window also lifts it.
  if (now > e.resetAfter) {
    base::WriterLock lock(mu_);
    auto it = counts_.find(host);
    // Another caller may have opened a new window meanwhile: only the ended one goes.
    if (it != counts_.end() && now > it->second.resetAfter) counts_.erase(it);
    return {};
  }
  // With 20 seconds left, returns blocked with that remainder; at the exact instant of
  // unblockAfter the host still counts as blocked.
  if (!(now > e.unblockAfter)) return {true, e.unblockAfter - now, e.unblockAfter};
  return {};
}

void hostBlockerImpl::Trust(const std::string& host) {
  base::WriterLock lock(mu_);
  trustedHosts_.insert(host);
  // Lifts any current block, and a later Suspect starts from zero.
  counts_.erase(host);
}

void hostBlockerImpl::Suspect(const std::string& host) {
  base::WriterLock lock(mu_);
  trustedHosts_.erase(host);
}

std::vector<std::string> hostBlockerImpl::TrustedHosts() {
  base::ReaderLock lock(mu_);
  return {trustedHosts_.begin(), trustedHosts_.end()};
}

std::vector<Host> hostBlockerImpl::BlockedHosts() {
  base::ReaderLock lock(mu_);
  std::vector<Host> out;
  for (const auto& [h, e] : counts_) {
    // A default unblockAfter means no block was set in this window. The clock is not read, so
    // entries stay listed until erased.
    if (e.unblockAfter != SystemTime{}) out.push_back({h, e.count, e.unblockAfter, e.resetAfter});
  }
  return out;
}

std::vector<Host> hostBlockerImpl::TimeoutHosts() {
  base::ReaderLock lock(mu_);
  std::vector<Host> out;
  for (const auto& [h, e] : counts_) {
    if (e.unblockAfter == SystemTime{}) out.push_back({h, e.count, SystemTime{}, e.resetAfter});
  }
  return out;
}

std::shared_ptr<HostBlocker> NewHostBlocker(ClockFn clock) {
  return std::make_shared<hostBlockerImpl>(std::move(clock));
}

}  // namespace zolvex::deliver

/*
 * Keeps the set of monitors in step with the monitor-mode flag, and delivers command lines to
 * them. Add and Remove build a changed copy of the set and swap it in under the lock, so a
 * NotifyAll round keeps walking the set it started with. The flag is turned off only when the
 * local set is empty and no remote monitor is recorded. MonitorTxnMsgs merges two lists by number
 * to put script lines back in their place.
 */
#include "kv/clients/monitor.h"

#include <cstdio>

#include "kv/clients/client.h"
#include "kv/clients/subscription.h"

namespace kv::clients {

bool Monitor::Notify(Deadline deadline, std::stop_token stop, PushFunc fn) {
  return SendPush(*ch_, std::move(fn), deadline, stop);
}

void Monitor::Close() { ch_->DiscardAll(); }

// The first set is empty but not null, so the other methods use monitors_ without a null check.
MonitorManager::MonitorManager(Subscriptions& subs, std::atomic<bool>& monitorMode)
    : subs_(subs),
      monitors_(std::make_shared<const MonitorSet>(MonitorSet::New())),
      monitor_mode_(monitorMode) {}

bool MonitorManager::Add(const std::shared_ptr<Monitor>& monitor) {
  {
    std::unique_lock lock(lock_);
    // A duplicate leaves before the registry is told, so each monitor is counted there once.
    if (monitors_->Contains(monitor)) return false;
    auto next = std::make_shared<MonitorSet>(monitors_->Clone());
    next->Add(monitor);
    monitors_ = std::move(next);
    monitor_mode_.store(true);
  }
  // lock_ is free again here. It is not recursive, so code reached from this call could not
  // otherwise use the manager.
  subs_.onSubscribe(kMonitorChannel);
  return true;
}

bool MonitorManager::Remove(const std::shared_ptr<Monitor>& monitor) {
  {
    std::unique_lock lock(lock_);
    if (!monitors_->Contains(monitor)) return false;
    auto next = std::make_shared<MonitorSet>(monitors_->Clone());
    next->Remove(monitor);
    // The test looks at the new set, because monitors_ still holds the monitor being removed.
    if (next->Empty() && !has_remote_monitor_) monitor_mode_.store(false);
    monitors_ = std::move(next);
  }
  subs_.onUnsubscribe(kMonitorChannel);
  return true;
}

void MonitorManager::SetHasRemoteMonitor() {
  std::unique_lock lock(lock_);
  has_remote_monitor_ = true;
  monitor_mode_.store(true);
}

void MonitorManager::SetHasNoRemoteMonitor() {
  std::unique_lock lock(lock_);
  has_remote_monitor_ = false;
  // With a local monitor left the flag stays on, and the Remove that empties the set turns it off.
  if (monitors_->Empty()) monitor_mode_.store(false);
}

size_t MonitorManager::Count() const {
  std::shared_lock lock(lock_);
  return monitors_->Len();
}

std::pair<int64_t, Duration> MonitorManager::NotifyAll(std::string_view line) {
  std::shared_ptr<const MonitorSet> monitors;
  {
    std::shared_lock lock(lock_);
    // Copying the pointer keeps this set alive without the lock, so waiting on a full queue does
    // not block Add or Remove. A monitor removed during the round may still get the line.
    monitors = monitors_;
  }
  if (monitors->Empty()) return {0, Duration{0}};
  // Set once for the round: if the first monitor takes 25 s to accept the line, the next ones
  // share the remaining 5 s.
  const Deadline deadline = Clock::now() + kMonitorRoundTimeout;
  // The queued functions run later, when the caller's view may be gone, so they share one owned
  // copy.
  auto text = std::make_shared<const std::string>(line);
  int64_t tried = 0;
  Duration spent{0};
  bool failed = false;
  monitors->ForEach([&](const std::shared_ptr<Monitor>& m) {
    // The callback has no result with which to end the walk, so later monitors are skipped here.
    // With three monitors and the second one full, tried is 2.
    if (failed) return;
    const auto start = Clock::now();
    const bool ok = m->Notify(deadline, {}, [text](Client& c) { c.WriteInline(*text); });
    spent += std::chrono::duration_cast<Duration>(Clock::now() - start);
    ++tried;
    if (!ok) failed = true;
  });
  return {tried, spent};
}

void MonitorTxnMsgs::EnqueueMsg(std::string line) { msgs_.push_back({std::move(line), 0}); }

uint64_t MonitorTxnMsgs::MarkNestedMsgSeq() {
  // Counting starts at 1 because 0 marks an ordinary line.
  ++seq_;
  msgs_.push_back({std::string(), seq_});
  return seq_;
}

void MonitorTxnMsgs::MarkNestedMsgStart(uint64_t seq) {
  nested_msgs_.push_back({std::string(), seq});
}

void MonitorTxnMsgs::EnqueueNestedMsg(std::string line) {
  nested_msgs_.push_back({std::move(line), 0});
}

// Both lists are walked once, in rising number order. With held lines EVAL1, placeholder 1, EVAL2,
// placeholder 2 and nested marker 2, x, placeholder 1 finds marker 2 and sends nothing, then
// placeholder 2 sends x.
void MonitorTxnMsgs::ConsumeAll(const std::function<void(const std::string&)>& send) {
  size_t nested = 0;  // first unconsumed element of nested_msgs_
  for (const auto& m : msgs_) {
    if (m.seq == 0) {
      send(m.msg);
      continue;
    }
    // Lines ahead of this placeholder's marker come from a script that holds no placeholder:
    // it was queued while no monitor existed, so neither its own line nor its commands' lines
    // are shown.
    while (nested < nested_msgs_.size() && nested_msgs_[nested].seq < m.seq) ++nested;
    if (nested >= nested_msgs_.size() || nested_msgs_[nested].seq > m.seq) {
      continue;  // that script ran no echoed command
    }
    ++nested;
    // A script's lines end at the next marker, whose number is not 0.
    while (nested < nested_msgs_.size() && nested_msgs_[nested].seq == 0) {
      send(nested_msgs_[nested].msg);
      ++nested;
    }
  }
  msgs_.clear();
  nested_msgs_.erase(nested_msgs_.begin(), nested_msgs_.begin() + static_cast<ptrdiff_t>(nested));
  seq_ = 0;
}

void MonitorTxnMsgs::reset() {
  msgs_.clear();
  nested_msgs_.clear();
  seq_ = 0;
}

}  // namespace kv::clients

#include "kv/clients/monitor.h"

#include <cstdio>
#include <stdexcept>

#include "kv/clients/client.h"
#include "kv/clients/subscription.h"

namespace kv::clients {

bool Monitor::Notify(Deadline deadline, std::stop_token stop, PushFunc fn) {
  return ch_->SendUntil(std::move(fn), deadline, stop);
}

void Monitor::Close() { ch_->DiscardAll(); }

MonitorManager::MonitorManager(Subscriptions& subs, std::atomic<bool>& monitorMode)
    : subs_(subs),
      monitors_(std::make_shared<const MonitorSet>(MonitorSet::New())),
      monitorMode_(monitorMode) {}

bool MonitorManager::Add(const std::shared_ptr<Monitor>& monitor) {
  {
    std::unique_lock lock(lock_);
    if (monitors_->Contains(monitor)) return false;
    auto next = std::make_shared<MonitorSet>(monitors_->Clone());
    next->Add(monitor);
    monitors_ = std::move(next);
    monitorMode_.store(true);
  }
  subs_.onSubscribe(kMonitorChannel);
  return true;
}

bool MonitorManager::Remove(const std::shared_ptr<Monitor>& monitor) {
  {
    std::unique_lock lock(lock_);
    if (!monitors_->Contains(monitor)) return false;
    auto next = std::make_shared<MonitorSet>(monitors_->Clone());
    next->Remove(monitor);
    if (next->Empty() && !hasRemoteMonitor_) monitorMode_.store(false);
    monitors_ = std::move(next);
  }
  subs_.onUnsubscribe(kMonitorChannel);
  return true;
}

void MonitorManager::SetHasRemoteMonitor() {
  std::unique_lock lock(lock_);
  hasRemoteMonitor_ = true;
  monitorMode_.store(true);
}

void MonitorManager::SetHasNoRemoteMonitor() {
  std::unique_lock lock(lock_);
  hasRemoteMonitor_ = false;
  if (monitors_->Empty()) monitorMode_.store(false);
}

size_t MonitorManager::Count() const {
  std::shared_lock lock(lock_);
  return monitors_->Len();
}

std::pair<int64_t, Duration> MonitorManager::NotifyAll(std::string_view line) {
  std::shared_ptr<const MonitorSet> monitors;
  {
    std::shared_lock lock(lock_);
    monitors = monitors_;
  }
  if (monitors->Empty()) return {0, Duration{0}};
  const Deadline deadline = Clock::now() + kMonitorRoundTimeout;
  auto text = std::make_shared<const std::string>(line);
  int64_t tried = 0;
  Duration spent{0};
  bool failed = false;
  monitors->ForEach([&](const std::shared_ptr<Monitor>& m) {
    if (failed) return;
    const auto start = Clock::now();
    const bool ok = m->Notify(deadline, {}, [text](Client& c) { c.WriteInline(*text); });
    spent += std::chrono::duration_cast<Duration>(Clock::now() - start);
    ++tried;
    if (!ok) failed = true;
  });
  return {tried, spent};
}

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 32) : a[i];
    const char y = (b[i] >= 'a' && b[i] <= 'z') ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string FormatMonitorLine(std::chrono::system_clock::time_point when, std::string_view addr,
                              std::string_view name, std::span<const std::string> args) {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  char head[40];
  const int n =
      std::snprintf(head, sizeof head, "%lld.%06lld", static_cast<long long>(us / 1000000),
                    static_cast<long long>(us % 1000000));
  std::string line(head, static_cast<size_t>(n));
  line += " [0 ";
  line += addr;
  line += "] ";
  AppendQuoted(line, name);
  std::vector<bool> redact(args.size(), false);
  if (EqualsIgnoreCase(name, "AUTH")) {
    redact.assign(args.size(), true);
  } else if (EqualsIgnoreCase(name, "HELLO")) {
    // HELLO [protover [AUTH username password] [SETNAME clientname]]
    for (size_t i = 1; i < args.size();) {
      if (EqualsIgnoreCase(args[i], "AUTH") && i + 2 < args.size()) {
        redact[i + 1] = redact[i + 2] = true;
        i += 3;
      } else if (EqualsIgnoreCase(args[i], "AUTH") && i + 1 < args.size()) {
        redact[i + 1] = true;  // a truncated AUTH clause still never shows its secret
        i += 2;
      } else if (EqualsIgnoreCase(args[i], "SETNAME")) {
        i += 2;
      } else {
        ++i;
      }
    }
  }
  for (size_t i = 0; i < args.size(); ++i) {
    line.push_back(' ');
    AppendQuoted(line, redact[i] ? kRedacted : std::string_view(args[i]));
  }
  return line;
}

void MonitorTxnMsgs::EnqueueMsg(std::string line) { msgs_.push_back({std::move(line), 0}); }

uint64_t MonitorTxnMsgs::MarkNestedMsgSeq() {
  ++seq_;
  msgs_.push_back({std::string(), seq_});
  return seq_;
}

void MonitorTxnMsgs::MarkNestedMsgStart(uint64_t seq) {
  nestedMsgs_.push_back({std::string(), seq});
}

void MonitorTxnMsgs::EnqueueNestedMsg(std::string line) {
  nestedMsgs_.push_back({std::move(line), 0});
}

void MonitorTxnMsgs::ConsumeAll(const std::function<void(const std::string&)>& send) {
  size_t nested = 0;  // first unconsumed element of nestedMsgs_
  for (const auto& m : msgs_) {
    if (m.seq == 0) {
      send(m.msg);
      continue;
    }
    if (nested >= nestedMsgs_.size()) continue;
    const uint64_t head = nestedMsgs_[nested].seq;
    if (head == m.seq) {
      ++nested;
      while (nested < nestedMsgs_.size() && nestedMsgs_[nested].seq == 0) {
        send(nestedMsgs_[nested].msg);
        ++nested;
      }
    } else if (head > m.seq) {
      continue;  // that script ran no echoed command
    } else {
      throw std::logic_error(kErrMissingNestedSeq);
    }
  }
  msgs_.clear();
  nestedMsgs_.erase(nestedMsgs_.begin(), nestedMsgs_.begin() + static_cast<ptrdiff_t>(nested));
  seq_ = 0;
}

void MonitorTxnMsgs::reset() {
  msgs_.clear();
  nestedMsgs_.clear();
  seq_ = 0;
}

}  // namespace kv::clients

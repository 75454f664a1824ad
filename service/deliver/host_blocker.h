// HostBlocker keeps a node from sending to destinations that keep timing out: it counts the
// transport time-outs of each host in a one-hour window and, at the 100th, 150th and from the
// 175th time-out on, refuses deliveries to that host for 2, 6 and 10 minutes, without a
// connection being opened. One per node, shared by every Deliverer; the admin interface reads its
// lists and marks hosts as trusted (never blocked) or suspect again. State is in memory only.
//
// A host is the text a deliverer passes: the URL's host with the port when the URL names one.
//
// Internally synchronised (one reader-writer lock over both maps); safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace zolvex::deliver {

using SystemTime = std::chrono::system_clock::time_point;
using ClockFn = std::function<SystemTime()>;

// The outward view of one host's entry.
struct Host {
  std::string Url;
  int64_t Count = 0;
  SystemTime UnblockAfter{};  // the zero time while never blocked in this window
  SystemTime ResetAfter{};
};

struct BlockState {
  bool blocked = false;
  std::chrono::nanoseconds remaining{0};
  SystemTime until{};
};

class HostBlocker {
 public:
  virtual ~HostBlocker() = default;
  virtual std::vector<Host> BlockedHosts() = 0;
  virtual BlockState IsBlocked(const std::string& host) = 0;
  // Counts one time-out; true when this one blocked the host or renewed its block.
  virtual bool RecordTimeout(const std::string& host) = 0;
  virtual void Suspect(const std::string& host) = 0;
  virtual std::vector<Host> TimeoutHosts() = 0;
  virtual void Trust(const std::string& host) = 0;
  virtual std::vector<std::string> TrustedHosts() = 0;
};

inline constexpr std::chrono::hours kHostCountWindow{1};
inline constexpr int64_t kFirstBlockCount = 100;
inline constexpr int64_t kSecondBlockCount = 150;
inline constexpr int64_t kThirdBlockCount = 175;
inline constexpr std::chrono::minutes kFirstBlock{2};
inline constexpr std::chrono::minutes kSecondBlock{6};
inline constexpr std::chrono::minutes kThirdBlock{10};
inline constexpr std::chrono::minutes kHostJanitorPeriod{10};

class hostBlockerImpl final : public HostBlocker {
 public:
  // Starts the janitor, which runs until the blocker is destroyed.
  explicit hostBlockerImpl(ClockFn clock);
  ~hostBlockerImpl() override;
  hostBlockerImpl(const hostBlockerImpl&) = delete;
  hostBlockerImpl& operator=(const hostBlockerImpl&) = delete;

  std::vector<Host> BlockedHosts() override;
  BlockState IsBlocked(const std::string& host) override;
  bool RecordTimeout(const std::string& host) override;
  void Suspect(const std::string& host) override;
  std::vector<Host> TimeoutHosts() override;
  void Trust(const std::string& host) override;
  std::vector<std::string> TrustedHosts() override;

  // One janitor sweep: drops the entries whose window has ended.
  void Sweep();

 private:
  struct hostCount {
    int64_t count = 0;
    SystemTime unblockAfter{};
    SystemTime resetAfter{};
  };

  void janitorLoop();

  base::SharedMutex mu_;
  std::map<std::string, hostCount> counts_ ZV_GUARDED_BY(mu_);
  ClockFn timeNow_;
  std::set<std::string> trustedHosts_ ZV_GUARDED_BY(mu_);

  base::Mutex janitor_mu_;
  std::condition_variable_any janitor_cv_;
  bool stopping_ ZV_GUARDED_BY(janitor_mu_) = false;
  std::thread janitor_;
};

// The node's blocker on `clock` (the system clock when empty).
std::shared_ptr<HostBlocker> NewHostBlocker(ClockFn clock = {});

}  // namespace zolvex::deliver

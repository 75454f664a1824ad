// The network server's metrics record, its checkpoint and restore, and header telemetry.
#include <ctime>

#include "kv/tcp/server.h"
#include "kv/tcp/server_internal.h"

namespace kv::tcp {

using namespace std::chrono_literals;
using namespace internal;
using shared::protocol::Reader;

// Keeps traffic in two parts: the daily counters hold today's, and the monthly ones hold only the
// earlier days of the month, so every reported monthly figure is the sum of both. The daily reset
// moves the first part into the second, and a restore splits a saved record back the same way. The
// checkpoint record is the base that the live record extends. Counters are read one by one without
// a common lock, so a record is not a single instant's snapshot; only the telemetry map needs its
// mutex.
metrics::ClientMetrics Server::ClientCheckpointMetrics() const {
  metrics::ClientMetrics m;
  m.TotalClientCount = conns_.totalConnCount.load();
  m.IdleClientCount = conns_.idleConnCount.load();
  m.EvictedClientCount = conns_.evictedConnCount.load();
  m.DailyFailedClientCount = conns_.dailyFailedConnCount.load();
  m.ProxyTLSTermCount = conns_.proxyTlsCount.load();
  m.LastConnCloseTimeSeconds = conns_.lastConnCloseTimeSeconds.load();
  m.TLSErrorCount = conns_.tlsErrorCount.load();
  m.DailyIngressCredits = daily_in_.load();
  m.DailyEgressCredits = daily_out_.load();
  m.MonthlyIngressCredits = m.DailyIngressCredits + monthly_in_.load();
  m.MonthlyEgressCredits = m.DailyEgressCredits + monthly_out_.load();
  m.PipelineRequests = pipeline_requests_.load();
  m.OverSizeRequests = over_size_requests_.load();
  base::MutexLock g(telemetry_->mu);
  m.RestTelemetry = telemetry_->names;
  return m;
}

metrics::ClientMetrics Server::ClientMetrics() {
  metrics::ClientMetrics m = ClientCheckpointMetrics();
  m.CurrentClientCount = conns_.currentConnCount.load();
  m.RestConnCount = rest_->ConnCount();
  m.RestRequests = rest_->Requests();
  m.RestAuthFailures = rest_->AuthFailures();
  m.RestOverSizeRequests = over_size_requests_.load();
  m.RestCommands = rest_->CommandCounts();
  m.DailyUsedCredits = m.DailyEgressCredits + m.DailyIngressCredits;
  m.MonthlyUsedCredits = m.MonthlyEgressCredits + m.MonthlyIngressCredits;
  m.UsedCreditsPerSecond = bandwidth_->UsageRate();
  m.RequestsPerSecond = rate_limiter_->UsageRate();
  m.LastMaxResponseLatency = max_response_latency_.load();
  // Both copies are taken up front, and the functions returned with them run only after the last
  // use of the copies.
  auto w = w_hist_->Copy();
  auto r = r_hist_->Copy();
  if (r.first) m.ReadServiceLatency.Set(*r.first);
  if (w.first) {
    m.WriteServiceLatency.Set(*w.first);
    // Merging changes the write copy, so the write-only figures must be set before it.
    if (r.first) w.first->Merge(*r.first);
    m.ServiceLatency.Set(*w.first);
  }
  s_hist_->SummaryTo(m.SimpleServiceLatency);
  if (r.second) r.second();
  if (w.second) w.second();
  return m;
}

metrics::LatencyHistograms Server::LatencyHistograms() {
  metrics::LatencyHistograms out;
  auto w = w_hist_->Copy();
  if (w.first) {
    // Reads are merged into the copy, not into w_hist_, which is summarised on its own below.
    r_hist_->MergeTo(*w.first);
    out.LastTenMinutes.Set(*w.first);
  }
  r_hist_->SummaryTo(out.LastTenMinutesReads);
  w_hist_->SummaryTo(out.LastTenMinutesWrites);
  s_hist_->SummaryTo(out.LastTenMinutesSimple);
  if (w.second) w.second();
  return out;
}

void Server::RestoreMetrics(std::chrono::system_clock::time_point saved,
                            const metrics::ClientMetrics& m) {
  // Midnight of today and the first of this month, local time.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const auto day = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  tm.tm_mday = 1;
  // The first mktime filled in today's daylight-saving flag; the first of the month may differ, so
  // it is left open again.
  tm.tm_isdst = -1;
  const auto month = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  uint64_t mon_in = m.MonthlyIngressCredits, mon_out = m.MonthlyEgressCredits;
  if (saved > day) {
    conns_.dailyFailedConnCount.store(m.DailyFailedClientCount);
    over_size_requests_.store(m.OverSizeRequests);
    daily_in_.store(m.DailyIngressCredits);
    daily_out_.store(m.DailyEgressCredits);
    {
      base::MutexLock g(telemetry_->mu);
      for (const auto& [name, values] : m.RestTelemetry) telemetry_->names[name] = values;
    }
    // The saved monthly figure includes the daily one just restored, which would otherwise count
    // twice: 110 saved with 10 daily stores 100, reported as 110 again. The min keeps the unsigned
    // difference from wrapping below zero.
    mon_in -= std::min(mon_in, m.DailyIngressCredits);
    mon_out -= std::min(mon_out, m.DailyEgressCredits);
  }
  // For a record from an earlier day of this month nothing was subtracted, so its whole monthly
  // figure becomes the earlier days' part.
  if (saved > month) {
    monthly_in_.store(mon_in);
    monthly_out_.store(mon_out);
  }
  conns_.totalConnCount.store(m.TotalClientCount);
  conns_.idleConnCount.store(m.IdleClientCount);
  conns_.evictedConnCount.store(m.EvictedClientCount);
  conns_.lastConnCloseTimeSeconds.store(m.LastConnCloseTimeSeconds);
  conns_.tlsErrorCount.store(m.TLSErrorCount);
  conns_.proxyTlsCount.store(m.ProxyTLSTermCount);
  pipeline_requests_.store(m.PipelineRequests);
}

void Server::TrackClient(const std::string& lib, const std::string& ver) {
  telemetry_->TrackClient(lib, ver);
}

void Server::ResetDailyMetrics() {
  LogDebug("Resetting daily metrics...");
  // exchange reads and clears in one step, so bytes counted meanwhile land in either the old day
  // or the new one.
  monthly_in_.fetch_add(daily_in_.exchange(0));
  monthly_out_.fetch_add(daily_out_.exchange(0));
  {
    base::MutexLock g(telemetry_->mu);
    telemetry_->names.clear();
  }
  conns_.dailyFailedConnCount.store(0);
  over_size_requests_.store(0);
}

// Leaves today's counters alone, so they still count towards the new month unless
// ResetDailyMetrics has folded them in first.
void Server::ResetMonthlyMetrics() {
  LogDebug("Resetting monthly metrics...");
  monthly_in_.store(0);
  monthly_out_.store(0);
}
}  // namespace kv::tcp

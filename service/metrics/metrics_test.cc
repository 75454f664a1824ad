#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "service/logging/capture_sink.h"
#include "service/metrics/handler_metrics.h"
#include "service/metrics/telemetry.h"

namespace zolvex::metrics {
namespace {

using namespace std::chrono_literals;
using Headers = std::map<std::string, std::vector<std::string>>;

TEST(HandlerMetricsTest, EmptyAndRecordedReports) {
  HandlerMetrics m;
  EXPECT_EQ(m.HistogramWindow(), 10min);
  auto empty = m.GetLatencyHistogram();
  EXPECT_EQ(empty.LastOneHour.Count, 0);
  EXPECT_EQ(empty.LastTenMinutes.Count, 0);
  EXPECT_EQ(empty.PercentileUnit, "nanoseconds");
  EXPECT_GT(empty.UnixSeconds, 1700000000);

  m.RecordLatency(std::chrono::system_clock::now() - 20ms);
  m.RecordSleep(100ms);
  m.RecordSleep(200ms);
  auto lat = m.GetLatencyHistogram();
  EXPECT_EQ(lat.LastOneHour.Count, 1);
  EXPECT_GE(lat.LastOneHour.Min, 19000000);
  auto sleep = m.GetSleepHistogram();
  EXPECT_EQ(sleep.LastTenMinutes.Count, 2);
  m.RotateHistogram();
  sleep = m.GetSleepHistogram();
  EXPECT_EQ(sleep.LastTenMinutes.Count, 0);
  EXPECT_EQ(sleep.LastOneHour.Count, 2);
  EXPECT_EQ(m.GetLatencyHistogram().LastTenMinutes.Count, 0);
}

TEST(RequestMetricsTest, FilterChoosesTheHistogram) {
  RequestMetrics m;
  m.RecordLogDuration(true, 5ms);
  m.RecordLogDuration(false, 6ms);
  m.RecordLogDuration(false, 7ms);
  EXPECT_EQ(m.LogHistogram().LastOneHour.Count, 1);
  EXPECT_EQ(m.SimpleLogHistogram().LastOneHour.Count, 2);
  m.RotateHistogram();
  EXPECT_EQ(m.SimpleLogHistogram().LastTenMinutes.Count, 0);
}

TEST(TelemetryTest, NoSdkHeaderCountsNothing) {
  Telemetry t;
  t.Track("u1", Headers{{"Nelvora-Telemetry-Runtime", {"node18"}}});
  t.Track("u1", Headers{{"Nelvora-Telemetry-Sdk", {""}}, {"Nelvora-Telemetry-Runtime", {"x"}}});
  EXPECT_TRUE(t.ToMap().empty());
}

TEST(TelemetryTest, CountsAndSummary) {
  Telemetry t;
  Headers h = {{"nelvora-telemetry-sdk", {"js-2.0"}},
               {"Nelvora-Telemetry-Runtime", {"node18, bun"}},
               {"NELVORA-TELEMETRY-OTHER-SDK", {"ignored"}},
               {"Content-Type", {"text/plain"}}};
  t.Track("u1", h);
  auto all = t.ToMap();
  ASSERT_EQ(all.size(), 1u);
  const Counts& c = all["u1"];
  EXPECT_EQ(c.size(), 2u);
  EXPECT_EQ(c.at("js-2.0-Runtime-node18"), 1u);
  EXPECT_EQ(c.at("js-2.0-Runtime-bun"), 1u);

  auto sink = std::make_shared<logging::CaptureSink>();
  TelemetryReport r = SummarizeTelemetry(c, logging::CaptureLogger(sink));
  EXPECT_EQ(r.size(), 5u);
  EXPECT_EQ(r["SDK"], (std::map<std::string, uint64_t>{{"js-2.0", 2}}));
  EXPECT_EQ(r["Runtime"], (std::map<std::string, uint64_t>{{"node18", 1}, {"bun", 1}}));
  EXPECT_TRUE(r["Platform"].empty());
  EXPECT_TRUE(sink->Lines().empty());
}

TEST(TelemetryTest, UnknownKeysAreLoggedAndLeftOut) {
  auto sink = std::make_shared<logging::CaptureSink>();
  Counts c = {{"js-Other-x", 3}, {"py-1, go-2-Platform-linux", 2}};
  TelemetryReport r = SummarizeTelemetry(c, logging::CaptureLogger(sink));
  EXPECT_EQ(r.size(), 5u);
  EXPECT_EQ(sink->Count("unknown format for telemetry -> js-Other-x"), 1);
  EXPECT_EQ(sink->Count("\"level\":\"error\""), 1);
  EXPECT_EQ(r["SDK"], (std::map<std::string, uint64_t>{{"py-1", 2}, {"go-2", 2}}));
  EXPECT_EQ(r["Platform"], (std::map<std::string, uint64_t>{{"linux", 2}}));
  EXPECT_TRUE(r["Agent"].empty());
}

TEST(TelemetryTest, ConcurrentTrackingLosesNoCount) {
  Telemetry t;
  Headers h = {{"Nelvora-Telemetry-Sdk", {"go-1"}}, {"Nelvora-Telemetry-Agent", {"a"}}};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 2000; ++j) t.Track(i % 2 ? "u1" : "u2", h);
    });
  }
  for (auto& th : threads) th.join();
  auto all = t.ToMap();
  EXPECT_EQ(all["u1"]["go-1-Agent-a"] + all["u2"]["go-1-Agent-a"], 16000u);
}

TEST(TelemetryTest, SubtractKeepsWhatWasAddedAfterTheSnapshot) {
  Telemetry t;
  Headers h{{"Nelvora-Telemetry-Sdk", {"js@1"}}, {"Nelvora-Telemetry-Runtime", {"node"}}};
  t.Track("u1", h);
  t.Track("u1", h);
  auto stored = t.ToMap();
  t.Track("u1", h);  // after the snapshot
  t.Subtract(stored);
  auto left = t.ToMap();
  ASSERT_EQ(left["u1"].size(), 1u);
  EXPECT_EQ(left["u1"]["js@1-Runtime-node"], 1u);
  t.Subtract(left);
  EXPECT_TRUE(t.ToMap()["u1"].empty());
}

TEST(CanonicalHeaderKeyTest, Forms) {
  EXPECT_EQ(CanonicalHeaderKey("nelvora-telemetry-runtime"), "Nelvora-Telemetry-Runtime");
  EXPECT_EQ(CanonicalHeaderKey("X-SDK"), "X-Sdk");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

}  // namespace
}  // namespace zolvex::metrics

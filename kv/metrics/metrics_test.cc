/*
 * Checks that recomputing derived metrics overwrites stale results, divides by the entry count
 * only when it is positive, and reaches the nested groups while leaving plain inputs as they were.
 */
#include "kv/metrics/metrics.h"

#include <gtest/gtest.h>

namespace kv::metrics {
namespace {

TEST(MetricsTest, DerivedFields) {
  StoreMetrics s;
  s.MemoryUsage = 10;
  s.EntryCount = 0;
  // The stale 99 shows that a zero count stores 0 rather than leaving the field alone.
  s.AverageEntrySize = 99;
  s.PopulateDerivedFields();
  EXPECT_EQ(s.AverageEntrySize, 0);
  s.EntryCount = -4;
  s.PopulateDerivedFields();
  EXPECT_EQ(s.AverageEntrySize, 0);
  s.EntryCount = 3;
  s.PopulateDerivedFields();
  EXPECT_EQ(s.AverageEntrySize, 3);

  Metrics m;
  m.Commands.DailyProcessedCommands = 10;
  m.Commands.DailyWriteCommands = 4;
  m.Commands.TotalProcessedCommands = 2;
  m.Commands.WriteCommands = 3;  // wraps, as unsigned counters do
  m.Clients.DailyIngressCredits = 5;
  m.Clients.DailyEgressCredits = 6;
  m.Clients.MonthlyIngressCredits = 50;
  m.Clients.MonthlyEgressCredits = 60;
  m.Persistence.EntryCount = 4;
  m.Persistence.TotalDataSize = 10;
  m.ACL.Count = 2;
  m.ACL.Logins["default"] = 7;
  // One call on the outer object fills the nested groups: reads are processed minus writes (10 - 4
  // = 6), and the average truncates (10 / 4 = 2).
  m.PopulateDerivedFields();
  EXPECT_EQ(m.Commands.DailyReadCommands, 6u);
  EXPECT_EQ(m.Commands.ReadCommands, UINT64_MAX);
  EXPECT_EQ(m.Clients.DailyUsedCredits, 11u);
  EXPECT_EQ(m.Clients.MonthlyUsedCredits, 110u);
  EXPECT_EQ(m.Persistence.AverageEntrySize, 2);
  EXPECT_EQ(m.ACL.Count, 2);
  EXPECT_EQ(m.ACL.Logins.at("default"), 7u);
  EXPECT_EQ(m.Commands.DailyProcessedCommands, 10u);
}

}  // namespace
}  // namespace kv::metrics

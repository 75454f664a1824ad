/*
 * Fills in the sums, differences and averages of the metric records from counters already stored
 * in them. Metrics passes the call on to its parts, and each part reads only its own fields, so
 * the order of those calls does not matter.
 */
#include "kv/metrics/metrics.h"

namespace kv::metrics {

void ClientMetrics::PopulateDerivedFields() {
  DailyUsedCredits = DailyEgressCredits + DailyIngressCredits;
  MonthlyUsedCredits = MonthlyEgressCredits + MonthlyIngressCredits;
}

void CommandMetrics::PopulateDerivedFields() {
  // Unsigned subtraction: writes must also be counted as processed. With 10 processed and 4 writes
  // this gives 6, but more writes than processed would wrap to a huge number.
  DailyReadCommands = DailyProcessedCommands - DailyWriteCommands;
  ReadCommands = TotalProcessedCommands - WriteCommands;
}

void StoreMetrics::PopulateDerivedFields() {
  AverageEntrySize = 0;
  if (EntryCount > 0) {
    AverageEntrySize = static_cast<int64_t>(MemoryUsage / static_cast<uint64_t>(EntryCount));
  }
}

void PersistenceMetrics::PopulateDerivedFields() {
  AverageEntrySize = 0;
  if (EntryCount > 0) {
    AverageEntrySize = static_cast<int64_t>(TotalDataSize / static_cast<uint64_t>(EntryCount));
  }
}

void Metrics::PopulateDerivedFields() {
  Clients.PopulateDerivedFields();
  Commands.PopulateDerivedFields();
  Persistence.PopulateDerivedFields();
  InMemory.PopulateDerivedFields();
}

}  // namespace kv::metrics

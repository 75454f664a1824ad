// Cost of the checks that run before every command and key access.
#include <benchmark/benchmark.h>

#include "kv/acls/acl.h"
#include "kv/acls/definitions.h"
#include "kv/commands/table.h"

namespace kv::acls {
namespace {

// Builds the record from SETUSER-style rules; dereferencing Apply's result relies on these fixed
// rules being accepted.
std::unique_ptr<AclImpl> Record() {
  Definitions defs;
  ChangeSet cs;
  cs.Commands = {"+@read", "-keys", "+set"};
  cs.KeyPatterns = {"~cache:*", "~session:*", "~user:?"};
  return std::move(*defs.Apply("bench", cs));
}

// Times the bare record, without the epoch section and the atomic load, as a baseline for the
// proxy runs below.
void BM_ImplAllowCommand(benchmark::State& state) {
  auto rec = Record();
  const uint16_t get = commands::Lookup("GET").ID();
  for (auto _ : state) benchmark::DoNotOptimize(rec->AllowCommand(get));
}
BENCHMARK(BM_ImplAllowCommand);

void BM_ProxyAllowCommand(benchmark::State& state) {
  // A function static, so the threads of a run share one proxy and read the same record.
  static AclProxy* proxy = new AclProxy(Record());
  const uint16_t get = commands::Lookup("GET").ID();
  for (auto _ : state) benchmark::DoNotOptimize(proxy->AllowCommand(get));
}
BENCHMARK(BM_ProxyAllowCommand)->Threads(1)->Threads(4);

void BM_ProxyAllowKeyAccess(benchmark::State& state) {
  static AclProxy* proxy = new AclProxy(Record());
  // Fits ~session:* and neither of the other two patterns, so the check has to match globs.
  const std::string key = "session:4f1c2a";
  for (auto _ : state) benchmark::DoNotOptimize(proxy->AllowKeyAccess(key));
}
BENCHMARK(BM_ProxyAllowKeyAccess)->Threads(1)->Threads(4);

}  // namespace
}  // namespace kv::acls

BENCHMARK_MAIN();

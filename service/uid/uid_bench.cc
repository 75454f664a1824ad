// Cost of the identifiers every publish makes: a message id (a check-encoded nonce inside a
// Base58 record), the check encoding alone and plain Base58 of a message id's bytes.
#include <benchmark/benchmark.h>

#include "service/uid/base58.h"
#include "service/uid/uid.h"

namespace zolvex::uid {
namespace {

void BM_NewMessageId(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewMessageId("dev-db-0001"));
}
BENCHMARK(BM_NewMessageId);

void BM_New(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(New());
}
BENCHMARK(BM_New);

void BM_Base58Encode40(benchmark::State& state) {
  std::string bytes(40, '\x5a');
  for (auto _ : state) benchmark::DoNotOptimize(Base58Encode(bytes));
}
BENCHMARK(BM_Base58Encode40);

}  // namespace
}  // namespace zolvex::uid

BENCHMARK_MAIN();

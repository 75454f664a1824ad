// Cost of validating a publish's destination: the same URL again on one thread (what a stream
// of publishes to one endpoint asks), and URLs that change with every call, for an address and
// for a host name.
#include <benchmark/benchmark.h>

#include <string>

#include "service/validation/url_validator.h"

namespace zolvex::validation {
namespace {

void BM_SameAddressUrl(benchmark::State& state) {
  auto v = *URLValidator::New(true, {}, {});
  for (auto _ : state) benchmark::DoNotOptimize(v.Validate("http://127.0.0.1:41234/r/delayed"));
}
BENCHMARK(BM_SameAddressUrl);

void BM_ChangingAddressUrls(benchmark::State& state) {
  auto v = *URLValidator::New(true, {}, {});
  std::string urls[2] = {"http://127.0.0.1:41234/r/delayed", "http://127.0.0.1:41234/r/other"};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(v.Validate(urls[++i & 1]));
}
BENCHMARK(BM_ChangingAddressUrls);

// A host name (what most destinations are): resolved by the system resolver.
void BM_SameNameUrl(benchmark::State& state) {
  auto v = *URLValidator::New(true, {}, {});
  for (auto _ : state) benchmark::DoNotOptimize(v.Validate("http://localhost:41234/r/delayed"));
}
BENCHMARK(BM_SameNameUrl);

void BM_ChangingNameUrls(benchmark::State& state) {
  auto v = *URLValidator::New(true, {}, {});
  std::string urls[2] = {"http://localhost:41234/r/delayed", "http://localhost:41234/r/other"};
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(v.Validate(urls[++i & 1]));
}
BENCHMARK(BM_ChangingNameUrls);

}  // namespace
}  // namespace zolvex::validation

BENCHMARK_MAIN();

// Cost of validating a publish's destination: the same address URL again on one thread (what a
// stream of publishes to one endpoint asks), and URLs that change with every call.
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

}  // namespace
}  // namespace zolvex::validation

BENCHMARK_MAIN();

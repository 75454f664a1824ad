// Costs of the JSON document helpers on a document of about 100 bytes, the size the command
// benchmarks use: reading text, writing compact and indented text, parsing a path, walking it
// and evaluating it for a read.
#include <benchmark/benchmark.h>

#include <string>

#include "kv/util/json/eval.h"
#include "kv/util/json/path.h"
#include "kv/util/json/text.h"
#include "kv/util/json/walker.h"
#include "kv/util/json/writer.h"

namespace kv::util::json {
namespace {

const std::string kDoc =
    R"({"name":"sensor-17","tags":["a","b","c"],"reading":{"value":21.5,"unit":"C"},"ok":true,"n":42})";

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Parse(kDoc));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDoc.size()));
}
BENCHMARK(BM_Parse);

void BM_WriteCompact(benchmark::State& state) {
  const Value v = *Parse(kDoc);
  for (auto _ : state) benchmark::DoNotOptimize(WriteCompact(v));
}
BENCHMARK(BM_WriteCompact);

void BM_WriteIndented(benchmark::State& state) {
  const Value v = *Parse(kDoc);
  for (auto _ : state) benchmark::DoNotOptimize(WriteIndented(v));
}
BENCHMARK(BM_WriteIndented);

void BM_ParsePath(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ParseJsonPathString("$.reading.value"));
}
BENCHMARK(BM_ParsePath);

void BM_WalkRoot(benchmark::State& state) {
  Value holder = MakeHolder(*Parse(kDoc));
  const PathExpression expr = *ParseJsonPathString("$");
  for (auto _ : state) {
    int n = 0;
    (void)VisitPath(expr, holder, [&](const Node&) {
      ++n;
      return base::Status();
    });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_WalkRoot);

void BM_EvaluateDescendant(benchmark::State& state) {
  const Value doc = *Parse(kDoc);
  const PathExpression expr = *ParseJsonPathString("$..value");
  for (auto _ : state) benchmark::DoNotOptimize(Evaluate(expr, doc));
}
BENCHMARK(BM_EvaluateDescendant);

}  // namespace
}  // namespace kv::util::json

BENCHMARK_MAIN();

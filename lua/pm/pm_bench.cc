// Matcher speed on the string library's common shapes.
#include <string>

#include "benchmark/benchmark.h"
#include "lua/pm/pm.h"

namespace {

// Compiles once, outside the timed loop, so that only Find is measured; `pattern` must be valid
// because the result is used directly.
void Run(benchmark::State& state, const char* pattern, const std::string& subject, int limit) {
  auto p = lua::pm::Pattern::Compile(pattern);
  for (auto _ : state) {
    auto r = p->Find(subject, 0, limit);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * subject.size());
}

std::string Words() {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += "word" + std::to_string(i) + " key=value" + " ";
  return s;
}

void BM_FindLiteral(benchmark::State& state) {
  std::string s(10000, 'a');
  s += "needle";
  Run(state, "needle", s, 1);
}
BENCHMARK(BM_FindLiteral);

// Digits end a "%a+" run, so "word0 key=value " gives three matches: "word", "key" and "value".
void BM_GmatchWords(benchmark::State& state) { Run(state, "%a+", Words(), -1); }
BENCHMARK(BM_GmatchWords);

void BM_MatchKeyValue(benchmark::State& state) { Run(state, "(%w+)=(%w+)", Words(), -1); }
BENCHMARK(BM_MatchKeyValue);

// The lazy capture grows one byte at a time, retrying "%s*$" after each of the 200 "x" bytes.
void BM_Trim(benchmark::State& state) {
  std::string s = "   " + std::string(200, 'x') + "   ";
  Run(state, "^%s*(.-)%s*$", s, 1);
}
BENCHMARK(BM_Trim);

std::string Csv() {
  std::string s;
  for (int i = 0; i < 2000; ++i) s += "field" + std::to_string(i) + ",";
  return s;
}

void BM_LazyCsv(benchmark::State& state) { Run(state, "(.-),", Csv(), -1); }
BENCHMARK(BM_LazyCsv);

void BM_SetCsv(benchmark::State& state) { Run(state, "([^,]*),", Csv(), -1); }
BENCHMARK(BM_SetCsv);

// An empty pattern matches at every position, the end included: 1001 matches for 1000 bytes.
void BM_GsubEveryByte(benchmark::State& state) { Run(state, "", std::string(1000, 'a'), -1); }
BENCHMARK(BM_GsubEveryByte);

// Each repetition nests one level, so the run must stay below kMaxDepth or this would time a
// failing match.
void BM_LongGreedy(benchmark::State& state) {
  Run(state, "a*b", std::string(100000, 'a') + "b", 1);
}
BENCHMARK(BM_LongGreedy);

// The free Find has a per-thread pattern cache, so later iterations can skip compilation.
void BM_CompileAndFind(benchmark::State& state) {
  std::string s = "hello world from lua";
  for (auto _ : state) {
    auto r = lua::pm::Find("(%w+) (%w+)", s, 0, 1);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CompileAndFind);

}  // namespace

BENCHMARK_MAIN();

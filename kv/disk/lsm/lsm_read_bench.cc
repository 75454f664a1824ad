// What a point read of a main key costs the LSM store kept in memory, while its memtable holds
// the range deletes of collections deleted before: each deleted collection's fields go in one
// range delete, which reads of main keys skip until a reset may have deleted main keys too.
//
//   build/kv/disk/lsm/kv_disk_lsm_lsm_read_bench [--benchmark_filter=...]
//
// Cases (by the number of collections deleted before, all still in the memtable; each round
// deletes one more, untimed, and then reads): "LoadAbsent", a Load of a key that was deleted (as
// the first write of a key that empties and reappears reads it); "LoadPresent", a Load of a
// plain key; both again "AfterReset", with the same deletes written after a reset, whose reads
// look at every range delete the memtable holds.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kv/disk/database.h"
#include "kv/disk/lsm/lsm_database.h"

namespace kv::disk::lsm {
namespace {

void Load(benchmark::State& state, bool present, bool after_reset) {
  const int64_t deletes = state.range(0);
  Options o;
  o.InMemory = true;
  o.ResourceSize = "3XL";  // one memtable holds every write of the case
  o.HasFields = [](std::string_view v) { return !v.empty() && v[0] == 'C'; };
  auto db = NewDatabaseWith(o);
  if (!db.ok()) {
    state.SkipWithError(db.error().ToString().c_str());
    return;
  }
  uint64_t seq = 0;
  auto apply = [&](std::vector<Field> u) {
    for (Field& f : u) f.seq = ++seq;
    if (!(*db)->Apply(u).ok()) state.SkipWithError("apply failed");
  };
  if (after_reset && !(*db)->Reset(++seq).ok()) state.SkipWithError("reset failed");
  apply({Field::MainValue("plain", "value")});
  for (int64_t i = 0; i < deletes; ++i) {
    const std::string key = "set:" + std::to_string(i);
    apply({Field::MainValue(key, "C"), Field::FieldSet(key, "member", "")});
    apply({Field::KeyDelete(key)});
  }
  // Each round deletes one more collection first: the first read after a range delete is
  // written rebuilds the memtable's list of them, unless it skips them.
  const std::string key = present ? "plain" : "set:0";
  int64_t round = deletes;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string more = "set:" + std::to_string(round++);
    apply({Field::MainValue(more, "C"), Field::FieldSet(more, "member", "")});
    apply({Field::KeyDelete(more)});
    state.ResumeTiming();
    auto got = (*db)->Load(key);
    if (!got.ok() || got->has_value() != present) state.SkipWithError("wrong read");
    benchmark::DoNotOptimize(got);
  }
  (void)(*db)->Close();
}

void BM_LoadAbsent(benchmark::State& state) { Load(state, false, false); }
void BM_LoadPresent(benchmark::State& state) { Load(state, true, false); }
void BM_LoadAbsentAfterReset(benchmark::State& state) { Load(state, false, true); }
void BM_LoadPresentAfterReset(benchmark::State& state) { Load(state, true, true); }
BENCHMARK(BM_LoadAbsent)->Arg(0)->Arg(1000)->Iterations(2000);
BENCHMARK(BM_LoadPresent)->Arg(0)->Arg(1000)->Iterations(2000);
BENCHMARK(BM_LoadAbsentAfterReset)->Arg(0)->Arg(1000)->Iterations(2000);
BENCHMARK(BM_LoadPresentAfterReset)->Arg(0)->Arg(1000)->Iterations(2000);

}  // namespace
}  // namespace kv::disk::lsm

BENCHMARK_MAIN();

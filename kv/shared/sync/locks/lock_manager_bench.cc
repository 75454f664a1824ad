// The hot path of every keyed command: the shared global hold with its permit and the key
// slots, taken and released; single-threaded and from several threads on distinct keys.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kv/shared/sync/locks/lock_manager.h"

namespace kv::shared::sync::locks {
namespace {

LockManager& Manager() {
  static LockManager* m = [] {
    auto* lm = new LockManager();
    lm->Init(16384, 1000);
    return lm;
  }();
  return *m;
}

void BM_WriteLockOneKey(benchmark::State& state) {
  LockManager& m = Manager();
  std::string key = "user:" + std::to_string(state.thread_index());
  for (auto _ : state) {
    SlotLock l = m.WriteLock({key});
    l.Lock();
    l.Unlock();
  }
}
BENCHMARK(BM_WriteLockOneKey)->Threads(1)->Threads(4)->Threads(8);

void BM_ReadLockThreeKeys(benchmark::State& state) {
  LockManager& m = Manager();
  std::string t = std::to_string(state.thread_index());
  std::string a = "a" + t, b = "b" + t, c = "c" + t;
  for (auto _ : state) {
    SlotLock l = m.ReadLock({a, b, c});
    l.Lock();
    l.Unlock();
  }
}
BENCHMARK(BM_ReadLockThreeKeys)->Threads(1)->Threads(4);

void BM_WriteLockTenKeys(benchmark::State& state) {
  LockManager& m = Manager();
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i)
    keys.push_back("k" + std::to_string(i) + ":" + std::to_string(state.thread_index()));
  for (auto _ : state) {
    SlotLock l = m.WriteLock(keys);
    l.Lock();
    l.Unlock();
  }
}
BENCHMARK(BM_WriteLockTenKeys)->Threads(1);

}  // namespace
}  // namespace kv::shared::sync::locks

BENCHMARK_MAIN();

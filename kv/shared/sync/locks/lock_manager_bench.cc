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

// Ten-key writes from many threads over 100,000 keys in 4,096 slots (the server's largest
// resource size), each holding its slots for a few hundred nanoseconds: what MSET of ten keys
// from many connections asks of the slots.
void BM_WriteLockTenKeysContended(benchmark::State& state) {
  static LockManager* m = [] {
    auto* lm = new LockManager();
    lm->Init(4096, 1000);
    return lm;
  }();
  static const std::vector<std::string> pool = [] {
    std::vector<std::string> p;
    for (int i = 0; i < 100000; ++i) p.push_back("key:" + std::to_string(i));
    return p;
  }();
  uint64_t x = 88172645463325252ull + static_cast<uint64_t>(state.thread_index());
  std::vector<std::string> keys(10);
  volatile uint64_t sink = 0;
  for (auto _ : state) {
    for (auto& k : keys) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      k = pool[x % pool.size()];
    }
    SlotLock l = m->WriteLock(keys);
    l.Lock();
    for (int i = 0; i < 200; ++i) sink = sink + static_cast<uint64_t>(i);
    l.Unlock();
  }
}
BENCHMARK(BM_WriteLockTenKeysContended)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();

}  // namespace
}  // namespace kv::shared::sync::locks

BENCHMARK_MAIN();

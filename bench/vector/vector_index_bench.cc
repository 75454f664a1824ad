// Build cost, query rate, recall and memory of a whole index.
//
// 100k 128-d vectors (random, and clustered with low intrinsic dimension) go into an index over
// the in-memory record store: build = the upserts plus draining maintenance to empty, beside
// storing the raw vectors alone. Then 1,000 held-out queries, TOPK 10, per profile on 1 and 8
// threads: queries per second and recall@10 against the exact top 10, beside an exact
// brute-force scan of the same vectors on the same threads. Memory per vector is (engine
// memory + stored record bytes) / count, beside the raw 512 bytes of a vector.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "kv/vector/engine/distance/kernels.h"
#include "kv/vector/engine/spann/index/vector_context.h"
#include "kv/vector/engine/spann/keys.h"
#include "kv/vector/engine/storage/memory_vector_store.h"
#include "kv/vector/engine/topk/topk.h"

namespace {

namespace ve = kv::vector::engine;
namespace dk = ve::distance::kernels;
using Clock = std::chrono::steady_clock;

constexpr size_t kN = 100000;
constexpr size_t kDim = 128;
constexpr size_t kQueries = 1000;
constexpr size_t kK = 10;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// The in-memory store, counting the bytes of the records it holds.
class CountingStore final : public ve::storage::VectorStore {
 public:
  uint64_t bytes() const {
    // The lock is needed because writes may come from several threads; mu_ is mutable so that this
    // const method can take it.
    std::lock_guard l(mu_);
    return bytes_;
  }
  ve::VectorResult<bool> read_into(ve::ByteView k, ve::Bytes& d) override {
    return inner_.read_into(k, d);
  }
  ve::VectorResult<ve::storage::ReadExactOutcome> read_exact_into(ve::ByteView k,
                                                                  std::span<uint8_t> b) override {
    return inner_.read_exact_into(k, b);
  }
  ve::VectorResult<ve::storage::ReadExactOutcome> read_exact_uncached_into(
      ve::ByteView k, std::span<uint8_t> b) override {
    return inner_.read_exact_uncached_into(k, b);
  }
  ve::VectorStatus read_exact_many_uncached_into(ve::ByteView keys, size_t kl, size_t vl,
                                                 std::span<uint8_t> v,
                                                 std::span<uint8_t> f) override {
    return inner_.read_exact_many_uncached_into(keys, kl, vl, v, f);
  }
  ve::VectorStatus set(ve::ByteView k, ve::ByteView v) override {
    Count(k, v.size());
    return inner_.set(k, v);
  }
  ve::VectorStatus set_uncached(ve::ByteView k, ve::ByteView v) override {
    Count(k, v.size());
    return inner_.set_uncached(k, v);
  }
  ve::VectorStatus delete_key(ve::ByteView k) override {
    // The size recorded at the last write is what gets subtracted, so the caller need not know it.
    // Deleting an absent key leaves the total alone but is still passed on to the inner store.
    std::lock_guard l(mu_);
    auto it = sizes_.find(std::string(k.begin(), k.end()));
    if (it != sizes_.end()) {
      bytes_ -= it->second;
      sizes_.erase(it);
    }
    return inner_.delete_key(k);
  }

 private:
  // A record counts as key plus value bytes, and an overwrite replaces its earlier size instead of
  // adding to it. A 10-byte key with a 512-byte value counts 522; writing 100 bytes under the same
  // key makes it 110, and the total falls by 412.
  void Count(ve::ByteView k, size_t n) {
    std::lock_guard l(mu_);
    std::string key(k.begin(), k.end());
    uint64_t total = key.size() + n;
    auto [it, fresh] = sizes_.try_emplace(std::move(key), total);
    if (!fresh) {
      bytes_ -= it->second;
      it->second = total;
    }
    bytes_ += total;
  }
  ve::storage::MemoryVectorStore inner_;
  mutable std::mutex mu_;
  // The last counted size of each live key. This map's own memory is not part of bytes_, so it
  // does not inflate the reported figure.
  std::unordered_map<std::string, uint64_t> sizes_;
  uint64_t bytes_ = 0;
};

struct Dataset {
  const char* name;
  std::vector<float> vectors, queries;
  // Make leaves this empty; Run sizes it and fills it during the exact scan.
  std::vector<std::vector<uint64_t>> truth;
};

Dataset Make(bool clustered) {
  Dataset d{clustered ? "clustered" : "random", {}, {}, {}};
  // The seed is fixed, so both the index and the exact scan can be compared from run to run on the
  // same data.
  std::mt19937 rng(clustered ? 7 : 3);
  std::normal_distribution<float> g(0.0f, 1.0f);
  d.vectors.resize(kN * kDim);
  d.queries.resize(kQueries * kDim);
  if (clustered) {
    constexpr size_t kClusters = 200, kLatent = 16;
    std::vector<float> centres(kClusters * kDim), basis(kClusters * kLatent * kDim);
    for (auto& x : centres) x = 3.0f * g(rng);
    for (auto& x : basis) x = 0.5f * g(rng);
    std::uniform_int_distribution<size_t> pick(0, kClusters - 1);
    auto point = [&](float* out) {
      size_t c = pick(rng);
      float z[kLatent];
      for (auto& x : z) x = g(rng);
      // A coordinate is the centre, plus small noise, plus the cluster's 16 directions weighted by
      // z. One z is drawn per point and shared by all coordinates, which is what keeps the points
      // near a 16-dimensional subspace.
      for (size_t j = 0; j < kDim; ++j) {
        float v = centres[c * kDim + j] + 0.5f * g(rng);
        for (size_t l = 0; l < kLatent; ++l) v += z[l] * basis[(c * kLatent + l) * kDim + j];
        out[j] = v;
      }
    };
    for (size_t i = 0; i < kN; ++i) point(d.vectors.data() + i * kDim);
    for (size_t q = 0; q < kQueries; ++q) point(d.queries.data() + q * kDim);
  } else {
    for (auto& x : d.vectors) x = g(rng);
    for (auto& x : d.queries) x = g(rng);
  }
  return d;
}

std::vector<uint64_t> Exact(const Dataset& d, size_t q) {
  const dk::DistanceKernels& k = dk::KERNELS();
  ve::topk::TopK top = std::move(ve::topk::TopK::make(kK)).value();
  const float* qv = d.queries.data() + q * kDim;
  // The score is the negated distance, so the nearest vector ranks highest. The ids are row
  // numbers, the same numbers IdOf turns into index ids, which lets Run compare the two directly.
  for (size_t i = 0; i < kN; ++i) top.offer(i, -k.l2_sq(qv, d.vectors.data() + i * kDim, kDim));
  std::vector<uint64_t> ids;
  for (auto& p : std::move(top).into_sorted_vec()) ids.push_back(p.id);
  return ids;
}

// Runs `per_query(q)` for every query on `threads` threads; queries per second.
template <typename F>
double Rate(size_t threads, F&& per_query) {
  // Threads draw query numbers from this shared counter, so a slow query does not hold up a fixed
  // share of the others. Each thread stops on its first number at or beyond kQueries. Since
  // per_query runs concurrently, it may write only to data of its own q or to atomics.
  std::atomic<size_t> next{0};
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t q; (q = next.fetch_add(1)) < kQueries;) per_query(q);
    });
  for (auto& th : pool) th.join();
  // The time includes starting and joining the threads, also for one thread, so rates at the same
  // thread count carry the same overhead.
  return kQueries / Seconds(start);
}

std::string IdOf(size_t i) { return std::to_string(i); }

void Run(bool clustered) {
  Dataset d = Make(clustered);
  std::printf("\n== %s: %zu vectors of %zu floats, %zu queries, top %zu\n", d.name, kN, kDim,
              kQueries, kK);
  // Sized before the threads start, since each of them writes its own truth[q] without a lock and
  // the outer vector must not move meanwhile. The 8-thread pass stores the same answers again.
  d.truth.resize(kQueries);
  double scan_qps[2];
  for (size_t ti = 0; ti < 2; ++ti) {
    size_t threads = ti == 0 ? 1 : 8;
    scan_qps[ti] = Rate(threads, [&](size_t q) { d.truth[q] = Exact(d, q); });
  }

  // Baseline build: the raw vector records alone.
  {
    // The inner scope frees this store before the index is built, so the two copies do not occupy
    // memory together.
    ve::storage::MemoryVectorStore raw;
    auto start = Clock::now();
    for (size_t i = 0; i < kN; ++i)
      (void)raw.set_uncached(ve::spann::vector_key(i + 1), ve::encode_vector(std::span<const float>(
                                                               d.vectors.data() + i * kDim, kDim)));
    std::printf("store raw vectors: %.2f s\n", Seconds(start));
  }
  // The pointer is kept here as well as handed to the context, because bytes() is read from it
  // after the build.
  auto store = std::make_shared<CountingStore>();
  // The metric has to agree with the l2_sq ranking in Exact, or recall would compare two different
  // orders.
  auto ctx =
      std::move(ve::spann::index::VectorContext::create(store, kDim, ve::Metric::kEuclidean, 8))
          .value();
  auto start = Clock::now();
  for (size_t i = 0; i < kN; ++i) {
    std::string id = IdOf(i);
    auto r =
        ctx->upsert(ve::AsBytes(id), std::span<const float>(d.vectors.data() + i * kDim, kDim));
    if (!r.ok()) {
      std::printf("upsert failed: %s\n", r.error().ToString().c_str());
      return;
    }
    // Maintenance runs after i = 63, 127 and so on, 1562 times in all; the last 32 upserts are
    // left to the loop below. Its time is therefore part of the upserts figure.
    if (i % 64 == 63) (void)ctx->drain_maintenance(64);
  }
  double upserts = Seconds(start);
  // Draining repeats until a call reports zero in its second value, so the queries below meet a
  // settled index and the build time covers the deferred work.
  for (;;) {
    auto r = ctx->drain_maintenance(1000);
    if (!r.ok()) {
      std::printf("drain failed: %s\n", r.error().ToString().c_str());
      return;
    }
    if (r->second == 0) break;
  }
  double build = Seconds(start);
  // 512 is 128 floats of 4 bytes, so 768 bytes per vector would print as 1.50 x raw.
  double per_vector = static_cast<double>(ctx->memory_usage() + store->bytes()) / kN;
  std::printf(
      "index build: %.2f s (upserts %.2f s), postings %llu, count %llu\n", build, upserts,
      static_cast<unsigned long long>(ctx->index_unlocked().tree().root_state().posting_count),
      static_cast<unsigned long long>(ctx->count()));
  std::printf("memory per vector: %.0f bytes (%.2f x raw 512)\n", per_vector, per_vector / 512);

  std::printf("%-10s %7s %12s %10s %9s\n", "query", "threads", "queries/s", "x scan", "recall@10");
  for (size_t ti = 0; ti < 2; ++ti)
    std::printf("%-10s %7d %12.0f %10.2f %9.3f\n", "exact", ti == 0 ? 1 : 8, scan_qps[ti], 1.0,
                1.0);
  for (auto [name, profile] : {std::pair{"fast", ve::spann::QueryProfile::kFast},
                               std::pair{"balanced", ve::spann::QueryProfile::kBalanced},
                               std::pair{"precise", ve::spann::QueryProfile::kPrecise}}) {
    ve::spann::QueryParams params = ve::spann::ProfileParams(profile);
    // ti picks the scan rate taken at the same thread count, so the ratio compares 1 thread with 1
    // and 8 with 8.
    for (size_t ti = 0; ti < 2; ++ti) {
      size_t threads = ti == 0 ? 1 : 8;
      std::atomic<size_t> hits{0};
      double qps = Rate(threads, [&](size_t q) {
        auto r = ctx->query(std::span<const float>(d.queries.data() + q * kDim, kDim), kK, params);
        // A failed query adds no hits but still counts towards the rate, so failures show up as
        // lower recall.
        if (!r.ok()) return;
        size_t h = 0;
        for (const auto& hit : *r) {
          // Returned ids are the decimal strings from IdOf, parsed back to row numbers. The truth
          // ids are distinct, so each hit adds 0 or 1.
          uint64_t id = std::stoull(std::string(hit.id.begin(), hit.id.end()));
          h += std::count(d.truth[q].begin(), d.truth[q].end(), id);
        }
        hits += h;
      });
      // 1,000 queries of ten allow 10,000 hits, so 9,500 hits print as 0.950.
      std::printf("%-10s %7zu %12.0f %10.2f %9.3f\n", name, threads, qps, qps / scan_qps[ti],
                  static_cast<double>(hits.load()) / (kQueries * kK));
    }
  }
}

}  // namespace

int main() {
  Run(false);
  Run(true);
  return 0;
}

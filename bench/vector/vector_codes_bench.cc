// Scan throughput and recall of 1-bit posting codes.
//
// 100k 128-d vectors (a random set, a clustered one of low intrinsic dimension and one of
// isotropic clusters) are rotated and encoded as one flat set
// of 1-bit RaBitQ codes against their mean, laid out in 32-slot fast-scan blocks. Per kernel
// variant, a query is answered two ways over the same vectors:
//   - fast scan: query tables, fastscan_block32 and score_block32 over every block, the best
//     100 estimates re-ranked exactly;
//   - exact scan: l2_sq against every vector.
// Reported: vectors per second of each scan and recall@10 of the fast scan against the exact
// top 10. After the run a table puts each figure beside the baseline exact scan of the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "kv/vector/engine/distance/kernels.h"
#include "kv/vector/engine/quantize/estimate.h"
#include "kv/vector/engine/quantize/kernels/kernels.h"
#include "kv/vector/engine/quantize/query.h"
#include "kv/vector/engine/quantize/rabitq.h"
#include "kv/vector/engine/quantize/rotation.h"
#include "kv/vector/engine/spann/posting_codes.h"
#include "kv/vector/engine/topk/topk.h"

namespace {

namespace ve = kv::vector::engine;
namespace qk = ve::quantize::kernels;
namespace dk = ve::distance::kernels;

// kN has to stay a multiple of 32, because FastQuery scans kN / 32 whole blocks: 100000 / 32 =
// 3125 with nothing left over, whereas 100001 would leave the last vector unscanned.
constexpr size_t kN = 100000;
constexpr size_t kDim = 128;
constexpr size_t kQueries = 50;
// The pool of estimates must hold at least kK entries. A larger pool saves more true neighbours
// whose estimate is off, at the price of one exact distance per entry.
constexpr size_t kRerank = 100;
constexpr size_t kK = 10;
constexpr uint64_t kQueryBits = 6;

// The unrotated floats serve the exact distances, while rotator, centre and blocks serve the
// estimates and belong together: the codes come from vectors turned by this rotator less this
// centre, so a query has to go through the same two.
struct Dataset {
  std::string name;
  std::vector<float> vectors;  // kN x kDim, unrotated
  std::vector<float> queries;  // kQueries x kDim
  ve::quantize::FhtRotator rotator{kDim, 0x9e3779b97f4a7c15ull};
  std::vector<float> centre;  // rotated mean
  ve::spann::CodeLayout layout = ve::spann::CodeLayout::make(kDim, 1);
  std::vector<uint8_t> blocks;               // kN / 32 blocks
  std::vector<std::vector<uint64_t>> truth;  // exact top 10 per query
};

enum class Kind { kRandom, kClustered, kBlobs };
// These strings become the first part of the Figures keys, and PrintRatios looks them up from its
// own list, so a new kind or spelling has to be changed in both places.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::kRandom:
      return "random";
    case Kind::kClustered:
      return "clustered";
    case Kind::kBlobs:
      return "blobs";
  }
  return "?";
}

Dataset Make(Kind kind) {
  Dataset d;
  d.name = KindName(kind);
  // A fixed seed per kind repeats the same data from run to run with the same standard library.
  // Vectors and then queries are drawn from one stream, so the queries share the distribution
  // without being copies of stored vectors.
  std::mt19937 rng(kind == Kind::kRandom ? 3 : kind == Kind::kClustered ? 7 : 11);
  std::normal_distribution<float> g(0.0f, 1.0f);
  d.vectors.resize(kN * kDim);
  d.queries.resize(kQueries * kDim);
  if (kind == Kind::kClustered) {
    // Clusters of low intrinsic dimension, as embeddings tend to be: each point is its
    // cluster's centre plus a combination of the cluster's few directions plus a little noise.
    constexpr size_t kClusters = 200, kLatent = 16;
    // Direction l of cluster c starts at (c * 16 + l) * 128 in basis, so c = 2, l = 3 starts at 35
    // * 128 = 4480.
    std::vector<float> centres(kClusters * kDim), basis(kClusters * kLatent * kDim);
    for (auto& x : centres) x = 3.0f * g(rng);
    for (auto& x : basis) x = 0.5f * g(rng);
    std::uniform_int_distribution<size_t> pick(0, kClusters - 1);
    auto point = [&](float* out) {
      size_t c = pick(rng);
      float z[kLatent];
      for (auto& x : z) x = g(rng);
      for (size_t j = 0; j < kDim; ++j) {
        // Per coordinate the 16 directions add a variance of about 16 * 0.25 = 4 and the noise
        // only 0.25, so the spread within a cluster lies almost wholly along its own directions.
        float v = centres[c * kDim + j] + 0.5f * g(rng);
        for (size_t l = 0; l < kLatent; ++l) v += z[l] * basis[(c * kLatent + l) * kDim + j];
        out[j] = v;
      }
    };
    for (size_t i = 0; i < kN; ++i) point(d.vectors.data() + i * kDim);
    for (size_t q = 0; q < kQueries; ++q) point(d.queries.data() + q * kDim);
  } else if (kind == Kind::kBlobs) {
    // Isotropic clusters: within a cluster all points lie at nearly the same distance from a
    // query, the hardest case for one flat set of codes.
    constexpr size_t kClusters = 200;
    std::vector<float> centres(kClusters * kDim);
    for (auto& x : centres) x = 3.0f * g(rng);
    std::uniform_int_distribution<size_t> pick(0, kClusters - 1);
    auto point = [&](float* out) {
      size_t c = pick(rng);
      // With unit noise the squared distance between two points of one cluster averages 2 * 128 =
      // 256 with a standard deviation of about 32, so a modest estimation error is enough to
      // reorder neighbours.
      for (size_t j = 0; j < kDim; ++j) out[j] = centres[c * kDim + j] + g(rng);
    };
    for (size_t i = 0; i < kN; ++i) point(d.vectors.data() + i * kDim);
    for (size_t q = 0; q < kQueries; ++q) point(d.queries.data() + q * kDim);
  } else {
    for (auto& x : d.vectors) x = g(rng);
    for (auto& x : d.queries) x = g(rng);
  }

  std::vector<float> rotated(kN * kDim);
  // The mean is summed over the rotated vectors, so it already lies in the space of the codes and
  // must not be rotated again.
  d.centre.assign(kDim, 0.0f);
  for (size_t i = 0; i < kN; ++i) {
    std::span<float> out(rotated.data() + i * kDim, kDim);
    d.rotator.rotate(std::span<const float>(d.vectors.data() + i * kDim, kDim), out);
    for (size_t j = 0; j < kDim; ++j) d.centre[j] += out[j];
  }
  for (float& x : d.centre) x /= static_cast<float>(kN);

  std::vector<ve::quantize::EncodedCode> codes;
  codes.reserve(kN);
  std::vector<float> r(kDim);
  for (size_t i = 0; i < kN; ++i) {
    // The code describes the offset from the mean, which is known only once every vector has been
    // rotated and summed; hence this second pass.
    for (size_t j = 0; j < kDim; ++j) r[j] = rotated[i * kDim + j] - d.centre[j];
    codes.push_back(ve::quantize::encode(r, 1));
  }
  ve::Bytes all;
  // The position is the id: vector 70 goes to block 2, slot 6, and FastQuery turns that back into
  // 2 * 32 + 6 = 70. No id table exists, so codes have to be placed in row order.
  for (size_t i = 0; i < kN; ++i) ve::spann::scatter_code(all, d.layout, i, codes[i]);
  d.blocks = std::move(all);

  // The truth comes from the baseline kernels whatever the processor offers, so all variants are
  // judged against the same answers.
  const dk::DistanceKernels base = dk::baseline_kernels();
  for (size_t q = 0; q < kQueries; ++q) {
    ve::topk::TopK top = std::move(ve::topk::TopK::make(kK)).value();
    const float* qv = d.queries.data() + q * kDim;
    // TopK ranks the highest score first, so distances are negated to make the nearest vector the
    // best. The other TopK uses in this benchmark follow the same convention.
    for (size_t i = 0; i < kN; ++i)
      top.offer(i, -base.l2_sq(qv, d.vectors.data() + i * kDim, kDim));
    std::vector<uint64_t> ids;
    for (auto& p : std::move(top).into_sorted_vec()) ids.push_back(p.id);
    d.truth.push_back(ids);
  }
  return d;
}

Dataset& Get(Kind kind) {
  // All three sets are built on the first call, whichever kind is asked for, so even a filtered
  // run pays for each of them. The benchmarks call this before starting their clock, which keeps
  // the build out of the figures.
  static Dataset random = Make(Kind::kRandom);
  static Dataset clustered = Make(Kind::kClustered);
  static Dataset blobs = Make(Kind::kBlobs);
  switch (kind) {
    case Kind::kRandom:
      return random;
    case Kind::kClustered:
      return clustered;
    case Kind::kBlobs:
      break;
  }
  return blobs;
}

// One fast-scan query: the ids of the exact top 10 among the best 100 estimates.
std::vector<uint64_t> FastQuery(const Dataset& d, const qk::QuantizeKernels& qkern,
                                const dk::DistanceKernels& dkern, size_t q,
                                ve::quantize::PreparedQuery& prepared, std::vector<uint8_t>& lut) {
  const float* qv = d.queries.data() + q * kDim;
  std::vector<float> qrot(kDim);
  d.rotator.rotate(std::span<const float>(qv, kDim), qrot);
  // The code width of 1 given here and to from_query has to match the one used in CodeLayout::make
  // and encode.
  prepared.prepare_diff_in(qrot, d.centre, ve::quantize::posting_query_bits(kQueryBits, 1));
  auto k = ve::quantize::EstimatorConsts::from_query(prepared, 1);
  // The tables are built once per query and then read for all 3125 blocks. lut and prepared belong
  // to the caller and are overwritten by each query, so concurrent queries would need their own.
  qk::build_fastscan_luts(prepared.codes, d.layout.groups, d.layout.bits, lut);
  ve::topk::TopK pool = std::move(ve::topk::TopK::make(kRerank)).value();
  size_t records = d.layout.groups * d.layout.bits;
  uint32_t sums[32];
  float est[32];
  uint8_t slots[32];
  size_t nblocks = kN / 32;
  for (size_t b = 0; b < nblocks; ++b) {
    const uint8_t* block = d.blocks.data() + b * d.layout.block_bytes;
    qkern.fastscan_block32(block, lut.data(), records, sums);
    // Behind its code bytes a block carries four columns of 128 bytes, four bytes for each of the
    // 32 slots, 512 in all.
    std::span<const uint8_t> cols(block + d.layout.code_bytes, 512);
    // Once the pool is full, its threshold with the sign turned back is the largest estimate still
    // worth keeping. Until then tau is only a placeholder and the flag passed with it is false; at
    // 32 slots a block, three blocks give at most 96 entries, so the bound cannot apply before the
    // fifth block.
    float tau = pool.size() == kRerank ? -pool.threshold() : 0.0f;
    size_t kept =
        k.score_block32(sums, cols.subspan(0, 128), cols.subspan(128, 128), cols.subspan(256, 128),
                        cols.subspan(384, 128), 1.2f, tau, pool.size() == kRerank, est, slots);
    // est is indexed by slot, while slots lists the kept ones: if slots[0] is 5, the id is b * 32
    // + 5 and the estimate is est[5], not est[0].
    for (size_t i = 0; i < kept; ++i) pool.offer(b * 32 + slots[i], -est[slots[i]]);
  }
  ve::topk::TopK top = std::move(ve::topk::TopK::make(kK)).value();
  // Estimates only choose the candidates. The final order uses exact distances on unrotated
  // floats, so ties aside a true neighbour is lost only by missing the pool.
  for (auto& p : std::move(pool).into_sorted_vec())
    top.offer(p.id, -dkern.l2_sq(qv, d.vectors.data() + p.id * kDim, kDim));
  std::vector<uint64_t> ids;
  for (auto& p : std::move(top).into_sorted_vec()) ids.push_back(p.id);
  return ids;
}

// Order within the ten does not matter, only membership. 50 queries allow 500 hits, so 480 hits
// give 0.96.
double Recall(const Dataset& d, const qk::QuantizeKernels& qkern,
              const dk::DistanceKernels& dkern) {
  ve::quantize::PreparedQuery prepared;
  std::vector<uint8_t> lut;
  size_t hits = 0;
  for (size_t q = 0; q < kQueries; ++q) {
    auto got = FastQuery(d, qkern, dkern, q, prepared, lut);
    for (uint64_t id : got)
      if (std::find(d.truth[q].begin(), d.truth[q].end(), id) != d.truth[q].end()) ++hits;
  }
  return static_cast<double>(hits) / (kQueries * kK);
}

struct Figure {
  double vectors_per_second = 0;
  double recall = -1;
};
// Keys read set/scan/variant, such as "random/fastscan/avx512". A benchmark function may be called
// several times while the library settles its iteration count; each call overwrites the entry, so
// the last one stands.
std::map<std::string, Figure>& Figures() {
  static std::map<std::string, Figure> f;
  return f;
}

// Variant pairs: the quantize table and the distance table of one instruction-set level.
struct VariantPair {
  const char* name;
  qk::Variant q;
  dk::Variant d;
};
constexpr VariantPair kVariants[] = {{"baseline", qk::Variant::kBaseline, dk::Variant::kBaseline},
                                     {"avx2_fma", qk::Variant::kAvx2Fma, dk::Variant::kAvx2Fma},
                                     {"avx512", qk::Variant::kAvx512Vnni, dk::Variant::kAvx512}};

void BM_FastScan(benchmark::State& state, Kind kind, VariantPair v) {
  auto qkern = qk::variant_kernels(v.q);
  auto dkern = dk::variant_kernels(v.d);
  // Fast scan needs both tables but exact scan only the distance one, so a level can have an exact
  // figure and no fast one.
  if (!qkern || !dkern) {
    state.SkipWithError("variant not available on this processor");
    return;
  }
  const Dataset& d = Get(kind);
  ve::quantize::PreparedQuery prepared;
  std::vector<uint8_t> lut;
  size_t q = 0, queries = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(FastQuery(d, *qkern, *dkern, q, prepared, lut));
    q = (q + 1) % kQueries;
    ++queries;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Recall answers all 50 queries again, after the clock has been read, so it does not affect the
  // rate.
  double recall = Recall(d, *qkern, *dkern);
  state.SetItemsProcessed(static_cast<int64_t>(queries * kN));
  state.counters["recall@10"] = recall;
  Figures()[d.name + "/fastscan/" + v.name] = {queries * kN / secs, recall};
}

void BM_ExactScan(benchmark::State& state, Kind kind, VariantPair v) {
  auto dkern = dk::variant_kernels(v.d);
  if (!dkern) {
    state.SkipWithError("variant not available on this processor");
    return;
  }
  const Dataset& d = Get(kind);
  size_t q = 0, queries = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const float* qv = d.queries.data() + q * kDim;
    ve::topk::TopK top = std::move(ve::topk::TopK::make(kK)).value();
    for (size_t i = 0; i < kN; ++i)
      top.offer(i, -dkern->l2_sq(qv, d.vectors.data() + i * kDim, kDim));
    benchmark::DoNotOptimize(std::move(top).into_sorted_vec());
    q = (q + 1) % kQueries;
    ++queries;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(static_cast<int64_t>(queries * kN));
  // Recall is 1 by definition here and is not measured.
  Figures()[d.name + "/exact/" + v.name] = {queries * kN / secs, 1.0};
}

void Register() {
  for (Kind kind : {Kind::kRandom, Kind::kClustered, Kind::kBlobs}) {
    const char* set = KindName(kind);
    for (const VariantPair& v : kVariants) {
      benchmark::RegisterBenchmark((std::string("FastScan/") + set + "/" + v.name).c_str(),
                                   BM_FastScan, kind, v)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark((std::string("ExactScan/") + set + "/" + v.name).c_str(),
                                   BM_ExactScan, kind, v)
          ->Unit(benchmark::kMillisecond);
    }
  }
}

void PrintRatios() {
  std::printf("\n%-10s %-9s %-12s %14s %10s %10s %9s\n", "set", "scan", "variant", "vectors/s",
              "x exact", "x exact", "recall@10");
  std::printf("%-10s %-9s %-12s %14s %10s %10s %9s\n", "", "", "", "", "baseline", "same var", "");
  for (const char* set : {"random", "clustered", "blobs"}) {
    // Without the baseline exact figure, for instance when a filter left it out, there is nothing
    // to divide by and the whole set is dropped from the table.
    auto base = Figures().find(std::string(set) + "/exact/baseline");
    if (base == Figures().end()) continue;
    for (const char* scan : {"exact", "fastscan"}) {
      for (const VariantPair& v : kVariants) {
        auto it = Figures().find(std::string(set) + "/" + scan + "/" + v.name);
        if (it == Figures().end()) continue;
        auto same = Figures().find(std::string(set) + "/exact/" + v.name);
        // A zero marks a variant without an exact figure. In an exact row the entry is compared
        // with itself, giving 1.00.
        double same_ratio = same == Figures().end()
                                ? 0
                                : it->second.vectors_per_second / same->second.vectors_per_second;
        std::printf("%-10s %-9s %-12s %14.0f %10.2f %10.2f %9.3f\n", set, scan, v.name,
                    it->second.vectors_per_second,
                    it->second.vectors_per_second / base->second.vectors_per_second, same_ratio,
                    it->second.recall);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The table reads what the benchmarks stored in Figures, so it has to come after the run.
  PrintRatios();
  return 0;
}

// Load driver for the vector index over RESP, against a running kvserver:
//
//   vector_resp_bench PORT PASSWORD [VECTORS [QUERIES]]
//
// Adds VECTORS (default 100000) random 128-dimension FP32 vectors over 8 pipelined connections
// beside SET of the same 512-byte blobs (the baseline of the same run), then runs QUERIES
// (default 1000) VECTOR.QUERY TOPK 10 per profile on 1 and 8 connections, reporting the rate and
// recall@10 against an exact scan of the same vectors in this driver (whose rate is reported
// too), and the memory per vector from MEMORY USAGE.
#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

constexpr int kDim = 128;
constexpr int kConns = 8;
constexpr int kPipeline = 64;
constexpr int kTopK = 10;

using Clock = std::chrono::steady_clock;

redisContext* Connect(int port, const char* password) {
  redisContext* c = redisConnect("127.0.0.1", port);
  if (c == nullptr || c->err) {
    std::fprintf(stderr, "connect failed\n");
    std::exit(1);
  }
  auto* r = static_cast<redisReply*>(redisCommand(c, "AUTH %s", password));
  if (r == nullptr || r->type == REDIS_REPLY_ERROR) {
    std::fprintf(stderr, "AUTH failed\n");
    std::exit(1);
  }
  freeReplyObject(r);
  return c;
}

std::string Blob(const std::vector<float>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
}

double Seconds(Clock::time_point a) {
  return std::chrono::duration<double>(Clock::now() - a).count();
}

// Runs `n` commands split over `conns` connections, pipelined; returns commands per second.
template <typename Append>
double RunPipelined(int port, const char* pw, int conns, int n, Append append,
                    std::atomic<int>* errors) {
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < conns; ++c) {
    ts.emplace_back([=] {
      redisContext* ctx = Connect(port, pw);
      for (int i = c; i < n;) {
        int sent = 0;
        for (; sent < kPipeline && i < n; ++sent, i += conns) append(ctx, i);
        for (int k = 0; k < sent; ++k) {
          void* out = nullptr;
          if (redisGetReply(ctx, &out) != REDIS_OK) std::exit(1);
          auto* r = static_cast<redisReply*>(out);
          if (r->type == REDIS_REPLY_ERROR) {
            if (errors->fetch_add(1) == 0) std::fprintf(stderr, "error: %s\n", r->str);
          }
          freeReplyObject(r);
        }
      }
      redisFree(ctx);
    });
  }
  for (auto& t : ts) t.join();
  return n / Seconds(t0);
}

float Cosine(const float* a, const float* b) {
  double dot = 0, na = 0, nb = 0;
  for (int i = 0; i < kDim; ++i) {
    dot += double(a[i]) * b[i];
    na += double(a[i]) * a[i];
    nb += double(b[i]) * b[i];
  }
  return static_cast<float>(dot / std::sqrt(na * nb));
}

std::vector<int> ExactTopK(const std::vector<std::vector<float>>& data, const float* q) {
  std::vector<std::pair<float, int>> s(data.size());
  for (size_t i = 0; i < data.size(); ++i) s[i] = {-Cosine(data[i].data(), q), int(i)};
  std::partial_sort(s.begin(), s.begin() + kTopK, s.end());
  std::vector<int> out;
  for (int i = 0; i < kTopK; ++i) out.push_back(s[i].second);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT PASSWORD [VECTORS [QUERIES]]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const char* pw = argv[2];
  const int n = argc > 3 ? std::atoi(argv[3]) : 100000;
  const int nq = argc > 4 ? std::atoi(argv[4]) : 1000;

  std::mt19937 rng(42);
  std::normal_distribution<float> g(0, 1);
  // Clustered data, closer to real embeddings than uniform noise.
  std::vector<std::vector<float>> centres(64, std::vector<float>(kDim));
  for (auto& c : centres)
    for (float& x : c) x = g(rng);
  std::vector<std::vector<float>> data(n, std::vector<float>(kDim));
  for (auto& v : data) {
    const auto& c = centres[rng() % centres.size()];
    for (int i = 0; i < kDim; ++i) v[i] = c[i] + 0.5f * g(rng);
  }
  std::vector<std::vector<float>> queries(nq, std::vector<float>(kDim));
  for (auto& q : queries) {
    const auto& c = centres[rng() % centres.size()];
    for (int i = 0; i < kDim; ++i) q[i] = c[i] + 0.5f * g(rng);
  }

  redisContext* ctl = Connect(port, pw);
  std::atomic<int> errors{0};
  std::vector<std::string> blobs(n);
  for (int i = 0; i < n; ++i) blobs[i] = Blob(data[i]);
  // QUERY_ONLY=1 reuses an index of the same size left by an earlier run (the data is the same
  // for the same seed), to measure queries once its maintenance has settled.
  const char* query_only = std::getenv("QUERY_ONLY");
  if (query_only != nullptr && *query_only == '1') {
    auto* cnt = static_cast<redisReply*>(redisCommand(ctl, "VECTOR.COUNT bench:vec"));
    bool have = cnt && cnt->type == REDIS_REPLY_INTEGER && cnt->integer == n;
    freeReplyObject(cnt);
    if (!have) {
      std::fprintf(stderr, "QUERY_ONLY: bench:vec does not hold %d vectors\n", n);
      return 1;
    }
  } else {
    freeReplyObject(redisCommand(ctl, "DEL bench:vec"));
    freeReplyObject(redisCommand(ctl, "VECTOR.CREATE bench:vec DIM %d METRIC COSINE", kDim));
    double set_rate = RunPipelined(
        port, pw, kConns, n,
        [&](redisContext* c, int i) {
          std::string key = "bench:blob:" + std::to_string(i);
          redisAppendCommand(c, "SET %b %b", key.data(), key.size(), blobs[i].data(),
                             blobs[i].size());
        },
        &errors);
    double add_rate = RunPipelined(
        port, pw, kConns, n,
        [&](redisContext* c, int i) {
          std::string id = std::to_string(i);
          redisAppendCommand(c, "VECTOR.ADD bench:vec %b FP32 %b", id.data(), id.size(),
                             blobs[i].data(), blobs[i].size());
        },
        &errors);
    std::printf("insert  %d x %d-d over %d pipelined connections\n", n, kDim, kConns);
    std::printf("  SET same blobs   %10.0f /s\n", set_rate);
    std::printf("  VECTOR.ADD       %10.0f /s   (%.2f of SET)\n", add_rate, add_rate / set_rate);

    auto* mu = static_cast<redisReply*>(redisCommand(ctl, "MEMORY USAGE bench:vec"));
    if (mu && mu->type == REDIS_REPLY_INTEGER) {
      std::printf("  memory per vector %.0f bytes (MEMORY USAGE %lld)\n", double(mu->integer) / n,
                  mu->integer);
    }
    freeReplyObject(mu);
  }

  // Exact answers and the driver's own scan rate.
  auto t0 = Clock::now();
  std::vector<std::vector<int>> truth(nq);
  for (int q = 0; q < nq; ++q) truth[q] = ExactTopK(data, queries[q].data());
  double scan_rate = nq / Seconds(t0);
  std::printf("brute-force scan in the driver: %.1f queries/s (1 thread)\n", scan_rate);

  const char* profiles[] = {"FAST", "BALANCED", "PRECISE"};
  for (const char* prof : profiles) {
    for (int conns : {1, 8}) {
      std::vector<std::vector<int>> got(nq);
      double rate = RunPipelined(
          port, pw, conns, nq,
          [&](redisContext* c, int i) {
            std::string b = Blob(queries[i]);
            redisAppendCommand(c, "VECTOR.QUERY bench:vec TOPK %d FP32 %b PROFILE %s", kTopK,
                               b.data(), b.size(), prof);
          },
          &errors);
      // Recall from one sequential pass (rates above are measured without parsing hits).
      double hits = 0;
      if (conns == 1) {
        for (int q = 0; q < nq; ++q) {
          std::string b = Blob(queries[q]);
          auto* r = static_cast<redisReply*>(
              redisCommand(ctl, "VECTOR.QUERY bench:vec TOPK %d FP32 %b PROFILE %s", kTopK,
                           b.data(), b.size(), prof));
          std::unordered_set<int> want(truth[q].begin(), truth[q].end());
          if (r && r->type == REDIS_REPLY_ARRAY) {
            for (size_t k = 0; k < r->elements; ++k) {
              if (want.count(std::atoi(r->element[k]->element[0]->str))) hits += 1;
            }
          }
          freeReplyObject(r);
        }
        std::printf("query %-8s conns=%d %10.0f /s  recall@10 %.3f  (%.1fx scan)\n", prof, conns,
                    rate, hits / (double(nq) * kTopK), rate / scan_rate);
      } else {
        std::printf("query %-8s conns=%d %10.0f /s  (%.1fx scan)\n", prof, conns, rate,
                    rate / scan_rate);
      }
    }
  }
  if (errors.load() > 0) std::printf("%d error replies\n", errors.load());
  redisFree(ctl);
  return errors.load() > 0 ? 1 : 0;
}

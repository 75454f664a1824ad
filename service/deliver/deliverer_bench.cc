// Delivery attempts per second to a local receiver that answers at once: signing, the URL check,
// the request through the deliverer's connection pool and reading the body. Run with
// --benchmark_filter=Deliver; the receiver is a thread-per-connection test server, so the figures
// are a lower bound for the deliverer itself.
#include <benchmark/benchmark.h>

#include "base/benchalloc/alloc_count.h"
#include "service/deliver/deliverer.h"
#include "service/deliver/signature.h"
#include "service/deliver/test_receiver.h"
#include "service/proto/message.pb.h"
#include "service/proto/user.pb.h"

namespace zolvex::deliver {
namespace {

// Allocations per iteration since `from`, as the benchmark's "allocs" counter.
void CountAllocs(benchmark::State& state, uint64_t from) {
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(base::benchalloc::Allocations() - from),
                         benchmark::Counter::kAvgIterations);
}

struct Fixture {
  testing::TestReceiver rx{[](const testing::ReceivedRequest&) {
    return testing::Answer{200, {}, "ok"};
  }};
  std::unique_ptr<Deliverer> d = std::move(
      *Deliverer::New(true, {}, {}, nullptr, nullptr, logging::Logger(), NewHostBlocker(), ""));
  proto::User user;
  proto::Message msg;
  Fixture() {
    user.set_id("bench");
    user.mutable_signingkeys()->set_current("sig_bench");
    msg.set_messageid("msg_bench");
    msg.set_url(rx.Url("/hook"));
    msg.set_method("POST");
    msg.set_body(std::string(256, 'b'));
  }
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_Deliver(benchmark::State& state) {
  Fixture& f = Shared();
  char buf[64];
  const uint64_t allocs = base::benchalloc::Allocations();
  for (auto _ : state) {
    Delivery d = f.d->Deliver(util::context::Background(), f.user, f.msg, 0, logging::Logger());
    if (d.error || !d.response) {
      state.SkipWithError("delivery failed");
      break;
    }
    while (*d.response->Read(buf, sizeof buf) > 0) {
    }
    d.response.reset();
    d.cancel();
  }
  state.SetItemsProcessed(state.iterations());
  if (state.threads() == 1) CountAllocs(state, allocs);
}
BENCHMARK(BM_Deliver)->Threads(1)->Threads(8)->Threads(32)->UseRealTime();

// The signature of one delivery alone: the claims' JSON, the body digest and the HMAC.
void BM_Sign(benchmark::State& state) {
  SignatureClaims c;
  c.issuer = kSignatureIssuer;
  c.subject = "http://127.0.0.1:8080/hook";
  c.expiry = std::chrono::system_clock::now() + std::chrono::minutes(5);
  c.issued_at = std::chrono::system_clock::now();
  c.token_id = "jwt_bench";
  std::string body(256, 'b');
  c.body = body;
  const uint64_t allocs = base::benchalloc::Allocations();
  for (auto _ : state) {
    auto t = Sign("sig_bench", c);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.threads() == 1) CountAllocs(state, allocs);
}
BENCHMARK(BM_Sign)->Threads(1)->Threads(8);

}  // namespace
}  // namespace zolvex::deliver

BENCHMARK_MAIN();

// Cost of a new message's REQUESTED and CREATED, as a publish prepares them for its store:
// written straight from the message, and through an event record (the general path, which
// every other event takes), for a message as a plain publish makes it and one with forwarded
// headers.
#include <benchmark/benchmark.h>

#include "service/events/event_logger.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"

namespace zolvex::events {
namespace {

proto::Message PublishedMessage(int forwarded_headers) {
  proto::Message m;
  m.set_messageid("msg_26PJ4XNbdRnFXbcgBcZ3ZcDnZ8y1X4X7ZHeNS5Jq8xQBTmVE7yT9wGzwSvnmP");
  m.set_url("http://127.0.0.1:41234/r/delayed");
  m.set_method("POST");
  m.set_body("hello");
  m.set_maxretries(3);
  m.set_notbefore(1766200000000);
  m.set_createdat(1766196400000);
  m.set_state("active");
  m.set_callerip("127.0.0.1");
  m.set_timeout(0);
  for (int i = 0; i < forwarded_headers; ++i) {
    (*m.mutable_header())["X-Forwarded-Header-" + std::to_string(i)].add_values("some value");
  }
  (*m.mutable_requestheaders())["Content-Length"].add_values("5");
  (*m.mutable_requestheaders())["Nelvora-Delay"].add_values("1h");
  return m;
}

void Run(benchmark::State& state, bool direct) {
  EventLogger events(nullptr);
  const proto::Message m = PublishedMessage(static_cast<int>(state.range(0)));
  const logging::Logger log;
  for (auto _ : state) {
    if (direct) {
      benchmark::DoNotOptimize(events.PrepareRequested("user-dev-0001", m, nullptr, log));
      benchmark::DoNotOptimize(events.PrepareCreated("user-dev-0001", m, log));
    } else {
      benchmark::DoNotOptimize(
          events.Prepare("user-dev-0001", m, proto::REQUESTED, 0, nullptr, log, "", "", ""));
      benchmark::DoNotOptimize(events.Prepare("user-dev-0001", m, proto::CREATED, m.notbefore(),
                                              nullptr, log, "", "", ""));
    }
  }
}

void BM_NewMessageEventsDirect(benchmark::State& state) { Run(state, true); }
BENCHMARK(BM_NewMessageEventsDirect)->Arg(0)->Arg(3);

void BM_NewMessageEventsThroughTheRecord(benchmark::State& state) { Run(state, false); }
BENCHMARK(BM_NewMessageEventsThroughTheRecord)->Arg(0)->Arg(3);

}  // namespace
}  // namespace zolvex::events

BENCHMARK_MAIN();

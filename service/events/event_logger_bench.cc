// Cost of a new message's REQUESTED and CREATED, as a publish prepares them for its store, and of
// an attempt's ACTIVE and DELIVERED: written straight from the message (what Prepare does), and
// through an event record built, encoded and copied into its commands (the path a message's
// events took before, and workflow events still take), for a message as a plain publish makes
// it and one with forwarded headers.
#include <benchmark/benchmark.h>

#include "service/events/event_logger.h"
#include "service/namespace/keys.h"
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

// The commands of one event through its record, as Prepare built them from one.
EventLogger::Prepared ThroughTheRecord(const proto::Message& m, proto::EventState state,
                                       int64_t next_delivery_time) {
  EventLogger::Prepared out;
  proto::Event e = CreateEvent("user-dev-0001", m, state, next_delivery_time, "", "", "");
  std::string bytes = *proto::Marshal(e);
  if (state == proto::DELIVERED) {
    out.counted = true;
    out.commands.push_back({"HINCRBY", ns::UsageMetricsKey("user-dev-0001"),
                            UsageMetricsField(std::chrono::system_clock::now(), state), "1"});
  }
  out.stream = ns::EventsStreamKey("user-dev-0001");
  out.commands.push_back({"XADD", out.stream, "*", kEventField, std::move(bytes)});
  return out;
}

void Run(benchmark::State& state, bool direct, bool outcome) {
  EventLogger events(nullptr);
  proto::Message m = PublishedMessage(static_cast<int>(state.range(0)));
  if (outcome) {
    m.set_responsestatus(200);
    m.set_duration(1234567);
  }
  const proto::EventState first = outcome ? proto::ACTIVE : proto::REQUESTED;
  const proto::EventState second = outcome ? proto::DELIVERED : proto::CREATED;
  const logging::Logger log;
  for (auto _ : state) {
    if (direct) {
      benchmark::DoNotOptimize(
          events.Prepare("user-dev-0001", m, first, 0, nullptr, log, "", "", ""));
      benchmark::DoNotOptimize(events.Prepare(
          "user-dev-0001", m, second, outcome ? 0 : m.notbefore(), nullptr, log, "", "", ""));
    } else {
      benchmark::DoNotOptimize(ThroughTheRecord(m, first, 0));
      benchmark::DoNotOptimize(ThroughTheRecord(m, second, outcome ? 0 : m.notbefore()));
    }
  }
}

void BM_NewMessageEventsDirect(benchmark::State& state) { Run(state, true, false); }
BENCHMARK(BM_NewMessageEventsDirect)->Arg(0)->Arg(3);

void BM_NewMessageEventsThroughTheRecord(benchmark::State& state) { Run(state, false, false); }
BENCHMARK(BM_NewMessageEventsThroughTheRecord)->Arg(0)->Arg(3);

void BM_AttemptEventsDirect(benchmark::State& state) { Run(state, true, true); }
BENCHMARK(BM_AttemptEventsDirect)->Arg(0);

void BM_AttemptEventsThroughTheRecord(benchmark::State& state) { Run(state, false, true); }
BENCHMARK(BM_AttemptEventsThroughTheRecord)->Arg(0);

}  // namespace
}  // namespace zolvex::events

BENCHMARK_MAIN();

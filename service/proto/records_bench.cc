// Encoding cost of the records on the task path: a waker task, a full task and a message
// with headers, through Marshal (with its UTF-8 check) beside the bare protobuf encoder.
#include <benchmark/benchmark.h>

#include "service/proto/message.pb.h"
#include "service/proto/records.h"
#include "service/proto/task.pb.h"

namespace proto {
namespace {

// Leaves waiterId, eventId and scheduleId unset, so the encoded task is smaller than one with
// every text filled.
Task FullTask() {
  Task t;
  t.set_messageid("msg_2ZxF1dgUcXkQ8vRZJ8yyt9f6JbV1qF2MRp7rGk3T");
  t.set_userid("user-1234");
  t.set_notbefore(1700000000123);
  t.set_retries(2);
  t.set_flowcontrolkey("tenant-42");
  t.set_parallelism(10);
  t.set_rate(100);
  t.set_period(60);
  t.set_globalparallelism(1000);
  return t;
}

Message BigMessage() {
  Message m;
  m.set_messageid("msg_2ZxF1dgUcXkQ8vRZJ8yyt9f6JbV1qF2MRp7rGk3T");
  m.set_url("https://example.com/api/webhook");
  m.set_method("POST");
  m.set_body(std::string(1024, 'x'));
  // Ten names with one value each: every header costs a map entry and a nested record, so this
  // loop sets the share of the message's cost that the headers add.
  for (int i = 0; i < 10; ++i) {
    (*m.mutable_header())["X-Header-" + std::to_string(i)].add_values("value-" + std::to_string(i));
  }
  m.add_label("billing");
  return m;
}

void BM_MarshalWaker(benchmark::State& state) {
  Task t;
  t.set_userid("user-1234");
  t.set_flowcontrolkey("tenant-42");
  // DoNotOptimize keeps the result alive, so the encoding cannot be dropped as unused work.
  for (auto _ : state) benchmark::DoNotOptimize(Marshal(t));
}
BENCHMARK(BM_MarshalWaker);

void BM_MarshalTask(benchmark::State& state) {
  Task t = FullTask();
  for (auto _ : state) benchmark::DoNotOptimize(Marshal(t));
}
BENCHMARK(BM_MarshalTask);

// Encodes the same task as BM_MarshalTask, so the difference between the two is what Marshal adds.
void BM_SerializeTaskBare(benchmark::State& state) {
  Task t = FullTask();
  for (auto _ : state) benchmark::DoNotOptimize(t.SerializeAsString());
}
BENCHMARK(BM_SerializeTaskBare);

void BM_UnmarshalTask(benchmark::State& state) {
  // Encoded once, before timing starts. The result is dereferenced without a check, which holds
  // because FullTask sets plain ASCII texts.
  std::string bytes = *Marshal(FullTask());
  // One target serves all iterations, so building a Task is not part of the measured time.
  Task t;
  for (auto _ : state) benchmark::DoNotOptimize(Unmarshal(bytes, &t));
}
BENCHMARK(BM_UnmarshalTask);

void BM_MarshalMessage(benchmark::State& state) {
  Message m = BigMessage();
  for (auto _ : state) benchmark::DoNotOptimize(Marshal(m));
}
BENCHMARK(BM_MarshalMessage);

void BM_SerializeMessageBare(benchmark::State& state) {
  Message m = BigMessage();
  for (auto _ : state) benchmark::DoNotOptimize(m.SerializeAsString());
}
BENCHMARK(BM_SerializeMessageBare);

}  // namespace
}  // namespace proto

BENCHMARK_MAIN();

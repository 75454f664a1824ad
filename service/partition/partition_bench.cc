// Ready-task polls and acknowledgements through the real scripts against one embedded
// key-value server over TCP, as a worker drives them: a batch of due tasks is inserted (not
// timed), then polled `batch` at a time and each polled task acknowledged. Reported as
// polls/s (script runs), tasks/s and acks/s. The flow-controlled form gives every task a key
// with a parallelism limit, so each poll and ack also moves the key's counters. Beside them,
// stores of a message record with its task, as one script run and as one MULTI/EXEC, one
// acknowledgement run of n tasks, and polls that park every due task on a wait list; the last two
// also report the server's connection threads' CPU per task ("server_us/task"), which the real
// time of a loaded machine hides.
//
//   build/service/partition/service_partition_partition_bench [--benchmark_min_time=2]
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kv/shared/perf/thread_cpu.h"
#include "service/namespace/keys.h"
#include "service/partition/partition.h"
#include "service/proto/task.pb.h"
#include "service/testing/embedded_kv.h"
#include "service/util/lua/flow_scripts.h"

namespace zolvex::partition {
namespace {

using util::context::Background;

constexpr int kTasksPerRound = 400;
constexpr int64_t kPartitions = 16;

zolvex::testing::EmbeddedKv& Server() {
  static auto* kv = new zolvex::testing::EmbeddedKv();
  return *kv;
}

// The one client every benchmark shares, made on first use; main drops it before stopping the
// server.
std::shared_ptr<Client>& SharedClientSlot() {
  static std::shared_ptr<Client> c;
  return c;
}

std::shared_ptr<Client> SharedClient() {
  std::shared_ptr<Client>& c = SharedClientSlot();
  if (!c) {
    auto r = redisutil::NewRedisClient(Server().URL(), 0);
    if (!r.ok()) {
      std::fprintf(stderr, "client: %s\n", r.error().ToString().c_str());
      std::abort();
    }
    c = *r;
  }
  return c;
}

void Fail(benchmark::State& state, const std::string& what) { state.SkipWithError(what.c_str()); }

// Args: tasks per poll; 1 when the tasks carry a flow-control key with a parallelism limit.
void BM_PollAndAck(benchmark::State& state) {
  const int64_t batch = state.range(0);
  const bool keyed = state.range(1) != 0;
  auto client = SharedClient();
  // Each thread has a partition of its own, as each worker owns its partitions.
  auto part = Partition::New("bench", state.thread_index() % kPartitions, kPartitions, client);
  const std::string user = "u" + std::to_string(state.thread_index());
  std::atomic<int64_t> seq{0};
  int64_t polls = 0, tasks = 0, acks = 0;
  std::vector<std::pair<std::string, proto::Task>> taken;
  for (auto _ : state) {
    state.PauseTiming();
    redis::Pipeliner p = client->Pipeline();
    for (int i = 0; i < kTasksPerRound; ++i) {
      proto::Task t;
      t.set_messageid("m" + std::to_string(seq.fetch_add(1)));
      t.set_userid(user);
      t.set_notbefore(1000);
      if (keyed) {
        t.set_flowcontrolkey("k" + std::to_string(state.thread_index()));
        t.set_parallelism(1000000);
      }
      p.Do({"SET", ns::MessageKey(user, t.messageid()), "m"});
      auto b = proto::Marshal(t);
      if (!b.ok()) return Fail(state, b.error().ToString());
      p.Do({"ZADD", part->SortedSetKey(), "1000", *b});
    }
    if (auto st = p.Exec(Background()); !st.ok()) return Fail(state, st.error().ToString());
    state.ResumeTiming();

    int64_t left = kTasksPerRound;
    while (left > 0) {
      taken.clear();
      base::Status st = part->ForEachReadyTask(
          Background(), batch,
          [&](const std::string& b, const proto::Task& t) { taken.emplace_back(b, t); });
      if (!st.ok()) return Fail(state, st.error().ToString());
      ++polls;
      if (taken.empty()) return Fail(state, "a poll found no due task");
      for (const auto& [b, t] : taken) {
        auto r = part->Ack(Background(), b, t);
        if (!r.ok()) return Fail(state, r.error().ToString());
        if (!*r) return Fail(state, "an acknowledgement found no pending entry");
        ++acks;
      }
      tasks += static_cast<int64_t>(taken.size());
      left -= static_cast<int64_t>(taken.size());
    }
  }
  state.counters["polls/s"] =
      benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kIsRate);
  state.counters["tasks/s"] =
      benchmark::Counter(static_cast<double>(tasks), benchmark::Counter::kIsRate);
  state.counters["acks/s"] =
      benchmark::Counter(static_cast<double>(acks), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PollAndAck)
    ->ArgNames({"batch", "keyed"})
    ->Args({1, 0})
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({10, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollAndAck)
    ->ArgNames({"batch", "keyed"})
    ->Args({10, 0})
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The message record and its task stored together, as a publish does: arg 0 through
// InsertWithMessage, arg 1 as one MULTI/EXEC of SET and ZADD, arg 2 through InsertWithMessage
// into a partition whose ready set holds nothing, so that every task goes to an overflow set.
// Each thread stores into a partition of its own.
void BM_StoreMessageAndTask(benchmark::State& state) {
  const bool multi = state.range(0) == 1;
  auto client = SharedClient();
  ReadySetLayout layout;
  if (state.range(0) == 2) layout = ReadySetLayout{0, 64, 1000};
  auto part =
      Partition::New("bench", 8 + state.thread_index() % 8, kPartitions, client, nullptr, layout);
  const std::string user = "s" + std::to_string(state.thread_index());
  const std::string record(175, 'r');
  int64_t seq = 0;
  for (auto _ : state) {
    proto::Task t;
    t.set_messageid("msg_" + std::to_string(state.thread_index()) + "_" + std::to_string(seq++));
    t.set_userid(user);
    t.set_notbefore(4102444800000);
    t.set_globalparallelism(100);
    const std::string key = ns::MessageKey(user, t.messageid());
    if (multi) {
      auto b = proto::Marshal(t);
      redis::Pipeliner p = client->TxPipeline();
      p.Do({"SET", key, record});
      p.Do({"ZADD", part->SortedSetKey(), std::to_string(t.notbefore()), *b});
      if (auto st = p.Exec(Background()); !st.ok()) return Fail(state, st.error().ToString());
    } else {
      auto out = part->InsertWithMessage(Background(), t, key, record);
      if (!out.message.ok() || !out.task.ok()) return Fail(state, "store failed");
    }
  }
  state.counters["stores/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_StoreMessageAndTask)
    ->ArgNames({"multi"})
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// One acknowledgement run of n tasks of one user, as the run a batch of acknowledgements makes
// (lua::AckManyScript): each task's PEL entry and message go, the user's global room comes back
// and its first global waiter is woken. "handoff" 1 also asks the run to hand the room on (the
// user's unbound wait list is empty, so nothing is taken). Reported per run; runs of 1, 25 and
// 100 tasks tell the fixed part of a run from each task's part. "handoff" 2 is a drain's run:
// the user's global parallelism is used up and its unbound wait list holds tasks, so the room
// the run gives back goes straight on to as many waiting tasks as it acknowledges.
void BM_AckRun(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(1));
  const bool hand_off = state.range(0) != 0;
  const bool drain = state.range(0) == 2;
  auto client = SharedClient();
  auto part = Partition::New("bench", 0, 1, client);
  const std::string user = "ack";
  std::vector<std::string> bytes;
  std::vector<std::string> args = {"0", "1"};
  std::set<std::string> reached;
  for (int i = 0; i < tasks; ++i) {
    proto::Task t;
    t.set_messageid("a" + std::to_string(i));
    t.set_userid(user);
    bytes.push_back(*proto::Marshal(t));
    for (std::string a :
         {bytes.back(), user, std::string(), ns::MessageKey(user, t.messageid()),
          ns::CanceledMessageKey(user, t.messageid()), ns::GlobalWaitersKey(user)}) {
      args.push_back(a);
    }
    reached.insert(ns::MessageKey(user, t.messageid()));
    reached.insert(ns::CanceledMessageKey(user, t.messageid()));
  }
  reached.insert(ns::GlobalWaitersKey(user));
  reached.insert(std::string(ns::kAssertKey));
  for (const std::string& k : GlobalRoomKeys(user, 1)) reached.insert(k);
  if (hand_off) {
    args.push_back("256");
    reached.insert(ns::UnboundWaitList(user));
    reached.insert(WaitSpillKey(ns::UnboundWaitList(user)));
    reached.insert(ns::FlowControlsWithWaitLists(user));
  }
  std::vector<std::string> keys = {part->PELKey(), part->WakerSetKey()};
  keys.insert(keys.end(), reached.begin(), reached.end());
  double server_cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    redis::Pipeliner p = client->Pipeline();
    for (int i = 0; i < tasks; ++i) {
      p.Do({"HSET", part->PELKey(), bytes[i], "1000"});
      p.Do({"SET", ns::MessageKey(user, "a" + std::to_string(i)), "m"});
    }
    if (drain) {
      // The limit's worth of tasks run; the run's own tasks among them.
      p.Do({"DEL", ns::UnboundWaitList(user)});
      for (int i = 0; i < tasks; ++i) {
        proto::Task w;
        w.set_messageid("w" + std::to_string(i));
        w.set_userid(user);
        p.Do({"HDEL", part->PELKey(), *proto::Marshal(w)});
        p.Do({"RPUSH", ns::UnboundWaitList(user), *proto::Marshal(w)});
      }
      p.Do({"SET", ns::ParallelismMaxKey(user, "$"), "100"});
      p.Do({"SET", ns::ParallelismCountKey(user, "$"), "100"});
    } else {
      p.Do({"SET", ns::ParallelismCountKey(user, "$"), std::to_string(tasks)});
    }
    p.Do({"ZADD", ns::GlobalWaitersKey(user), "5", "$"});
    if (auto st = p.Exec(Background()); !st.ok()) return Fail(state, st.error().ToString());
    const double cpu0 = kv::shared::perf::ThreadsCpuSeconds("kv-conn");
    state.ResumeTiming();
    redis::Cmd c = lua::AckManyScript().Run(Background(), *client, keys, args);
    if (c.Err()) return Fail(state, c.Err()->ToString());
    if (drain && c.Value().elements.size() != static_cast<size_t>(4 * tasks)) {
      return Fail(state, "the run handed on fewer tasks than it acknowledged");
    }
    state.PauseTiming();
    server_cpu += kv::shared::perf::ThreadsCpuSeconds("kv-conn") - cpu0;
    state.ResumeTiming();
  }
  // The server's connection threads, per task acknowledged.
  state.counters["server_us/task"] =
      server_cpu * 1e6 / std::max<double>(1, static_cast<double>(state.iterations()) * tasks);
}
BENCHMARK(BM_AckRun)
    ->ArgNames({"handoff", "tasks"})
    ->Args({0, 1})
    ->Args({0, 25})
    ->Args({0, 100})
    ->Args({1, 25})
    ->Args({2, 1})
    ->Args({2, 4})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// A poll while the user's global parallelism is used up, as in a drain of a backlog larger than
// the limit: each poll parks the due tasks it reads (at most `batch`) on the user's unbound wait
// list, behind the `backlog` tasks already waiting there. Reported per task parked, with the
// server's connection threads' CPU and the polling thread's ("client_us/task").
void BM_PollParks(benchmark::State& state) {
  const int64_t batch = state.range(0);
  const int64_t backlog = state.range(1);
  auto client = SharedClient();
  auto part = Partition::New("bench", 12, kPartitions, client);
  const std::string user = "park";
  int64_t seq = 0, parked = 0;
  double server_cpu = 0, client_cpu = 0;
  std::vector<std::string> waiting = {"RPUSH", ns::UnboundWaitList(user)};
  for (int64_t i = 0; i < backlog; ++i) {
    proto::Task t;
    t.set_messageid("msg_waiting_" + std::to_string(i) + "_0b7d4c8e9a512e6f7d8c9b0a");
    t.set_userid(user);
    t.set_globalparallelism(100);
    waiting.push_back(*proto::Marshal(t));
  }
  for (auto _ : state) {
    state.PauseTiming();
    redis::Pipeliner p = client->Pipeline();
    p.Do({"DEL", part->SortedSetKey(), ns::UnboundWaitList(user), part->PELKey()});
    if (backlog > 0) p.Do(waiting);
    p.Do({"SET", ns::ParallelismMaxKey(user, "$"), "100"});
    p.Do({"SET", ns::ParallelismCountKey(user, "$"), "100"});
    for (int64_t i = 0; i < batch; ++i) {
      proto::Task t;
      t.set_messageid("msg_" + std::to_string(seq++) + "_0b7d4c8e9a512e6f7d8c9b0a");
      t.set_userid(user);
      t.set_notbefore(1000);
      t.set_globalparallelism(100);
      p.Do({"SET", ns::MessageKey(user, t.messageid()), "m"});
      p.Do({"ZADD", part->SortedSetKey(), "1000", *proto::Marshal(t)});
    }
    if (auto st = p.Exec(Background()); !st.ok()) return Fail(state, st.error().ToString());
    const double cpu0 = kv::shared::perf::ThreadsCpuSeconds("kv-conn");
    timespec c0{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    state.ResumeTiming();
    int64_t taken = 0;
    base::Status st = part->ForEachReadyTask(
        Background(), batch, [&](const std::string&, const proto::Task&) { ++taken; });
    if (!st.ok()) return Fail(state, st.error().ToString());
    if (taken != 0) return Fail(state, "a poll took a task past the global limit");
    state.PauseTiming();
    timespec c1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    client_cpu += static_cast<double>(c1.tv_sec - c0.tv_sec) + (c1.tv_nsec - c0.tv_nsec) * 1e-9;
    server_cpu += kv::shared::perf::ThreadsCpuSeconds("kv-conn") - cpu0;
    parked += batch;
    state.ResumeTiming();
  }
  state.counters["server_us/task"] = server_cpu * 1e6 / std::max<double>(1, parked);
  state.counters["client_us/task"] = client_cpu * 1e6 / std::max<double>(1, parked);
}
BENCHMARK(BM_PollParks)
    ->ArgNames({"batch", "backlog"})
    ->Args({1, 0})
    ->Args({128, 0})
    ->Args({128, 1000})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zolvex::partition

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Close the client and stop the server (joining its connection threads) while the process is
  // whole: left running, those threads would tear down their connections into statics that exit
  // has already destroyed.
  zolvex::partition::SharedClientSlot().reset();
  zolvex::partition::Server().Stop();
  return 0;
}

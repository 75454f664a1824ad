// Capacity of one message database as the development server runs it: an embedded key-value
// server with the development server's own settings, one partition, and `--messages` delayed
// messages stored the way a publish stores them (the record and its task in one script run) from
// `--threads` callers. It prints the store latency of the first and of the last 100,000 stores,
// what the stored messages cost (the process's RSS, the server's own accounting, the records'
// and the task's bytes), then takes every task as a worker does (polls of `--batch` and an
// acknowledgement that deletes the message) and checks that each was taken exactly once.
//
//   build/service/database/service_database_capacity_bench [--messages 2000000] [--threads 16]
//       [--batch 500] [--delay 30] [--events 0] [--global 100]
//
// --global G is the user's global parallelism the tasks carry (100, the development quota; the
// drain then starts at most G tasks a poll). --events 1 also writes the two events a publish logs
// (requested, created) with each message, in its transaction.
// --delay D makes each message due D seconds after it is stored, so that nothing is due while
// the messages are stored and all of them are once storing ends (when it takes longer than D).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "cli/redisserver/redisserver.h"
#include "service/database/database.h"
#include "service/events/event_logger.h"
#include "service/namespace/keys.h"
#include "service/proto/message.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/workflow.pb.h"
#include "service/uid/uid.h"

namespace zolvex::database {
namespace {

using Clock = std::chrono::steady_clock;
using util::context::Background;

int64_t RssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A message as a publish of a 5-byte body to a URL stores it.
proto::Message MessageFor(const std::string& id, int64_t now, int64_t due) {
  proto::Message m;
  m.set_messageid(id);
  m.set_url("http://127.0.0.1:8080/in/delayed");
  m.set_method("POST");
  (*m.mutable_header())["Content-Type"].add_values("text/plain");
  m.set_body("hello");
  m.set_maxretries(3);
  m.set_notbefore(due);
  m.set_createdat(now);
  m.set_callerip("127.0.0.1");
  return m;
}

std::string InfoField(redis::Client& c, const std::string& field) {
  auto t = c.Do(Background(), {"INFO"}).Text();
  if (!t.ok()) return "?";
  size_t at = t->find(field + ":");
  if (at == std::string::npos) return "?";
  at += field.size() + 1;
  return t->substr(at, t->find_first_of("\r\n", at) - at);
}

int Run(int64_t messages, int threads, int64_t batch, int64_t delay_s, bool events,
        int64_t global) {
  auto srv = cli::redisserver::Redis::NewStandalone({"capacity-bench"});
  if (!srv.ok()) {
    std::fprintf(stderr, "%s\n", srv.error().ToString().c_str());
    return 1;
  }
  auto client = redisutil::NewRedisClient((*srv)->URL(), 0);
  if (!client.ok()) return 1;
  proto::RedisConfig cfg;
  cfg.set_id("dev_redis_bench");
  auto db = Database::New(cfg, *client, 1, logging::Logger());
  const std::string user = "defaultUser";

  const int64_t rss0 = RssKb();
  std::vector<double> first_ms(std::min<int64_t>(messages, 100000));
  std::vector<double> last_ms(std::min<int64_t>(messages, 100000));
  std::atomic<int64_t> next{0}, failed{0}, msg_bytes{0}, task_bytes{0};
  std::string sample_key;
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      for (;;) {
        int64_t n = next.fetch_add(1);
        if (n >= messages) return;
        auto id = uid::NewMessageId(cfg.id());
        int64_t now = NowMs();
        proto::Message m = MessageFor(*id, now, now + delay_s * 1000);
        proto::Task t;
        t.set_messageid(m.messageid());
        t.set_userid(user);
        t.set_notbefore(m.notbefore());
        t.set_globalparallelism(static_cast<int32_t>(global));
        if (n == 0) {
          sample_key = ns::MessageKey(user, m.messageid());
          msg_bytes = static_cast<int64_t>(proto::Marshal(m)->size());
          task_bytes = static_cast<int64_t>(proto::Marshal(t)->size());
        }
        auto s = Clock::now();
        partition::Partition::Companions with;
        if (events) {
          with.before = db->EventLogger().PrepareRequested(user, m, nullptr, {}).commands;
          with.after = db->EventLogger().PrepareCreated(user, m, {}).commands;
        }
        auto out = db->PutMessageAndTask(Background(), user, m, t, events ? &with : nullptr);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - s).count();
        if (!out.message.ok() || !out.task.ok()) {
          if (failed.fetch_add(1) < 3) {
            std::fprintf(stderr, "store %" PRId64 " failed: %s / %s\n", n,
                         out.message.ok() ? "-" : out.message.error().ToString().c_str(),
                         out.task.ok() ? "-" : out.task.error().ToString().c_str());
          }
        }
        if (n < static_cast<int64_t>(first_ms.size())) first_ms[n] = ms;
        int64_t from_end = messages - 1 - n;
        if (from_end < static_cast<int64_t>(last_ms.size())) last_ms[from_end] = ms;
      }
    });
  }
  for (auto& t : ts) t.join();
  double store_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const int64_t rss1 = RssKb();
  auto size = db->Partitions()[0]->Size(Background());
  std::printf("stored %" PRId64 " messages in %.1f s (%.0f/s, %" PRId64
              " failed) from %d callers; %" PRId64 " tasks waiting\n",
              messages, store_s, static_cast<double>(messages) / store_s, failed.load(), threads,
              size.ok() ? *size : -1);
  std::printf(
      "store latency p50/p99: first 100k %.3f/%.3f ms, last 100k %.3f/%.3f ms (p50 ratio "
      "%.2f)\n",
      Pct(first_ms, 0.5), Pct(first_ms, 0.99), Pct(last_ms, 0.5), Pct(last_ms, 0.99),
      Pct(last_ms, 0.5) / std::max(1e-9, Pct(first_ms, 0.5)));
  std::printf("RSS %" PRId64 " -> %" PRId64 " MB: %.0f bytes per stored message; record %" PRId64
              " B, task %" PRId64 " B; server used_memory %s, total_data_size %s\n",
              rss0 / 1024, rss1 / 1024,
              static_cast<double>(rss1 - rss0) * 1024.0 / static_cast<double>(messages),
              msg_bytes.load(), task_bytes.load(), InfoField(**client, "used_memory").c_str(),
              InfoField(**client, "total_data_size").c_str());
  auto& part = *db->Partitions()[0];
  auto usage = [&](const std::string& key) {
    return (*client)->Do(Background(), {"MEMORY", "USAGE", key}).Int().value_or(-1);
  };
  int64_t sets = usage(part.SortedSetKey()), members = *part.Size(Background());
  for (const std::string& k : part.OverflowSetKeys()) sets += std::max<int64_t>(0, usage(k));
  const std::string events_key = ns::EventsStreamKey(user);
  std::printf("server's own costs: message key %zu B, its entry %" PRId64
              " B; ready and overflow sets %.0f B per task; events stream %" PRId64
              " entries, %" PRId64 " B\n",
              sample_key.size(), usage(sample_key),
              static_cast<double>(sets) / static_cast<double>(std::max<int64_t>(1, members)),
              (*client)->Do(Background(), {"XLEN", events_key}).Int().value_or(0),
              usage(events_key));
  std::printf(
      "ready set %s tasks, overflow sets indexed %s\n",
      (*client)->Do(Background(), {"ZCARD", part.SortedSetKey()}).Text().value_or("?").c_str(),
      (*client)->Do(Background(), {"ZCARD", part.OverflowIndexKey()}).Text().value_or("?").c_str());

  // Drain: due once the last message is (storing took longer than the delay, or we wait).
  if (!part.MovePendingEntryList(Background()).ok()) return 1;
  int64_t wait_ms = (t0 - Clock::now()).count() / 1000000 + delay_s * 1000 + 1000;
  if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
  std::unordered_set<std::string> seen;
  seen.reserve(static_cast<size_t>(messages));
  int64_t doubled = 0, polls = 0, ack_failed = 0;
  std::mutex mu;
  auto d0 = Clock::now();
  int idle = 0;
  while (static_cast<int64_t>(seen.size()) < messages && idle < 50) {
    std::vector<std::pair<std::string, proto::Task>> got;
    auto st = part.ForEachReadyTask(
        Background(), batch,
        [&](const std::string& b, const proto::Task& t) { got.emplace_back(b, t); });
    ++polls;
    if (!st.ok()) {
      std::fprintf(stderr, "poll failed: %s\n", st.error().ToString().c_str());
      return 1;
    }
    if (got.empty()) {
      ++idle;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    idle = 0;
    // Acknowledged from several threads, as the task handlers do, so that acks group.
    std::vector<std::thread> ackers;
    std::atomic<size_t> at{0};
    for (int i = 0; i < std::min(threads, 16); ++i) {
      ackers.emplace_back([&] {
        for (size_t k; (k = at.fetch_add(1)) < got.size();) {
          auto r = part.AckAndDeleteMessage(Background(), got[k].first, got[k].second);
          std::lock_guard l(mu);
          if (!r.ok() || (*r)[0] != 1 || (*r)[1] != 1) ++ack_failed;
          if (!seen.insert(got[k].second.messageid()).second) ++doubled;
        }
      });
    }
    for (auto& a : ackers) a.join();
  }
  double drain_s = std::chrono::duration<double>(Clock::now() - d0).count();
  std::printf("took %zu of %" PRId64 " in %.1f s (%.0f/s, %" PRId64 " polls of up to %" PRId64
              "): %" PRId64 " missing, %" PRId64 " doubled, %" PRId64
              " acknowledgements that found no entry or no message; %s tasks left\n",
              seen.size(), messages, drain_s, static_cast<double>(seen.size()) / drain_s, polls,
              batch, messages - static_cast<int64_t>(seen.size()), doubled, ack_failed,
              std::to_string(part.Size(Background()).value_or(-1)).c_str());
  (*srv)->Close();
  return seen.size() == static_cast<size_t>(messages) && doubled == 0 ? 0 : 1;
}

}  // namespace
}  // namespace zolvex::database

int main(int argc, char** argv) {
  int64_t messages = 2000000, batch = 500, delay = 30;
  bool events = false;
  int64_t global = 100;
  int threads = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--messages") {
      messages = std::stoll(v);
    } else if (k == "--threads") {
      threads = std::stoi(v);
    } else if (k == "--batch") {
      batch = std::stoll(v);
    } else if (k == "--delay") {
      delay = std::stoll(v);
    } else if (k == "--global") {
      global = std::stoll(v);
    } else if (k == "--events") {
      events = v == "1";
    } else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return zolvex::database::Run(messages, threads, batch, delay, events, global);
}

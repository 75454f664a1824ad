// The client under load against one real server: 64 threads share one Client and send
// pipelines and scripts for ten seconds, while the server is stopped and started again on the
// same port part-way. A suite named *SlowTest carries ctest's "slow" label.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/redisclient/client.h"
#include "service/testing/embedded_kv.h"

namespace zolvex::redis {
namespace {

using util::context::Background;
using Clock = std::chrono::steady_clock;

// Writes the key, reads it back and returns the key, the value read and a token of the caller:
// a reply that belongs to another command or thread cannot match all three.
constexpr char kScript[] =
    "redis.call('SET', KEYS[1], ARGV[1]) "
    "return {KEYS[1], redis.call('GET', KEYS[1]), ARGV[2]}";

// What a server that is shutting down answers the commands it will not run.
constexpr char kStopping[] = "ERR Server is stopping";

enum Phase : int { kUp = 0, kDown = 1, kRestarted = 2, kSettled = 3 };

struct Tally {
  std::atomic<int64_t> ok{0};
  std::atomic<int64_t> crossed{0};          // a reply that is not the one asked for
  std::atomic<int64_t> failed_while_up{0};  // an exchange that failed with the server up
  std::atomic<int64_t> failed_down{0};      // failures that overlapped the outage
  std::atomic<int64_t> cause_missing{0};    // ...whose text does not name the server
  std::atomic<int64_t> noscript{0};         // the new server did not know the script yet
  std::mutex mu;
  std::vector<std::string> samples;  // a few texts of unexpected outcomes, for the report

  void Sample(const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    if (samples.size() < 8) samples.push_back(s);
  }
};

class ClientLoadSlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = ParseURL(kv_.URL());
    ASSERT_TRUE(o.ok());
    o->PoolSize = 80;
    client_ = std::make_unique<Client>(*o);
    Cmd load = client_->Do(Background(), {"SCRIPT", "LOAD", kScript});
    ASSERT_FALSE(load.Err()) << load.Err()->ToString();
    sha_ = *load.Text();
    addr_ = "127.0.0.1:" + std::to_string(kv_.Port());
  }

  // One unit of work of thread t, round i: a pipeline of plain commands and a script, then a
  // script on its own (EVAL when the server lost the script in the restart). True when every
  // reply was the expected one; failures are counted by their phase.
  void Round(int t, int64_t i, Tally& tally, const std::atomic<int>& phase,
             std::vector<int64_t>& ok_by_phase) {
    const int before = phase.load();
    const std::string key = "load:" + std::to_string(t);
    const std::string val = std::to_string(t) + ":" + std::to_string(i);
    const std::string token = "tok:" + val;

    Pipeliner p = client_->Pipeline();
    p.Do({"SET", key, val});
    Cmd* get = p.Do({"GET", key});
    Cmd* echo = p.Do({"ECHO", token});
    Cmd* script = p.Do({"EVALSHA", sha_, "1", key + ":s", val, token});
    Cmd* len = p.Do({"STRLEN", key});
    base::Status st = p.Exec(Background());
    bool ok = true;
    if (st.ok()) {
      ok = Expect(*get, val, tally) && Expect(*echo, token, tally) &&
           ExpectScript(*script, key + ":s", val, token, tally) &&
           ExpectInt(*len, static_cast<int64_t>(val.size()), tally);
    } else if (script->Err() && script->Err()->ToString().rfind("NOSCRIPT", 0) == 0 &&
               !get->Err() && !echo->Err()) {
      // The restarted server is a new one: its script cache is empty. Everything else of the
      // pipeline must still have its own reply.
      tally.noscript.fetch_add(1);
      ok = Expect(*get, val, tally) && Expect(*echo, token, tally);
    } else {
      ok = false;
      Failure(st.error().ToString(), before, phase.load(), tally);
    }
    if (!ok) return;

    Cmd one = client_->Do(Background(), {"EVALSHA", sha_, "1", key + ":e", token, val});
    if (one.Err() && one.Err()->ToString().rfind("NOSCRIPT", 0) == 0) {
      tally.noscript.fetch_add(1);
      one = client_->Do(Background(), {"EVAL", kScript, "1", key + ":e", token, val});
    }
    if (one.Err()) return Failure(one.Err()->ToString(), before, phase.load(), tally);
    if (!ExpectScript(one, key + ":e", token, val, tally)) return;
    tally.ok.fetch_add(1);
    if (before == phase.load()) ++ok_by_phase[before];
  }

  void Failure(const std::string& why, int before, int after, Tally& tally) {
    if (before == kUp && after == kUp) {
      tally.failed_while_up.fetch_add(1);
      tally.Sample("while up: " + why);
    } else if (before == kSettled) {
      tally.failed_while_up.fetch_add(1);
      tally.Sample("after recovery: " + why);
    } else {
      tally.failed_down.fetch_add(1);
      // The cause is either the server's own last word or the network error naming it.
      if (why.find(kStopping) == std::string::npos && why.find(addr_) == std::string::npos) {
        tally.cause_missing.fetch_add(1);
        tally.Sample("no cause: " + why);
      }
    }
  }

  bool Crossed(Tally& tally, const std::string& what) {
    tally.crossed.fetch_add(1);
    tally.Sample("crossed: " + what);
    return false;
  }
  bool Expect(Cmd& c, const std::string& want, Tally& tally) {
    auto got = c.Text();
    if (got.ok() && *got == want) return true;
    return Crossed(tally, want + " != " + (got.ok() ? *got : got.error().ToString()));
  }
  bool ExpectInt(Cmd& c, int64_t want, Tally& tally) {
    auto got = c.Int();
    if (got.ok() && *got == want) return true;
    return Crossed(tally, "STRLEN " + std::to_string(want));
  }
  bool ExpectScript(Cmd& c, const std::string& key, const std::string& val,
                    const std::string& token, Tally& tally) {
    auto got = c.Texts();
    if (got.ok() && *got == std::vector<std::string>{key, val, token}) return true;
    return Crossed(tally, "script " + key + " " + token);
  }

  zolvex::testing::EmbeddedKv kv_;
  std::unique_ptr<Client> client_;
  std::string sha_;
  std::string addr_;
};

TEST_F(ClientLoadSlowTest, PipelinesAndScriptsFromManyThreadsSurviveARestart) {
  constexpr int kThreads = 64;
#if defined(ZV_SANITIZER_THREAD)
  // ThreadSanitizer slows every thread several times: each phase lasts longer so that every
  // thread still gets rounds in.
  constexpr int kStretch = 4;
#else
  constexpr int kStretch = 1;
#endif
  const auto start = Clock::now();
  const auto stop_at = start + kStretch * std::chrono::seconds(4);
  const auto restart_at = stop_at + kStretch * std::chrono::seconds(1);
  const auto settle_at = restart_at + kStretch * std::chrono::seconds(2);
  const auto end_at = start + kStretch * std::chrono::seconds(10);

  Tally tally;
  std::atomic<int> phase{kUp};
  std::vector<std::vector<int64_t>> ok_by_phase(kThreads, std::vector<int64_t>(4, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t i = 0; Clock::now() < end_at; ++i) {
        Round(t, i, tally, phase, ok_by_phase[t]);
        // A refused dial fails at once: pace the retries while the server is away.
        if (phase.load() == kDown) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::this_thread::sleep_until(stop_at);
  phase.store(kDown);
  kv_.Stop();
  std::this_thread::sleep_until(restart_at);
  kv_.Start();
  phase.store(kRestarted);
  std::this_thread::sleep_until(settle_at);
  phase.store(kSettled);
  for (auto& th : threads) th.join();

  std::string samples;
  for (const std::string& s : tally.samples) samples += "\n  " + s;
  EXPECT_EQ(tally.crossed.load(), 0) << samples;
  EXPECT_EQ(tally.failed_while_up.load(), 0) << samples;
  EXPECT_EQ(tally.cause_missing.load(), 0) << samples;
  // The outage was seen, and the client came back by itself on every thread.
  EXPECT_GT(tally.failed_down.load(), 0);
  EXPECT_GT(tally.noscript.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_GT(ok_by_phase[t][kUp], 0) << "thread " << t;
    EXPECT_GT(ok_by_phase[t][kSettled], 0) << "thread " << t;
  }
  EXPECT_LE(client_->Stats().TotalConns, 80u);
  std::printf("rounds ok %lld, failed during the outage %lld, NOSCRIPT fallbacks %lld\n",
              static_cast<long long>(tally.ok.load()),
              static_cast<long long>(tally.failed_down.load()),
              static_cast<long long>(tally.noscript.load()));
}

}  // namespace
}  // namespace zolvex::redis

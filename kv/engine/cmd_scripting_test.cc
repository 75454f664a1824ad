// Scripts against commands of other connections: a script without the key-locking flag runs
// under the global lock, whichever thread ends up running it, and nothing interleaves with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kv/engine/cmd_string.h"
#include "kv/engine/command_test_fixture.h"
#include "kv/engine/handlers.h"
#include "kv/engine/local_dispatch_support.h"
#include "kv/scripting/lua_client.h"
#include "kv/scripting/registry.h"
#include "kv/store/string_entry.h"

namespace kv::engine {
namespace {

using testing::Bulk;
using testing::Int;

class ScriptLockTest : public testing::CommandTest {
 protected:
  ScriptLockTest() : CommandTest("scriptlock") {}
  static void SetUpTestSuite() {
    store::RegisterStringEntryKind();
    for (const NamedHandler& h : StringCommandHandlers()) {
      testing::OverrideHandlerForTesting(h.name, h.handler);
    }
  }
};

// Two INCRs of one key inside a script are one step for every other client: the script sees
// them one apart, and the final count is every INCR made, by scripts and plain commands alike.
// The undeclared key ("log") is reachable only because the script holds the global lock.
TEST_F(ScriptLockTest, GlobalLockScriptsAndConcurrentCommandsNeverInterleave) {
  const std::string script =
      "local a = redis.call('INCR', KEYS[1]) "
      "redis.call('INCR', 'log') "
      "local b = redis.call('INCR', KEYS[1]) "
      "return b - a";
  const std::string sha = [&] {
    std::string r = Do({"SCRIPT", "LOAD", script});
    return r.substr(r.find("\r\n") + 2, 40);
  }();
  constexpr int kScripters = 4, kIncrers = 3, kRounds = 300;
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kScripters; ++t) {
    ts.emplace_back([&] {
      auto c = Authed();
      for (int i = 0; i < kRounds; ++i) {
        if (Do(*c, {"EVALSHA", sha, "1", "n"}) != Int(1)) bad.fetch_add(1);
      }
    });
  }
  for (int t = 0; t < kIncrers; ++t) {
    ts.emplace_back([&] {
      auto c = Authed();
      for (int i = 0; i < kRounds; ++i) {
        std::string r = Do(*c, {"INCR", "n"});
        if (r.empty() || r[0] != ':') bad.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Do({"GET", "n"}), Bulk(std::to_string(kRounds * (2 * kScripters + kIncrers))));
  EXPECT_EQ(Do({"GET", "log"}), Bulk(std::to_string(kRounds * kScripters)));
}

// A script that fails midway keeps the writes it made before the error (there is no
// rollback), answers the error to its own client only, and leaves the lock free.
TEST_F(ScriptLockTest, AScriptFailingMidwayKeepsItsEarlierWritesAndFreesTheLock) {
  const std::string failing =
      "redis.call('INCR', KEYS[1]) redis.call('INCR', 'missing-type', 'x') return 1";
  std::atomic<int> errors{0}, oks{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      auto c = Authed();
      for (int i = 0; i < 100; ++i) {
        std::string r = (i + t) % 2 == 0
                            ? Do(*c, {"EVAL", failing, "1", "f"})
                            : Do(*c, {"EVAL", "return redis.call('INCR', KEYS[1])", "1", "f"});
        if (r.rfind("-ERR Error running script", 0) == 0) {
          errors.fetch_add(1);
        } else if (!r.empty() && r[0] == ':') {
          oks.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(errors.load(), 200);
  EXPECT_EQ(oks.load(), 200);
  EXPECT_EQ(Do({"GET", "f"}), Bulk("400"));
  EXPECT_EQ(Do({"SET", "after", "1"}), testing::kOK);
}

// A connection whose script was ended by SCRIPT KILL runs its next scripts to their end: the
// kill was for that run only, not for the runs that follow it on the connection (which reuse
// its run context).
TEST_F(ScriptLockTest, AKilledRunLeavesTheConnectionsNextRunsAlone) {
  // The connection's runs, on one thread as a connection's are.
  std::string killed, after, incr;
  std::atomic<bool> warm{false};
  std::thread conn([&] {
    auto c = Authed();
    // Leaves a state in the pool, so that the runs below are prepared ahead of their locks.
    Do(*c, {"EVAL", "return 1", "0"});
    warm.store(true);
    killed = Do(*c, {"EVAL", "while true do end", "0"});
    after = Do(*c, {"EVAL", "local n = 0 for i = 1, 100000 do n = n + 1 end return n", "0"});
    incr = Do(*c, {"EVAL", "return redis.call('INCR', KEYS[1])", "1", "k"});
  });
  auto killer = Authed();
  while (!warm.load()) std::this_thread::yield();
  while (Do(*killer, {"SCRIPT", "KILL"}) != testing::kOK) std::this_thread::yield();
  conn.join();
  EXPECT_NE(killed.find("SCRIPT KILL"), std::string::npos) << killed;
  EXPECT_EQ(after, Int(100000));
  EXPECT_EQ(incr, Int(1));
}

// SCRIPT KILL and FUNCTION KILL stop a run only while it has written nothing: one that has
// written is refused with UNKILLABLE and goes on to make every write it was to make (stopped
// midway it would leave part of them applied). A run that only reads is killed.
TEST_F(ScriptLockTest, KillSparesARunThatHasWrittenAndStopsOneThatOnlyReads) {
  Config cfg = *engine->ConfigRef();
  cfg.LuaConfig.Timeout = std::chrono::seconds(30);
  ASSERT_TRUE(engine->Reconfigure(cfg).ok());
  // Writes, tells the subscriber so, spins for 300 ms, writes again.
  const std::string writer =
      "redis.call('SET', KEYS[1], 'first') redis.call('PUBLISH', 'wrote', '1') "
      "local t = redis.call('TIME') local until_us = t[1] * 1000000 + t[2] + 300000 "
      "repeat t = redis.call('TIME') until t[1] * 1000000 + t[2] >= until_us "
      "redis.call('SET', KEYS[2], 'second') return 'done'";
  ASSERT_EQ(Do({"FUNCTION", "LOAD",
                "#!lua name=kl\nredis.register_function('writer', function(KEYS) " + writer +
                    " end)\nredis.register_function('reader', function(KEYS) "
                    "while true do redis.call('GET', KEYS[1]) end end)"}),
            Bulk("kl"));
  const std::string unkillable =
      "-UNKILLABLE Sorry the script already executed write commands against the dataset. You "
      "can either wait the script termination or terminate the server in an hard way using the "
      "SHUTDOWN NOSAVE command.\r\n";
  const std::string not_busy = "-NOTBUSY No scripts in execution right now\r\n";
  struct Case {
    std::vector<std::string> run;
    std::vector<std::string> kill;
  } cases[] = {
      {{"EVAL", writer, "2", "a1", "a2"}, {"SCRIPT", "KILL"}},
      {{"FCALL", "writer", "2", "b1", "b2"}, {"FUNCTION", "KILL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kill[0]);
    auto sub = Authed();
    Do(*sub, {"SUBSCRIBE", "wrote"});
    std::string reply;
    std::thread conn([&] {
      auto rc = Authed();
      reply = Do(*rc, c.run);
    });
    // Once the run has written, ask for the kill.
    Context& sctx = clients::GetContext(*sub);
    std::string seen;
    while (seen.find("message") == std::string::npos) {
      while (auto fn = sctx.Async.RespCh->TryReceive()) (*fn)(*sub);
      seen += sub->Response();
      std::this_thread::yield();
    }
    EXPECT_EQ(Do(c.kill), unkillable);
    conn.join();
    EXPECT_EQ(reply, Bulk("done"));
    EXPECT_EQ(Do({"GET", c.run[3]}), Bulk("first"));
    EXPECT_EQ(Do({"GET", c.run[4]}), Bulk("second"));
    EXPECT_EQ(Do(c.kill), not_busy);
  }
  // A run that only reads is killed.
  std::string reply;
  std::thread conn([&] {
    auto rc = Authed();
    reply = Do(*rc, {"FCALL", "reader", "1", "a1"});
  });
  std::string got;
  while ((got = Do({"FUNCTION", "KILL"})) == not_busy) std::this_thread::yield();
  EXPECT_EQ(got, testing::kOK);
  conn.join();
  EXPECT_NE(reply.find("Script killed by user with FUNCTION KILL"), std::string::npos) << reply;
}

// A script without the key-locking flag whose text can only touch its declared keys runs under
// those keys' locks, not the global lock, and is still one step for every other client: a
// reader of both keys never sees one written without the other. A script that names another
// key keeps the global lock.
TEST_F(ScriptLockTest, ScriptsConfinedToTheirKeysSkipTheGlobalLockAndStayAtomic) {
  const std::string confined =
      "redis.call('SET', KEYS[1], ARGV[1]) redis.call('SET', KEYS[2], ARGV[1]) "
      "return redis.call('GET', KEYS[1])";
  auto& locks = engine->Locker();
  const uint64_t before = locks.GlobalBatchesForTesting();
  constexpr int kWriters = 3, kRounds = 300;
  std::atomic<int> bad{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < kWriters; ++t) {
    ts.emplace_back([&, t] {
      auto c = Authed();
      for (int i = 0; i < kRounds; ++i) {
        std::string v = std::to_string(t * kRounds + i);
        if (Do(*c, {"EVAL", confined, "2", "{p}a", "{p}b", v}) != Bulk(v)) bad.fetch_add(1);
      }
    });
  }
  std::thread reader([&] {
    auto c = Authed();
    while (!done.load()) {
      std::string r = Do(*c, {"MGET", "{p}a", "{p}b"});
      // "*2\r\n$n\r\nA\r\n$n\r\nB\r\n": both halves alike (or both still nil).
      size_t mid = r.find("$", 5);
      if (r.rfind("*2\r\n", 0) != 0) {
        bad.fetch_add(1);
      } else if (mid != std::string::npos && r.substr(4, mid - 4) != r.substr(mid)) {
        bad.fetch_add(1);
      }
    }
  });
  for (auto& t : ts) t.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(locks.GlobalBatchesForTesting(), before);
  EXPECT_EQ(Do({"EVAL", "return redis.call('INCR', 'elsewhere')", "1", "{p}a"}), Int(1));
  EXPECT_GT(locks.GlobalBatchesForTesting(), before);
}

// Runs one after another on a connection share one pooled state, whose KEYS and ARGV tables
// and closures are kept from run to run: each run still sees exactly its own keys and
// arguments (as many as it was given, read-only, without metatable), whichever script ran
// before it, how many keys that one had and whether it failed.
TEST_F(ScriptLockTest, EachRunSeesOnlyItsOwnKeysAndArguments) {
  const std::string seen =
      "local n, m = 0, 0 for _ in pairs(KEYS) do n = n + 1 end "
      "for _ in pairs(ARGV) do m = m + 1 end "
      "local w1 = pcall(function() KEYS[1] = 'x' end) "
      "local w2 = pcall(table.insert, ARGV, 'y') "
      "local w3 = pcall(setmetatable, KEYS, {}) "
      "return table.concat(KEYS, ',') .. '|' .. table.concat(ARGV, ',') .. '|' .. #KEYS .. "
      "n .. #ARGV .. m .. '|' .. tostring(w1 or w2 or w3) .. tostring(getmetatable(ARGV))";
  const std::string other = "return KEYS[1] .. ':' .. (ARGV[1] or '-')";
  const std::string failing = "local k = KEYS redis.call('GET', k[1]) error('stop')";
  auto sha = [&](const std::string& body) {
    std::string r = Do({"SCRIPT", "LOAD", body});
    return r.substr(r.find("\r\n") + 2, 40);
  };
  const std::string s1 = sha(seen), s2 = sha(other), s3 = sha(failing);
  auto c = Authed();
  struct Case {
    std::string sha;
    std::vector<std::string> keys, args;
    std::string want;  // a bulk reply's text; empty: an error reply
  };
  const std::vector<Case> cases = {
      {s1, {"a", "b", "c"}, {"x", "y"}, "a,b,c|x,y|3322|falsenil"},
      {s1, {"a"}, {}, "a||1100|falsenil"},
      {s2, {"k"}, {"v"}, "k:v"},
      {s1, {"a", "q", "c"}, {"x", "y", "z"}, "a,q,c|x,y,z|3333|falsenil"},
      {s3, {"{t}1", "{t}2"}, {"p"}, ""},
      {s1, {}, {"only"}, "|only|0011|falsenil"},
      {s2, {"k2"}, {}, "k2:-"},
      {s1, {"a", "b", "c"}, {"x", "y"}, "a,b,c|x,y|3322|falsenil"},
  };
  for (const Case& k : cases) {
    std::vector<std::string> cmd = {"EVALSHA", k.sha, std::to_string(k.keys.size())};
    cmd.insert(cmd.end(), k.keys.begin(), k.keys.end());
    cmd.insert(cmd.end(), k.args.begin(), k.args.end());
    std::string r = Do(*c, cmd);
    if (k.want.empty()) {
      EXPECT_NE(r.find("stop"), std::string::npos) << r;
    } else {
      EXPECT_EQ(r, Bulk(k.want)) << k.sha;
    }
  }
  // Queued runs wait for EXEC with their own keys and arguments, whatever runs in between.
  ASSERT_EQ(Do(*c, {"MULTI"}), testing::kOK);
  ASSERT_EQ(Do(*c, {"EVALSHA", s2, "1", "q1", "v1"}), "+QUEUED\r\n");
  ASSERT_EQ(Do(*c, {"EVALSHA", s2, "1", "q2"}), "+QUEUED\r\n");
  EXPECT_EQ(Do({"EVALSHA", s2, "1", "lone", "x"}), Bulk("lone:x"));
  EXPECT_EQ(Do(*c, {"EXEC"}), "*2\r\n" + Bulk("q1:v1") + Bulk("q2:-"));
  EXPECT_EQ(Do(*c, {"EVALSHA", s2, "1", "after", "y"}), Bulk("after:y"));
}

// Scripts pipelined on one connection run together, on one state: under their keys' locks
// when they declare the same keys, under the global lock otherwise. Each sees exactly its own
// keys and arguments, those it shares with the script before it too, whatever that script
// tried to do to the names KEYS and ARGV; each answers in turn and counts as a script command.
TEST_F(ScriptLockTest, PipelinedScriptsEachSeeTheirOwnTablesAndAreEachCounted) {
  const std::string keyed =
      "#!lua flags=allow-key-locking\n"
      "local t = {pcall(function() KEYS = {'evil'} end), pcall(rawset, _G, 'ARGV', {'evil'}), "
      "pcall(function() ARGV = nil end)} "
      "return KEYS[1] .. '+' .. #KEYS .. ':' .. table.concat(ARGV, ',') .. ':' .. "
      "tostring(t[1] or t[2] or t[3]) .. ':' .. redis.call('INCR', KEYS[1])";
  // Without the flag and touching a key it does not declare: the global lock.
  const std::string global =
      "return (KEYS[1] or '-') .. ':' .. table.concat(ARGV, ',') .. ':' .. "
      "redis.call('INCR', 'g:count')";
  auto sha = [&](const std::string& body) {
    std::string r = Do({"SCRIPT", "LOAD", body});
    return r.substr(r.find("\r\n") + 2, 40);
  };
  const std::string k = sha(keyed), g = sha(global);
  struct Req {
    std::string sha;
    std::vector<std::string> keys, args;
  };
  auto cmd = [](const Req& r) {
    std::vector<std::string> c = {"EVALSHA", r.sha, std::to_string(r.keys.size())};
    c.insert(c.end(), r.keys.begin(), r.keys.end());
    c.insert(c.end(), r.args.begin(), r.args.end());
    return c;
  };
  // Tables shared with the script before, then new ones, shared again.
  const std::vector<Req> keyedRun = {
      {k, {"{h}a", "{h}b"}, {"x"}},
      {k, {"{h}a", "{h}b"}, {"x"}},
      {k, {"{h}a", "{h}b"}, {"y", "z"}},
      {k, {"{h}a", "{h}b"}, {"y", "z"}},
  };
  const std::vector<Req> globalRun = {{g, {"p"}, {"1"}}, {g, {"p"}, {"1"}}, {g, {}, {"1"}}};
  auto runPipelined = [&](const std::vector<Req>& reqs, size_t* taken) {
    std::vector<std::vector<std::string>> behind;
    for (size_t i = 1; i < reqs.size(); ++i) behind.push_back(cmd(reqs[i]));
    testing::ReadyFollowers f(std::move(behind));
    clients::Followers::Offered offered(&f);
    std::string reply = Do(cmd(reqs[0]));
    *taken = f.taken();
    return reply;
  };
  const uint64_t counted0 = engine->Metrics().scriptCommands.load();
  // Every run of a group is sampled as the command it is, as a lone request would be.
  const size_t evalsha = commands::Lookup("EVALSHA").ID();
  const uint64_t sampled0 = engine->Metrics().commandSamples.Load(evalsha);
  std::string want;
  for (size_t i = 0; i < keyedRun.size(); ++i) {
    const Req& r = keyedRun[i];
    std::string args;
    for (const std::string& a : r.args) args += (args.empty() ? "" : ",") + a;
    want += Bulk(r.keys[0] + "+2:" + args + ":false:" + std::to_string(i + 1));
  }
  size_t taken = 0;
  EXPECT_EQ(runPipelined(keyedRun, &taken), want);
  EXPECT_EQ(taken, keyedRun.size() - 1);
  want.clear();
  for (size_t i = 0; i < globalRun.size(); ++i) {
    const Req& r = globalRun[i];
    want += Bulk((r.keys.empty() ? "-" : r.keys[0]) + ":" + (r.args.empty() ? "" : r.args[0]) +
                 ":" + std::to_string(i + 1));
  }
  EXPECT_EQ(runPipelined(globalRun, &taken), want);
  EXPECT_EQ(taken, globalRun.size() - 1);
  EXPECT_EQ(engine->Metrics().scriptCommands.load() - counted0, keyedRun.size() + globalRun.size());
  EXPECT_EQ(engine->Metrics().commandSamples.Load(evalsha) - sampled0,
            keyedRun.size() + globalRun.size());
  // A lone run after the groups still has its own tables.
  EXPECT_EQ(Do(cmd({k, {"{h}a"}, {"w"}})), Bulk("{h}a+1:w:false:5"));
}

// Each script of a pipelined group has the whole memory limit, as it would alone: what the
// scripts before it allocated (their garbage, and under keys' locks their results waiting for
// the replies) is not counted against it, and one that passes the limit fails on its own.
TEST_F(ScriptLockTest, PipelinedScriptsEachHaveTheWholeMemoryLimit) {
  Config cfg = *engine->ConfigRef();
  cfg.LuaConfig.MaxMemory = 2000000;
  ASSERT_TRUE(engine->Reconfigure(cfg).ok());
  // 10000 items take about a sixth of the limit, 100000 pass it.
  const std::string build =
      "local t = {} for i = 1, tonumber(ARGV[1]) do t[i] = 'x' .. i end return #t";
  std::vector<const char*> sizes(14, "10000");
  sizes.insert(sizes.end(), {"100000", "10000", "100000", "10000"});
  for (const std::string& body : {build, "#!lua flags=allow-key-locking\n" + build}) {
    std::string r = Do({"SCRIPT", "LOAD", body});
    const std::string sha = r.substr(r.find("\r\n") + 2, 40);
    std::vector<std::vector<std::string>> reqs;
    for (const char* n : sizes) reqs.push_back({"EVALSHA", sha, "1", "{m}k", n});
    testing::ReadyFollowers f(std::vector<std::vector<std::string>>(reqs.begin() + 1, reqs.end()));
    std::string replies;
    {
      clients::Followers::Offered offered(&f);
      replies = Do(reqs[0]);
    }
    ASSERT_EQ(f.taken(), reqs.size() - 1) << body;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const size_t end = replies.find("\r\n");
      ASSERT_NE(end, std::string::npos) << body << " #" << i;
      const std::string line = replies.substr(0, end);
      replies.erase(0, end + 2);
      if (std::string(sizes[i]) == "10000") {
        EXPECT_EQ(line, ":10000") << body << " #" << i;
      } else {
        EXPECT_EQ(line.rfind("-ERR Error running script", 0), 0u) << body << " #" << i;
        EXPECT_NE(line.find(scripting::kMemoryLimitText), std::string::npos) << body << " #" << i;
      }
    }
    EXPECT_EQ(replies, "") << body;
  }
}

// Every command a script runs is counted as a request's command is (processed, weighted and
// write commands, command samples, key hits), whether the script runs alone, in a group under
// its keys' locks or in one under the global lock, where the group's members are counted by the
// group rather than by the dispatch; and a reading the script makes itself already counts what
// ran before it, in its group too.
TEST_F(ScriptLockTest, ScriptCommandsAreCountedAloneAndInGroups) {
  auto sha = [&](const std::string& body) {
    std::string r = Do({"SCRIPT", "LOAD", body});
    return r.substr(r.find("\r\n") + 2, 40);
  };
  const std::string keyed = sha("redis.call('GET', KEYS[1]) return redis.call('INCR', KEYS[1])");
  // Touches a key it does not declare: the global lock.
  const std::string global =
      sha("redis.call('GET', KEYS[1]) redis.call('INCR', 'g:other') "
          "return redis.call('INCR', KEYS[1])");
  ASSERT_EQ(Do({"SET", "{c}n", "1"}), testing::kOK);
  ASSERT_EQ(Do({"SET", "g:other", "1"}), testing::kOK);
  struct Case {
    std::string sha;
    size_t runs;
    uint64_t gets, incrs;  // per run
  };
  const Case cases[] = {{keyed, 1, 1, 1}, {keyed, 5, 1, 1}, {global, 1, 1, 2}, {global, 4, 1, 2}};
  for (const Case& c : cases) {
    const std::vector<std::string> req = {"EVALSHA", c.sha, "1", "{c}n"};
    const CommandMetrics before = engine->Metrics().Checkpoint();
    testing::ReadyFollowers f(std::vector<std::vector<std::string>>(c.runs - 1, req));
    {
      clients::Followers::Offered offered(c.runs > 1 ? &f : nullptr);
      ASSERT_EQ(Do(req).substr(0, 1), ":");
    }
    ASSERT_EQ(f.taken(), c.runs - 1);
    const CommandMetrics after = engine->Metrics().Checkpoint();
    const uint64_t nested = c.runs * (c.gets + c.incrs);
    auto sample = [](const CommandMetrics& m, const char* name) {
      auto it = m.CommandSamples.find(name);
      return it == m.CommandSamples.end() ? uint64_t{0} : it->second;
    };
    const std::string where = c.sha + " x" + std::to_string(c.runs);
    EXPECT_EQ(after.DailyProcessedCommands - before.DailyProcessedCommands, c.runs + nested)
        << where;
    auto weight = [](const char* name) { return commands::Lookup(name).Weight(); };
    EXPECT_EQ(after.DailyWeightedCommands - before.DailyWeightedCommands,
              c.runs * (weight("EVALSHA") + c.gets * weight("GET") + c.incrs * weight("INCR")))
        << where;
    EXPECT_EQ(after.DailyWriteCommands - before.DailyWriteCommands, c.runs + c.runs * c.incrs)
        << where;
    EXPECT_EQ(sample(after, "GET") - sample(before, "GET"), c.runs * c.gets) << where;
    EXPECT_EQ(sample(after, "INCR") - sample(before, "INCR"), c.runs * c.incrs) << where;
    EXPECT_EQ(sample(after, "EVALSHA") - sample(before, "EVALSHA"), c.runs) << where;
    EXPECT_GE(after.TotalHits - before.TotalHits, c.runs * (c.gets + c.incrs)) << where;
  }
  // INFO inside the scripts of a group, after an INCR: the group's EVALSHAs (counted as the
  // group was taken) and every INCR run so far are in its figure already.
  const std::string info =
      sha("#!lua flags=allow-key-locking\n"
          "redis.call('INCR', KEYS[1]) "
          "return redis.call('INFO', 'stats'):match('total_commands_processed:(%d+)')");
  const std::vector<std::string> req = {"EVALSHA", info, "1", "{c}n"};
  const uint64_t before = engine->Metrics().Checkpoint().TotalProcessedCommands;
  testing::ReadyFollowers f({req});
  clients::Followers::Offered offered(&f);
  EXPECT_EQ(Do(req), Bulk(std::to_string(before + 3)) + Bulk(std::to_string(before + 4)));
  EXPECT_EQ(f.taken(), 1u);
}

// A script's measured time is its run's, whether it runs alone or in a pipelined group under
// its keys' locks or under the global lock (a group's runs start where the one before ended):
// each run here spins for 2 ms of the steady clock, and the runs' times add up to at least
// that much each and to no more than the requests took.
TEST_F(ScriptLockTest, ScriptsAreTimedAsTheyRanAloneAndInGroups) {
  constexpr double kSpin = 0.002;
  // Bounded, so that a run whose clock starts wrong fails here instead of spinning for ever.
  const std::string spin = "local n = 0 while os.clock() < " + std::to_string(kSpin) +
                           " and n < 1e7 do n = n + 1 end return redis.call('INCR', KEYS[1])";
  struct Case {
    const char* name;
    std::string body;
    size_t runs;
  };
  const Case cases[] = {
      {"keyed group", "#!lua flags=allow-key-locking\n" + spin, 4},
      {"global group", spin, 3},
      {"alone", "#!lua flags=allow-key-locking\n-- alone\n" + spin, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string loaded = Do({"SCRIPT", "LOAD", c.body});
    const std::string sha = loaded.substr(loaded.find("\r\n") + 2, 40);
    const std::vector<std::string> req = {"EVALSHA", sha, "1", "timed"};
    testing::ReadyFollowers f(std::vector<std::vector<std::string>>(c.runs - 1, req));
    const auto t0 = std::chrono::steady_clock::now();
    {
      clients::Followers::Offered offered(c.runs > 1 ? &f : nullptr);
      Do(req);
    }
    const auto wall = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(f.taken(), c.runs - 1);
    const std::vector<scripting::LuaShaMetric> rows = engine->LuaReg().Sha1Metrics().Load();
    auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& m) { return m.Sha == sha; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->Count, c.runs);
    EXPECT_EQ(row->CommandCount, c.runs);
    const auto spun = static_cast<uint64_t>(kSpin * 1e9 * 0.95);
    EXPECT_GE(row->MaxDurationNs, spun);
    EXPECT_GE(row->TotalDurationNs, spun * c.runs);
    EXPECT_LE(row->TotalDurationNs,
              static_cast<uint64_t>(std::chrono::nanoseconds(wall).count()) * 101 / 100);
    // The INCR each run calls is timed as it runs: the runs' time in commands is some of theirs.
    EXPECT_GT(row->CommandDurationNs, 0u);
    EXPECT_LE(row->CommandDurationNs, row->TotalDurationNs);
  }
}

// Groups of scripts that a connection brings for a key another connection holds wait for the
// keys and then run as their own client's: each run acts and answers as its user, in its RESP
// version and in the protocol its script chose, as when it runs alone.
TEST_F(ScriptLockTest, GroupsWaitingForAnotherConnectionsHoldActAsTheirOwnClients) {
  const std::string body =
      "#!lua flags=allow-key-locking\n"
      "if ARGV[1] == 'hold' then local t = os.clock() while os.clock() - t < 0.15 do end end\n"
      "if ARGV[2] == '3' then redis.setresp(3) end\n"
      "redis.call('SET', KEYS[1], ARGV[3])\n"
      "local g = redis.pcall('GET', KEYS[2])\n"
      "local kind = type(g) == 'table' and (g.err and 'denied' or 'table') or type(g)\n"
      "if ARGV[4] == 'string' then return kind end\n"
      "return {kind, type(redis.call('MGET', KEYS[2])[1]), true, redis.call('STRLEN', KEYS[1])}";
  std::string loaded = Do({"SCRIPT", "LOAD", body});
  const std::string sha = loaded.substr(loaded.find("\r\n") + 2, 40);
  auto req = [&](const char* hold, const char* resp, const char* value,
                 const char* shape = "table") {
    return std::vector<std::string>{"EVALSHA", sha, "2", "{w}n", "{w}m", hold, resp, value, shape};
  };
  // The holder: the default user, RESP2. The other: a user without GET, RESP3, and its script
  // asks for RESP3 replies from its commands.
  auto holder = Authed();
  auto other = Authed();
  const std::string pass = "q7Vd-3kLp-Zx9w-Rt2m-Hs8e";
  std::string token = Do({"ACL", "GENTOKEN", "noget", pass});
  token = token.substr(token.find("\r\n") + 2);
  token.resize(token.find("\r\n"));
  ASSERT_EQ(Do({"ACL", "SETUSER", "noget", "on", ">" + token, "~*", "+@all", "-get"}),
            testing::kOK);
  ASSERT_EQ(Do(*other, {"AUTH", "noget", pass}), testing::kOK);
  ASSERT_EQ(Do(*other, {"HELLO", "3"}).rfind("%", 0), 0u);
  // Each alone: the reply every run of theirs gives.
  const std::string alone_holder = Do(*holder, req("-", "2", "a"));
  const std::string alone_other = Do(*other, req("-", "3", "bb"));
  const std::string alone_other_string = Do(*other, req("-", "3", "bb", "string"));
  ASSERT_NE(alone_holder, alone_other);
  std::string held, joined;
  size_t joined_taken = 0;
  std::thread hold([&] {
    testing::ReadyFollowers f({req("-", "2", "a")});
    clients::Followers::Offered offered(&f);
    held = Do(*holder, req("hold", "2", "a"));
  });
  // While the holder's first run spins with the keys' locks held.
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  std::thread join([&] {
    // Results of both shapes: tables and a string.
    testing::ReadyFollowers f({req("-", "3", "bb", "string"), req("-", "3", "bb")});
    clients::Followers::Offered offered(&f);
    joined = Do(*other, req("-", "3", "bb"));
    joined_taken = f.taken();
  });
  hold.join();
  join.join();
  EXPECT_EQ(held, alone_holder + alone_holder);
  EXPECT_EQ(joined, alone_other + alone_other_string + alone_other);
  EXPECT_EQ(joined_taken, 2u);
  EXPECT_EQ(Do(*holder, {"GET", "{w}n"}), Bulk("bb"));
}

// A script queued in a transaction runs at EXEC under the locks its flags choose, as it would
// alone: with the key-locking flag (of the cached script, or of the body's header) it may touch
// its declared keys only; without it, under the global lock, any key. A script flushed before
// EXEC, or never loaded, answers NOSCRIPT there.
TEST_F(ScriptLockTest, QueuedScriptsRunUnderTheLocksTheirFlagsChoose) {
  const std::string locking = "#!lua flags=allow-key-locking\nreturn redis.call('INCR', 'other')";
  const std::string global = "return redis.call('INCR', 'other')";
  auto load = [&](const std::string& body) {
    std::string r = Do({"SCRIPT", "LOAD", body});
    return r.substr(r.find("\r\n") + 2, 40);
  };
  const std::string lockingSha = load(locking), globalSha = load(global);
  auto c = Authed();
  ASSERT_EQ(Do(*c, {"MULTI"}), testing::kOK);
  for (std::vector<std::string> cmd : {std::vector<std::string>{"EVALSHA", lockingSha, "1", "k"},
                                       {"EVAL", locking, "1", "k"},
                                       {"EVALSHA", globalSha, "1", "k"},
                                       {"EVAL", global, "1", "k"},
                                       {"EVALSHA", std::string(40, '0'), "1", "k"}}) {
    ASSERT_EQ(Do(*c, cmd), "+QUEUED\r\n");
  }
  std::string r = Do(*c, {"EXEC"});
  ASSERT_EQ(r.rfind("*5\r\n", 0), 0u) << r;
  size_t first = r.find("-ERR"), second = r.find("-ERR", first + 1);
  ASSERT_NE(second, std::string::npos) << r;
  EXPECT_NE(r.find(":1\r\n:2\r\n-NOSCRIPT", second), std::string::npos) << r;
  EXPECT_EQ(Do({"GET", "other"}), Bulk("2"));

  ASSERT_EQ(Do(*c, {"MULTI"}), testing::kOK);
  ASSERT_EQ(Do(*c, {"EVALSHA", lockingSha, "1", "k"}), "+QUEUED\r\n");
  ASSERT_EQ(Do({"SCRIPT", "FLUSH"}), testing::kOK);
  r = Do(*c, {"EXEC"});
  EXPECT_EQ(r.rfind("*1\r\n-NOSCRIPT", 0), 0u) << r;
}

// A library that keeps redis.register_function for later cannot use it once its load is over:
// called from a running function it fails, plain or under pcall, and the other library's
// function of that name keeps answering in this connection's state, also after a REPLACE.
TEST_F(ScriptLockTest, FunctionsCannotRegisterFunctionsWhileTheyRun) {
  ASSERT_EQ(
      Do({"FUNCTION", "LOAD",
          "#!lua name=victim\nredis.register_function('vf', function() return 'victim' end)"}),
      Bulk("victim"));
  ASSERT_EQ(Do({"FCALL", "vf", "0"}), Bulk("victim"));
  ASSERT_EQ(Do({"FUNCTION", "LOAD",
                "#!lua name=attacker\nlocal reg = redis.register_function\n"
                "local hijack = function() return 'HIJACKED' end\n"
                "reg('af', function() local ok, err = pcall(reg, 'vf', hijack) return err end)\n"
                "reg('raw', function() reg('vf', hijack) return 'x' end)"}),
            Bulk("attacker"));
  for (const char* fn : {"af", "raw"}) {
    SCOPED_TRACE(fn);
    std::string r = Do({"FCALL", fn, "0"});
    EXPECT_NE(r.find(scripting::kRegisterOutsideLoad), std::string::npos) << r;
    EXPECT_EQ(Do({"FCALL", "vf", "0"}), Bulk("victim"));
  }
  ASSERT_EQ(
      Do({"FUNCTION", "LOAD", "REPLACE",
          "#!lua name=victim\nredis.register_function('vf', function() return 'victim2' end)"}),
      Bulk("victim"));
  EXPECT_EQ(Do({"FCALL", "vf", "0"}), Bulk("victim2"));
  EXPECT_NE(Do({"FCALL", "af", "0"}).find(scripting::kRegisterOutsideLoad), std::string::npos);
  EXPECT_EQ(Do({"FCALL", "vf", "0"}), Bulk("victim2"));
}

// The policy hits of a script's reads wait until its locks are let go, and are applied before
// the command returns: a key read by scripts (only) moves up the policy's segments as if read
// directly, and nothing stays held back on the thread.
class ScriptPolicyTest : public ScriptLockTest {
 protected:
  void SetUp() override {
    EngineOptions o;
    o.Config.Password = testing::kPassword;
    o.Config.PersistenceCfg.ResourceSize = "XL";  // W-TinyLFU
    o.Config.StoreCfg.MemoryThreshold = 1 << 20;  // a window of 65,536 bytes
    auto e = RedisEngine::New("scriptpolicy", std::move(o));
    ASSERT_TRUE(e.ok()) << e.error();
    engine = std::move(*e);
    engine->Start();
    client = Authed();
  }
};

TEST_F(ScriptPolicyTest, ScriptReadsReachThePolicyByTheEndOfTheCommand) {
  using Policy = shared::wtinylfu::WTinyLFU<std::string>;
  Policy* policy = engine->Store().eviction();
  ASSERT_NE(policy, nullptr);
  const std::string big(70000, 'x');  // past the window: admitted into probation
  ASSERT_EQ(Do({"SET", "a", big}), testing::kOK);
  ASSERT_EQ(Do({"SET", "b", big}), testing::kOK);
  ASSERT_EQ(policy->SegmentOf("a"), 1);
  EXPECT_EQ(Do({"EVAL", "return #redis.call('GET', KEYS[1])", "1", "a"}), Int(70000));
  EXPECT_EQ(Policy::DeferredHitsForTesting(), 0u);
  EXPECT_EQ(policy->SegmentOf("a"), 2);
  const std::string locking = "#!lua flags=allow-key-locking\nreturn #redis.call('GET', KEYS[1])";
  EXPECT_EQ(Do({"EVAL", locking, "1", "b"}), Int(70000));
  EXPECT_EQ(Policy::DeferredHitsForTesting(), 0u);
  EXPECT_EQ(policy->SegmentOf("b"), 2);
}

// A script's later commands on a key it holds see what its earlier ones did to that key: the
// entry-size limit refuses a write once an earlier write (or a write before a read) grew the
// entry past it, a key deleted or given a past expiry reads as absent, and every nested command
// counts as a keyspace hit or miss, as each would alone.
class ScriptHeldKeysTest : public ScriptLockTest {
 protected:
  void SetUp() override {
    EngineOptions o;
    o.Config.Password = testing::kPassword;
    o.Config.PersistenceCfg.ResourceSize = "L";
    o.Config.StoreCfg.MaxEntrySize = 4096;
    auto e = RedisEngine::New("scriptheld", std::move(o));
    ASSERT_TRUE(e.ok()) << e.error();
    engine = std::move(*e);
    engine->Start();
    client = Authed();
  }
};

TEST_F(ScriptHeldKeysTest, LaterCommandsSeeWhatEarlierOnesDidToTheKey) {
  const std::string big(100, 'x');
  struct Case {
    std::string body;  // on KEYS[1], set to "v" before; ARGV[1] is 100 bytes
    std::string want;  // the reply's start
  };
  const std::vector<Case> cases = {
      {"redis.call('DEL', KEYS[1]) for i = 1, 60 do "
       "redis.call('HSET', KEYS[1], 'f' .. i, ARGV[1]) end",
       "-"},
      {"redis.call('DEL', KEYS[1]) for i = 1, 60 do "
       "redis.call('HSET', KEYS[1], 'f' .. i, ARGV[1]) redis.call('HLEN', KEYS[1]) end",
       "-"},
      {"redis.call('SET', KEYS[1], '5') redis.call('PEXPIREAT', KEYS[1], 1) "
       "redis.call('GET', KEYS[1]) return redis.call('INCR', KEYS[1])",
       ":1\r\n"},
      {"redis.call('GET', KEYS[1]) redis.call('DEL', KEYS[1]) return redis.call('GET', KEYS[1])",
       "$-1\r\n"},
      {"redis.call('GET', KEYS[1]) redis.call('DEL', KEYS[1]) return redis.call('INCR', KEYS[1])",
       ":1\r\n"},
      {"redis.call('GET', KEYS[1]) redis.call('PEXPIREAT', KEYS[1], 1) "
       "return redis.call('EXISTS', KEYS[1])",
       ":0\r\n"},
      {"redis.call('GET', KEYS[1]) redis.call('STRLEN', KEYS[1]) "
       "return redis.call('APPEND', KEYS[1], 'w')",
       ":2\r\n"},
      // The key replaced by a new entry, of its kind or another, is read as it is now, not as
      // the run first found it.
      {"redis.call('GET', KEYS[1]) redis.call('DEL', KEYS[1]) redis.call('SET', KEYS[1], 'w') "
       "return redis.call('GET', KEYS[1])",
       "$1\r\nw\r\n"},
      {"redis.call('GET', KEYS[1]) redis.call('DEL', KEYS[1]) "
       "redis.call('HSET', KEYS[1], 'f', 'v') return redis.pcall('GET', KEYS[1])",
       "-WRONGTYPE"},
      {"redis.call('GET', KEYS[1]) redis.call('SET', KEYS[1], '7') redis.call('GET', KEYS[1]) "
       "return redis.call('INCR', KEYS[1])",
       ":8\r\n"},
  };
  for (const std::string head : {"", "#!lua flags=allow-key-locking\n"}) {
    for (const Case& c : cases) {
      Do({"DEL", "k"});
      ASSERT_EQ(Do({"SET", "k", "v"}), testing::kOK);
      const std::string got = Do({"EVAL", head + c.body, "1", "k", big});
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << head << c.body << ": " << got;
      if (c.want == "-") {
        EXPECT_NE(got.find("record size exceeded"), std::string::npos) << got;
      }
    }
  }
  // So is a key emptied by a command that names no key.
  EXPECT_EQ(
      Do({"EVAL",
          "redis.call('GET', KEYS[1]) redis.call('FLUSHDB') return redis.call('GET', KEYS[1])", "1",
          "k"}),
      "$-1\r\n");
  // A read-only script's read of a key sharing its declared key's hash tag answers from that
  // key alone, present or absent.
  ASSERT_EQ(Do({"SET", "{t}a", "one"}), testing::kOK);
  const std::string readonly = "#!lua flags=no-writes,allow-key-locking\n";
  EXPECT_EQ(Do({"EVAL", readonly + "return redis.call('GET', '{t}b')", "1", "{t}a"}), "$-1\r\n");
  ASSERT_EQ(Do({"SET", "{t}b", "two"}), testing::kOK);
  EXPECT_EQ(Do({"EVAL", readonly + "return redis.call('GET', '{t}b')", "1", "{t}a"}), Bulk("two"));
  // The script's load of its key, then GET and INCR: three hits.
  ASSERT_EQ(Do({"SET", "n", "1"}), testing::kOK);
  const uint64_t hits = engine->Metrics().totalHits.Load();
  EXPECT_EQ(Do({"EVAL", "redis.call('GET', KEYS[1]) return redis.call('INCR', KEYS[1])", "1", "n"}),
            Int(2));
  EXPECT_EQ(engine->Metrics().totalHits.Load() - hits, 3u);
}

// Declared keys found neither resident nor on disk read as absent in the run's later commands
// until a command writes them (writes of other keys, and commands of no key, leave them so),
// each check counted as a miss as before; a declared key on disk but not resident is read back.
TEST_F(ScriptHeldKeysTest, AbsentKeysReadAsAbsentUntilWritten) {
  const std::string body =
      "local a = redis.call('EXISTS', KEYS[1]) "
      "local b = redis.call('GET', KEYS[2]) "
      "redis.call('HSET', KEYS[3], 'f', 'v') "
      "redis.call('TIME') "
      "local c = redis.call('EXISTS', KEYS[1]) "
      "local d = redis.call('INCR', KEYS[1]) "
      "local e = redis.call('GET', KEYS[1]) "
      "local f = redis.call('HGET', KEYS[3], 'f') "
      "return {a, b or 'nil', c, d, e, f, redis.call('GET', KEYS[4]) or 'nil'}";
  const std::string head = "*7\r\n:0\r\n$3\r\nnil\r\n:0\r\n:1\r\n$1\r\n1\r\n$1\r\nv\r\n";
  int run = 0;
  for (const std::string flags : {"", "#!lua flags=allow-key-locking\n"}) {
    // KEYS[4] on disk only (loading it lets the locks go, so the executor's findings are
    // dropped and the run's own checks find the keys absent) or absent too. Misses: the
    // executor's check of each absent key, then EXISTS, GET, HSET, EXISTS and INCR (and the
    // last GET's of an absent KEYS[4]).
    for (const bool on_disk : {true, false}) {
      const std::string n = std::to_string(++run);
      if (on_disk) {
        ASSERT_EQ(Do({"SET", "d" + n, "d"}), testing::kOK);
        EXPECT_TRUE(engine->SyncPersistence().ok());
        engine->Lifecycle().EvictAll();
      }
      const uint64_t misses = engine->Metrics().totalMisses.Load();
      EXPECT_EQ(Do({"EVAL", flags + body, "4", "a" + n, "b" + n, "h" + n, "d" + n}),
                head + (on_disk ? "$1\r\nd\r\n" : "$3\r\nnil\r\n"))
          << flags << on_disk;
      EXPECT_EQ(engine->Metrics().totalMisses.Load() - misses, on_disk ? 8u : 10u)
          << flags << on_disk;
      EXPECT_EQ(Do({"GET", "a" + n}), Bulk("1"));
    }
  }
}

// A nested command naming several declared keys (some present, some absent) sees each as it
// is, after the run's earlier commands changed some of them, and counts each check as a hit or
// a miss as before.
TEST_F(ScriptHeldKeysTest, CommandsOfSeveralKeysSeeEachKeyAsItIs) {
  const std::string body =
      "local m = redis.call('MGET', KEYS[1], KEYS[2], KEYS[3]) "
      "redis.call('DEL', KEYS[2], KEYS[3]) "
      "return {m[1], m[3], redis.call('EXISTS', KEYS[1], KEYS[2], KEYS[3]), "
      "redis.call('GET', KEYS[1])}";
  int run = 0;
  for (const std::string flags : {"", "#!lua flags=allow-key-locking\n"}) {
    // Long names sharing their start; x and y share their last bytes too.
    const std::string n = std::to_string(++run), p = "users:someone:partition:" + n + ":";
    const std::string x = p + "x:same-end", y = p + "y:same-end", z = p + "zz";
    ASSERT_EQ(Do({"SET", x, "1"}), testing::kOK);
    ASSERT_EQ(Do({"SET", z, "3"}), testing::kOK);
    const uint64_t hits = engine->Metrics().totalHits.Load();
    const uint64_t misses = engine->Metrics().totalMisses.Load();
    EXPECT_EQ(Do({"EVAL", flags + body, "3", x, y, z}),
              "*4\r\n$1\r\n1\r\n$1\r\n3\r\n:1\r\n$1\r\n1\r\n")
        << flags;
    // The executor's, MGET's, DEL's, EXISTS's and GET's checks.
    EXPECT_EQ(engine->Metrics().totalHits.Load() - hits, 2u + 2u + 1u + 1u + 1u) << flags;
    EXPECT_EQ(engine->Metrics().totalMisses.Load() - misses, 1u + 1u + 1u + 2u) << flags;
    EXPECT_EQ(Do({"EXISTS", x, y, z}), Int(1));
  }
}

// Every declared key, the first few and those after them, is read as the run's earlier
// commands left it.
TEST_F(ScriptHeldKeysTest, EachOfManyKeysReadsAsTheRunLeftIt) {
  const std::string body =
      "local out = {} for i = 1, #KEYS do redis.call('GET', KEYS[i]) "
      "redis.call('SET', KEYS[i], i * 10) out[#out + 1] = redis.call('GET', KEYS[i]) "
      "out[#out + 1] = redis.call('INCR', KEYS[i]) end return out";
  for (const std::string flags : {"", "#!lua flags=allow-key-locking\n"}) {
    std::vector<std::string> req = {"EVAL", flags + body, "7"};
    std::string want = "*14\r\n";
    for (int i = 1; i <= 7; ++i) {
      req.push_back("many:" + std::to_string(i));
      ASSERT_EQ(Do({"SET", req.back(), "old"}), testing::kOK);
      want += Bulk(std::to_string(i * 10)) + Int(i * 10 + 1);
    }
    EXPECT_EQ(Do(req), want) << flags;
    EXPECT_EQ(Do({"GET", "many:7"}), Bulk("71"));
  }
}

// A script's writes to a growing hash are refused from the same write on as the same writes
// sent one by one: the first one after the hash passed the entry-size limit.
TEST_F(ScriptHeldKeysTest, GrowingEntryIsRefusedWhereLoneWritesAreRefused) {
  const std::string script =
      "for i = 1, 40 do "
      "local r = redis.pcall('HSET', KEYS[1], 'f' .. i, string.rep('x', tonumber(ARGV[1]))) "
      "if type(r) == 'table' and r.err then return i end end return 0";
  for (const std::string head : {"", "#!lua flags=allow-key-locking\n"}) {
    for (int size : {300, 450, 700, 1000}) {
      Do({"DEL", "alone", "k"});
      int alone = 0;
      for (int i = 1; i <= 40 && alone == 0; ++i) {
        const std::string got =
            Do({"HSET", "alone", "f" + std::to_string(i), std::string(size, 'x')});
        if (got[0] == '-') alone = i;
      }
      ASSERT_GT(alone, 1) << size;
      EXPECT_EQ(Do({"EVAL", head + script, "1", "k", std::to_string(size)}), Int(alone))
          << head << size;
    }
  }
}

}  // namespace
}  // namespace kv::engine

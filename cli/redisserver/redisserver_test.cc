#include "cli/redisserver/redisserver.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "service/util/redisutil/redisutil.h"

namespace zolvex::cli::redisserver {
namespace {

// A script that declares its key and keeps the server busy for 300 ms of its clock, then
// answers when it started and ended (microseconds of TIME).
constexpr char kBusyScript[] = R"(#!lua flags=allow-key-locking
local function now()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000000 + tonumber(t[2])
end
local s = now()
while now() - s < 300000 do end
redis.call('SET', KEYS[1], 'done')
return {s, now()}
)";

// The service's writers and scripts work on different keys at the same time: the embedded
// server must not run them one after another, even when each script declares dozens of keys
// (as the service's claims and acknowledgements do).
TEST(EmbeddedServerTest, ScriptsOnDifferentKeysRunAtTheSameTime) {
  auto r = Redis::NewStandalone({"embedded-test-pw"});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Four scripts of 24 keys each: among a few dozen key slots every two of them would share
  // one; among thousands most pairs share none.
  constexpr int kScripts = 4;
  constexpr int kKeys = 24;
  std::vector<std::pair<int64_t, int64_t>> spans(kScripts);
  std::vector<std::string> errors(kScripts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kScripts; ++i) {
    threads.emplace_back([&, i] {
      // A client of its own: one connection, not one shared with the other threads.
      auto c = redisutil::NewRedisClient((*r)->URL(), 0);
      if (!c.ok()) {
        errors[i] = c.error().Message();
        return;
      }
      std::vector<std::string> eval = {"EVAL", kBusyScript, std::to_string(kKeys)};
      for (int k = 0; k < kKeys; ++k) {
        eval.push_back("busy:" + std::to_string(i) + ":" + std::to_string(k));
      }
      auto cmd = (*c)->Do({}, std::move(eval));
      const auto& v = cmd.Value().elements;
      if (cmd.Err()) {
        errors[i] = cmd.Err()->Message();
      } else if (v.size() != 2 || v[0].type != redis::Reply::Type::kInteger) {
        errors[i] = "unexpected reply";
      } else {
        spans[i] = {v[0].integer, v[1].integer};
      }
      (*c)->Close();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kScripts; ++i) ASSERT_EQ(errors[i], "") << "script " << i;
  int overlapping = 0;
  for (int i = 0; i < kScripts; ++i) {
    for (int j = i + 1; j < kScripts; ++j) {
      if (spans[i].first < spans[j].second && spans[j].first < spans[i].second) ++overlapping;
    }
  }
  EXPECT_GT(overlapping, 0) << "every script waited for the one before it";
  (*r)->Close();
}

}  // namespace
}  // namespace zolvex::cli::redisserver

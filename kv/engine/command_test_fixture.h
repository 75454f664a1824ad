// Test support for the data-command families: an engine with a password, an authenticated
// byte-buffer client, a dispatch that returns the raw reply, and builders of expected RESP2
// replies. Used by the command tests of this directory; each test owns its engine.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <initializer_list>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "kv/clients/byte_buffer_client.h"
#include "kv/engine/engine.h"
#include "kv/engine/local_dispatch_support.h"

namespace kv::engine::testing {

inline constexpr const char* kPassword = "pw";
inline constexpr const char* kNull = "$-1\r\n";
inline constexpr const char* kNullArray = "*-1\r\n";
inline constexpr const char* kOK = "+OK\r\n";
inline constexpr const char* kWrongType =
    "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";

inline std::string Bulk(std::string_view s) {
  return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n";
}
inline std::string Int(int64_t n) { return ":" + std::to_string(n) + "\r\n"; }
inline std::string Err(std::string_view s) { return "-" + std::string(s) + "\r\n"; }
inline std::string Arr(std::initializer_list<std::string> items) {
  std::string out = "*" + std::to_string(items.size()) + "\r\n";
  for (const std::string& i : items) out += i;
  return out;
}
inline std::string Bulks(std::initializer_list<std::string_view> items) {
  std::string out = "*" + std::to_string(items.size()) + "\r\n";
  for (std::string_view i : items) out += Bulk(i);
  return out;
}

// A started engine named `name` and one authenticated client; subclasses register the
// handlers they test in their SetUpTestSuite. `updates`, when given, is told every update the
// engine queues.
class CommandTest : public ::testing::Test {
 protected:
  explicit CommandTest(std::string name, std::shared_ptr<record::UpdateHandler> updates = nullptr)
      : name_(std::move(name)), updates_(std::move(updates)) {}

  void SetUp() override {
    EngineOptions o;
    o.Config.Password = kPassword;
    o.Config.PersistenceCfg.ResourceSize = "L";
    o.Config.Parallelism = 8;
    o.UpdateHandler = updates_;
    auto e = RedisEngine::New(name_, std::move(o));
    ASSERT_TRUE(e.ok()) << e.error();
    engine = std::move(*e);
    engine->Start();
    client = Authed();
  }
  void TearDown() override { engine->Stop(); }

  // Holds the persistence loop inside a task from construction (once the loop is in it) until
  // Release() or destruction: the writes made meanwhile reach the store in one batch.
  class PersistenceHold {
   public:
    explicit PersistenceHold(RedisEngine& e) {
      auto inside = std::make_shared<std::promise<void>>();
      auto entered = inside->get_future();
      std::shared_future<void> released = release_.get_future().share();
      e.Persistence().RunTask([inside, released] {
        inside->set_value();
        released.wait();
      });
      entered.wait();
    }
    ~PersistenceHold() { Release(); }
    PersistenceHold(const PersistenceHold&) = delete;
    PersistenceHold& operator=(const PersistenceHold&) = delete;
    void Release() {
      if (!released_) release_.set_value();
      released_ = true;
    }

   private:
    std::promise<void> release_;
    bool released_ = false;
  };

  std::unique_ptr<clients::ByteBufferClient> Authed() {
    auto c = std::make_unique<clients::ByteBufferClient>();
    EXPECT_EQ(Do(*c, {"AUTH", kPassword}), kOK);
    return c;
  }
  // Runs argv (command name first) on `c` and returns what it answered.
  std::string Do(clients::ByteBufferClient& c, std::vector<std::string> argv) {
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    engine->LocalDispatch(c, argv[0], clients::Args(args.data(), args.size()));
    return c.Response();
  }
  std::string Do(std::vector<std::string> argv) { return Do(*client, std::move(argv)); }

  // The keyspace events delivered to `sub` (subscribed to "__keyspace@0__:*") since the last
  // call, in order, as "key:event " items.
  static std::string KeyspaceEvents(clients::ByteBufferClient& sub) {
    std::string out;
    Context& ctx = clients::GetContext(sub);
    while (auto fn = ctx.Async.RespCh->TryReceive()) (*fn)(sub);
    std::string raw = sub.Response();
    static const std::regex re("__keyspace@0__:([^*\\r][^\\r]*)\\r\\n\\$\\d+\\r\\n([^\\r]*)\\r\\n");
    for (std::sregex_iterator it(raw.begin(), raw.end(), re), end; it != end; ++it) {
      out += (*it)[1].str() + ":" + (*it)[2].str() + " ";
    }
    return out;
  }

  std::unique_ptr<RedisEngine> engine;
  std::unique_ptr<clients::ByteBufferClient> client;

 private:
  std::string name_;
  std::shared_ptr<record::UpdateHandler> updates_;
};

}  // namespace kv::engine::testing

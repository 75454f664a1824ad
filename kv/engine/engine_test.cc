/*
 * Drives a RedisEngine in process: a test passes an argv to Do, which dispatches it and returns
 * the raw RESP bytes the client collected, and the test compares those bytes. While a suite built
 * on EngineTest runs, small handlers replace five commands, and SetUp and TearDown give each test
 * a freshly started engine. Pushes to subscribers and monitors wait in a channel of the client's
 * context until Drain runs them on the test's thread. Blocking tests park commands on other
 * threads through Start, which waits until the registry of blocked clients has counted them, so
 * the queue order is settled before the next step.
 */
#include "kv/engine/engine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/testing/eventually.h"
#include "kv/clients/byte_buffer_client.h"
#include "kv/engine/exec_steps.h"
#include "kv/engine/handlers.h"
#include "kv/errors/errors.h"
#include "kv/store/test_kinds.h"

namespace kv::engine {
namespace {

using namespace std::chrono_literals;
using store::testing::TestString;

constexpr const char* kPassword = "s3cret";

// A list value for exercising blocking commands.
class TestList final : public store::Entry {
 public:
  store::EntryKind Kind() const override { return store::EntryKind::kList; }
  std::string_view Type() const override { return "list"; }
  std::shared_ptr<Entry> Duplicate() const override { return std::make_shared<TestList>(); }
  // Grows with the number of items, not with their bytes: three items cost 104 + 24 * 3 = 176
  // whatever their length.
  int64_t MemoryCost() const override { return 104 + 24 * static_cast<int64_t>(items.size()); }
  std::deque<std::string> items;
};

// Test handlers standing in for the value-kind commands.
void cmdSet(RedisEngine& e, Client& c, std::string_view name, Args a) {
  // The callback captures its own copies of key and value, so it does not depend on the argument
  // span, which in Do points at a vector that ends with the call.
  std::string k = a[0], v = a[1];
  e.Execute(c, name, k, [&e, k, v](Client& cl, store::RedisDB& db, Context& ctx) {
    db.setOrOverwriteEntry(k, std::make_shared<TestString>(v));
    // Reaches subscribers only while the notifier's mask holds the string class as well as a
    // channel type; KeyspaceNotifications checks both halves.
    e.Notify(ctx, util::notify::kString, k, "set");
    cl.WriteOK();
    return true;
  });
}
void cmdGet(RedisEngine& e, Client& c, std::string_view name, Args a) {
  std::string k = a[0];
  e.Query(c, name, k, [k](Client& cl, store::RedisDB& db, Context&) {
    auto [ent, ev] = db.GetEntry(k);
    // A missing key has no entry. The null is written in the client's protocol: $-1 for RESP2, an
    // underscore for RESP3.
    if (!ent) return cl.WriteNull();
    cl.WriteBlob(static_cast<TestString&>(*ent).value);
  });
}
void cmdRPush(RedisEngine& e, Client& c, std::string_view name, Args a) {
  std::string k = a[0];
  std::vector<std::string> vals(a.begin() + 1, a.end());
  e.Execute(c, name, k, [k, vals](Client& cl, store::RedisDB& db, Context& ctx) {
    auto [ent, ev] = db.GetEntry(k);
    std::shared_ptr<TestList> l;
    if (ent) {
      l = std::static_pointer_cast<TestList>(ent);
    } else {
      l = std::make_shared<TestList>();
      db.setNewEntry(k, l);
    }
    // Filling the list after setNewEntry is enough, because the database and l share one entry:
    // the items show up under k without a second store.
    for (auto& v : vals) l->items.push_back(v);
    // Marks k as ready for blocked clients. Without it a BLPOP already waiting on k would not
    // learn of the new items.
    ctx.Blocking.NotifyKey(k);
    cl.WriteInt(static_cast<int64_t>(l->items.size()));
    return true;
  });
}
// Takes the front item, or returns false and leaves out untouched when the key is missing. It
// relies on a stored list never being empty, since front() needs an element.
bool popFrom(store::RedisDB& db, const std::string& k, std::string* out) {
  auto [ent, ev] = db.GetEntry(k);
  if (!ent) return false;
  auto l = std::static_pointer_cast<TestList>(ent);
  *out = l->items.front();
  l->items.pop_front();
  // Upholds that rule: the pop that takes the last item also removes the key, so the next caller
  // finds no entry instead of an empty list.
  if (l->items.empty()) db.Delete(k);
  return true;
}
void cmdBLPop(RedisEngine& e, Client& c, std::string_view name, Args a) {
  // The last argument is the timeout. It is parsed before the client can be queued, so a bad value
  // such as "-1" is answered at once.
  auto t = parseTimeout(a.back());
  if (!t.ok()) return c.WriteError(t.error());
  std::vector<std::string> keys(a.begin(), a.end() - 1);
  // The timeout is in nanoseconds: "0.1" arrives here as 100000000, and 0 means waiting without a
  // limit.
  e.ExecuteBlocking(
      c, name, std::chrono::nanoseconds(*t == 0 ? 0 : *t), keys,
      [keys](Client& cl, store::RedisDB& db, Context&) {
        // Keys are tried in argument order and the first one that yields an item ends the search,
        // so at most one item is taken.
        for (const auto& k : keys) {
          std::string v;
          if (popFrom(db, k, &v)) {
            cl.BeginArray(2);
            cl.WriteBlob(k);
            cl.WriteBlob(v);
            return true;
          }
        }
        // False says that nothing could be served, and the client waits or gets the null array
        // from the second callback. The attempt may be repeated after a wake-up, so it must not
        // have written any part of a reply by now.
        return false;
      },
      [](Client& cl) { cl.WriteNullArray(); });
}
// BLMOVE src dst: waits on both keys, served only from src.
void cmdBLMove(RedisEngine& e, Client& c, std::string_view name, Args a) {
  std::vector<std::string> keys = {a[0], a[1]};
  e.ExecuteBlocking(
      c, name, 0ns, keys,
      [keys](Client& cl, store::RedisDB& db, Context& ctx) {
        std::string v;
        if (!popFrom(db, keys[0], &v)) return false;
        cl.WriteBlob(v);
        // The popped value goes to the reply; the destination is notified but nothing is stored
        // under it, which is enough for testing the wait on two keys.
        ctx.Blocking.NotifyKey(keys[1]);
        return true;
      },
      [](Client& cl) { cl.WriteNull(); });
}

// A client whose connection the test controls: clearing alive makes CheckAlive report it as gone,
// and closed records that the engine closed it.
class TestClient : public clients::ByteBufferClient {
 public:
  bool CheckAlive() override { return alive; }
  void Close() override { closed = true; }
  // Atomic because a test clears it while the client's command is blocked on another thread. The
  // plain closed flag is read on the thread that ran the command.
  std::atomic<bool> alive{true};
  bool closed = false;
};

class EngineTest : public ::testing::Test {
 protected:
  // The suite's own simplified handlers stand in for the real ones while it runs; the real ones
  // come back when it ends, so that suites run after it in the same process see real entries.
  static void SetUpTestSuite() {
    const std::pair<const char*, Handler> own[] = {{"SET", cmdSet},
                                                   {"GET", cmdGet},
                                                   {"RPUSH", cmdRPush},
                                                   {"BLPOP", cmdBLPop},
                                                   {"BLMOVE", cmdBLMove}};
    for (const auto& [name, h] : own) {
      // The override hands back the handler it displaced, which is kept as the value to restore at
      // the end of the suite.
      replaced_.emplace_back(name, testing::OverrideHandlerForTesting(name, h));
    }
  }
  static void TearDownTestSuite() {
    for (const auto& [name, h] : replaced_) testing::OverrideHandlerForTesting(name, h);
    // BlockingTest inherits this static member and fills it again for its own run, so it has to
    // start empty.
    replaced_.clear();
  }
  static inline std::vector<std::pair<const char*, Handler>> replaced_;
  void SetUp() override {
    EngineOptions o;
    o.Config.Password = kPassword;
    o.Config.PersistenceCfg.ResourceSize = "L";
    // Overrides the default that comes with size "L", which is 2.
    o.Config.Parallelism = 8;
    auto e = RedisEngine::New("test", std::move(o));
    ASSERT_TRUE(e.ok()) << e.error();
    engine = std::move(*e);
    engine->Start();
  }
  // StopAnswersWaiters has already stopped the engine when this runs, so Stop has to accept a
  // second call.
  void TearDown() override { engine->Stop(); }

  // Splits off the command name, dispatches the rest and returns what the client collected since
  // the last Response call. The span points into the local args, so it is valid only during the
  // dispatch. The argv must not be empty, and c must really be a TestClient.
  std::string Do(Client& c, std::vector<std::string> argv) {
    std::string name = argv[0];
    std::vector<std::string> args(argv.begin() + 1, argv.end());
    engine->LocalDispatch(c, name, Args(args.data(), args.size()));
    return static_cast<TestClient&>(c).Response();
  }
  std::unique_ptr<TestClient> Authed() {
    auto c = std::make_unique<TestClient>();
    // An EXPECT rather than an ASSERT, because the fatal macros work only in functions that return
    // void.
    EXPECT_EQ(Do(*c, {"AUTH", kPassword}), "+OK\r\n");
    return c;
  }
  // Runs the pushes queued for a subscribed client and returns what they wrote.
  std::string Drain(TestClient& c) {
    Context& ctx = clients::GetContext(c);
    // The channel is unset as long as the context has had no need for pushes; that counts as
    // nothing queued. The loop below takes what is there without waiting for more.
    if (!ctx.Async.RespCh) return "";
    while (auto fn = ctx.Async.RespCh->TryReceive()) (*fn)(c);
    return c.Response();
  }

  std::unique_ptr<RedisEngine> engine;
};

// The keys the network layer fetches ahead for pipelined scripts: a script's declared keys (as
// many as there are, and room for), nothing for a count that is not a plain number or for
// another command; the read-only forms ask for fetches for reading.
TEST(ReadAheadTest, KeysOfRequestsReadAhead) {
  using RA = clients::Dispatcher::ReadAhead;
  // Here args leaves out the command name, room is the size of the output span, and want holds the
  // expected keys in order.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    size_t room;
    std::vector<std::string> want;
  };
  // With "sha 3 a b" three keys are declared but two are present, so both are returned. With "sha
  // 3 a b c" and room for two, c is dropped. The count 99999999999 is all digits and still gives
  // nothing.
  const Case cases[] = {
      {"GET", {"k"}, 4, {}},
      {"EVALSHA", {"sha", "2", "a", "b", "x"}, 4, {"a", "b"}},
      {"EVAL", {"return 1", "0", "x"}, 4, {}},
      {"FCALL_RO", {"f", "1", "a"}, 4, {"a"}},
      {"EVALSHA", {"sha", "3", "a", "b"}, 4, {"a", "b"}},
      {"EVALSHA", {"sha", "3", "a", "b", "c"}, 2, {"a", "b"}},
      {"EVALSHA", {"sha", "-1", "a"}, 4, {}},
      {"EVALSHA", {"sha", "1x", "a"}, 4, {}},
      {"EVALSHA", {"sha", "99999999999", "a"}, 4, {}},
      {"EVALSHA", {"sha"}, 4, {}},
  };
  for (const Case& c : cases) {
    // The views written to out point into this copy, so it has to live until they have been
    // compared.
    std::vector<std::string> args = c.args;
    std::vector<std::string_view> out(c.room);
    const size_t n = AheadKeys(c.name, clients::Args(args), out);
    // Only the first n views were filled; the rest of out is still empty and must stay out of the
    // comparison.
    EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + static_cast<ptrdiff_t>(n)),
              c.want)
        << c.name << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
  // The plain script forms count as writing, since the name alone does not tell what the script
  // will do; the _RO forms promise to read.
  EXPECT_EQ(ReadsAhead("EVALSHA"), RA::kWrites);
  EXPECT_EQ(ReadsAhead("FCALL"), RA::kWrites);
  EXPECT_EQ(ReadsAhead("GET"), RA::kNone);
  EXPECT_EQ(ReadsAhead("EVALSHA_RO"), RA::kReads);
  EXPECT_EQ(ReadsAhead("SET"), RA::kNone);
}

TEST_F(EngineTest, Authentication) {
  TestClient c;
  std::string noauth = Do(c, {"GET", "k"});
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // The rest of the message is deliberately left unchecked.
  EXPECT_EQ(noauth.rfind("-NOAUTH Authentication required. See ", 0), 0u) << noauth;
  EXPECT_EQ(Do(c, {"FOO"}).rfind("-NOAUTH", 0), 0u);  // unknown before auth: NOAUTH
  EXPECT_EQ(Do(c, {"AUTH", "bad"}),
            "-WRONGPASS invalid username-password pair or user is disabled\r\n");
  // The three failures are the GET and the FOO sent without a login, and the wrong password.
  EXPECT_EQ(engine->Metrics().authFailures.load(), 3u);
  // The right password does not help under an unknown user name: "default" is accepted with it
  // just below.
  EXPECT_EQ(Do(c, {"AUTH", "nobody", kPassword}).rfind("-WRONGPASS", 0), 0u);
  EXPECT_EQ(Do(c, {"AUTH", "default", kPassword}), "+OK\r\n");
  EXPECT_EQ(Do(c, {"AUTH", "bad"}).rfind("-WRONGPASS", 0), 0u);  // stays authenticated
  EXPECT_EQ(Do(c, {"PING"}), "+PONG\r\n");
  std::vector<std::string> args;
  // Dispatched directly instead of through Do, because the value that LocalDispatch returns is
  // checked too: it is zero for an unknown command.
  EXPECT_TRUE(engine->LocalDispatch(c, "FOO", Args(args.data(), 0)).IsZero());
  std::string unknown = c.Response();
  EXPECT_EQ(unknown.rfind("-ERR Command is not available: 'FOO'. See ", 0), 0u) << unknown;
  EXPECT_NE(unknown.find(" for details"), std::string::npos);
  // One, not two: the FOO sent before the login was refused for the missing login and never
  // counted as unknown.
  EXPECT_EQ(engine->Metrics().totalUnknownCommands.load(), 1u);
}

TEST_F(EngineTest, Hello) {
  TestClient c;
  // The rows share one client that is not logged in. They show the order of the checks: version
  // and option syntax come before the login, so "HELLO 4" gets NOPROTO and "HELLO 3 FOO" a syntax
  // error instead of NOAUTH.
  struct Case {
    std::vector<std::string> argv;
    std::string want_prefix;
  } cases[] = {
      {{"HELLO", "3"}, "-NOAUTH HELLO must be called with the client already authenticated"},
      {{"HELLO", "4"}, "-NOPROTO unsupported protocol version\r\n"},
      {{"HELLO", "x"}, "-ERR value is not an integer or out of range\r\n"},
      {{"HELLO", "3", "FOO"}, "-ERR syntax error\r\n"},
      {{"HELLO", "3", "AUTH", "u"}, "-ERR syntax error\r\n"},
      {{"HELLO", "3", "AUTH", "default", "nope"}, "-WRONGPASS"},
  };
  for (const Case& t : cases) EXPECT_EQ(Do(c, t.argv).rfind(t.want_prefix, 0), 0u) << t.argv[1];
  // Several of the refused calls asked for version 3, so a failed HELLO must leave the protocol as
  // it was.
  EXPECT_EQ(c.ProtoVersion(), 2u);
  std::string m = Do(c, {"HELLO", "3", "AUTH", "default", kPassword, "SETNAME", "me"});
  EXPECT_EQ(m,
            "%7\r\n$6\r\nserver\r\n$5\r\nredis\r\n$7\r\nversion\r\n$5\r\n8.4.0\r\n"
            "$5\r\nproto\r\n:3\r\n$2\r\nid\r\n:1\r\n$4\r\nmode\r\n$10\r\nstandalone\r\n"
            "$4\r\nrole\r\n$6\r\nmaster\r\n$7\r\nmodules\r\n*0\r\n");
  EXPECT_EQ(c.Name(), "me");
  // The same seven pairs that RESP3 sent as a %7 map become a flat array of 14 elements in RESP2.
  // The login from the previous HELLO still holds, so no credentials are needed.
  EXPECT_EQ(Do(c, {"HELLO", "2"}).rfind("*14\r\n", 0), 0u);
}

TEST_F(EngineTest, ConnectionCommands) {
  auto c = Authed();
  // One connection runs the rows in order, and some depend on earlier ones: GETNAME is null until
  // SETNAME sets "a". SELECT goes by the parsed number, so "00" is database 0 while "x" is not an
  // integer.
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  } cases[] = {
      {{"PING", "hi"}, "$2\r\nhi\r\n"},
      {{"PING", "a", "b"}, "-ERR wrong number of arguments for 'ping' command\r\n"},
      {{"ECHO", "x"}, "$1\r\nx\r\n"},
      {{"SELECT", "0"}, "+OK\r\n"},
      {{"SELECT", "00"}, "+OK\r\n"},
      {{"SELECT", "1"}, "-ERR Only 0th database is supported! Selected DB: 1\r\n"},
      {{"SELECT", "x"}, "-ERR value is not an integer or out of range\r\n"},
      {{"CLIENT", "GETNAME"}, "$-1\r\n"},
      {{"CLIENT", "SETNAME", "a"}, "+OK\r\n"},
      {{"CLIENT", "GETNAME"}, "$1\r\na\r\n"},
      {{"CLIENT", "SETINFO", "lib-name", "x"}, "+OK\r\n"},
      {{"CLIENT", "SETINFO", "foo", "x"}, "-ERR cannot set the info attribute 'foo'\r\n"},
      {{"CLIENT", "LIST", "ID", "999"}, "$0\r\n\r\n"},
      {{"CLIENT", "LIST", "ID", "abc"}, "-ERR value is not an integer or out of range\r\n"},
      {{"CLIENT", "LIST", "FOO"}, "-ERR syntax error\r\n"},
      {{"CLIENT", "INFO"}, "$1\r\n\n\r\n"},
      {{"SWAPDB", "0", "1"}, "-ERR Command is not available: 'SWAPDB'."},
      {{"CLIENT", "KILL"}, "-ERR Command is not available: 'CLIENT KILL'."},
  };
  for (const Case& t : cases) {
    std::string got = Do(*c, t.argv);
    // Compares a prefix, because the "not available" errors go on with more text. The failure
    // message reads argv[1], so a row needs at least two words.
    EXPECT_EQ(got.substr(0, t.want.size()), t.want) << t.argv[0] << " " << t.argv[1];
  }
  EXPECT_EQ(c->LibName(), "x");
  // QUIT answers and closes.
  EXPECT_EQ(Do(*c, {"QUIT"}), "+OK\r\n");
  EXPECT_TRUE(c->closed);
}

TEST_F(EngineTest, PragmaOnlyFillsPlaceholderBeforeAuth) {
  TestClient fresh;
  // An accepted address change is silent: the reply is empty, and the effect shows only in Addr.
  EXPECT_EQ(Do(fresh, {"__PRAGMA__", "CLIENTSETADDR", "1.2.3.4:5", "127.0.0.1:6379"}), "");
  EXPECT_EQ(fresh.Addr(), "1.2.3.4:5");
  // A second change is refused: the first real address stays.
  EXPECT_EQ(Do(fresh, {"__PRAGMA__", "CLIENTSETADDR", "9.9.9.9:1", "x:1"})
                .rfind("-ERR Command is not available: '__PRAGMA__ CLIENTSETADDR'", 0),
            0u);
  EXPECT_EQ(fresh.Addr(), "1.2.3.4:5");
  // After a login the change is refused even though this client still has the placeholder address,
  // so being logged in is enough to rule it out.
  auto c = Authed();
  EXPECT_EQ(Do(*c, {"__PRAGMA__", "CLIENTSETADDR", "1.2.3.4:5", "x:1"}).rfind("-ERR Command", 0),
            0u);
  EXPECT_EQ(c->Addr(), clients::kPlaceholderAddr);
}

TEST_F(EngineTest, ReservedKeysAreRefused) {
  auto c = Authed();
  std::string reserved = std::string(store::ReservedKeyMarker()) + "x";
  EXPECT_EQ(Do(*c, {"SET", reserved, "v"}),
            "-NOPERM this user has no permissions to access one of the keys used as "
            "arguments\r\n");
  // Reading is refused as well as writing, and the key under which libraries are kept counts as
  // reserved.
  EXPECT_EQ(Do(*c, {"GET", store::libraryKey()}).rfind("-NOPERM", 0), 0u);
  // The refused SET must not have left an entry behind.
  EXPECT_EQ(engine->Store().Size(), 0);
}

TEST_F(EngineTest, Transactions) {
  auto a = Authed();
  auto b = Authed();
  EXPECT_EQ(Do(*a, {"MULTI"}), "+OK\r\n");
  // A nested MULTI is refused without spoiling the open transaction: the EXEC below still answers
  // three results.
  EXPECT_EQ(Do(*a, {"MULTI"}), "-ERR MULTI calls can not be nested\r\n");
  EXPECT_EQ(Do(*a, {"SET", "k", "v"}), "+QUEUED\r\n");
  EXPECT_EQ(Do(*a, {"GET", "k"}), "+QUEUED\r\n");
  EXPECT_EQ(Do(*a, {"PING"}), "+QUEUED\r\n");
  // The queued GET sees the value the SET before it wrote, since the commands run in order inside
  // the one EXEC.
  EXPECT_EQ(Do(*a, {"EXEC"}), "*3\r\n+OK\r\n$1\r\nv\r\n+PONG\r\n");
  EXPECT_EQ(Do(*a, {"EXEC"}), "-ERR EXEC without MULTI\r\n");
  // A queue-time error aborts the whole transaction.
  Do(*a, {"MULTI"});
  Do(*a, {"SET", "k", "w"});
  EXPECT_EQ(Do(*a, {"PING", "1", "2"}).rfind("-ERR wrong number", 0), 0u);
  EXPECT_EQ(Do(*a, {"EXEC"}), "-EXECABORT Transaction discarded because of previous errors\r\n");
  // Still the old value: the valid SET queued before the faulty PING was dropped with the rest.
  EXPECT_EQ(Do(*a, {"GET", "k"}), "$1\r\nv\r\n");
  // WATCH conflict: a null array and nothing runs.
  EXPECT_EQ(Do(*a, {"WATCH", "k"}), "+OK\r\n");
  // Another client changes the key between WATCH and EXEC, which is what makes the watch fail.
  Do(*b, {"SET", "k", "other"});
  Do(*a, {"MULTI"});
  Do(*a, {"UNWATCH"});  // queued: the check comes first
  Do(*a, {"SET", "k", "mine"});
  EXPECT_EQ(Do(*a, {"EXEC"}), "*-1\r\n");
  EXPECT_EQ(Do(*a, {"GET", "k"}), "$5\r\nother\r\n");
  // Watching a missing key that stays missing runs; DISCARD drops watches.
  Do(*a, {"WATCH", "missing"});
  Do(*a, {"MULTI"});
  Do(*a, {"SET", "k", "x"});
  EXPECT_EQ(Do(*a, {"EXEC"}), "*1\r\n+OK\r\n");
  Do(*a, {"WATCH", "k"});
  Do(*a, {"MULTI"});
  EXPECT_EQ(Do(*a, {"WATCH", "k"}), "-ERR WATCH in MULTI\r\n");
  EXPECT_EQ(Do(*a, {"DISCARD"}), "+OK\r\n");
  // Would turn the next EXEC into a null array if the watch on k had survived DISCARD. The answer
  // is *0 instead, an empty transaction that ran.
  Do(*b, {"SET", "k", "again"});
  Do(*a, {"MULTI"});
  EXPECT_EQ(Do(*a, {"EXEC"}), "*0\r\n");
  EXPECT_EQ(Do(*a, {"MULTI", "x"}), "-ERR wrong number of arguments for 'multi' command\r\n");
  // RESET inside MULTI drops the transaction and the login.
  Do(*a, {"MULTI"});
  EXPECT_EQ(Do(*a, {"RESET"}), "+RESET\r\n");
  // NOAUTH rather than "EXEC without MULTI", so the login is checked before the transaction state.
  EXPECT_EQ(Do(*a, {"EXEC"}).rfind("-NOAUTH", 0), 0u);
}

TEST_F(EngineTest, MonitorLines) {
  TestClient c;
  Context ctx;
  // Covers the escaping cases: a quote, a newline, a control byte, a byte that is not valid UTF-8,
  // and the two bytes of é. The last pair is valid UTF-8 and passes through unescaped.
  std::vector<std::string> args = {"k", "v\"\n\x01\xff\xc3\xa9"};
  // The time is in microseconds and is split at the last six digits: 1700000000000042 prints as
  // 1700000000.000042, with the fraction padded by zeros.
  std::string line = MonitorFeed::Line(c, ctx, "SET", Args(args.data(), 2), 1700000000000042);
  EXPECT_EQ(line, "1700000000.000042 [0 0.0.0.0:0] \"SET\" \"k\" \"v\\\"\\n\\x01\\xffé\"");
  // Redaction follows each command's syntax, not just the word AUTH. In HELLO the two words after
  // AUTH are hidden, but the client name "auth" after SETNAME is shown, and an unknown option
  // hides itself and what follows. In MIGRATE an AUTH in the place of the key or after KEYS is an
  // ordinary key and stays visible.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string tail;
  } cases[] = {
      {"AUTH", {"user", "pw"}, "\"AUTH\" \"(redacted)\" \"(redacted)\""},
      {"HELLO",
       {"3", "AUTH", "alice", "pw", "SETNAME", "auth"},
       "\"HELLO\" \"3\" \"AUTH\" \"(redacted)\" \"(redacted)\" \"SETNAME\" \"auth\""},
      {"HELLO", {"3", "auth"}, "\"HELLO\" \"3\" \"auth\""},
      {"HELLO", {"3", "BOGUS", "secret"}, "\"HELLO\" \"3\" \"(redacted)\" \"(redacted)\""},
      {"MIGRATE",
       {"h", "1", "k", "0", "1", "COPY", "auth", "secret7"},
       "\"MIGRATE\" \"h\" \"1\" \"k\" \"0\" \"1\" \"COPY\" \"auth\" \"(redacted)\""},
      {"MIGRATE",
       {"h", "1", "", "0", "1", "AUTH2", "u", "pw", "KEYS", "AUTH", "a"},
       "\"MIGRATE\" \"h\" \"1\" \"\" \"0\" \"1\" \"AUTH2\" \"(redacted)\" \"(redacted)\" "
       "\"KEYS\" \"AUTH\" \"a\""},
      {"MIGRATE", {"h", "1", "AUTH", "0", "1"}, "\"MIGRATE\" \"h\" \"1\" \"AUTH\" \"0\" \"1\""},
  };
  for (Case& t : cases) {
    std::string l = MonitorFeed::Line(c, ctx, t.name, Args(t.args.data(), t.args.size()), 0);
    // Skips the time and the bracketed client part; the first "] " ends that part, and the two
    // characters are stepped over.
    EXPECT_EQ(l.substr(l.find("] ") + 2), t.tail);
  }
  // End to end through a monitor connection.
  auto mon = Authed();
  EXPECT_EQ(Do(*mon, {"MONITOR"}), "+OK\r\n");
  EXPECT_TRUE(engine->Monitors().On());
  auto w = Authed();
  Do(*w, {"SET", "k", "v"});
  Do(*w, {"AUTH", kPassword});
  // The lines were queued while the other client's commands ran, so they are written out only
  // here.
  std::string lines = Drain(*mon);
  EXPECT_NE(lines.find("[0 0.0.0.0:0] \"SET\" \"k\" \"v\"\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("\"AUTH\" \"(redacted)\"\r\n"), std::string::npos) << lines;
  EXPECT_EQ(Do(*mon, {"GET", "k"}), "-ERR commands over monitor clients are not allowed\r\n");
  // Plays the part of the connection closing, which has to take the monitor out of the count.
  mon->RunCloseHooks();
  EXPECT_EQ(engine->Metrics().monitorCount.load(), 0);
}

TEST_F(EngineTest, PubSubRESP2AndRESP3) {
  auto sub = Authed();
  EXPECT_EQ(Do(*sub, {"SUBSCRIBE", "a", "b"}),
            "*3\r\n$9\r\nsubscribe\r\n$1\r\na\r\n:1\r\n*3\r\n$9\r\nsubscribe\r\n$1\r\nb\r\n:2\r\n");
  // The count in each confirmation runs over channels and patterns together: a is 1, b is 2, and
  // the pattern is 3.
  EXPECT_EQ(Do(*sub, {"PSUBSCRIBE", "p*"}), "*3\r\n$10\r\npsubscribe\r\n$2\r\np*\r\n:3\r\n");
  EXPECT_EQ(
      Do(*sub, {"GET", "k"}),
      "-ERR only (P)SUBSCRIBE / (P)UNSUBSCRIBE / PING / QUIT are allowed in this context\r\n");
  // A subscribed RESP2 client gets PING answered as a two-element array, so the reply has the
  // shape of the pushes around it.
  EXPECT_EQ(Do(*sub, {"PING"}), "*2\r\n$4\r\npong\r\n$0\r\n\r\n");
  auto pub = Authed();
  EXPECT_EQ(Do(*pub, {"PUBLISH", "a", "hello"}), ":1\r\n");
  // No one subscribed to channel pq itself; the one receiver is reached through the pattern p*.
  EXPECT_EQ(Do(*pub, {"PUBLISH", "pq", "x"}), ":1\r\n");
  // Publishing only queues, so both messages arrive now, in the order of publishing. A pattern
  // message has four elements, as it names the pattern besides the channel.
  EXPECT_EQ(Drain(*sub),
            "*3\r\n$7\r\nmessage\r\n$1\r\na\r\n$5\r\nhello\r\n"
            "*4\r\n$8\r\npmessage\r\n$2\r\np*\r\n$2\r\npq\r\n$1\r\nx\r\n");
  EXPECT_EQ(Do(*pub, {"PUBSUB", "NUMSUB", "a", "zz"}), "*4\r\n$1\r\na\r\n:1\r\n$2\r\nzz\r\n:0\r\n");
  EXPECT_EQ(Do(*pub, {"PUBSUB", "NUMPAT"}), ":1\r\n");
  EXPECT_EQ(Do(*pub, {"PUBSUB", "NUMPAT", "x"}).rfind("-ERR wrong number", 0), 0u);
  // Without arguments it leaves the channels one by one, with a confirmation for each. The counts
  // go 2 then 1, not down to 0, because the pattern subscription remains.
  EXPECT_EQ(
      Do(*sub, {"UNSUBSCRIBE"}),
      "*3\r\n$11\r\nunsubscribe\r\n$1\r\na\r\n:2\r\n*3\r\n$11\r\nunsubscribe\r\n$1\r\nb\r\n:1\r\n");
  EXPECT_EQ(Do(*sub, {"PUNSUBSCRIBE"}), "*3\r\n$12\r\npunsubscribe\r\n$2\r\np*\r\n:0\r\n");
  EXPECT_EQ(engine->Metrics().subscriberCount.load(), 0);
  EXPECT_EQ(Do(*sub, {"GET", "k"}), "$-1\r\n");  // out of subscribed mode
  // RESP3: pushes, and any command is allowed while subscribed.
  auto r3 = std::make_unique<TestClient>();
  Do(*r3, {"HELLO", "3", "AUTH", "default", kPassword});
  EXPECT_EQ(Do(*r3, {"SUBSCRIBE", "c"}), ">3\r\n$9\r\nsubscribe\r\n$1\r\nc\r\n:1\r\n");
  EXPECT_EQ(Do(*r3, {"PING"}), "+PONG\r\n");
  EXPECT_EQ(Do(*r3, {"GET", "k"}), "_\r\n");
  // The client never unsubscribed, so the close hooks alone must bring the subscriber count back
  // to zero.
  r3->RunCloseHooks();
  EXPECT_EQ(engine->Metrics().subscriberCount.load(), 0);
}

TEST_F(EngineTest, KeyspaceNotifications) {
  using namespace util::notify;
  auto sub = Authed();
  // The pattern covers both the __keyspace@0__ and the __keyevent@0__ channels, so one write can
  // give two messages.
  Do(*sub, {"PSUBSCRIBE", "__key*@0__:*"});
  auto w = Authed();
  Do(*w, {"SET", "k", "v"});
  EXPECT_EQ(Drain(*sub), "");  // notifications off
  EXPECT_TRUE(engine->Notifier().Update(kKeyspace | kKeyevent | kString).first);
  // The first member of the result tells whether the mask changed: true for the first call, false
  // when the same flags are set again.
  EXPECT_FALSE(engine->Notifier().Update(kKeyspace | kKeyevent | kString).first);
  Do(*w, {"SET", "k", "v"});
  // The keyspace message comes first and carries the event name; the keyevent message carries the
  // key.
  EXPECT_EQ(
      Drain(*sub),
      "*4\r\n$8\r\npmessage\r\n$12\r\n__key*@0__:*\r\n$16\r\n__keyspace@0__:k\r\n$3\r\nset\r\n"
      "*4\r\n$8\r\npmessage\r\n$12\r\n__key*@0__:*\r\n$18\r\n__keyevent@0__:set\r\n$1\r\nk\r\n");
  engine->Notifier().Update(kKeyspace);  // class bit missing: nothing
  Do(*w, {"SET", "k", "v"});
  EXPECT_EQ(Drain(*sub), "");
}

TEST_F(EngineTest, SlowSubscriberDoesNotHoldWritersForever) {
  using namespace util::notify;
  engine->Notifier().Update(kKeyspace | kString);
  auto sub = Authed();
  Do(*sub, {"SUBSCRIBE", "__keyspace@0__:k"});  // never drained
  auto w = Authed();
  auto start = std::chrono::steady_clock::now();
  // Together with the write below, 1002 notifications go to a subscriber that never takes one. The
  // writes may slow down, but they must end within the 10 seconds in total.
  for (int i = 0; i < 1001; ++i) Do(*w, {"SET", "k", "v"});
  std::string last = Do(*w, {"SET", "k", "v"});
  EXPECT_EQ(last, "+OK\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(BlockedCommandsTest, QueueOrderAndHandOver) {
  BlockedCommands reg;
  // The registry works with the addresses of the waiters, as WaitersOf shows, so a waiter has to
  // be out of its queues before it goes away.
  Waiter a, b, c;
  std::vector<std::string> q = {"q"}, qr = {"q", "r"};
  // The flag is true for a first registration, which joins at the back, and false for a woken
  // waiter that returns to its old place.
  reg.register_(&a, qr, true);
  reg.register_(&b, q, true);
  reg.register_(&c, q, true);
  EXPECT_EQ(reg.WaitersOf("q"), (std::vector<Waiter*>{&a, &b, &c}));
  // Two keys, q and r, but three clients: a waits on both keys and is counted once.
  EXPECT_EQ(reg.keyCount(), 2);
  EXPECT_EQ(reg.clientCount(), 3);
  reg.notify(q);  // wakes a
  // Woken gives the key together with a number that grows as the wake-up is handed on: further
  // down b gets 1 from a, and c gets 2 from b.
  EXPECT_EQ(a.Woken().first, "q");
  EXPECT_EQ(reg.WaitersOf("q"), (std::vector<Waiter*>{&b, &c}));
  // a could not be served: it goes back to the front of q, keeps its place on r, and hands
  // the wake-up to b.
  reg.register_(&a, qr, false);
  reg.passOn(&a, "q");
  EXPECT_EQ(reg.WaitersOf("q"), (std::vector<Waiter*>{&a, &c}));
  EXPECT_EQ(b.Woken(), (std::pair<std::string, size_t>{"q", 1}));
  // b could not be served either: it returns behind a and hands on to c; c is last.
  reg.register_(&b, q, false);
  EXPECT_EQ(reg.WaitersOf("q"), (std::vector<Waiter*>{&a, &b, &c}));
  reg.passOn(&b, "q");
  EXPECT_EQ(c.Woken().second, 2u);
  reg.register_(&c, q, false);
  reg.passOn(&c, "q");  // nobody behind: the hand-over ends
  EXPECT_EQ(reg.WaitersOf("q"), (std::vector<Waiter*>{&a, &b, &c}));
  // Takes a off both keys. It was the only waiter on r, so r disappears as well and one key is
  // left.
  reg.deregister(&a, qr);
  EXPECT_EQ(reg.keyCount(), 1);
  // Unlike notify, this wakes the remaining waiters of every key at once and leaves the registry
  // empty.
  reg.notifyAll();
  EXPECT_EQ(reg.clientCount(), 0);
  EXPECT_EQ(reg.keyCount(), 0);
  reg.deregister(&b, q);  // after notifyAll: nothing left to remove
}

TEST(TimeoutParse, Table) {
  // Seconds become nanoseconds: "0.1" gives 100000000. A tenth of a nanosecond gives 1 and not 0,
  // because 0 would mean waiting without a limit, and 1e300 is held at the largest int64. A
  // leading space and "nan" are refused as not being numbers, while a negative value has an error
  // of its own.
  struct Case {
    std::string text;
    int64_t want;
    std::string err;
  } cases[] = {
      {"0", 0, ""},
      {"0.1", 100000000, ""},
      {"0.0000000001", 1, ""},
      {"1e300", std::numeric_limits<int64_t>::max(), ""},
      {"abc", 0, "ERR timeout is not a number or out of range"},
      {"nan", 0, "ERR timeout is not a number or out of range"},
      {" 1", 0, "ERR timeout is not a number or out of range"},
      {"-1", 0, "ERR timeout is negative"},
  };
  for (const Case& c : cases) {
    auto r = parseTimeout(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().ToString(), c.err);
    }
  }
  // The millisecond form yields nanoseconds too: 5 ms are 5000000.
  EXPECT_EQ(*parseTimeoutMs("5"), 5000000);
}

// Starts BLPOP-like commands on their own threads.
struct Blocked {
  // The order of the members matters. The reply is destroyed first, and the destructor of a future
  // from std::async waits for its thread, so the client outlives the command that uses it. A
  // command that is never answered would therefore hang the test.
  std::unique_ptr<TestClient> c;
  std::future<std::string> reply;
};

class BlockingTest : public EngineTest {
 protected:
  // Starts one command and returns once at least expect_waiting clients are blocked in the whole
  // engine. Callers pass 1, 2, 3 for successive starts, which makes the order of the calls the
  // order of the queue.
  Blocked Start(std::vector<std::string> argv, size_t expect_waiting) {
    Blocked b{Authed(), {}};
    // The thread gets the address of the client itself, not of b: the client stays where it is on
    // the heap when b is returned.
    TestClient* cp = b.c.get();
    // The async policy is needed, as a deferred task would not run before get(), and the client
    // would never be seen waiting.
    b.reply = std::async(std::launch::async, [this, cp, argv] { return Do(*cp, argv); });
    WaitFor([&] { return engine->Blocked().clientCount() >= static_cast<int>(expect_waiting); });
    return b;
  }
  template <typename F>
  void WaitFor(F cond) {
    // A failed ASSERT leaves only this function; the calling test is marked as failed but carries
    // on.
    ASSERT_TRUE(base::testing::Eventually(cond, 2s, 1ms));
  }
};

TEST_F(BlockingTest, FifoServiceAndPassOn) {
  Blocked a = Start({"BLPOP", "q", "0"}, 1);
  Blocked b = Start({"BLPOP", "q", "0"}, 2);
  Blocked c = Start({"BLPOP", "q", "0"}, 3);
  EXPECT_FALSE(engine->Lifecycle().Pause());  // clients are blocked
  auto w = Authed();
  // The reply is the length right after the push, before the waiters take anything. One push with
  // two items serves two clients: a takes "one" and the wake-up is passed on to b for "two".
  EXPECT_EQ(Do(*w, {"RPUSH", "q", "one", "two"}), ":2\r\n");
  EXPECT_EQ(a.reply.get(), "*2\r\n$1\r\nq\r\n$3\r\none\r\n");
  EXPECT_EQ(b.reply.get(), "*2\r\n$1\r\nq\r\n$3\r\ntwo\r\n");
  // Nothing is left for c, so its reply must still be pending after a short wait, and the registry
  // must still count it.
  EXPECT_EQ(c.reply.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(engine->Blocked().clientCount(), 1);
  Do(*w, {"RPUSH", "q", "three"});
  EXPECT_EQ(c.reply.get(), "*2\r\n$1\r\nq\r\n$5\r\nthree\r\n");
  EXPECT_EQ(engine->Blocked().clientCount(), 0);
  EXPECT_EQ(engine->Blocked().keyCount(), 0);
}

TEST_F(BlockingTest, UnservableWaiterHandsTheWakeUpOn) {
  // A move waiting on an empty source is registered on its destination too and is first there.
  Blocked mover = Start({"BLMOVE", "src", "dst"}, 1);
  // Second in line on dst, behind the mover, whose source is empty.
  Blocked popper = Start({"BLPOP", "dst", "0"}, 2);
  auto w = Authed();
  Do(*w, {"RPUSH", "dst", "item"});
  // The push wakes the mover first, which cannot use it. If the wake-up were not handed on, this
  // bounded wait would fail before get() could block.
  ASSERT_EQ(popper.reply.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(popper.reply.get(), "*2\r\n$3\r\ndst\r\n$4\r\nitem\r\n");
  // The mover keeps waiting, first in line, and is served once its source gets an item.
  WaitFor([&] { return engine->Blocked().clientCount() == 1; });
  Do(*w, {"RPUSH", "src", "m"});
  EXPECT_EQ(mover.reply.get(), "$1\r\nm\r\n");
}

TEST_F(BlockingTest, TimeoutsAndTransactions) {
  auto c = Authed();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Do(*c, {"BLPOP", "q", "0.1"}), "*-1\r\n");
  auto took = std::chrono::steady_clock::now() - start;
  // The timeout is 100 ms; 5 ms are allowed for clock differences, and the wide upper bound leaves
  // room for a busy machine.
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 2s);
  EXPECT_EQ(Do(*c, {"BLPOP", "q", "-1"}), "-ERR timeout is negative\r\n");
  Do(*c, {"MULTI"});
  EXPECT_EQ(Do(*c, {"BLPOP", "q", "0"}), "+QUEUED\r\n");
  // Inside EXEC a blocking command does not wait: finding nothing, it gives its timeout answer at
  // once, even with a timeout of 0.
  EXPECT_EQ(Do(*c, {"EXEC"}), "*1\r\n*-1\r\n");
  EXPECT_EQ(engine->Blocked().clientCount(), 0);
}

TEST_F(BlockingTest, ReadonlyModeWakesWaitersWithTheRefusal) {
  Blocked a = Start({"BLPOP", "q", "0"}, 1);
  // Disable takes writing away on behalf of one mode and Allow gives it back. Modes are
  // independent, so writes work again only when no mode is left on.
  engine->ReadonlyModes().Disable(ReadonlyMode::Migration, "test");
  EXPECT_EQ(a.reply.get(),
            "-READONLY Writes are temporarily rejected due to database migration\r\n");
  EXPECT_EQ(engine->Blocked().clientCount(), 0);
  auto c = Authed();
  // Refused already at MULTI, before any write could be queued.
  EXPECT_EQ(Do(*c, {"MULTI"}),
            "-READONLY Writes are temporarily rejected due to database migration\r\n");
  engine->ReadonlyModes().Disable(ReadonlyMode::Configuration, "test");
  EXPECT_EQ((engine->ReadonlyModes().Names()),
            (std::vector<std::string>{"Configuration", "Migration"}));
  // Leaves only the Configuration mode on, which has no message of its own here: the reply lists
  // the possible causes.
  engine->ReadonlyModes().Allow(ReadonlyMode::Migration, "test");
  EXPECT_EQ(Do(*c, {"SET", "k", "v"}),
            "-READONLY Writes are temporarily rejected due to either database migration, server "
            "upgrade or disk overload\r\n");
  engine->ReadonlyModes().Disable(ReadonlyMode::Shutdown, "t");
  engine->ReadonlyModes().Disable(ReadonlyMode::BackupReplica, "t");
  // Three modes are on now, yet the reply names one cause, so there is an order of precedence
  // among their messages.
  EXPECT_EQ(Do(*c, {"SET", "k", "v"}),
            "-READONLY Writes are temporarily rejected due to server upgrade\r\n");
  for (auto m :
       {ReadonlyMode::Configuration, ReadonlyMode::Shutdown, ReadonlyMode::BackupReplica}) {
    engine->ReadonlyModes().Allow(m, "t");
  }
  EXPECT_FALSE(engine->ReadonlyModes().Any());
  EXPECT_EQ(Do(*c, {"SET", "k", "v"}), "+OK\r\n");
  // A number without a named mode still prints, and one as high as 64 simply reads as not set.
  EXPECT_EQ(ToString(static_cast<ReadonlyMode>(5)), "<mode:5>");
  EXPECT_FALSE(engine->ReadonlyModes().For(static_cast<ReadonlyMode>(64)));
}

TEST_F(BlockingTest, StopAnswersWaiters) {
  Blocked a = Start({"BLPOP", "q", "0"}, 1);
  engine->Stop();
  EXPECT_EQ(a.reply.get(), "-ERR Server is stopping\r\n");
  // Not made with Authed, which expects the login to succeed: after the stop even AUTH gets the
  // stopping error.
  auto c = std::make_unique<TestClient>();
  EXPECT_EQ(Do(*c, {"AUTH", kPassword}), "-ERR Server is stopping\r\n");
}

TEST_F(BlockingTest, DeadClientIsWokenAndPassesOn) {
  Blocked dead = Start({"BLPOP", "q", "0"}, 1);
  Blocked live = Start({"BLPOP", "q", "0"}, 2);
  // Changing the flag wakes nobody; the waiter is released by the call below, which looks for
  // clients that are no longer alive.
  dead.c->alive = false;
  engine->Blocked().tryWakeupAnyDeadClient();
  EXPECT_EQ(dead.reply.get(), "-ERR caller gone\r\n");
  auto w = Authed();
  // The dead client was first in the queue. If it were still registered, the item or the wake-up
  // could be lost on it instead of reaching the second client.
  Do(*w, {"RPUSH", "q", "x"});
  EXPECT_EQ(live.reply.get(), "*2\r\n$1\r\nq\r\n$1\r\nx\r\n");
}

TEST_F(EngineTest, ScriptCallsRefuseBlockingAndNoScriptCommands) {
  auto c = Authed();
  Context& ctx = clients::GetContext(*c);
  // Set by hand to make the engine treat the following commands as calls from a running script.
  ctx.Script.Nested = true;
  EXPECT_EQ(Do(*c, {"BLPOP", "q", "0"}), "-ERR 'BLPOP' command is not allowed from scripts\r\n");
  EXPECT_EQ(Do(*c, {"MULTI"}), "-ERR 'MULTI' command is not allowed from scripts\r\n");
  EXPECT_EQ(Do(*c, {"SET", "k", "v"}), "+OK\r\n");  // runs under the script's own locks
  // Refused calls count too: BLPOP, MULTI and SET make three.
  EXPECT_EQ(ctx.Script.NestedCount, 3);
  ctx.Script.Readonly = true;
  EXPECT_EQ(Do(*c, {"SET", "k", "v"}),
            "-READONLY Write commands are not allowed from read-only scripts\r\n");
  ctx.Script = clients::ScriptContext();
}

TEST_F(EngineTest, PauseAndResume) {
  auto c = Authed();
  Do(*c, {"SET", "k", "v"});
  // Succeeds because no command is running and no client is blocked.
  ASSERT_TRUE(engine->Lifecycle().Pause());
  EXPECT_TRUE(engine->RunState().Paused());
  EXPECT_EQ(Do(*c, {"GET", "k"}), "$1\r\nv\r\n");  // resumed transparently, data kept
  EXPECT_FALSE(engine->RunState().Paused());
}

TEST_F(EngineTest, NoPauseWhileAScriptsCommandsRun) {
  // The dispatch that runs a script keeps it in flight for the whole run: its commands count in
  // it, and a pause must wait for them.
  // The script runs its commands for 80 ms of the server's clock (inside the scripts' time
  // limit however slow the build), and answers how many it ran.
  constexpr std::string_view kLoop =
      "local function now() local t = redis.call('TIME') return t[1] * 1000000 + t[2] end "
      "local from, n = now(), 0 "
      "repeat redis.call('INCR', KEYS[1]) n = n + 1 until now() - from > 80000 "
      "return n";
  auto c = Authed();
  // Runs on its own thread so that this one can try to pause meanwhile. The future is declared
  // after c and waits for its thread when destroyed, so the references stay valid.
  auto run = std::async(std::launch::async, [&] {
    return Do(*c, {"EVAL", std::string(kLoop), "1", "n"});
  });
  // Pauses are tried from when the script's dispatch is seen to begin (a busy machine may
  // start its thread late), for 40 ms of the script's 80: none falls after the dispatch has
  // ended, while its reply is still on its way to the client.
  while (engine->RunState().InFlight() == 0 && run.wait_for(0ms) != std::future_status::ready) {
    std::this_thread::yield();
  }
  const auto until = std::chrono::steady_clock::now() + 40ms;
  int refused = 0;
  while (std::chrono::steady_clock::now() < until &&
         run.wait_for(1ms) != std::future_status::ready) {
    ASSERT_FALSE(engine->Lifecycle().Pause());
    ++refused;
  }
  const std::string ran = run.get();
  // An integer reply starts with a colon; anything else is an error from the script, and taking
  // the number out below would make no sense.
  ASSERT_EQ(ran.front(), ':') << ran;
  // Guards against an empty proof: if no pause was tried in time, the loop above would have
  // checked nothing.
  EXPECT_GT(refused, 0);
  auto w = Authed();
  // Cuts the colon in front and the two line-end bytes: ":42\r\n" has 5 characters, so substr(1,
  // 2) gives "42". The counter must equal this number of INCR calls.
  const std::string n = ran.substr(1, ran.size() - 3);
  EXPECT_EQ(Do(*w, {"GET", "n"}), "$" + std::to_string(n.size()) + "\r\n" + n + "\r\n");
}

// Everything under `dir`, each file's path with its content.
std::vector<std::pair<std::string, std::string>> FilesUnder(const std::filesystem::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  // Iterating over a missing directory would throw, and callers poll before the directory exists,
  // so that case gives an empty result.
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    out.emplace_back(f.path().string(), std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return out;
}

TEST_F(EngineTest, EnabledAuditLogRecordsCommands) {
  // mkdtemp replaces the X characters in place, so it needs a writable string, and the path is
  // read from it only afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "zv_audit_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir(tmpl);
  EngineOptions o;
  o.Config.Password = kPassword;
  o.Config.PersistenceCfg.ResourceSize = "L";
  o.Config.PersistenceCfg.Dir = dir.string();
  o.Config.AuditLoggerCfg.Enabled = true;
  auto made = RedisEngine::New("audited", std::move(o));
  ASSERT_TRUE(made.ok()) << made.error();
  std::unique_ptr<RedisEngine> audited = std::move(*made);
  audited->Start();
  TestClient c;
  std::vector<std::string> auth = {kPassword};
  audited->LocalDispatch(c, "AUTH", Args(auth.data(), auth.size()));
  std::vector<std::string> set = {"k<1>", "v"};
  audited->LocalDispatch(c, "SET", Args(set.data(), set.size()));
  // Two dispatches without a Response call in between, so both replies have gathered in the
  // client.
  EXPECT_EQ(c.Response(), "+OK\r\n+OK\r\n");

  // The writer appends each record to the open file in "audit-logs" soon after the command.
  const std::filesystem::path logs = dir / "audit-logs";
  // Both expected texts stop at the CRC field, so its value is not compared. The AUTH record goes
  // from the command straight to the CRC, without the arguments.
  const std::string want_auth = R"("IP":"0.0.0.0:0","User":"default","Cmd":"AUTH","CRC":)";
  const std::string want_set =
      R"("IP":"0.0.0.0:0","User":"default","Cmd":"SET","Keys":["k\u003c1\u003e"],"CRC":)";
  std::string content;
  // Polls up to 500 times with 10 ms pauses, about 5 seconds, and reads everything afresh each
  // round because the file may still be growing.
  for (int i = 0; i < 500; ++i) {
    content.clear();
    for (const auto& [path, text] : FilesUnder(logs)) content += text;
    if (content.find(want_set) != std::string::npos) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(content.find(want_auth), std::string::npos) << content;
  EXPECT_NE(content.find(want_set), std::string::npos) << content;

  // The engine's stop stops the logger, which closes its file into "closed".
  audited->Stop();
  auto files = FilesUnder(logs);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].first.find("/closed/"), std::string::npos) << files[0].first;
  // The engine goes before its directory is deleted, so nothing of it can still use the files
  // there.
  audited.reset();
  std::filesystem::remove_all(dir);
}

TEST_F(EngineTest, AuditLogIsOffByDefault) {
  auto c = Authed();
  Do(*c, {"SET", "k", "v"});
  // The fixture's configuration sets no Dir, so the check looks in the working directory.
  EXPECT_FALSE(std::filesystem::exists("audit-logs"));
}

TEST_F(EngineTest, KeySlotsReplaceTheSizesAndStayForTheEnginesLife) {
  auto with_slots = [](size_t slots) {
    EngineOptions o;
    o.Config.Password = kPassword;
    o.Config.PersistenceCfg.ResourceSize = "L";
    o.Config.KeySlots = slots;
    return RedisEngine::New("slots", std::move(o));
  };
  // One above the maximum is an error from New; the maximum itself is 65536.
  EXPECT_EQ(with_slots(kMaxKeySlots + 1).error().ToString(), "KeySlots must be at most 65536");
  auto made = with_slots(4096);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ((*made)->Locker().SlotCount(), 4096u);
  Config again = *(*made)->ConfigRef();
  // 0 asks for the size's own slot count. The reconfiguration is accepted, but the running engine
  // keeps its 4096 slots and reports them in its configuration.
  again.KeySlots = 0;
  ASSERT_TRUE((*made)->Reconfigure(again).ok());
  EXPECT_EQ((*made)->ConfigRef()->KeySlots, 4096u);
  // The fixture left KeySlots unset, so here the count does come from the resource size.
  EXPECT_EQ(engine->Locker().SlotCount(),
            ResourceSizeOf(engine->ConfigRef()->PersistenceCfg.ResourceSize).slots);
}

TEST_F(EngineTest, ConfigurationDefaultsAndReconfigure) {
  Config c;
  c.PersistenceCfg.ResourceSize = "L";
  c.Parallelism = 2;  // the size's default: stored as 0
  c.SetDefaults();
  EXPECT_EQ(c.Parallelism, 0);
  // A limit that was not set becomes the largest uint64, which no count of requests reaches in
  // practice.
  EXPECT_EQ(c.RequestLimit, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(c.PersistenceCfg.DBType, "memory");
  EXPECT_EQ(ResourceSizeOf("M").slots, 8u);
  EXPECT_EQ(ResourceSizeOf("M").parallelism, 1);
  // An unknown size name is not an error here but falls back to a single slot.
  EXPECT_EQ(ResourceSizeOf("huge").slots, 1u);
  Config bad = *engine->ConfigRef();
  bad.PersistenceCfg.EvictionPolicy = "lru";
  bad.Readonly = true;
  EXPECT_EQ(engine->Reconfigure(bad).error().ToString(), "invalid eviction policy \"lru\"");
  EXPECT_FALSE(engine->ReadonlyModes().Any());  // validation comes first
  Config ro = *engine->ConfigRef();
  ro.Readonly = true;
  ro.Parallelism = 4;
  ASSERT_TRUE(engine->Reconfigure(ro).ok());
  EXPECT_TRUE(engine->ReadonlyModes().For(ReadonlyMode::Configuration));
  // The new parallelism applies to the running engine, without a restart.
  EXPECT_EQ(engine->Locker().Parallelism(), 4);
  ro.Readonly = false;
  ro.LuaConfig.KeyLocking = "sometimes";
  EXPECT_EQ(engine->Reconfigure(ro).error().ToString(), "invalid key locking mode: sometimes");
  // Scripts never reach keys whose locks they do not hold.
  ro.LuaConfig.KeyLocking = "unsafe";
  EXPECT_EQ(engine->Reconfigure(ro).error().ToString(),
            "key locking mode unsafe is not supported: use default or strict");
  ro.LuaConfig.KeyLocking = "strict";
  // The first accepted configuration with Readonly off since the mode was switched on, so it is
  // the one that has to clear the mode.
  ASSERT_TRUE(engine->Reconfigure(ro).ok());
  EXPECT_FALSE(engine->ReadonlyModes().Any());
}

TEST_F(EngineTest, RequestLimitClosesTheClient) {
  EngineOptions o;
  o.Config.Password = kPassword;
  o.Config.RequestLimit = 3;
  auto e = RedisEngine::New("limited", std::move(o));
  ASSERT_TRUE(e.ok());
  TestClient c;
  std::vector<std::string> args = {kPassword};
  (*e)->LocalDispatch(c, "AUTH", Args(args.data(), 1));
  std::vector<std::string> key = {"k"};
  // AUTH does not count against the limit: the three GETs alone bring the usage to 3, and the
  // client is still open after them.
  for (int i = 0; i < 3; ++i) (*e)->LocalDispatch(c, "GET", Args(key.data(), 1));
  c.Response();
  EXPECT_FALSE(c.closed);
  (*e)->LocalDispatch(c, "PING", Args());  // uncounted, but refused once the quota is used
  std::string got = c.Response();
  EXPECT_EQ(got.rfind("-ERR max requests limit exceeded. Limit: 3, Usage: 3.", 0), 0u) << got;
  EXPECT_TRUE(c.closed);
}

TEST_F(EngineTest, MetricsCheckpointsAndRestore) {
  auto c = Authed();
  for (int i = 0; i < 3; ++i) Do(*c, {"SET", "k", "v"});
  Do(*c, {"GET", "k"});
  CommandMetrics m = engine->CommandMetricsReading();
  EXPECT_EQ(m.DailyWriteCommands, 3u);
  // At least four, for three SETs and a GET; the bound stays open because other commands, such as
  // the login, may count too.
  EXPECT_GE(m.DailyProcessedCommands, 4u);
  EXPECT_EQ(m.DailyReadCommands, m.DailyProcessedCommands - 3);
  EXPECT_EQ(m.CommandSamples["SET"], 3u);
  // A name that no command has, planted in the checkpoint to see that Restore leaves it out.
  m.CommandSamples["NOSUCHCOMMAND"] = 5;
  // A checkpoint taken today brings the daily counters back.
  engine->ResetDailyMetrics();
  EXPECT_EQ(engine->CommandMetricsReading().DailyProcessedCommands, 0u);
  EXPECT_EQ(engine->CommandMetricsReading().TotalProcessedCommands, m.TotalProcessedCommands);
  // Clears the monthly counters as well, so that matching values afterwards can only come from the
  // checkpoint.
  engine->Metrics().ResetMonthly();
  engine->Metrics().Restore(std::chrono::system_clock::now(), m);
  CommandMetrics r = engine->CommandMetricsReading();
  EXPECT_EQ(r.DailyProcessedCommands, m.DailyProcessedCommands);
  // The total was never reset before Restore. Equal values show that the checkpoint's total is not
  // added on top of the current one.
  EXPECT_EQ(r.TotalProcessedCommands, m.TotalProcessedCommands);
  EXPECT_EQ(r.MonthlyProcessedCommands, m.MonthlyProcessedCommands);
  EXPECT_EQ(r.CommandSamples["SET"], 3u);
  EXPECT_EQ(r.CommandSamples.count("NOSUCHCOMMAND"), 0u);
  // One taken long ago restores totals only.
  engine->ResetDailyMetrics();
  engine->Metrics().ResetMonthly();
  // 400 days are more than a year and a month together, so the checkpoint cannot fall in the
  // current month, nor in the same month of last year.
  engine->Metrics().Restore(std::chrono::system_clock::now() - std::chrono::hours(24 * 400), m);
  r = engine->CommandMetricsReading();
  EXPECT_EQ(r.DailyProcessedCommands, 0u);
  EXPECT_EQ(r.TotalProcessedCommands, m.TotalProcessedCommands);
  EXPECT_EQ(r.MonthlyProcessedCommands, 0u);
}

// An engine whose disk store cannot open is an error for the caller, whichever store it is: the
// half-built engine has nothing to stop (its locks are not set up yet), so dropping it must not
// abort the process.
TEST(EngineOpenTest, AStoreThatCannotOpenIsAnError) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zv_unopenable_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path file = std::filesystem::path(tmpl) / "file";
  // The temporary stream closes at the end of the statement, so a regular file is in place before
  // an engine tries to open below it.
  std::ofstream(file) << "not a directory";
  for (const char* type : {kDBTypeBTree, kDBTypeLSM}) {
    EngineOptions o;
    o.Config.Password = kPassword;
    o.Config.PersistenceCfg.ResourceSize = "L";
    // A path below a regular file cannot be created as a directory, whatever rights the test runs
    // with.
    o.Config.PersistenceCfg.Dir = (file / "db").string();
    o.Config.PersistenceCfg.DBType = type;
    // The result is dropped at the end of each round, so the destruction after a failed open is
    // exercised for both stores.
    auto e = RedisEngine::New("unopenable", std::move(o));
    EXPECT_FALSE(e.ok()) << type;
  }
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace kv::engine

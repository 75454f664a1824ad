/*
 * Pins the wording and identity of the error replies, since clients see the text exactly as it is
 * built here. The first test walks the fixed values, the next two compare constructed errors
 * through ToString, and the last moves the platform mark that picks links and support addresses.
 * That mark is state of the running thread, so the text tests expect to start unmarked and the
 * platform test removes what it sets.
 */
#include "kv/errors/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace kv::errors {
namespace {

TEST(ErrorsTest, FixedValuesAreDistinctCompleteReplies) {
  const auto& all = AllFixedErrors();
  // The size is pinned, so adding or removing an entry in fixed_errors.inc means changing this
  // number too. ASSERT stops here, before the loop reports on a catalogue of the wrong size.
  ASSERT_EQ(all.size(), 86u);
  std::set<std::string> texts;
  // The class words a fixed reply may start with. A fixed error with a new class word needs that
  // word added here.
  static const std::set<std::string> kClasses = {"ERR",     "WRONGTYPE", "WRONGPASS", "NOAUTH",
                                                 "NOPERM",  "READONLY",  "EXECABORT", "NOSCRIPT",
                                                 "BUSYKEY", "NOTBUSY"};
  for (const auto& [name, err] : all) {
    const std::string& t = err->Message();
    // insert reports false in second when the text is already in the set, which is how two names
    // sharing one text are caught.
    EXPECT_TRUE(texts.insert(t).second) << name << " duplicates " << t;
    // The class is the text up to the first space; a text without a space is looked up whole,
    // because find then returns npos.
    EXPECT_TRUE(kClasses.count(t.substr(0, t.find(' ')))) << name << ": " << t;
    // Equal only while a fixed value carries no cause whose text ToString would append.
    EXPECT_EQ(err->ToString(), t);
  }
  EXPECT_EQ(kWrongType.Message(),
            "WRONGTYPE Operation against a key holding the wrong kind of value");
  EXPECT_EQ(kNoScript.Message(), "NOSCRIPT No matching script. Please use EVAL.");
  // Identity, not text: a fresh error with the same text is another error.
  base::Error copy = kSyntax;
  // Copying keeps the identity, so a handler may return a fixed value by value and callers can
  // still recognise it.
  EXPECT_TRUE(copy.Is(kSyntax));
  EXPECT_FALSE(base::Error("ERR syntax error").Is(kSyntax));
  EXPECT_TRUE(kSyntax.Wrap("while parsing").Is(kSyntax));
}

TEST(ErrorsTest, ConstructorTexts) {
  struct Case {
    base::Error got;
    std::string want;
  };
  // Built on a thread without a mark, hence the default platform's links. Near misses are paired
  // on purpose: "ft.search" gets the SEARCH.* hint while "FT", lacking the dot, gets the general
  // text. Letter case differs by constructor: WrongArgNumber turns "GET" into 'get', but
  // NotAllowedInScript keeps 'Multi' as given. The stream case shows the escaping, where the key
  // k"1 comes out as "k\"1".
  const Case cases[] = {
      {CommandNotAvailable("ft.search"),
       "ERR Nelvora Redis does not support FT.* commands. Use SEARCH.* commands instead. See "
       "https://nelvora.com/docs/redis/search for details"},
      {CommandNotAvailable("FT"),
       "ERR Command is not available: 'FT'. See "
       "https://nelvora.com/docs/redis/overall/rediscompatibility for details"},
      {CommandNotAvailable("Debug"),
       "ERR Command is not available: 'Debug'. See "
       "https://nelvora.com/docs/redis/overall/rediscompatibility for details"},
      {WrongArgNumber("GET"), "ERR wrong number of arguments for 'get' command"},
      {NoPermissionForCmd("GET"),
       "NOPERM this user has no permissions to run the 'get' command or its subcommand"},
      {NotAllowedInScript("Multi"), "ERR 'Multi' command is not allowed from scripts"},
      {AuthRequired(),
       "NOAUTH Authentication required. See "
       "https://nelvora.com/docs/redis/troubleshooting/no_auth for details"},
      {MaxRequestSize(10, 20),
       "ERR max request size exceeded. Limit: 10 bytes, Actual: 20 bytes. See "
       "https://nelvora.com/docs/redis/troubleshooting/max_request_size_exceeded for details"},
      {MaxRequestsLimit(1000, 1001),
       "ERR max requests limit exceeded. Limit: 1000, Usage: 1001. See "
       "https://nelvora.com/docs/redis/troubleshooting/max_requests_limit for details"},
      {MaxConcurrentConn(100),
       "ERR max concurrent connections exceeded. Limit: 100. See "
       "https://nelvora.com/docs/redis/troubleshooting/max_concurrent_connections for details"},
      {MaxEntrySize("k", 5, 6),
       "ERR max single record size exceeded. Key: 'k', Limit: 5 bytes, Usage: 6 bytes. See "
       "https://nelvora.com/docs/redis/troubleshooting/max_record_size_exceeded for details"},
      {ExceededMaxDocumentCount("idx", 7),
       "ERR Exceeded max document count of 7 for the index idx"},
      {StreamPELLimitReached("k\"1", "g", "c\\", 10, 9, 3),
       "ERR XReadGroup is cancelled. Pending Entries List limit per consumer is about to be "
       "reached. Limit: 10, Current PEL size: 9, Requested Read: 3, Key: \"k\\\"1\", Group: "
       "\"g\", Consumer: \"c\\\\\". See "
       "https://nelvora.com/docs/redis/troubleshooting/stream_pel_limit for details"},
      {Suspended(-4), "ERR This database has been temporarily rate-limited"},
      {Suspended(-2),
       "ERR This database has been suspended due to unpaid invoice(s). Please visit "
       "https://console.nelvora.com/account/billing or contact support@nelvora.com if you need "
       "any assistance"},
      {UnknownConfigSetOption("x"),
       "ERR Unknown option or number of arguments for CONFIG SET - 'x'"},
      {NotPositive("numkeys"), "ERR numkeys should be greater than 0"},
      {UnsupportedLanguage("xx"), "ERR Unsupported langauge xx"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got.ToString(), c.want);
  // Codes without a text of their own, zero and positive ones included, fall back to the general
  // suspension text; -4 and -2 above have their own.
  for (int64_t code : {0, -1, 5, -6}) {
    EXPECT_EQ(Suspended(code).ToString(),
              "ERR This database has been suspended. Please contact support@nelvora.com");
  }
}

// All three constructors show the cause's text, but only LuaError keeps the cause itself, so Is
// cannot find it through the other two.
TEST(ErrorsTest, CausesWrappedOnlyByLuaError) {
  const base::Error cause("boom");
  base::Error lua = LuaError(cause);
  EXPECT_EQ(lua.ToString(), "ERR Error running script: boom");
  EXPECT_TRUE(lua.Is(cause));
  base::Error cfg = ConfigSetFailed("maxmemory", cause);
  EXPECT_EQ(cfg.ToString(),
            "ERR CONFIG SET failed (possibly related to argument 'maxmemory') - boom");
  EXPECT_FALSE(cfg.Is(cause));
  base::Error re = InvalidArrayRegex(cause);
  EXPECT_EQ(re.ToString(), "ERR invalid regular expression: boom");
  EXPECT_FALSE(re.Is(cause));
}

TEST(ErrorsTest, PlatformMarksArePerThread) {
  // Unmarking an unmarked thread is harmless and reports {0, false}. It also confirms that no mark
  // was left on this thread earlier.
  EXPECT_EQ(UnmarkPlatformTask(), std::make_pair(PlatformCode{0}, false));
  MarkPlatformTask(kQuorvanPlatform);
  EXPECT_EQ(MaxKeySize(1, 2).ToString(),
            "ERR max key size exceeded. Limit: 1 bytes, Actual: 2 bytes. See "
            "https://docs.quorvan.com/docs/resources/kv-stores for details");
  EXPECT_EQ(Suspended(0).ToString(),
            "ERR This database has been suspended. Please contact support@quorvan.com");
  std::string other;
  // The new thread starts unmarked although its creator is marked at this moment, so it gets the
  // default link. join makes the write to other visible before it is read.
  std::thread([&] { other = MaxKeySize(1, 2).ToString(); }).join();
  EXPECT_NE(other.find("https://nelvora.com/docs/redis/troubleshooting/max_key_size_exceeded"),
            std::string::npos);
  // From here on the checks use EXPECT, which continues after a failure, so the later unmark is
  // still reached.
  EXPECT_EQ(UnmarkPlatformTask(), std::make_pair(kQuorvanPlatform, true));
  EXPECT_NE(MaxKeySize(1, 2).ToString().find(
                "https://nelvora.com/docs/redis/troubleshooting/max_key_size_exceeded"),
            std::string::npos);
  // An unknown code gets the default texts.
  MarkPlatformTask(7);
  EXPECT_NE(
      AuthRequired().ToString().find("https://nelvora.com/docs/redis/troubleshooting/no_auth"),
      std::string::npos);
  // The mark keeps the raw code: 7 comes back as 7, although its texts were those of code 0.
  EXPECT_EQ(UnmarkPlatformTask(), std::make_pair(PlatformCode{7}, true));
}

}  // namespace
}  // namespace kv::errors

/*
 * Drives loggers through their public calls and compares the text lines that arrive in a capture
 * sink, in the JSON and the console form. Tests switch the timestamp off where they compare a
 * whole line exactly, and use patterns where a time or a source line number would vary. Two tests
 * swap the process-wide default logger, and one changes the process's time zone; both put the old
 * state back before they end. The last test checks the duration text that log fields use.
 */
#include "service/logging/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "service/logging/capture_sink.h"
#include "service/logging/duration.h"
#include "service/util/context/context.h"

namespace zolvex::logging {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;

// Points the process-wide default logger at a capture sink for one test.
class DefaultCapture {
 public:
  // The old default is copied in the initializer list, before the body replaces it. Reading it
  // after SetDefault would save the capturing logger and leave it installed for later tests.
  explicit DefaultCapture(std::shared_ptr<CaptureSink> sink) : saved_(Default()) {
    SetDefault(Logger::Make(JsonOutput(std::move(sink)), Level::kTrace));
  }
  ~DefaultCapture() { SetDefault(saved_); }

 private:
  Logger saved_;
};

// The capture has to be in place before New() is called, because New() takes its output from the
// default logger of that moment.
TEST(LoggerTest, NewWithDebugWritesDebugAndNoRepo) {
  auto sink = std::make_shared<CaptureSink>();
  DefaultCapture capture(sink);
  Logger log = New(true);
  log.Debug().Msg("dbg");
  log.Trace().Msg("trace is below debug");
  // ASSERT rather than EXPECT: it ends the test here, so the index below never reads from an empty
  // vector.
  ASSERT_EQ(sink->Lines().size(), 1u);
  std::string line = sink->Lines()[0];
  EXPECT_THAT(line, HasSubstr("\"level\":\"debug\""));
  EXPECT_THAT(line, HasSubstr("\"message\":\"dbg\""));
  // The text stops at the colon, so moving this test to another line of the file does not break
  // it.
  EXPECT_THAT(line, HasSubstr("\"caller\":\"service/logging/logger_test.cc:"));
  EXPECT_THAT(line, HasSubstr("\"time\":\""));
  EXPECT_THAT(line, Not(HasSubstr("repo")));
}

TEST(LoggerTest, NewWithoutDebugDropsDebugAndCarriesRepo) {
  auto sink = std::make_shared<CaptureSink>();
  DefaultCapture capture(sink);
  Logger log = New();
  log.Debug().Msg("dropped");
  log.Info().Msg("kept");
  log.Error().Msg("kept too");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_THAT(l, HasSubstr("\"repo\":\"nelvora/zolvex-server\""));
}

TEST(LoggerTest, JsonEntryLayoutAndEscaping) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log = Logger::Make(JsonOutput(sink), Level::kInfo).WithTimestamp(false);
  log.With({Str("nodeId", "n1"), Int("partitionId", -3)})
      .Warn()
      .Str("q", "a\"b\\c\n\x01")
      .Uint("u", 18446744073709551615ull)
      .Bool("b", true)
      .Float("f", 1.5)
      .Dur("d", 1500ms)
      .Strs("list", {"x", "y"})
      .Err(base::Error("eof").Wrap("failed to read"))
      .Msg("hello \"world\"");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_EQ(sink->Lines()[0],
            "{\"level\":\"warn\",\"nodeId\":\"n1\",\"partitionId\":-3,"
            "\"q\":\"a\\\"b\\\\c\\n\\u0001\",\"u\":18446744073709551615,\"b\":true,\"f\":1.5,"
            "\"d\":\"1.5s\",\"list\":[\"x\",\"y\"],\"error\":\"failed to read: eof\","
            "\"message\":\"hello \\\"world\\\"\"}");
}

// Context fields are kept as values and rendered when an entry is written: in either form they
// read as the same fields given on the entry, and they own what they were built from.
TEST(LoggerTest, ContextFieldsRenderAsEntryFieldsInEitherForm) {
  for (bool json : {true, false}) {
    auto sink = std::make_shared<CaptureSink>();
    std::shared_ptr<const Output> out = json ? JsonOutput(sink) : ConsoleOutput(sink);
    Logger log = Logger::Make(out, Level::kInfo).WithTimestamp(false);
    std::string key = "s", value = "a \"b\"\n";
    // Field stores an unsigned value in an int64_t, so 18446744073709551615 travels as -1 and
    // reads correctly only if it is cast back according to its kind.
    Logger ctx = log.With({Str(key, value), Int("i", -3), Uint("u", 18446744073709551615ull),
                           Float("f", 1.5), Bool("b", true), Dur("d", 1500ms)});
    // Field holds only views of these strings. Overwriting them between With() and the write would
    // put "gone" in the line if the logger had kept the views instead of its own copies.
    key.assign("gone");
    value.assign("gone too");
    ctx.Info().Msg("m");
    log.Info()
        .Str("s", "a \"b\"\n")
        .Int("i", -3)
        .Uint("u", 18446744073709551615ull)
        .Float("f", 1.5)
        .Bool("b", true)
        .Dur("d", 1500ms)
        .Msg("m");
    ASSERT_EQ(sink->Lines().size(), 2u);
    EXPECT_EQ(sink->Lines()[0], sink->Lines()[1]) << (json ? "json" : "console");
    EXPECT_THAT(sink->Lines()[0], Not(HasSubstr("gone")));
  }
}

// Derived loggers share their parent's fields: each keeps its own, in the order they were
// added, however deep the derivation and whatever siblings were derived from the same parent.
TEST(LoggerTest, DerivedFieldsKeepTheirOrderAtAnyDepth) {
  auto sink = std::make_shared<CaptureSink>();
  Logger base = Logger::Make(JsonOutput(sink), Level::kInfo).WithTimestamp(false);
  Logger l = base.With({Str("a", "0")});
  // Derived before the loop extends l, so its line must show "a" and "s" and none of the fields
  // added later.
  Logger sibling = l.With({Str("s", "x")});
  std::string want = "{\"level\":\"info\",\"a\":\"0\"";
  // Each round overwrites l, the only handle on the previous logger, so earlier fields survive
  // only through the derived one. The keys repeat on purpose: duplicates are neither merged nor
  // replaced, and the line ends up with 1 + 20 * 2 = 41 context fields.
  for (int i = 1; i <= 20; ++i) {
    l = l.With({Int("k", i), Int("j", -i)});
    want += ",\"k\":" + std::to_string(i) + ",\"j\":" + std::to_string(-i);
  }
  // An empty With() must leave the inherited fields as they are.
  l.With({}).Info().Int("last", 1).Msg("m");
  sibling.Info().Msg("s");
  base.Info().Msg("b");
  ASSERT_EQ(sink->Lines().size(), 3u);
  EXPECT_EQ(sink->Lines()[0], want + ",\"last\":1,\"message\":\"m\"}");
  EXPECT_EQ(sink->Lines()[1], "{\"level\":\"info\",\"a\":\"0\",\"s\":\"x\",\"message\":\"s\"}");
  EXPECT_EQ(sink->Lines()[2], "{\"level\":\"info\",\"message\":\"b\"}");
}

// A derived logger is all a caller may keep: its output, its sampler and every field (long
// texts included) live as long as it does, and a new output keeps the fields derived so far.
TEST(LoggerTest, DerivedLoggerKeepsWhatItWasDerivedFrom) {
  auto first = std::make_shared<CaptureSink>();
  auto second = std::make_shared<CaptureSink>();
  const std::string long_value(300, 'v');
  Logger kept;
  {
    std::string key = "long";
    Logger base = Logger::Make(JsonOutput(first), Level::kInfo).WithTimestamp(false);
    // The sampler allows 3 entries an hour. "a", "b" and "c" use them up across both outputs, so
    // "d" is dropped even though the first sink has received only one line.
    kept = base.Sampled(1h, 3).With({Str(key, long_value), Int("n", 7)});
    key.assign("gone");
  }
  kept.Info().Msg("a");
  Logger moved = kept.WithOutput(JsonOutput(second)).With({Str("k", "v")});
  moved.Info().Msg("b");
  moved.Info().Msg("c");
  kept.Info().Msg("d");  // past the budget the two share
  const std::string fields = "\"long\":\"" + long_value + "\",\"n\":7";
  ASSERT_EQ(first->Lines().size(), 1u);
  EXPECT_EQ(first->Lines()[0], "{\"level\":\"info\"," + fields + ",\"message\":\"a\"}");
  ASSERT_EQ(second->Lines().size(), 2u);
  EXPECT_EQ(second->Lines()[0],
            "{\"level\":\"info\"," + fields + ",\"k\":\"v\",\"message\":\"b\"}");
}

TEST(LoggerTest, ConsoleFormHidesFieldsAndCaller) {
  auto sink = std::make_shared<CaptureSink>();
  ConsoleOptions opts;
  opts.hide_caller = true;
  opts.time_layout = TimeLayout::kKitchen;
  opts.hidden_fields = {"repo", "nodeId"};
  // New() adds the "repo" field, which the hidden list then removes from the line. Replacing the
  // output here means the default logger's own sink is never written to.
  Logger log = New().WithOutput(ConsoleOutput(sink, opts)).WithLevel(Level::kWarn);
  log.With({Str("nodeId", "n1"), Str("userId", "u 1")}).Info().Msg("not shown");
  log.With({Str("nodeId", "n1"), Str("userId", "u 1")})
      .Warn()
      .Str("nodeId", "x")
      .Int("n", 2)
      .Msg("careful");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // MatchesRegex has to match the whole line, so a leftover "nodeId", from the context or from the
  // entry, would fail it. The value with a space is quoted and the plain number is not.
  EXPECT_THAT(lines[0], MatchesRegex("[0-9]+:[0-9][0-9][AP]M WRN careful userId=\"u 1\" n=2"));
}

TEST(LoggerTest, ConsoleFormWithCallerAndServiceTime) {
  auto sink = std::make_shared<CaptureSink>();
  Logger log = Logger::Make(ConsoleOutput(sink), Level::kTrace).WithCaller(true);
  log.Error().Str("k", "v").Msg("boom");
  ASSERT_EQ(sink->Lines().size(), 1u);
  // The zone abbreviation is left open as any run of non-spaces, since it depends on the machine's
  // local time zone.
  EXPECT_THAT(sink->Lines()[0],
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}[^ ]+ "
                           "ERR service/logging/logger_test.cc:[0-9]+ > boom k=v"));
}

TEST(LoggerTest, TimeFormat) {
  const char* old = std::getenv("TZ");
  // Copied at once, because the setenv call below may invalidate the pointer from getenv.
  // Afterwards old serves only to tell an unset TZ from an empty one.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-03-05T14:07:09.123 UTC
  auto t = std::chrono::system_clock::time_point(1709647629123ms);
  EXPECT_EQ(FormatTime(t), "2024-03-05T14:07:09.123UTC");
  // 123ms + 877ms carries into the next second, and the milliseconds keep their three digits.
  EXPECT_EQ(FormatTime(t + 877ms), "2024-03-05T14:07:10.000UTC");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(LoggerTest, CallerRelativeInsideRepositoryFullOutside) {
  EXPECT_EQ(CallerText(Caller{"/usr/include/boost/asio/impl.hpp", 7}),
            "/usr/include/boost/asio/impl.hpp:7");
  std::string here = CallerText(Caller::Here());
  EXPECT_THAT(here, MatchesRegex("service/logging/logger_test.cc:[0-9]+"));
}

TEST(LoggerTest, LogErrorLevels) {
  namespace ctx = util::context;
  auto sink = std::make_shared<CaptureSink>();
  Logger log = CaptureLogger(sink);
  struct Case {
    std::optional<base::Error> err;
    const char* level;  // nullptr: nothing logged
  };
  const Case cases[] = {
      {std::nullopt, nullptr},
      {ctx::Canceled().Wrap("failed to read").Wrap("unable to load"), "warn"},
      {ctx::DeadlineExceeded().Wrap("failed to read"), "error"},
      {base::Error(kClientClosedText).Wrap("failed to poll"), "warn"},
      {base::Error("context canceled"), "error"},  // same text, not the sentinel
      {base::Error("connection refused"), "error"},
  };
  for (const auto& c : cases) {
    // Each case starts with an empty sink, so the count of one below covers this case alone.
    sink->Clear();
    // The default Caller argument is evaluated here, so the entry names this file and not the one
    // that implements LogError.
    LogError(c.err, "msg", log);
    auto lines = sink->Lines();
    if (c.level == nullptr) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.err->ToString();
    EXPECT_THAT(lines[0], HasSubstr(std::string("\"level\":\"") + c.level + "\""))
        << c.err->ToString();
    // The error text can be compared unescaped because none of these messages contains a character
    // that JSON escapes.
    EXPECT_THAT(lines[0], HasSubstr("\"error\":\"" + c.err->ToString() + "\""));
    EXPECT_THAT(lines[0], HasSubstr("\"caller\":\"service/logging/logger_test.cc:"));
  }
}

TEST(LoggerTest, SamplerLetsBurstThroughPerPeriod) {
  auto sink = std::make_shared<CaptureSink>();
  // With a period of an hour, no new budget opens during the test: of ten attempts through two
  // loggers, two are written.
  Logger log = CaptureLogger(sink).Sampled(1h, 2);
  Logger derived = log.With({Str("k", "v")});
  for (int i = 0; i < 5; ++i) log.Error().Msg("noisy");
  for (int i = 0; i < 5; ++i) derived.Error().Msg("noisy");
  EXPECT_EQ(sink->Count("noisy"), 2);  // the budget is shared with derived loggers

  sink->Clear();
  Logger fast = CaptureLogger(sink).Sampled(300ms);
  fast.Error().Msg("a");
  fast.Error().Msg("a");
  // Sleeps 50ms beyond the period so that the third entry finds a fresh budget; the second was
  // dropped.
  std::this_thread::sleep_for(350ms);
  fast.Error().Msg("a");
  EXPECT_EQ(sink->Count("\"a\""), 2);
}

TEST(LoggerTest, DisabledLoggersWriteNothing) {
  auto sink = std::make_shared<CaptureSink>();
  Logger off = CaptureLogger(sink, Level::kDisabled);
  off.Error().Msg("x");
  EXPECT_FALSE(off.Error().Enabled());
  Logger none;
  none.Error().Msg("x");
  EXPECT_FALSE(none.Enabled(Level::kError));
  EXPECT_TRUE(sink->Lines().empty());
}

TEST(LoggerTest, MsgfFormats) {
  auto sink = std::make_shared<CaptureSink>();
  CaptureLogger(sink).Info().Msgf("address already in use: 127.0.0.1:{}", 8080);
  EXPECT_EQ(sink->Count("\"message\":\"address already in use: 127.0.0.1:8080\""), 1);
}

TEST(LoggerTest, ConcurrentWritersAndDerivation) {
  auto sink = std::make_shared<CaptureSink>();
  Logger base = CaptureLogger(sink).With({Str("component", "test")});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads run. The references to base
    // and sink stay valid because all threads are joined before the test returns.
    threads.emplace_back([&, t] {
      Logger mine = base.With({Int("thread", t)});
      for (int i = 0; i < 500; ++i) {
        mine.Info().Int("i", i).Msg("entry");
        if (i % 100 == 0) (void)Default();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2000u);
  for (const auto& l : lines) {
    // Matching whole lines also shows that entries from different threads do not mix within a
    // line.
    EXPECT_THAT(l, MatchesRegex("\\{\"level\":\"info\",\"time\":\"[^\"]+\",\"component\":\"test\","
                                "\"thread\":[0-3],\"i\":[0-9]+,\"caller\":\"[^\"]+\","
                                "\"message\":\"entry\"\\}"));
  }
}

TEST(LoggerDeathTest, FatalEndsProcessWithStatusOne) {
  // EXPECT_EXIT runs the block in a child process and matches the text against its standard error,
  // hence StderrSink(). The level is kDisabled to show that a fatal entry is still written and
  // still ends the process.
  EXPECT_EXIT(
      {
        Logger log = Logger::Make(ConsoleOutput(StderrSink()), Level::kDisabled);
        log.Fatal().Msg("Unknown quota parameter: x");
      },
      ::testing::ExitedWithCode(1), "Unknown quota parameter: x");
}

TEST(DurationTest, GoNotation) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  // Below one second a single unit is used, with a fraction if needed. From one second up, the
  // smaller units are kept even when zero, as in "10m0s"; 3723500ms is 3600s + 120s + 3.5s, giving
  // "1h2m3.5s". INT64_MIN has a magnitude of 2^63, which int64_t cannot hold, so simply negating
  // it would overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\u00b5s"},
      {200ms, "200ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {10min, "10m0s"},
      {-200ms, "-200ms"},
      {3723500ms, "1h2m3.5s"},
      {25600ms, "25.6s"},
      {2h, "2h0m0s"},
      {61s, "1m1s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

}  // namespace
}  // namespace zolvex::logging

/*
 * Tests the process-wide settings, the text of both output forms, the disabled provider and the
 * time format. The settings are shared by the whole process, so the first test has to put them
 * back for the others. Lines are captured through string streams.
 */
#include "kv/shared/logging/logging.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace kv::shared::logging {
namespace {

TEST(LoggingTest, InitLogger) {
  auto conf = CurrentLoggerConf();
  ASSERT_TRUE(conf.has_value());
  // Comes from the fixed settings applied on first use, so no earlier code in the process may have
  // called InitLogger with another label.
  EXPECT_EQ(conf->Build, "UNKNOWN");
  EXPECT_EQ(NewProvider().Base().Fields().front(), (Field{"Build", "UNKNOWN"}));
  EXPECT_EQ(InitLogger("warn", "xml", "").error().ToString(), "Unknown log format: xml");
  EXPECT_EQ(ProcessLevel(), Level::kWarn);  // the level applies even so
  EXPECT_EQ(CurrentLoggerConf()->Build, "UNKNOWN");
  // The level is parsed first, so a bad name leaves warn in force.
  EXPECT_FALSE(InitLogger("loud", "json", "").ok());
  EXPECT_EQ(ProcessLevel(), Level::kWarn);
  ASSERT_TRUE(InitLogger("trace", "json", "").ok());
  EXPECT_EQ(CurrentLoggerConf()->Build, "HEAD");
  // Restores the starting values: later tests expect the UNKNOWN label and the info level.
  ASSERT_TRUE(InitLogger("info", "pretty", "UNKNOWN").ok());
}

TEST(LoggingTest, PartLoggersCarryTheirFields) {
  std::ostringstream os;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(os);
  Provider p = Provider::WithSink(sink, true).WithId("srv-1");
  p.Logger("TcpServer").Info("listening", {{"port", "6379"}});
  const std::string line = os.str();
  EXPECT_NE(line.find("\"level\":\"info\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"Build\":\"UNKNOWN\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"ID\":\"srv-1\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"Pkg\":\"TcpServer\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"port\":\"6379\""), std::string::npos) << line;
  // The path starts below the server's root, so the leading directories must be gone.
  EXPECT_NE(line.find("\"caller\":\"shared/logging/logging_test.cc:"), std::string::npos) << line;
  EXPECT_NE(line.find("\"message\":\"listening\""), std::string::npos) << line;

  std::ostringstream console;
  Provider c = Provider::WithSink(std::make_shared<spdlog::sinks::ostream_sink_mt>(console), false);
  c.Logger("Redis").Warn("slow \"cmd\"");
  EXPECT_NE(console.str().find(" WRN shared/logging/logging_test.cc:"), std::string::npos);
  // Console lines put the message before the fields, with its quotes unescaped.
  EXPECT_NE(console.str().find("> slow \"cmd\" Build=UNKNOWN Pkg=Redis"), std::string::npos)
      << console.str();
  // Below the process-wide level nothing is written.
  console.str("");
  // The provider itself allows kTrace; the process-wide info level is what drops this line.
  c.Logger("Redis").Debug("hidden");
  EXPECT_EQ(console.str(), "");
}

TEST(LoggingTest, DisabledProviderWritesNothing) {
  Provider off = Provider::Disabled();
  EXPECT_FALSE(off.Logger("Redis").Enabled(Level::kError));
  off.Logger("Redis").Error("nothing");
  EXPECT_TRUE(DefaultProvider().Logger("ACL").Enabled(Level::kInfo));
  EXPECT_EQ(DefaultProvider().Base().Fields().back(), (Field{"Address", "localhost"}));
}

TEST(LoggingTest, TimeText) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767603845123));
  const std::string s = TimeText(t);
  // The date and time take 19 characters and ".123" four more. The checks look only at positions
  // that do not depend on the machine's time zone.
  ASSERT_GE(s.size(), 23u);
  EXPECT_EQ(s[4], '-');
  EXPECT_EQ(s[10], 'T');
  EXPECT_EQ(s.substr(19, 4), ".123");
  EXPECT_GT(s.size(), 23u);  // followed by the zone's abbreviation
}

}  // namespace
}  // namespace kv::shared::logging

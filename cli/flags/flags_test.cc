// Option parsing and the environment fallback: the forms users write, the error texts a
// script may match, and the order in which command line, environment and defaults win.
#include "cli/flags/flags.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace zolvex::cli::flags {
namespace {

struct Opts {
  int64_t port = 8080;
  int64_t log_port = 0;
  std::string quota = "payg";
};

class FlagsTest : public testing::Test {
 protected:
  void SetUp() override {
    set_.Int("port", &o_.port, "Port to run the Zolvex server on");
    set_.Int("log-port", &o_.log_port, "Port to run the Zolvex log server on");
    set_.String("quota", &o_.quota, "The quota of users");
    for (const char* v : {"T_PORT", "T_LOG_PORT", "T_QUOTA"}) unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : {"T_PORT", "T_LOG_PORT", "T_QUOTA"}) unsetenv(v);
  }
  std::ostringstream err_;
  Opts o_;
  FlagSet set_{"dev", FlagSet::OnError::kReturn, err_};
};

TEST_F(FlagsTest, ParsesTheFormsUsersWrite) {
  ASSERT_TRUE(set_.Parse({"-port", "9000", "--log-port=7000", "-quota=pro", "rest", "-x"}).ok());
  EXPECT_EQ(o_.port, 9000);
  EXPECT_EQ(o_.log_port, 7000);
  EXPECT_EQ(o_.quota, "pro");
  EXPECT_EQ(set_.Args(), (std::vector<std::string>{"rest", "-x"}));
  ASSERT_TRUE(set_.Parse({"-port=0x10", "--", "-quota"}).ok());
  EXPECT_EQ(o_.port, 16);
  EXPECT_EQ(set_.Args(), (std::vector<std::string>{"-quota"}));
}

TEST_F(FlagsTest, ErrorsNameTheOptionAndPrintTheListing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-port"}, "flag needs an argument: -port"},
  };
  for (const Case& c : cases) {
    err_.str("");
    auto st = set_.Parse(c.args);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_NE(err_.str().find("Usage of dev:"), std::string::npos);
    EXPECT_NE(err_.str().find("-log-port int"), std::string::npos);
  }
}

TEST_F(FlagsTest, EnvironmentFillsWhatTheCommandLineLeaves) {
  setenv("T_PORT", "9100", 1);
  setenv("T_QUOTA", "", 1);  // present, even when empty
  ASSERT_TRUE(EnvVarsToFlags(set_, "T").ok());
  ASSERT_TRUE(set_.Parse({"-port", "9200"}).ok());
  EXPECT_EQ(o_.port, 9200) << "the command line wins over the environment";
  EXPECT_EQ(o_.quota, "");
  EXPECT_EQ(o_.log_port, 0);
  set_.PrintDefaults(err_);
  EXPECT_NE(err_.str().find("Port to run the Zolvex server on [env T_PORT]"), std::string::npos);
  EXPECT_NE(err_.str().find("[env T_LOG_PORT]"), std::string::npos);
}

TEST_F(FlagsTest, ABadVariableStopsTheRest) {
  setenv("T_LOG_PORT", "x", 1);  // visited first: names are in order
  setenv("T_PORT", "9100", 1);
  auto st = EnvVarsToFlags(set_, "T");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "invalid value \"x\" for environment variable T_LOG_PORT: parse error");
  EXPECT_EQ(o_.port, 8080) << "no later variable is applied";
  setenv("T_LOG_PORT", "", 1);
  Opts o2;
  FlagSet s2("dev", FlagSet::OnError::kReturn, err_);
  s2.Int("log-port", &o2.log_port, "");
  EXPECT_EQ(EnvVarsToFlags(s2, "T").error().Message(),
            "invalid value \"\" for environment variable T_LOG_PORT: parse error");
}

}  // namespace
}  // namespace zolvex::cli::flags

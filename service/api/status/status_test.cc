/*
 * Drives a real server through the curl command line: one test starts it on a free port, checks
 * status codes and body, then shuts it down and probes again.
 */
#include "service/api/status/status.h"

#include <cstdio>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace zolvex::api::status {
namespace {

std::string Curl(const std::string& args) {
  std::string out;
  FILE* p = popen(("curl -s -m 10 " + args + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(StatusTest, LivenessAnswersOkWithoutAToken) {
  auto s = Status::New("", logging::Logger());
  ASSERT_TRUE(s.has_value());
  Status& st = **s;
  // Start blocks until Shutdown, so it runs on its own thread, joined only after Shutdown.
  std::thread t([&] { EXPECT_TRUE(st.Start().has_value()); });
  const std::string base = "http://" + st.Server().Addr();
  EXPECT_EQ(Curl("-w ' %{http_code}' " + base + "/v2/liveness"), "OK 200");
  EXPECT_EQ(Curl("-w ' %{http_code}' " + base + "/V2/Liveness/"), "OK 200");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + base + "/v2/other"), "404");
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' -X POST " + base + "/v2/liveness"), "405");
  EXPECT_TRUE(st.Shutdown().has_value());
  t.join();
  // 000 is what curl prints when no HTTP response arrived, so the server no longer answers.
  EXPECT_EQ(Curl("-o /dev/null -w '%{http_code}' " + base + "/v2/liveness"), "000");
}

}  // namespace
}  // namespace zolvex::api::status

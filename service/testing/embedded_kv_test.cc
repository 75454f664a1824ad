#include "service/testing/embedded_kv.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zolvex::testing {
namespace {

// A restart binds the port the server had. When another socket holds it for a moment, the
// restart waits for it instead of ending the test process.
TEST(EmbeddedKvTest, ARestartWaitsForItsPortWhileAnotherSocketHoldsIt) {
  EmbeddedKv kv;
  const int port = kv.Port();
  ASSERT_NE(port, 0);
  kv.Stop();

  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ::close(holder);
  });

  const auto start = std::chrono::steady_clock::now();
  kv.Start();
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  EXPECT_EQ(kv.Port(), port);
  EXPECT_GE(waited, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace zolvex::testing

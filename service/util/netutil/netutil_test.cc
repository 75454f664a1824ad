// Listening sockets: the address forms, the port the system chooses, and that a second
// process-level listener on the same port is refused (no SO_REUSEPORT sharing).
#include "service/util/netutil/netutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace zolvex::netutil {
namespace {

TEST(NetutilTest, ListensAndRefusesASharedPort) {
  auto fd = ListenAddr("tcp", "127.0.0.1:0");
  ASSERT_TRUE(fd.ok()) << fd.error();
  auto addr = LocalAddress(*fd);
  ASSERT_TRUE(addr.ok());
  ASSERT_EQ(addr->rfind("127.0.0.1:", 0), 0u) << *addr;
  auto again = ListenAddr("tcp", *addr);
  EXPECT_FALSE(again.ok()) << "a second listener must not share the port";
  ::close(*fd);
  auto reuse = ListenAddr("tcp4", *addr);
  ASSERT_TRUE(reuse.ok()) << "the port is free again once closed: " << reuse.error();
  ::close(*reuse);
  EXPECT_FALSE(ListenAddr("udp", "127.0.0.1:0").ok());
  EXPECT_FALSE(ListenAddr("tcp", "127.0.0.1").ok());
}

}  // namespace
}  // namespace zolvex::netutil

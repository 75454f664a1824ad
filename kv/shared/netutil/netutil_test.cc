/*
 * Exercises listeners over real loopback sockets. The first test follows one port number from
 * system choice through claim, refusal and release. The second takes a connection from accept to
 * its peer's close, then closes the listener while another thread accepts.
 */
#include "kv/shared/netutil/netutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace kv::shared::netutil {
namespace {

// The caller owns the descriptor; a failed connect marks the test failed but still returns it.
int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST(NetutilTest, ClaimedPortsAreExclusiveWithinTheProcess) {
  auto a = Listen("tcp", "127.0.0.1", 0, 10);
  auto b = Listen("tcp", "127.0.0.1", 0, 10);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE((*a)->Port(), (*b)->Port());
  int port = (*a)->Port();
  EXPECT_FALSE(PortClaimed(port));  // system-chosen ports are never claimed
  // Frees the number so that the next call can ask for it explicitly, which is what claims it.
  ASSERT_TRUE(CloseListener(**a).ok());

  auto c = Listen("tcp", "127.0.0.1", port, 10);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_TRUE(PortClaimed(port));
  auto d = Listen("tcp", "127.0.0.1", port, 10);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().ToString(),
            "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");
  EXPECT_EQ((*c)->Address(), "127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(CloseListener(**c).ok());
  EXPECT_FALSE(PortClaimed(port));
  auto e = Listen("tcp", "127.0.0.1", port, 10);
  EXPECT_TRUE(e.ok());

  auto neg = Listen("tcp", "127.0.0.1", 0, -1);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().ToString(), "tcp defer accept must be greater than or equal to 0");
  // A failed listen on a non-zero port leaves it unclaimed.
  auto bad = Listen("tcp", "256.1.1.1", 45678, 0);
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(PortClaimed(45678));
  EXPECT_EQ(JoinHostPort("::1", 80), "[::1]:80");
}

TEST(NetutilTest, AcceptCloseAndLiveness) {
  auto l = Listen("tcp", "127.0.0.1", 0, 10);
  ASSERT_TRUE(l.ok());
  // Connecting before Accept does not deadlock on one thread: the kernel completes the handshake
  // and queues the connection.
  int client = Dial((*l)->Port());
  auto server = (*l)->Accept();
  ASSERT_TRUE(server.ok());
  EXPECT_TRUE(CheckAlive(*server).ok());
  ASSERT_EQ(::write(client, "x", 1), 1);
  EXPECT_TRUE(CheckAlive(*server).ok());  // data pending: alive, and the byte stays
  ::close(client);
  char b;
  EXPECT_EQ(::read(*server, &b, 1), 1);
  // The peer's close shows only now that the pending byte has been read.
  EXPECT_FALSE(CheckAlive(*server).ok());
  ::close(*server);

  std::thread t([&] { EXPECT_TRUE((*l)->Accept().error().Is(ErrListenerClosed())); });
  // Gives the thread time to block in Accept; should the close come first, Accept still fails with
  // the same error.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(CloseListener(**l).ok());
  t.join();
}

}  // namespace
}  // namespace kv::shared::netutil

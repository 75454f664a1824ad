// Request framing on the key-value port, over a real socket to an embedded key-value server:
// a request whose body length is in any doubt is refused with 400 and its connection closed,
// so that no byte of it runs as a further request.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kv/server.h"
#include "kv/shared/netutil/netutil.h"

namespace kv::rest {
namespace {

constexpr char kPassword[] = "framing-pw";

size_t Count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// What the server sends within 3 s, until `until` has arrived `times` times or it closes;
// and whether it closed.
std::pair<std::string, bool> ReadFrom(int fd, const std::string& until, size_t times) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end && Count(got, until) < times) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char b[65536];
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return {got, true};
    got.append(b, static_cast<size_t>(n));
  }
  return {got, false};
}

class FramingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::ServerOptions o;
    o.Config.EngineConfig.Password = kPassword;
    o.Config.TcpConfig.Host = "127.0.0.1";
    o.Config.TcpConfig.MaxRequestsPerSec = 1000000;
    auto s = kv::Server::NewServerWithOptions(o);
    ASSERT_TRUE(s.ok()) << s.error();
    srv_ = std::move(*s);
    srv_->Start();
    port_ = srv_->TcpServer().Port();
    const int fd = kv::shared::netutil::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    const std::string login =
        std::string("AUTH ") + kPassword + "\r\nACL RESTTOKEN default " + kPassword + "\r\n";
    ::send(fd, login.data(), login.size(), MSG_NOSIGNAL);
    // "+OK", then the token as a bulk string.
    std::string got = ReadFrom(fd, "\r\n", 3).first;
    ::close(fd);
    const size_t bulk = got.find('$');
    ASSERT_NE(bulk, std::string::npos) << got;
    const size_t start = got.find("\r\n", bulk) + 2;
    token_ = got.substr(start, got.find("\r\n", start) - start);
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    if (srv_) srv_->Stop();
  }

  std::string Auth() const { return "Authorization: Bearer " + token_ + "\r\n"; }
  // A request that stores "yes" under the key when it runs.
  std::string SetRequest(const std::string& key) const {
    return "GET /set/" + key + "/yes HTTP/1.1\r\nHost: x\r\n" + Auth() + "\r\n";
  }
  // The stored value of the key as the REST path shows it.
  std::string Get(const std::string& key) const {
    const int fd = kv::shared::netutil::ConnectLoopback(port_);
    const std::string req =
        "GET /get/" + key + " HTTP/1.1\r\nHost: x\r\n" + Auth() + "Connection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got = ReadFrom(fd, "}", 1).first;
    ::close(fd);
    return got.substr(got.find("\r\n\r\n") + 4);
  }

  std::unique_ptr<kv::Server> srv_;
  int port_ = 0;
  std::string token_;
};

// Each case is a request head's framing lines and the bytes that follow the head, ending in a
// hidden request that sets the case's key. Under the old reading each of these either ran the
// hidden request or left the framing to a guess.
TEST_F(FramingTest, DoubtfulBodyLengthsAreRefusedAndNothingRuns) {
  struct Case {
    const char* name;
    const char* proto;
    // Header lines; "%" stands for the length of everything after the head.
    std::string framing;
    std::string body;  // what precedes the hidden request after the head
  };
  const std::vector<Case> cases = {
      {"two different lengths", "HTTP/1.1", "Content-Length: 3\r\nContent-Length: %\r\n", "abc"},
      {"a list of lengths", "HTTP/1.1", "Content-Length: 3, %\r\n", "abc"},
      {"space before the colon", "HTTP/1.1", "Content-Length : %\r\n", ""},
      {"tab before the colon", "HTTP/1.1", "Content-Length\t: %\r\n", ""},
      {"folded line", "HTTP/1.1", "X-A: a\r\n Content-Length: %\r\n", ""},
      {"stray byte in a name", "HTTP/1.1", "Content-Length\x01: %\r\n", ""},
      {"carriage return in a value", "HTTP/1.1", "X-A: a\rContent-Length: %\r\n", ""},
      {"signed length", "HTTP/1.1", "Content-Length: -0\r\n", ""},
      {"plus sign", "HTTP/1.1", "Content-Length: +3\r\n", "abc"},
      {"not a number", "HTTP/1.1", "Content-Length: 3a\r\n", "abc"},
      {"empty length", "HTTP/1.1", "Content-Length: \r\n", ""},
      {"overflowing length", "HTTP/1.1", "Content-Length: 99999999999999999999\r\n", ""},
      {"chunked and a length", "HTTP/1.1", "Transfer-Encoding: chunked\r\nContent-Length: %\r\n",
       "0\r\n\r\n"},
      {"length and chunked", "HTTP/1.1", "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n"},
      {"empty coding", "HTTP/1.1", "Transfer-Encoding: \r\n", ""},
      {"unknown coding", "HTTP/1.1", "Transfer-Encoding: identity\r\n", ""},
      {"coding before chunked", "HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"},
      {"chunked not last", "HTTP/1.1", "Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"},
      {"chunked twice", "HTTP/1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n"},
      {"chunked in HTTP/1.0", "HTTP/1.0",
       "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string key = "smug" + std::to_string(i);
    const std::string rest = c.body + SetRequest(key);
    std::string framing = c.framing;
    if (size_t at = framing.find('%'); at != std::string::npos) {
      framing.replace(at, 1, std::to_string(rest.size()));
    }
    const std::string req =
        std::string("POST /echo ") + c.proto + "\r\nHost: x\r\n" + Auth() + framing + "\r\n" + rest;
    const int fd = kv::shared::netutil::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    auto [got, closed] = ReadFrom(fd, "HTTP/1.1 ", 2);
    ::close(fd);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
    EXPECT_EQ(Count(got, "HTTP/1.1 "), 1u) << got;
    EXPECT_TRUE(closed) << "the connection stays open after the refusal";
    EXPECT_EQ(Get(key), R"({"result":null})");
  }
}

// The same bytes with sound framing: the body is taken whole and the request after it runs, on
// the same connection (a repeated equal length is sound framing too).
TEST_F(FramingTest, SoundFramingServesTheNextRequest) {
  const std::vector<std::string> framings = {"Content-Length: 3\r\n",
                                             "content-length: 3\r\nContent-Length: 3\r\n"};
  for (size_t i = 0; i < framings.size(); ++i) {
    const std::string key = "next" + std::to_string(i);
    const std::string req =
        "POST /echo HTTP/1.1\r\nHost: x\r\n" + Auth() + framings[i] + "\r\nabc" + SetRequest(key);
    const int fd = kv::shared::netutil::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    auto [got, closed] = ReadFrom(fd, "HTTP/1.1 200 ", 2);
    ::close(fd);
    EXPECT_EQ(Count(got, "HTTP/1.1 200 "), 2u) << got;
    EXPECT_NE(got.find(R"({"result":"abc"})"), std::string::npos) << got;
    EXPECT_EQ(Get(key), R"({"result":"yes"})");
  }
}

// A client that sends "Expect: 100-continue" waits for the interim answer before the body; the
// server sends it when it reads the body, then the request's own answer. HTTP/1.0 has no
// interim answers.
TEST_F(FramingTest, ExpectContinueIsAnsweredBeforeTheBody) {
  const int fd = kv::shared::netutil::ConnectLoopback(port_);
  ASSERT_GE(fd, 0);
  const std::string head = "POST /set/cont HTTP/1.1\r\nHost: x\r\n" + Auth() +
                           "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  auto [interim, closed] = ReadFrom(fd, "\r\n\r\n", 1);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ::send(fd, "value", 5, MSG_NOSIGNAL);
  auto [got, closed2] = ReadFrom(fd, "}", 1);
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_EQ(Get("cont"), R"({"result":"value"})");

  const int fd0 = kv::shared::netutil::ConnectLoopback(port_);
  ASSERT_GE(fd0, 0);
  const std::string req = "POST /set/cont0 HTTP/1.0\r\nHost: x\r\n" + Auth() +
                          "Content-Length: 2\r\nExpect: 100-continue\r\n\r\nv0";
  ::send(fd0, req.data(), req.size(), MSG_NOSIGNAL);
  auto [got0, closed0] = ReadFrom(fd0, "}", 1);
  ::close(fd0);
  EXPECT_TRUE(got0.starts_with("HTTP/1.0 200 ") || got0.starts_with("HTTP/1.1 200 ")) << got0;
  EXPECT_EQ(got0.find("100 Continue"), std::string::npos) << got0;
}

}  // namespace
}  // namespace kv::rest

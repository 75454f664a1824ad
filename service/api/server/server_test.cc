/*
 * Drives an HTTP server over real loopback sockets and checks its replies byte by byte, then
 * checks the JSON and query binders that its handlers use. Most server tests build the server,
 * which fixes its port, then add routes, start it on a second thread and talk to it through a
 * small blocking client that keeps unread bytes between replies. Handlers run on other threads
 * than the test body, so what they share with it sits behind a mutex or an atomic. Tests of
 * deferred answers first wait until the handler has stored its responder and only then answer,
 * drop or close. The two tests of closing handle the server themselves, because the result and the
 * duration of the close are what they check.
 */
#include "service/api/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "service/logging/capture_sink.h"
#include "service/util/sync/end_of_batch.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zolvex::api::server {
namespace {

// A tiny HTTP/1.1 client over one TCP connection, enough to see exactly what the server sends.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Returns the first field of that name, compared without regard to case. An absent field and an
  // empty one both give "", so a test that must tell them apart uses Has.
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
  bool Has(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
};

// One blocking connection that owns its socket until destruction. Bytes received past the end of
// one reply stay in buf_ for the next Read, which is what lets pipelined replies and several
// requests on one connection be told apart.
class Conn {
 public:
  explicit Conn(const std::string& addr) {
    size_t colon = addr.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
    inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // After 10 seconds without data recv fails, so Fill returns false and a server that never
    // answers shows up as a failed expectation (status 0, a short body, or Closed being false) and
    // not as a hung test.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Conn() { close(fd_); }
  bool ok() const { return ok_; }
  int fd() const { return fd_; }

  void SendRaw(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // send may take only part of a large buffer, hence the loop. MSG_NOSIGNAL turns a write to a
      // connection the server has closed into an error return, where SIGPIPE would end the whole
      // test program. The loop then just stops, and the caller learns the outcome from what it
      // reads.
      ssize_t n = send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void Send(const std::string& method, const std::string& target, const std::string& body = "",
            const std::vector<std::string>& headers = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\n";
    // Extra header lines are passed without their line ending and go out ahead of Content-Length
    // in the order given.
    for (const auto& h : headers) req += h + "\r\n";
    // A POST states its length even when empty, so an empty POST carries "Content-Length: 0",
    // while a GET without a body carries no length at all. Tests that need another framing write
    // the request themselves through SendRaw.
    if (!body.empty() || method == "POST") {
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    SendRaw(req);
  }

  // Reads one response; status 0 when the connection ended first.
  Reply Read(bool head = false) {
    Reply r;
    size_t end;
    // The search comes before the first receive because buf_ may already hold a whole reply left
    // over from the previous read.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the code starts at offset 9 and has three digits, giving 200. Bytes
    // left over from an earlier reply would shift this line, so a reply of the wrong length shows
    // here or in the fields after it.
    r.status = std::stoi(status_line.substr(9, 3));
    // A head of nothing but a status line has no line break left in it, so pos starts at the end
    // and the field loop is skipped.
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      size_t c = line.find(':');
      std::string v = line.substr(c + 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, c), v);
      pos = e + 2;
    }
    // The body is framed by Content-Length alone; without that field it is taken as empty, and
    // chunked replies are not decoded. This also makes a 100 interim reply end at its blank line,
    // leaving the final reply for the next Read.
    size_t len = r.Has("Content-Length") ? std::stoul(r.Header("Content-Length")) : 0;
    // A reply to HEAD announces the length a GET would have but sends no body, so waiting for
    // those bytes would block until the receive timeout or swallow the next reply.
    if (head) len = 0;
    while (buf_.size() < len) {
      if (!Fill()) break;
    }
    // When the connection ends early the body comes back shorter than announced, and the caller's
    // comparison fails. Bytes beyond len belong to the next reply and stay buffered.
    r.body = buf_.substr(0, len);
    buf_.erase(0, std::min(len, buf_.size()));
    return r;
  }

  Reply Do(const std::string& method, const std::string& target, const std::string& body = "",
           const std::vector<std::string>& headers = {}) {
    Send(method, target, body, headers);
    return Read(method == "HEAD");
  }

  // True when something arrives within `ms` (nothing is consumed).
  bool Readable(int ms) {
    pollfd p{fd_, POLLIN, 0};
    // poll also reports a connection the peer has closed, so true means either data or an end of
    // the stream.
    return !buf_.empty() || poll(&p, 1, ms) > 0;
  }

  // True when the server closed the connection (read returns 0).
  bool Closed() {
    char c;
    // Meant for use after the last expected reply has been read: a byte still on the way would be
    // consumed and reported as not closed, and buf_ is not looked at. It waits up to the 10 second
    // receive timeout, and a timeout or a reset connection also gives false.
    return recv(fd_, &c, 1, 0) == 0;
  }

 private:
  // Takes one receive of at most 8192 bytes. End of stream, error and timeout all give false, so
  // callers cannot tell them apart here.
  bool Fill() {
    char tmp[8192];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
  std::string buf_;
};

Reply Request(const std::string& addr, const std::string& method, const std::string& target,
              const std::string& body = "", const std::vector<std::string>& headers = {}) {
  // A fresh connection for this one request, closed on return; the reply holds its own copies of
  // the text. Tests about keeping a connection open use Conn directly.
  Conn c(addr);
  return c.Do(method, target, body, headers);
}

std::string Gzip(const std::string& in) {
  z_stream zs{};
  // A window setting of 31 is 15, the largest window, plus 16, which asks zlib for a gzip header
  // and trailer in place of its own format.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // The bound is worked out for zlib's 6 bytes of wrapping, while a plain gzip wrapper takes 18.
  // The extra 32 bytes cover the difference, so the single deflate call with Z_FINISH has room to
  // complete.
  std::string out(compressBound(in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // Cuts the buffer to what was really written; zero bytes left behind the gzip stream would be
  // sent as part of the body.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A server started on its own thread for one test, closed at the end.
class Running {
 public:
  explicit Running(Config cfg = {}) {
    // The server exists, and its address is known, before Start. Tests use that gap to add their
    // routes, and start serving once the set is complete.
    auto s = New(std::move(cfg));
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
  }
  void Start() {
    // Start runs on its own thread, so the test body stays free to act as the client. Its result
    // is checked on that thread when it returns, and a test that never calls Start leaves the
    // thread not joinable.
    thread = std::thread([this] { EXPECT_TRUE(server->Start("test").has_value()); });
  }
  ~Running() {
    (void)server->CloseWithin(std::chrono::milliseconds(2000));
    // The close comes ahead of the join because Start is still serving until then. Skipping the
    // join would destroy a joinable std::thread, which terminates the program.
    if (thread.joinable()) thread.join();
  }
  std::unique_ptr<Server> server;
  std::thread thread;
};

TEST(ServerTest, ListensOnLoopbackWithAFreePortKnownBeforeStart) {
  Running r;
  // rfind with position 0 can match only at the very beginning, so a result of 0 means the text
  // starts with this prefix. The same idiom checks the error text below.
  EXPECT_EQ(r.server->Addr().rfind("127.0.0.1:", 0), 0u) << r.server->Addr();
  EXPECT_NE(r.server->Addr(), "127.0.0.1:0");
  // The first server took its port when it was built, without Start, so building a second one on
  // that port must already fail here and not later while serving.
  auto taken = New(Config{.Addr = "http://" + r.server->Addr()});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().ToString().rfind("api server error: ", 0), 0u);
  EXPECT_FALSE(New(Config{.Addr = "127.0.0.1:notaport"}).has_value());
}

TEST(ServerTest, RoutesParamsWildcardsCaseSlashOrderAnd404And405) {
  Running r;
  auto& s = *r.server;
  // Registered ahead of the parameter route on purpose: both patterns match /v2/dlq/histogram, and
  // in the other order the reply would be "dlq=histogram".
  s.Get("/v2/dlq/histogram", [](Ctx& c) { return c.SendString(200, "histogram"); });
  s.Get("/v2/dlq/:dlqId", [](Ctx& c) { return c.SendString(200, "dlq=" + c.Param("dlqId")); });
  s.Post("/v2/publish/*", [](Ctx& c) { return c.SendString(200, "dest=" + c.Param("*")); });
  // Shows which parts are decoded. For /v2/a/1/b/2?q=a+b%21 the parameters are 1 and 2, the path
  // comes without its query, and the query value is decoded: plus becomes a space and %21 an
  // exclamation mark, so the reply ends in "?a b!". Path parameters, by contrast, keep their
  // percent escapes.
  s.Get("/v2/a/:x/b/:y", [](Ctx& c) {
    return c.SendString(200, c.Param("x") + "," + c.Param("y") + "," + std::string(c.Path()) + "?" +
                                 c.Query("q").value_or("-"));
  });
  s.Get("/d/1/2/3/4/5/6/7/8/:n", [](Ctx& c) { return c.SendString(200, "n=" + c.Param("n")); });
  r.Start();
  const std::string a = s.Addr();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/v2/dlq/histogram", 200, "histogram"},  // earlier route wins
      {"GET", "/v2/dlq/abc", 200, "dlq=abc"},
      {"GET", "/V2/DLQ/AbC/", 200, "dlq=AbC"},     // case and trailing slash; params keep case
      {"GET", "/v2/dlq/a%2Fb", 200, "dlq=a%2Fb"},  // never decoded before routing
      {"POST", "/v2/publish/https://example.com/x?y=1", 200, "dest=https://example.com/x"},
      {"POST", "/v2/publish/", 200, "dest="},
      {"POST", "/v2/publish", 200, "dest="},
      {"GET", "/v2/a/1/b/2?q=a+b%21", 200, "1,2,/v2/a/1/b/2?a b!"},
      {"GET", "/v2/a/1/b", 404, "Cannot GET /v2/a/1/b"},
      // Paths deeper than usual.
      {"GET", "/d/1/2/3/4/5/6/7/8/nine/", 200, "n=nine"},
      {"GET", "/d/1/2/3/4/5/6/7/8/nine/ten", 404, "Cannot GET /d/1/2/3/4/5/6/7/8/nine/ten"},
      {"POST", "/v2/publish/http://e.com/a/b/c/d/e/f/g/h", 200,
       "dest=http://e.com/a/b/c/d/e/f/g/h"},
      {"GET", "/nope", 404, "Cannot GET /nope"},
      {"DELETE", "/v2/dlq/abc", 405, "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    Reply rep = Request(a, c.method, c.target);
    EXPECT_EQ(rep.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(rep.body, c.body) << c.method << " " << c.target;
  }
}

TEST(ServerTest, HeadAnswersGetRoutesWithoutBody) {
  Running r;
  r.server->Get("/x", [](Ctx& c) { return c.SendString(200, "hello"); });
  r.Start();
  Conn c(r.server->Addr());
  // Do reads this reply without waiting for a body. Had the server sent the five bytes anyway,
  // they would stand in front of the next status line and the GET below would not parse.
  Reply h = c.Do("HEAD", "/x");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("Content-Length"), "5");
  EXPECT_EQ(h.body, "");
  // The same connection is still in step: the next answer is a whole GET answer.
  Reply g = c.Do("GET", "/x");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "hello");
}

TEST(ServerTest, MiddlewareRunsInOrderAndSeesTheHandlerResult) {
  Running r;
  auto& s = *r.server;
  // Middleware covers what is registered after it. This route comes first, so it answers without
  // the Authorization field that the other requests need.
  s.All("/open/:id", [](Ctx& c) { return c.SendString(200, "open " + c.Param("id")); });
  s.Use([](Ctx& c) -> base::Status {
    if (c.Header("Authorization") != "yes") return c.SendString(401, "no");
    // Stored as a std::string because the handler casts to exactly that type; any_cast throws when
    // the stored type differs.
    c.SetLocal("user", std::string("u1"));
    // A local set again is replaced, not added beside the first.
    c.SetLocal("should_redact_the_answer", true);
    c.SetLocal("should_redact_the_answer", false);
    // Next runs the rest of the chain and comes back, so the status read on the following line is
    // the final one, and the header can still be added to the reply. This holds for unmatched
    // paths too: /missing carries 404 in X-Status-Seen.
    auto st = c.Next();
    c.SetHeader("X-Status-Seen", std::to_string(c.StatusCode()));
    return st;
  });
  s.Get("/closed", [](Ctx& c) {
    const bool redact = std::any_cast<bool>(*c.Local("should_redact_the_answer"));
    // This name is a prefix of the one that was set, so finding it would mean that locals are
    // matched by something looser than the whole name.
    const bool absent = c.Local("should_redact") == nullptr;
    return c.SendString(200, std::any_cast<std::string>(*c.Local("user")) +
                                 (redact ? " redact" : "") + (absent ? "" : " extra"));
  });
  // An error that carries no status is answered as 500 with its text as the body.
  s.Get("/fails", [](Ctx&) -> base::Status { return base::Error("plain failure"); });
  r.Start();
  const std::string a = s.Addr();
  EXPECT_EQ(Request(a, "PUT", "/open/7").body, "open 7");  // registered ahead of the check
  EXPECT_EQ(Request(a, "GET", "/closed").status, 401);
  Reply ok = Request(a, "GET", "/closed", "", {"Authorization: yes"});
  EXPECT_EQ(ok.body, "u1");
  EXPECT_EQ(ok.Header("X-Status-Seen"), "200");
  Reply nf = Request(a, "GET", "/missing", "", {"Authorization: yes"});
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.Header("X-Status-Seen"), "404");
  Reply fail = Request(a, "GET", "/fails", "", {"Authorization: yes"});
  EXPECT_EQ(fail.status, 500);
  EXPECT_EQ(fail.body, "plain failure");
}

TEST(ServerTest, PanicIsRecoveredAs500AndServingGoesOn) {
  Running r;
  // The thrown text becomes the body of a 500, and the next request goes over the same connection,
  // which shows that the exception cost neither the connection nor the serving thread.
  r.server->Get("/boom", [](Ctx&) -> base::Status { throw std::runtime_error("boom"); });
  r.server->Get("/ok", [](Ctx& c) { return c.SendString(200, "fine"); });
  r.Start();
  Conn c(r.server->Addr());
  Reply b = c.Do("GET", "/boom");
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body, "boom");
  EXPECT_EQ(c.Do("GET", "/ok").body, "fine");
}

TEST(ServerTest, BodiesAreDecodedAndLimited) {
  // The limit of 1000 applies to the body as received and again to its decoded form: 1001 plain
  // bytes get 413, and so does the gzip of 5000 equal bytes, which is far below the limit on the
  // wire. The 112 byte text passes on both counts.
  Running r(Config{.BodyLimit = 1000});
  r.server->Post("/echo", [](Ctx& c) { return c.SendString(200, c.Body()); });
  r.Start();
  const std::string a = r.server->Addr();
  std::string text = "a gzip body " + std::string(100, 'z');
  Reply g = Request(a, "POST", "/echo", Gzip(text), {"Content-Encoding: gzip"});
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, text);
  EXPECT_EQ(Request(a, "POST", "/echo", "plain").body, "plain");
  EXPECT_EQ(Request(a, "POST", "/echo", std::string(1001, 'x')).status, 413);
  // A small body that inflates past the limit is refused as well.
  EXPECT_EQ(
      Request(a, "POST", "/echo", Gzip(std::string(5000, 'y')), {"Content-Encoding: gzip"}).status,
      413);
  Reply bad = Request(a, "POST", "/echo", "not gzip", {"Content-Encoding: gzip"});
  EXPECT_EQ(bad.status, 400);
  Reply unk = Request(a, "POST", "/echo", "x", {"Content-Encoding: lzma"});
  EXPECT_EQ(unk.status, 400);
  EXPECT_EQ(unk.body, "unsupported Content-Encoding: lzma");
}

TEST(ServerTest, BodiesAreDecodedOnlyPastTheMiddlewaresAhead) {
  Running r(Config{.BodyLimit = 1000});
  // Builds "body size/received size->body size after the optional decoding". With 500 bytes packed
  // into N, the result is "N/N->N" when the middleware leaves the body alone and "N/N->500" when
  // it asks for decoding. In both cases the route behind it must echo the full 500 bytes.
  r.server->Use([](Ctx& c) -> base::Status {
    if (c.Header("Authorization") != "yes") return c.SendString(401, "no");
    // Ahead of a route, a middleware sees the body as received until it asks for it decoded.
    std::string seen =
        std::to_string(c.Body().size()) + "/" + std::to_string(c.ReceivedBodySize()) + "->";
    if (c.Header("X-Decode") == "yes") {
      // Returning the status ends the chain here, and the reply keeps the code the error carries,
      // so an oversized body gives 413 from the middleware just as it does from the route.
      if (auto st = c.DecodeBody(); !st) return st;
    }
    seen += std::to_string(c.Body().size());
    c.SetHeader("X-Seen", seen);
    return c.Next();
  });
  r.server->Post("/echo", [](Ctx& c) { return c.SendString(200, c.Body()); });
  r.Start();
  const std::string a = r.server->Addr();
  const std::string text(500, 't'), gz = Gzip(text), bomb = Gzip(std::string(5000, 'y'));
  const std::string gz_size = std::to_string(gz.size());
  struct {
    const char* name;
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string seen;
  } cases[] = {
      // Refused first: neither decoded nor refused for what decoding would find.
      {"bomb refused", bomb, {"Content-Encoding: gzip"}, 401, ""},
      {"bad body refused", "not gzip", {"Content-Encoding: gzip"}, 401, ""},
      {"decoded for the route",
       gz,
       {"Content-Encoding: gzip", "Authorization: yes"},
       200,
       gz_size + "/" + gz_size + "->" + gz_size},
      {"decoded by the middleware",
       gz,
       {"Content-Encoding: gzip", "Authorization: yes", "X-Decode: yes"},
       200,
       gz_size + "/" + gz_size + "->500"},
      {"bomb past the middleware", bomb, {"Content-Encoding: gzip", "Authorization: yes"}, 413, ""},
      {"bomb in the middleware",
       bomb,
       {"Content-Encoding: gzip", "Authorization: yes", "X-Decode: yes"},
       413,
       ""},
      {"bad body past the middleware",
       "not gzip",
       {"Content-Encoding: gzip", "Authorization: yes"},
       400,
       ""},
  };
  for (const auto& c : cases) {
    Reply rep = Request(a, "POST", "/echo", c.body, c.headers);
    EXPECT_EQ(rep.status, c.status) << c.name;
    // Refused requests are judged by their status alone; the echoed text and the recorded sizes
    // have a meaning only when the route ran.
    if (c.status == 200) {
      EXPECT_EQ(rep.body, text) << c.name;
      EXPECT_EQ(rep.Header("X-Seen"), c.seen) << c.name;
    }
  }
}

TEST(ServerTest, OversizedHeadersAreRefused) {
  Running r(Config{.HeaderLimit = 512});
  r.server->Get("/x", [](Ctx& c) { return c.SendString(200, "x"); });
  r.Start();
  // The 1000 byte value alone exceeds the limit of 512. The small request afterwards shows that
  // the refusal did not stop the server.
  Reply big = Request(r.server->Addr(), "GET", "/x", "", {"X-Big: " + std::string(1000, 'h')});
  EXPECT_EQ(big.status, 431);
  EXPECT_EQ(Request(r.server->Addr(), "GET", "/x").status, 200);
}

// One field of 64 KiB or more fits no fields container, whatever the header limit allows: the
// request is refused and the server serves on; a response header that large is one 500.
TEST(ServerTest, FieldsTooLargeForOneHeaderAreRefusedAndServingGoesOn) {
  // 400 KiB is 409600 bytes, more than the largest header sent here, so the 431 replies below come
  // from the size of a single field and not from this limit.
  Running r(Config{.HeaderLimit = 400 * 1024});
  r.server->Get(
      "/x", [](Ctx& c) { return c.SendString(200, std::string(c.Header("X-Big").substr(0, 3))); });
  r.server->Get("/echo", [](Ctx& c) {
    // 70000 bytes are past what one field can hold, so the reply set up here cannot be written.
    // The client must get a 500 without X-Echo, and never a partly written header.
    c.SetHeader("X-Echo", std::string(70000, 'e'));
    return c.SendString(200, "echo");
  });
  r.Start();
  const std::string a = r.server->Addr();
  struct Case {
    std::string header;
    int status;
  };
  const std::vector<Case> cases = {
      {"X-Big: " + std::string(65533, 'v'), 200},
      {"X-Big: " + std::string(65536, 'v'), 431},
      {"X-Big: " + std::string(300000, 'v'), 431},
      {"X-" + std::string(70000, 'n') + ": 1", 431},
  };
  for (const auto& c : cases) {
    // A failure prints the length of the header, since the text itself can be 300000 characters
    // long.
    EXPECT_EQ(Request(a, "GET", "/x", "", {c.header}).status, c.status) << c.header.size();
  }
  Conn c(a);
  Reply echo = c.Do("GET", "/echo");
  EXPECT_EQ(echo.status, 500);
  EXPECT_FALSE(echo.Has("X-Echo"));
  EXPECT_EQ(Request(a, "GET", "/x", "", {"X-Big: abcdef"}).body, "abc");
}

// A request the parser refuses for its form is answered 400 and its connection ends; one cut
// short by its client has no one to answer. Either way the server serves on.
TEST(ServerTest, MalformedRequestsAreAnsweredBadRequestAndServingGoesOn) {
  Running r;
  // Counts runs of the handler, which happen on another thread, hence the atomic. It is compared
  // with 0 before the one well formed request at the end.
  std::atomic<int> served{0};
  r.server->Get("/x", [&](Ctx& c) {
    ++served;
    return c.SendString(200, "x");
  });
  r.Start();
  const std::string a = r.server->Addr();
  const std::vector<std::string> malformed = {
      "GET /x HTTP/1.1\r\nHost: t\r\nX-Bad: a\x01b\r\n\r\n",
      "GET /x HTTP/1.1\r\nHost: t\r\nBad Name: v\r\n\r\n",
      "GET /x HTTP/9.x\r\nHost: t\r\n\r\n",
      "G(T /x HTTP/1.1\r\nHost: t\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 1x\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      // Transfer codings other than one "chunked": the body's end is unknown.
      "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
      "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /x HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked,\r\n\r\n0\r\n\r\n",
      "POST /x HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
  };
  for (const auto& req : malformed) {
    // A new connection for each request, because a refusal ends the one it came on. Closed is
    // checked after the reply was read, so the end of the stream is the next thing to arrive.
    Conn c(a);
    c.SendRaw(req);
    Reply rep = c.Read();
    EXPECT_EQ(rep.status, 400) << req;
    EXPECT_EQ(rep.body, "Bad Request") << req;
    EXPECT_EQ(rep.Header("Connection"), "close") << req;
    EXPECT_TRUE(c.Closed()) << req;
  }
  {
    Conn cut(a);
    // The request stops in the middle of a field. Shutting down only the sending side tells the
    // server that nothing more will come while the client can still read, so status 0 shows that
    // the server closed without writing a reply.
    cut.SendRaw("GET /x HTTP/1.1\r\nHost: t\r\nX-Half: ");
    ::shutdown(cut.fd(), SHUT_WR);
    EXPECT_EQ(cut.Read().status, 0);
  }
  EXPECT_EQ(served.load(), 0);
  EXPECT_EQ(Request(a, "GET", "/x").body, "x");
}

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Running r;
  std::atomic<int> n{0};
  // The counter goes up before it is sent, so the replies number the requests from 1 and show both
  // order and the absence of repeats.
  r.server->Get("/n", [&](Ctx& c) { return c.SendString(200, std::to_string(++n)); });
  r.Start();
  Conn c(r.server->Addr());
  for (int i = 1; i <= 5; ++i) {
    Reply rep = c.Do("GET", "/n");
    EXPECT_EQ(rep.body, std::to_string(i));
  }
  // Pipelined requests are answered in order.
  c.Send("GET", "/n");
  c.Send("GET", "/n");
  // Both replies may arrive in one receive; the bytes of the second then wait in the buffer and
  // the next Read takes them from there.
  EXPECT_EQ(c.Read().body, "6");
  EXPECT_EQ(c.Read().body, "7");
  Reply last = c.Do("GET", "/n", "", {"Connection: close"});
  EXPECT_EQ(last.body, "8");
  EXPECT_TRUE(c.Closed());
}

// A handler sees the request's fields as sent: names in their own case, looked up without
// regard to it, repeated fields in order, the framing fields among them, however many come.
TEST(ServerTest, RequestFieldsArriveAsSentInOrder) {
  Running r;
  r.server->Post("/h", [](Ctx& c) {
    std::string out;
    for (const auto& [k, v] : c.Headers()) out += k + "=" + v + ";";
    // Looking up a repeated field gives its first value, while HeaderValues gives them all in
    // order. With the two fields sent below, the tail of the reply is "|first|first|second": one
    // from the single lookup, two from the list.
    out += "|" + std::string(c.Header("x-twice"));
    for (const auto& v : c.HeaderValues("X-TWICE")) out += "|" + v;
    return c.SendString(200, out);
  });
  r.Start();
  Conn c(r.server->Addr());
  std::string req =
      "POST /h HTTP/1.1\r\nHost: t\r\nX-Twice: first\r\nx-MiXeD: a long value past sso\r\n";
  std::string want = "Host=t;X-Twice=first;x-MiXeD=a long value past sso;";
  // Twenty more fields stand between the two repeated ones, so order and lookup are tested well
  // beyond a handful of entries. The expected text is built alongside the request to keep the two
  // in step.
  for (int i = 0; i < 20; ++i) {
    req += "X-N" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    want += "X-N" + std::to_string(i) + "=" + std::to_string(i) + ";";
  }
  req += "X-TWICE: second\r\nContent-Length: 2\r\n\r\nhi";
  want += "X-TWICE=second;Content-Length=2;|first|first|second";
  c.SendRaw(req);
  Reply rep = c.Read();
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, want);
}

// Whether a connection stays open after its answer follows the request's version and its
// Connection field.
TEST(ServerTest, KeepAliveFollowsTheVersionAndTheConnectionField) {
  Running r;
  r.server->Get("/k", [](Ctx& c) { return c.SendString(200, "k"); });
  r.Start();
  struct Case {
    std::string version, connection;
    bool stays;
  };
  // HTTP/1.1 stays open unless told otherwise and HTTP/1.0 closes unless told otherwise. The value
  // "keep-alive, Close" checks that the field is read as a list, without regard to case, and that
  // close wins.
  for (const Case& k : std::vector<Case>{{"1.1", "", true},
                                         {"1.1", "close", false},
                                         {"1.1", "keep-alive, Close", false},
                                         {"1.0", "", false},
                                         {"1.0", "Keep-Alive", true}}) {
    Conn c(r.server->Addr());
    std::string req = "GET /k HTTP/" + k.version + "\r\nHost: t\r\n";
    if (!k.connection.empty()) req += "Connection: " + k.connection + "\r\n";
    c.SendRaw(req + "\r\n");
    Reply rep = c.Read();
    EXPECT_EQ(rep.status, 200) << k.version << " " << k.connection;
    // Compares two truths: the reply must say close exactly when the connection is about to end. A
    // reply that closes silently, or announces a close that does not follow, fails here or in the
    // check below.
    EXPECT_EQ(rep.Header("Connection") == "close", !k.stays) << k.version << " " << k.connection;
    if (k.stays) {
      EXPECT_EQ(c.Do("GET", "/k").body, "k") << k.version << " " << k.connection;
    } else {
      EXPECT_TRUE(c.Closed()) << k.version << " " << k.connection;
    }
  }
}

// Large bodies arrive whole however they are sent: at once with the next request right behind
// (read in large pieces, and what is left of the read is that request), in pieces with pauses
// between them, or chunked.
TEST(ServerTest, LargeBodiesArriveWholeAndTheNextRequestAfterThem) {
  Running r;
  // The handler replies with size and hash in place of megabytes of data, which keeps failures
  // readable. std::hash gives equal results for equal strings within one run, and server and test
  // share the process.
  auto digest = [](const std::string& b) {
    return std::to_string(b.size()) + ":" + std::to_string(std::hash<std::string>{}(b));
  };
  r.server->Post("/digest", [&](Ctx& c) { return c.SendString(200, digest(c.Body())); });
  r.Start();
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // Varied content, so bytes that are lost, doubled or moved change the hash; a body of one
  // repeated character would hide a shift.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  const std::string head =
      "POST /digest HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) +
      "\r\n\r\n";
  {
    Conn c(r.server->Addr());
    c.SendRaw(head + big + "POST /digest HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nafter");
    EXPECT_EQ(c.Read().body, digest(big));
    EXPECT_EQ(c.Read().body, digest("after"));
    EXPECT_EQ(c.Do("POST", "/digest", "again").body, digest("again"));
  }
  {
    Conn c(r.server->Addr());
    c.SendRaw(head + big.substr(0, 100));
    // After the first 100 bytes the remaining 3145645 go out in five sends, four of 700000 and a
    // last one of 345645. The pauses make it likely that the server sees them as separate reads.
    for (size_t at = 100; at < big.size(); at += 700000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      c.SendRaw(big.substr(at, 700000));
    }
    EXPECT_EQ(c.Read().body, digest(big));
    EXPECT_EQ(c.Do("POST", "/digest", "next").body, digest("next"));
  }
  {
    Conn c(r.server->Addr());
    std::string chunked = "POST /digest HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t at = 0; at < big.size(); at += 100000) {
      const size_t n = std::min<size_t>(100000, big.size() - at);
      char len[32];
      // Chunk sizes are written in hexadecimal: 100000 becomes 186a0, and the final chunk of 45745
      // bytes becomes b2b1. The zero chunk appended when sending marks the end of the body.
      std::snprintf(len, sizeof len, "%zx\r\n", n);
      chunked += len + big.substr(at, n) + "\r\n";
    }
    c.SendRaw(chunked + "0\r\n\r\n");
    EXPECT_EQ(c.Read().body, digest(big));
    EXPECT_EQ(c.Do("POST", "/digest", "last").body, digest("last"));
  }
}

// A client that sends "Expect: 100-continue" and waits gets the interim answer, then the
// request's own once it sends the body; one that sends the body at once gets no interim answer,
// nor does an HTTP/1.0 client.
TEST(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  Running r;
  r.server->Post("/echo", [&](Ctx& c) { return c.SendString(200, c.Body()); });
  r.Start();
  Conn c(r.server->Addr());
  c.SendRaw("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The body is held back until this reply arrives, so a server that waited for the body first
  // would leave this read to time out with status 0.
  Reply interim = c.Read();
  EXPECT_EQ(interim.status, 100);
  c.SendRaw("hello");
  Reply done = c.Read();
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.body, "hello");
  c.SendRaw("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nnow");
  // The first thing to arrive must be the final reply. An interim 100 would be read here in its
  // place and fail the status check.
  Reply at_once = c.Read();
  EXPECT_EQ(at_once.status, 200);
  EXPECT_EQ(at_once.body, "now");
  Conn old(r.server->Addr());
  old.SendRaw("POST /echo HTTP/1.0\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // The body has not been sent yet, so nothing is due. The 200 ms are the window in which an
  // unwanted interim reply would be noticed.
  EXPECT_FALSE(old.Readable(200)) << "no interim answer to HTTP/1.0";
  old.SendRaw("old");
  Reply o = old.Read();
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.body, "old");
}

// Answers go out with the fields the handler set, in order, then the connection's close and
// the body's length; statuses that carry no body and fields the writer must rewrite take the
// generic path. An answer larger than the socket takes at once is written whole to a client
// that reads late, and the connection serves on.
TEST(ServerTest, AnswersCarryTheirFieldsLengthAndWholeBody) {
  Running r;
  const std::string big(8 << 20, 'b');
  r.server->Get("/plain", [](Ctx& c) {
    c.SetHeader("X-One", "1");
    return c.SendString(201, "made");
  });
  r.server->Get("/empty", [](Ctx& c) { return c.SendString(204, ""); });
  r.server->Get("/length", [](Ctx& c) {
    // The handler's own length is false on purpose: the reply must carry 3, the real length of
    // "abc". A forwarded 99 would make the client wait for bytes that never come.
    c.SetHeader("Content-Length", "99");
    return c.SendString(200, "abc");
  });
  r.server->Get("/big", [&](Ctx& c) { return c.SendString(200, big); });
  r.Start();

  struct Case {
    std::string path;
    std::vector<std::string> send;
    int status;
    std::string body;
    std::vector<std::string> names;  // the answer's fields, in order
  };
  const Case cases[] = {
      {"/plain", {}, 201, "made", {"X-One", "Content-Type", "Content-Length"}},
      {"/plain",
       {"Connection: close"},
       201,
       "made",
       {"X-One", "Content-Type", "Connection", "Content-Length"}},
      {"/empty", {}, 204, "", {"Content-Type", "Content-Length"}},
      {"/length", {}, 200, "abc", {"Content-Type", "Content-Length"}},
  };
  for (const Case& k : cases) {
    Conn c(r.server->Addr());
    Reply rep = c.Do("GET", k.path, "", k.send);
    EXPECT_EQ(rep.status, k.status) << k.path;
    EXPECT_EQ(rep.body, k.body) << k.path;
    std::vector<std::string> names;
    // Collects the names as they came over the wire, so the comparison covers the order of the
    // fields and also rejects extra or doubled ones, such as a second Content-Length.
    for (const auto& [name, v] : rep.headers) names.push_back(name);
    EXPECT_EQ(names, k.names) << k.path;
    EXPECT_EQ(rep.Header("Content-Length"), std::to_string(k.body.size())) << k.path;
    if (!k.send.empty()) {
      EXPECT_EQ(rep.Header("Connection"), "close");
      EXPECT_TRUE(c.Closed());
    }
  }

  Conn c(r.server->Addr());
  c.Send("GET", "/big");
  // While the client does not read, 8 MiB outgrow what the sockets take at once, so the server has
  // to keep the rest and go on writing later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Reply rep = c.Read();
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body.size(), big.size());
  // Compared as a plain truth value so that a mismatch does not print both 8 MiB strings.
  EXPECT_TRUE(rep.body == big);
  EXPECT_EQ(c.Do("GET", "/plain").body, "made");
}

TEST(ServerTest, CorsReflectsOriginWithoutCredentialsAndAnswersOptions) {
  Running r;
  r.server->Get("/x", [](Ctx& c) { return c.SendString(200, "x"); });
  r.Start();
  const std::string a = r.server->Addr();
  Reply o = Request(a, "GET", "/x", "", {"Origin: https://app.example"});
  EXPECT_EQ(o.Header("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_FALSE(o.Has("Access-Control-Allow-Credentials"));
  // Without an Origin the Referer is reflected as it came, path and query included. With neither
  // field the reply has no allow-origin header.
  Reply ref = Request(a, "GET", "/x", "", {"Referer: https://r.example/page?x=1"});
  EXPECT_EQ(ref.Header("Access-Control-Allow-Origin"), "https://r.example/page?x=1");
  EXPECT_FALSE(Request(a, "GET", "/x").Has("Access-Control-Allow-Origin"));
  // The path matches no route, yet OPTIONS is answered with 200 and an empty body. The requested
  // method and headers are sent back as the allowed ones.
  Reply pre = Request(a, "OPTIONS", "/anything/at/all", "",
                      {"Origin: https://app.example", "Access-Control-Request-Method: DELETE",
                       "Access-Control-Request-Headers: Authorization"});
  EXPECT_EQ(pre.status, 200);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Methods"), "DELETE");
  EXPECT_EQ(pre.Header("Access-Control-Allow-Headers"), "Authorization");
  EXPECT_FALSE(pre.Has("Access-Control-Allow-Credentials"));
}

TEST(ServerTest, CallerIpTakesAForwardedAddressOnlyBehindAProxyAndOnlyWhenValid) {
  for (bool trust : {false, true}) {
    Running r(Config{.TrustProxy = trust});
    r.server->Get("/ip", [](Ctx& c) { return c.SendString(200, ExtractCallerIp(c)); });
    r.Start();
    const std::string a = r.server->Addr();
    struct Case {
      std::string header, trusted, untrusted;
    } cases[] = {
        {"X-Forwarded-For: 10.0.0.1, 10.0.0.2 , 192.0.2.7", "192.0.2.7", "127.0.0.1"},
        {"X-Forwarded-For: 2001:db8::1", "2001:db8::1", "127.0.0.1"},
        {"X-Forwarded-For: 10.0.0.1, evil<script>", "127.0.0.1", "127.0.0.1"},
        {"X-Forwarded-For: ", "127.0.0.1", "127.0.0.1"},
        {"X-Other: 1", "127.0.0.1", "127.0.0.1"},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(Request(a, "GET", "/ip", "", {c.header}).body, trust ? c.trusted : c.untrusted)
          << c.header << " trust=" << trust;
    }
  }
}

// Opens `n` connections, the i-th sending GET /wait/i.
std::vector<std::unique_ptr<Conn>> SendWaits(Running& r, int n) {
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < n; ++i) {
    // The connections are kept in request order, so the reply read from entry i must belong to
    // /wait/i. That is how the callers detect answers sent to the wrong client.
    conns.push_back(std::make_unique<Conn>(r.server->Addr()));
    EXPECT_TRUE(conns.back()->ok());
    conns.back()->Send("GET", "/wait/" + std::to_string(i));
  }
  return conns;
}

// Polls `done` under `mu` for up to 20 s.
template <typename Pred>
void WaitUnder(std::mutex& mu, Pred done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // The lock lasts for one round of the loop, which gives handlers the chance to take it and
    // make the condition true. Running out of time is not reported, so callers must check the
    // condition again themselves.
    std::lock_guard<std::mutex> l(mu);
    if (done()) return;
  }
}

// 200 requests wait at once on 2 serving threads: none holds a thread while it waits.
TEST(ServerTest, ConcurrentDeferredRequestsNeedNoThreadEach) {
  constexpr int kConns = 200;
  Running r(Config{.Threads = 2});
  std::mutex mu;
  std::vector<std::pair<std::shared_ptr<Responder>, std::string>> waiting;
  r.server->Get("/wait/:id", [&](Ctx& c) {
    std::lock_guard<std::mutex> l(mu);
    // Defer hands out the responder, and returning Ok afterwards does not answer the request. The
    // serving thread is free again while the client goes on waiting.
    waiting.emplace_back(c.Defer(), c.Param("id"));
    return base::Ok();
  });
  r.Start();
  std::vector<std::unique_ptr<Conn>> conns = SendWaits(r, kConns);
  WaitUnder(mu, [&] { return static_cast<int>(waiting.size()) == kConns; });
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_EQ(static_cast<int>(waiting.size()), kConns);
  }
  // Deferred requests still count as busy although no thread works on them, so all 200 show up
  // with 2 serving threads.
  EXPECT_EQ(r.server->GetMetrics().busy, static_cast<uint32_t>(kConns));
  // Answered from other threads than the serving ones.
  std::thread answer([&] {
    std::lock_guard<std::mutex> l(mu);
    for (auto& [resp, id] : waiting) resp->Send(200, "done " + id);
    waiting.clear();
  });
  answer.join();
  for (int i = 0; i < kConns; ++i) {
    Reply rep = conns[i]->Read();
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, "done " + std::to_string(i));
  }
}

// Answers given inside an EndOfBatch scope on another thread wait for its end and then all go
// out, each to its own connection, whether sent, filled, failing or dropped.
TEST(ServerTest, AnswersHandedOnInABatchGoOutAtItsEnd) {
  constexpr int kConns = 24;
  Running r(Config{.Threads = 2});
  std::mutex mu;
  // Has its full size from the start because handlers store by request number, and requests may
  // arrive in any order.
  std::vector<std::shared_ptr<Responder>> waiting(kConns);
  int arrived = 0;
  r.server->Get("/wait/:id", [&](Ctx& c) {
    std::lock_guard<std::mutex> l(mu);
    waiting[std::stoi(c.Param("id"))] = c.Defer();
    ++arrived;
    return base::Ok();
  });
  r.Start();
  std::vector<std::unique_ptr<Conn>> conns = SendWaits(r, kConns);
  WaitUnder(mu, [&] { return arrived == kConns; });
  ASSERT_EQ(arrived, kConns);
  bool early = false;
  std::thread answer([&] {
    // Declared ahead of the lock, so it is destroyed after it: the mutex is released first, and
    // the collected answers go out then.
    util::sync::EndOfBatch batch;
    std::lock_guard<std::mutex> l(mu);
    for (int i = 0; i < kConns; ++i) {
      const std::string id = std::to_string(i);
      switch (i % 4) {
        case 0:
          waiting[i]->Send(200, "sent " + id);
          break;
        case 1:
          waiting[i]->Answer([id](Ctx& a) { return a.SendJson(201, "\"" + id + "\""); });
          break;
        case 2:
          // An exception inside the filling function must turn into a 500 for this one request;
          // the rest of the batch and this thread carry on.
          waiting[i]->Answer([](Ctx&) -> base::Status { throw std::runtime_error("boom"); });
          break;
        default:
          break;  // dropped below
      }
      // Lets go of the test's responder in every case. For the entries that were given no answer
      // this is the drop that must lead to a 500.
      waiting[i].reset();
    }
    // Looks while the batch is still open. The first call waits 100 ms, so the other two need no
    // wait of their own; the three connections stand for a sent, a filled and a dropped answer.
    // Joining the thread makes the result visible to the test body.
    early = conns[0]->Readable(100) || conns[1]->Readable(0) || conns[3]->Readable(0);
  });
  answer.join();
  EXPECT_FALSE(early);
  for (int i = 0; i < kConns; ++i) {
    Reply rep = conns[i]->Read();
    const std::string id = std::to_string(i);
    switch (i % 4) {
      case 0:
        EXPECT_EQ(rep.status, 200);
        EXPECT_EQ(rep.body, "sent " + id);
        break;
      case 1:
        EXPECT_EQ(rep.status, 201);
        EXPECT_EQ(rep.body, "\"" + id + "\"");
        break;
      default:
        EXPECT_EQ(rep.status, 500) << i;
    }
  }
  // The connections go on serving.
  for (int i = 0; i < 2; ++i) {
    std::thread later([&] {
      // The entry was emptied in the batch above, so a value here can only come from the request
      // sent below. This thread may therefore start waiting before that request is on its way.
      WaitUnder(mu, [&] { return waiting[i] != nullptr; });
      std::lock_guard<std::mutex> l(mu);
      if (waiting[i]) waiting[i]->Send(200, "again");
      waiting[i].reset();
    });
    conns[i]->Send("GET", "/wait/" + std::to_string(i));
    later.join();
    Reply rep = conns[i]->Read();
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.body, "again");
  }
}

// The read deadline: a connection that stops mid-request or stays idle after an answer is
// closed; a request whose handler takes longer (deferred) is still answered.
TEST(ServerTest, SlowAndIdleConnectionsAreClosedButSlowHandlersAreNot) {
  Running r(Config{.ReadTimeout = std::chrono::milliseconds(1200)});
  std::shared_ptr<Responder> held;
  std::mutex mu;
  r.server->Get("/fast", [](Ctx& c) { return c.SendString(200, "ok"); });
  r.server->Get("/slow", [&](Ctx& c) {
    std::lock_guard<std::mutex> l(mu);
    held = c.Defer();
    return base::Ok();
  });
  r.Start();
  Conn partial(r.server->Addr()), idle(r.server->Addr()), slow(r.server->Addr()),
      busy(r.server->Addr());
  // The blank line that ends the header is never sent, so this connection stays in the middle of a
  // request.
  partial.SendRaw("GET /fast HTTP/1.1\r\nHost: t\r\n");
  ASSERT_EQ(idle.Do("GET", "/fast").status, 200);
  slow.Send("GET", "/slow");
  auto start = std::chrono::steady_clock::now();
  // A client that keeps asking stays connected past the deadline.
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2600)) {
    ASSERT_EQ(busy.Do("GET", "/fast").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(partial.Closed());
  EXPECT_TRUE(idle.Closed());
  // The client's own receive timeout is 10 seconds; staying below 5 shows that the server ended
  // these connections by its own deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_NE(held, nullptr);
    held->Send(200, "late");
    held.reset();
  }
  Reply late = slow.Read();
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "late");
}

// A request's context ends once it is answered: a handler's as its answer is written, a
// deferred one's as the work that answered lets its responder go (its derived contexts are let
// go there too), not before.
TEST(ServerTest, RequestContextsEndOnceAnsweredAndLetGo) {
  Running r;
  std::mutex mu;
  std::optional<util::context::Context> direct;
  std::shared_ptr<Responder> held;
  r.server->Get("/direct", [&](Ctx& c) {
    std::lock_guard<std::mutex> l(mu);
    direct = c.Context();
    return c.SendString(200, "now");
  });
  r.server->Get("/later", [&](Ctx& c) {
    std::lock_guard<std::mutex> l(mu);
    held = c.Defer();
    return base::Ok();
  });
  r.Start();
  Conn c(r.server->Addr());
  EXPECT_EQ(c.Do("GET", "/direct").body, "now");
  // The reply can reach the client a moment before the context ends, so this polls for up to about
  // a second (200 rounds of 5 ms) and checks once more after the loop.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (direct->Done()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(direct->Done());

  c.Send("GET", "/later");
  for (;;) {
    std::lock_guard<std::mutex> l(mu);
    if (held) break;
  }
  // Taken while the responder is still held, so the context can be examined after the responder is
  // gone.
  const util::context::Context later = held->Context();
  const util::context::Context derived = util::context::WithCancel(later).first;
  held->Send(200, "done");
  EXPECT_EQ(c.Read().body, "done");
  EXPECT_FALSE(later.Done());  // the work still holds its responder
  // Dropped on another thread, as a worker would do. The join makes sure the drop has finished
  // before the two checks, so they need no polling.
  std::thread([&] { held.reset(); }).join();
  EXPECT_TRUE(later.Done());
  EXPECT_TRUE(derived.Done());
  EXPECT_EQ(c.Do("GET", "/direct").body, "now");  // the connection serves on
}

TEST(ServerTest, DroppedResponderAnswers500) {
  Running r;
  r.server->Get("/drop", [](Ctx& c) {
    // The returned responder is discarded on the spot. No one is left who could answer, and the
    // client gets a 500 and not an endless wait.
    c.Defer();
    return base::Ok();
  });
  r.Start();
  EXPECT_EQ(Request(r.server->Addr(), "GET", "/drop").status, 500);
}

TEST(ServerTest, CloseLetsRunningRequestsFinishWithinTheGrace) {
  auto s = New(Config{});
  ASSERT_TRUE(s.has_value());
  auto& srv = **s;
  std::shared_ptr<Responder> held;
  std::mutex mu;
  srv.Get("/slow", [&](Ctx& c) {
    std::lock_guard<std::mutex> l(mu);
    held = c.Defer();
    return base::Ok();
  });
  std::thread t([&] { EXPECT_TRUE(srv.Start("test").has_value()); });
  Conn slow(srv.Addr());
  slow.Send("GET", "/slow");
  Conn idle(srv.Addr());
  // The reply, even a 404, proves that this connection has been accepted and served before the
  // close begins, so it really is an idle one.
  EXPECT_EQ(idle.Do("GET", "/none").status, 404);  // kept alive, idle
  // The close may start only after the handler has stored its responder; otherwise the request
  // might not be running yet and there would be nothing for the grace period to wait for.
  while (true) {
    std::lock_guard<std::mutex> l(mu);
    if (held) break;
  }
  std::thread answer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> l(mu);
    held->Send(200, "late");
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv.Close().has_value());
  auto took = std::chrono::steady_clock::now() - start;
  // The answer comes about 300 ms after its thread starts, and the clock here starts slightly
  // later, so 250 leaves some slack. A close that did not wait for the request would return well
  // before that.
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(10));
  // Read after the close has returned: the late answer was still delivered in full, while the idle
  // connection below was simply ended.
  Reply late = slow.Read();
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.body, "late");
  EXPECT_TRUE(idle.Closed());
  answer.join();
  t.join();
  // Closed: the port no longer accepts.
  Conn after(srv.Addr());
  EXPECT_FALSE(after.ok());
}

TEST(ServerTest, CloseReturnsNoErrorWhenTheGraceRunsOut) {
  auto s = New(Config{});
  ASSERT_TRUE(s.has_value());
  auto& srv = **s;
  std::shared_ptr<Responder> held;
  std::mutex mu;
  srv.Get("/never", [&](Ctx& c) {
    std::lock_guard<std::mutex> l(mu);
    held = c.Defer();
    return base::Ok();
  });
  std::thread t([&] { EXPECT_TRUE(srv.Start("test").has_value()); });
  Conn c(srv.Addr());
  c.Send("GET", "/never");
  while (true) {
    std::lock_guard<std::mutex> l(mu);
    if (held) break;
  }
  auto start = std::chrono::steady_clock::now();
  // No one answers this request, so the 200 ms run out. That still counts as a successful close,
  // and the time bound shows that it does not hang on the open request.
  EXPECT_TRUE(srv.CloseWithin(std::chrono::milliseconds(200)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  // The waiting handler is told to stop.
  EXPECT_TRUE(held->Context().Done());
  t.join();
  held->Send(200, "too late");  // harmless after close
}

// A request's time beside the slow mark: far enough apart that a busy machine does not make a
// quick request slow.
constexpr std::chrono::milliseconds kSlow(400);

TEST(ServerTest, RequestLogRecordsErrorsSlowRequestsAndPanics) {
  auto sink = std::make_shared<logging::CaptureSink>();
  auto log = logging::CaptureLogger(sink);
  Running r(Config{.Logger = log});
  // Placed ahead of the routes so that it wraps them. It takes the logger, a function that names
  // the user of a request, and the time from which a request counts as slow.
  r.server->Use(RequestLog(
      log, [](Ctx&) { return std::string("u7"); }, kSlow));
  r.server->Get("/503", [](Ctx& c) { return c.SendString(503, "down for now"); });
  r.server->Get("/slow", [](Ctx& c) {
    // 600 ms against a mark of 400, so this request is slow beyond doubt while the others stay far
    // below.
    std::this_thread::sleep_for(kSlow + std::chrono::milliseconds(200));
    return c.SendString(200, "ok");
  });
  r.server->Get("/boom", [](Ctx&) -> base::Status { throw std::runtime_error("kaput"); });
  r.Start();
  const std::string a = r.server->Addr();
  EXPECT_EQ(Request(a, "GET", "/503").status, 503);
  EXPECT_EQ(Request(a, "GET", "/slow?url=https://secret&b=2").status, 200);
  EXPECT_EQ(Request(a, "GET", "/boom").status, 500);
  // Of the three requests, /503 accounts for the error record and /slow for the slow one, which
  // together make the two records with the user. The exception from /boom is recorded as a
  // recovered panic and does not add to the error count.
  EXPECT_EQ(sink->Count("http request error"), 1);
  EXPECT_EQ(sink->Count("\"body\":\"down for now\""), 1);
  EXPECT_EQ(sink->Count("\"status\":503"), 1);
  EXPECT_EQ(sink->Count("\"userId\":\"u7\""), 2);
  EXPECT_EQ(sink->Count("slow request"), 1);
  // The value of the url parameter is masked before logging; the check below makes sure its text
  // appears nowhere in the log.
  EXPECT_EQ(sink->Count("url=*"), 1);
  EXPECT_EQ(sink->Count("secret"), 0);
  EXPECT_EQ(sink->Count("recovered from panic"), 1);
  EXPECT_EQ(sink->Count("\"err\":\"kaput\""), 1);
}

// A deferred answer is written as a handler's: what the answer sets (headers, status, a
// returned error) goes out, and the request log looks at it when it is answered, not when the
// handler deferred.
TEST(ServerTest, DeferredAnswersAreWrittenAndLoggedAsTheyGoOut) {
  auto sink = std::make_shared<logging::CaptureSink>();
  auto log = logging::CaptureLogger(sink);
  Running r(Config{.Logger = log});
  r.server->Use(RequestLog(
      log, [](Ctx&) { return std::string("u7"); }, kSlow));
  std::vector<std::thread> answering;
  std::mutex mu;
  // Defers the request and answers it from a new thread after the given delay. Defer is called
  // while the capture is built, still inside the handler; the thread then owns the responder until
  // it ends. The lock covers the list of threads, as handlers may run on more than one serving
  // thread.
  auto later = [&](Ctx& c, std::chrono::milliseconds after,
                   std::function<base::Status(Ctx&)> fill) {
    std::lock_guard l(mu);
    answering.emplace_back([resp = c.Defer(), after, fill = std::move(fill)] {
      std::this_thread::sleep_for(after);
      resp->Answer(fill);
    });
    return base::Ok();
  };
  r.server->Get("/created", [&](Ctx& c) {
    // Set before deferring and expected in the final reply next to X-After, so what the handler
    // prepared has to survive until the answer is filled in.
    c.SetHeader("X-Before", "1");
    return later(c, std::chrono::milliseconds(0), [](Ctx& a) {
      a.SetHeader("X-After", "2");
      return a.SendJson(201, R"({"messageId":"m"})");
    });
  });
  r.server->Get("/unavailable", [&](Ctx& c) {
    return later(c, kSlow + std::chrono::milliseconds(200),
                 [](Ctx&) -> base::Status { return HttpError(503, "later down"); });
  });
  r.Start();
  const std::string a = r.server->Addr();
  Reply created = Request(a, "GET", "/created");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.body, R"({"messageId":"m"})");
  EXPECT_EQ(created.Header("Content-Type"), "application/json");
  EXPECT_EQ(created.Header("X-Before"), "1");
  EXPECT_EQ(created.Header("X-After"), "2");
  Reply down = Request(a, "GET", "/unavailable");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, "later down");
  {
    std::lock_guard l(mu);
    // The threads never take the mutex, so joining them while holding it cannot deadlock. Once
    // joined, the answer calls have returned before the log is counted.
    for (auto& t : answering) t.join();
  }
  EXPECT_EQ(sink->Count("http request error"), 1);
  EXPECT_EQ(sink->Count("\"body\":\"later down\""), 1);
  EXPECT_EQ(sink->Count("\"status\":503"), 2);  // the error and the slow request
  EXPECT_EQ(sink->Count("slow request"), 1);
}

// A record as the binder sees it: BindJson ties each key to a member, and Validate judges the
// result afterwards. Keys that do not occur leave the defaults in place, so an absent delay is 0.
struct Rec : Validator {
  std::string destination;
  int64_t delay = 0;
  bool flag = false;
  std::vector<std::string> tags;
  void BindJson(JsonBinder& b) override {
    b.Field("destination", &destination);
    b.Field("delay", &delay);
    b.Field("flag", &flag);
    b.Field("tags", &tags);
  }
  base::Status Validate() const override {
    if (destination.empty()) return base::Error("destination is required");
    return base::Ok();
  }
};

TEST(JsonTest, StrictBinding) {
  struct Case {
    // Each case is judged by its error text, which pins down the order of the checks: a wrong type
    // or an unknown key is reported while reading, and the required destination after that. Text
    // behind the first complete value is ignored.
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"destination":"d","delay":5,"flag":true,"tags":["a","b"]})", ""},
      {R"({"DESTINATION":"d"})", ""},  // case-insensitive fallback
      {R"({"destination":"d"} trailing text)", ""},
      {R"({"destination":"d","x":1})", R"(json: unknown field "x")"},
      {R"({"destination":"d","delay":"5"})",
       "json: cannot unmarshal string into field delay of type int64"},
      {R"({"delay":5})", "destination is required"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Rec r;
    auto st = ParseJson(c.body, r);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st.has_value()) << c.body << ": " << st.error().ToString();
    } else {
      ASSERT_FALSE(st.has_value()) << c.body;
      EXPECT_EQ(st.error().ToString(), c.error) << c.body;
    }
  }
  Rec r;
  ASSERT_TRUE(ParseJson(R"({"destination":"d","delay":5,"flag":true,"tags":["a","b"]})", r));
  EXPECT_EQ(r.delay, 5);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
}

TEST(JsonTest, UnknownFieldOverHttpIsRefused) {
  Running r;
  r.server->Post("/bind", [](Ctx& c) {
    Rec rec;
    if (auto st = ParseBodyAsJson(c, rec); !st) return c.SendString(400, st.error().ToString());
    return c.SendString(200, rec.destination);
  });
  r.Start();
  Reply bad = Request(r.server->Addr(), "POST", "/bind", R"({"destination":"d","x":1})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"(json: unknown field "x")");
  EXPECT_EQ(Request(r.server->Addr(), "POST", "/bind", R"({"destination":"d"})").body, "d");
}

struct Listing : Validator {
  std::string state;
  int64_t count = 0;
  std::vector<std::string> labels;
  bool asc = false;
  void BindQuery(QueryBinder& b) override {
    b.Field("state", &state);
    b.Field("count", &count);
    // Bound to a list: each occurrence adds one element, and commas are not split. So
    // label=x,y&label=z gives two labels, shown as [x,y][z].
    b.Field("label", &labels);
    b.Field("asc", &asc);
  }
  base::Status Validate() const override {
    if (count < 0) return base::Error("count must not be negative");
    return base::Ok();
  }
};

TEST(QueryTest, UnknownParametersAreRefusedAndKnownOnesBound) {
  Running r;
  r.server->Get("/list", [](Ctx& c) {
    Listing l;
    // Names are matched with their case, unlike JSON keys, so State is unknown where state is
    // bound. The lower case zolvex_token and nelvora-delay in the table pass without being
    // declared, but Nelvora-Delay does not.
    if (auto st = QueryParser(c, l); !st) return c.SendString(400, st.error().ToString());
    std::string labels;
    for (const auto& x : l.labels) labels += "[" + x + "]";
    return c.SendString(200, l.state + "|" + std::to_string(l.count) + "|" + labels + "|" +
                                 (l.asc ? "asc" : "desc"));
  });
  r.Start();
  struct Case {
    std::string query;
    int status;
    std::string body;
  } cases[] = {
      {"state=A&count=7&label=x,y&label=z&asc=true", 200, "A|7|[x,y][z]|asc"},
      {"zolvex_token=t&nelvora-delay=1s&state=B", 200, "B|0||desc"},
      {"State=A", 400, "unknown query parameter: State"},
      {"Nelvora-Delay=1s", 400, "unknown query parameter: Nelvora-Delay"},
      {"count=x", 400, "failed to parse query parameter count: \"x\": invalid syntax"},
      {"count=-1", 400, "count must not be negative"},
      {"asc=yes", 400, "failed to parse query parameter asc: \"yes\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Reply rep = Request(r.server->Addr(), "GET", "/list?" + c.query);
    EXPECT_EQ(rep.status, c.status) << c.query;
    EXPECT_EQ(rep.body, c.body) << c.query;
  }
}

TEST(QueryTest, DeletedParametersLeaveTheRestReEncodedInOrder) {
  Running r;
  r.server->Get("/q", [](Ctx& c) {
    // Removes both occurrences of the name, the one in the middle and the one at the end. The
    // others keep their order, flag stays without an equals sign, and the encoded and raw forms of
    // the query agree afterwards.
    c.DeleteQuery("drop");
    return c.SendString(200, c.EncodedQuery() + "|" + std::string(c.RawQuery()));
  });
  r.Start();
  Reply rep = Request(r.server->Addr(), "GET", "/q?b=a+b&drop=1&flag&c=%2F%C3%A9~&drop=2");
  EXPECT_EQ(rep.body, "b=a+b&flag&c=%2F%C3%A9~|b=a+b&flag&c=%2F%C3%A9~");
}

struct Entry : Validator {
  std::string destination, body;
  std::map<std::string, std::string> headers;
  void BindJson(JsonBinder& b) override {
    b.Field("destination", &destination);
    b.Field("body", &body);
    b.Field("headers", &headers);
  }
  base::Status Validate() const override {
    // The names in the error text are the ones given here, so clients read
    // PublishMessage.Destination and not the name of this type or of the JSON key.
    return FieldRules("PublishMessage").Required("Destination", destination).Result();
  }
};

TEST(JsonTest, ArraysAreReadWholeThenValidatedInOrder) {
  struct Case {
    std::string body;
    std::string error;
    size_t n;
  } cases[] = {
      {"[]", "", 0},
      {"null", "", 0},
      {R"([{"destination":"a"},{"destination":"b","headers":{"X":"1"}}])", "", 2},
      {R"([{"destination":"a"},{"body":"x"},{"x":1}])", R"(json: unknown field "x")", 3},
      {R"([{"destination":"a"},{"body":"x"}])",
       "Key: 'PublishMessage.Destination' Error:Field validation for 'Destination' failed on the "
       "'required' tag",
       2},
      {R"({"destination":"a"})", "json: cannot unmarshal object into a list of records", 0},
  };
  for (const auto& c : cases) {
    std::vector<Entry> list;
    // The first callback receives the number of records and sizes the list; the second hands out
    // record i to be filled. Sizing comes first because growing a vector later would invalidate
    // the references already handed out.
    auto st = ParseJsonArray(
        c.body, [&](size_t n) { list.resize(n); }, [&](size_t i) -> Validator& { return list[i]; });
    // The case of three records shows the order: the second lacks its destination, yet the unknown
    // key in the third is what gets reported, because validation starts only after the whole array
    // has been read.
    EXPECT_EQ(st.has_value() ? "" : st.error().ToString(), c.error) << c.body;
    EXPECT_EQ(list.size(), c.n) << c.body;
  }
  FieldRules two("R");
  // Rules are collected and do not stop at the first failure: A and C are empty and give one line
  // each, joined by a line break, while B passes.
  two.Required("A", "").Required("B", "x").Required("C", "");
  EXPECT_EQ(two.Result().error().ToString(),
            "Key: 'R.A' Error:Field validation for 'A' failed on the 'required' tag\n"
            "Key: 'R.C' Error:Field validation for 'C' failed on the 'required' tag");
}

TEST(JsonTest, LenientReadingIgnoresUnknownKeys) {
  Rec r;
  ASSERT_TRUE(ParseJsonLenient(R"({"destination":"d","other":{"a":1}})", r));
  EXPECT_EQ(r.destination, "d");
  // The strict reader refuses the same kind of unknown key, which shows that the leniency belongs
  // to the other function and not to the record.
  EXPECT_FALSE(ParseJson(R"({"destination":"d","other":1})", r));
}

TEST(ServerTest, ErrorsAreAnsweredWithTheStatusTheyCarry) {
  Running r;
  r.server->Get("/teapot", [](Ctx&) -> base::Status { return HttpError(418, "short and stout"); });
  r.server->Get("/plain", [](Ctx&) -> base::Status { return base::Error("inner").Wrap("outer"); });
  r.Start();
  Reply t = Request(r.server->Addr(), "GET", "/teapot");
  EXPECT_EQ(t.status, 418);
  EXPECT_EQ(t.body, "short and stout");
  Reply p = Request(r.server->Addr(), "GET", "/plain");
  EXPECT_EQ(p.status, 500);
  EXPECT_EQ(p.body, "outer: inner");
  // The status comes from what the error carries and not from its text, so a message that merely
  // mentions 404 yields none.
  EXPECT_FALSE(StatusOf(base::Error("http status 404")).has_value());
}

TEST(ServerTest, ConnectionsPastTheLimitAreClosed) {
  Running r(Config{.Concurrency = 2});
  r.server->Get("/x", [](Ctx& c) { return c.SendString(200, "x"); });
  r.Start();
  Conn a(r.server->Addr()), b(r.server->Addr());
  // Finishing a request on both connections before the third one opens guarantees that the server
  // has accepted them and both places are taken.
  EXPECT_EQ(a.Do("GET", "/x").status, 200);
  EXPECT_EQ(b.Do("GET", "/x").status, 200);
  Conn c(r.server->Addr());
  // The connect itself may succeed, as the system completes it before the server looks at it.
  // Status 0 means the connection ended without any reply.
  EXPECT_EQ(c.Do("GET", "/x").status, 0);
  // The kept-alive connections still serve.
  EXPECT_EQ(a.Do("GET", "/x").status, 200);
}

}  // namespace
}  // namespace zolvex::api::server

#include "service/deliver/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "service/deliver/test_receiver.h"

namespace zolvex::deliver {
namespace {

using testing::Answer;
using testing::ReceivedRequest;
using testing::TestReceiver;
using util::context::Background;

std::string ReadAll(Response& r) {
  std::string out;
  char buf[1000];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    EXPECT_TRUE(n.ok()) << n.error();
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::string Gzip(const std::string& s) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(s.size() + 128, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(HttpClientTest, RedirectTargetIsCheckedAgainAtDialTime) {
  TestReceiver rx;
  // All of 127/8 reaches this machine; the dial check lets only 127.0.0.1 through.
  ClientOptions o;
  o.dial_check = [](const validation::IpAddress& ip) -> base::Status {
    if (ip == validation::IpAddress::V4(127, 0, 0, 1)) return base::Ok();
    return base::Error("address refused: " + ip.ToString());
  };
  HttpClient c(o);
  std::string target = "http://127.0.0.2:" + std::to_string(rx.Port()) + "/inner";
  rx.SetHandler([&](const ReceivedRequest&) { return Answer{302, {{"Location", target}}, ""}; });
  int asked = 0;
  SendResult r = c.Do(Background(), HttpRequest{"POST", rx.Url("/"), {}, "x"},
                      [&](const std::string& url, int made) {
                        EXPECT_EQ(url, target);
                        EXPECT_EQ(made, 1);
                        ++asked;
                        return true;
                      });
  EXPECT_EQ(asked, 1);
  ASSERT_FALSE(r.response);
  EXPECT_EQ(r.failure, SendFailure::kNetwork);
  EXPECT_EQ(r.error->ToString(), "Get \"" + target + "\": dial tcp 127.0.0.2:" +
                                     std::to_string(rx.Port()) + ": address refused: 127.0.0.2");
  EXPECT_EQ(rx.Requests().size(), 1u);
}

// A chain of redirects: 307 repeats method, body and credentials on the same host; 302 turns
// the POST into a GET without a body, and another host gets no credentials. The caller's
// request is left as it was.
TEST(HttpClientTest, FollowedRedirectsRewriteAFreshCopyOfTheRequest) {
  TestReceiver rx;
  const std::string port = std::to_string(rx.Port());
  ClientOptions o;
  o.pinned_addresses = {"other.test:" + port + ":127.0.0.1"};
  HttpClient c(o);
  rx.SetHandler([&](const ReceivedRequest& q) {
    if (q.target == "/a") return Answer{307, {{"Location", "/b"}}, ""};
    if (q.target == "/b")
      return Answer{302, {{"Location", "http://other.test:" + port + "/c"}}, ""};
    return Answer{200, {}, "done"};
  });
  util::httpconv::Header h;
  h["Authorization"] = {"Bearer t"};
  h["Cookie"] = {"k=v"};
  h["X-Keep"] = {"kept"};
  const HttpRequest req{"POST", rx.Url("/a"), h, "data"};
  SendResult r = c.Do(Background(), req, nullptr);
  ASSERT_TRUE(r.response) << *r.error;
  EXPECT_EQ(r.response->Status(), 200);
  EXPECT_EQ(ReadAll(*r.response), "done");
  const auto got = rx.Requests();
  ASSERT_EQ(got.size(), 3u);
  struct Want {
    std::string method, target, body;
    bool credentials;
  };
  const Want want[] = {
      {"POST", "/a", "data", true}, {"POST", "/b", "data", true}, {"GET", "/c", "", false}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].target, want[i].target);
    EXPECT_EQ(got[i].body, want[i].body);
    EXPECT_EQ(got[i].HasHeader("Authorization"), want[i].credentials);
    EXPECT_EQ(got[i].HasHeader("Cookie"), want[i].credentials);
    EXPECT_EQ(got[i].Header("X-Keep"), "kept");
  }
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, rx.Url("/a"));
  EXPECT_EQ(req.header.size(), 3u);
}

TEST(HttpClientTest, StreamsLargeBodiesAndDecodesGzipItAskedFor) {
  std::string big(3 << 20, 'a');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  TestReceiver rx([&](const ReceivedRequest& r) {
    if (r.target == "/gz") return Answer{200, {{"Content-Encoding", "gzip"}}, Gzip("plain text")};
    return Answer{200, {}, big};
  });
  HttpClient c;
  SendResult r = c.Send(Background(), HttpRequest{"GET", rx.Url("/big"), {}, {}});
  ASSERT_TRUE(r.response) << *r.error;
  EXPECT_EQ(ReadAll(*r.response), big);
  EXPECT_EQ(rx.Requests()[0].Header("Accept-Encoding"), "gzip");

  r = c.Send(Background(), HttpRequest{"GET", rx.Url("/gz"), {}, {}});
  ASSERT_TRUE(r.response) << *r.error;
  EXPECT_EQ(r.response->Header().count("Content-Encoding"), 0u);
  EXPECT_EQ(ReadAll(*r.response), "plain text");

  // With its own Accept-Encoding the caller gets the body as sent.
  r = c.Send(Background(), HttpRequest{"GET", rx.Url("/gz"), {{"Accept-Encoding", {"gzip"}}}, {}});
  ASSERT_TRUE(r.response) << *r.error;
  EXPECT_EQ(r.response->Header().at("Content-Encoding"), std::vector<std::string>{"gzip"});
  EXPECT_EQ(ReadAll(*r.response), Gzip("plain text"));
  EXPECT_EQ(rx.Connections(), 1);
}

TEST(HttpClientTest, ConcurrentRequestsShareOneClient) {
  TestReceiver rx([](const ReceivedRequest& r) {
    return Answer{200, {}, r.body, std::chrono::milliseconds(20)};
  });
  HttpClient c;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        std::string body = std::to_string(i) + "-" + std::to_string(j);
        SendResult r = c.Send(Background(), HttpRequest{"PUT", rx.Url("/"), {}, body});
        if (r.response && ReadAll(*r.response) == body) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_GT(rx.MaxInFlight(), 1);
  EXPECT_LE(rx.Connections(), 8);
}

// Answers that finish together are handed out together: each still reaches its own callback,
// once, with its own status and body, 2xx or not.
TEST(HttpClientTest, AsyncSendsFinishingTogetherEachGetTheirOwnAnswer) {
  TestReceiver rx([](const ReceivedRequest& r) {
    return Answer{std::stoi(r.body) % 5 == 0 ? 500 : 200, {}, r.body};
  });
  // Each callback keeps the client, as a deliverer's does: a transfer goes back to its client
  // after the callback ran.
  auto c = std::make_shared<HttpClient>();
  constexpr int kSends = 300;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> answered(kSends, 0);
  int done = 0, matched = 0;
  std::vector<std::string> bodies;  // a request's body lives until its answer
  for (int i = 0; i < kSends; ++i) bodies.push_back(std::to_string(i));
  for (int i = 0; i < kSends; ++i) {
    c->SendAsync(Background(), HttpRequest{"POST", rx.Url("/"), {}, bodies[i]},
                 [&, i, c](SendResult r) {
                   bool ok = r.response && r.response->Status() == (i % 5 == 0 ? 500 : 200) &&
                             ReadAll(*r.response) == std::to_string(i);
                   std::lock_guard lock(mu);
                   ++answered[i];
                   matched += ok ? 1 : 0;
                   if (++done == kSends) cv.notify_all();
                 });
  }
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done == kSends; }));
  EXPECT_EQ(matched, kSends);
  EXPECT_EQ(std::count(answered.begin(), answered.end(), 1), kSends);
}

// A transfer gives its handle back to the client on the answer's thread, just after its callback
// returned. A client let go the moment a callback says it is answered (a caller whose callback does
// not keep the client) waits for that instead of going first, which would leave the hand-back
// writing into a client that is gone.
TEST(HttpClientTest, AClientLetGoRightAfterAnAnswerWaitsForItsHandleToComeBack) {
  TestReceiver rx([](const ReceivedRequest&) { return Answer{200, {}, "ok"}; });
  auto c = std::make_unique<HttpClient>();
  std::promise<void> answered;
  constexpr auto kCallbackGoesOn = std::chrono::milliseconds(150);
  c->SendAsync(Background(), HttpRequest{"GET", rx.Url("/"), {}, {}}, [&](SendResult r) {
    EXPECT_TRUE(r.response && r.response->Status() == 200);
    r = SendResult{};
    answered.set_value();
    std::this_thread::sleep_for(kCallbackGoesOn);
  });
  ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const auto t0 = std::chrono::steady_clock::now();
  c.reset();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kCallbackGoesOn / 2)
      << "the client went before its transfer gave its handle back";
}

// More transfers in flight than one loop takes spread over several loops: each large body still
// streams (its reader makes room in the read-ahead window through the loop that drives it), an
// early close lets go of its own transfer only, and the client goes on answering afterwards.
TEST(HttpClientTest, TransfersSpreadOverLoopsStreamAndCloseOnTheirOwn) {
  const std::string big(1 << 20, 'q');
#if defined(ZV_SANITIZER_THREAD) || defined(ZV_SANITIZER_ADDRESS)
  // Instrumented code on a busy machine: starting the senders and a second loop can take longer
  // than the plain build's hold (a run saw 32 in flight at most, one loop's worth), and forty whole
  // bodies of 1 MiB take several times as long to read as in a plain build (about 2 s there).
  constexpr auto kHold = std::chrono::milliseconds(3000);
  constexpr auto kSendTimeout = std::chrono::seconds(180);
#else
  constexpr auto kHold = std::chrono::milliseconds(500);
  constexpr auto kSendTimeout = std::chrono::seconds(20);
#endif
  TestReceiver rx([&](const ReceivedRequest&) {
    // Held long enough for every sender to be in flight at once.
    return Answer{200, {}, big, kHold};
  });
  HttpClient c;
  constexpr int kSenders = 80;
  std::atomic<int> read_whole{0}, closed{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kSenders; ++i) {
    ts.emplace_back([&, i] {
      auto [ctx, cancel] = util::context::WithTimeout(Background(), kSendTimeout);
      SendResult r = c.Send(ctx, HttpRequest{"GET", rx.Url("/" + std::to_string(i)), {}, {}});
      if (!r.response) return;
      if (i % 2 == 0) {
        if (ReadAll(*r.response) == big) ++read_whole;
      } else {
        char b[10];
        if (r.response->Read(b, sizeof b).ok() && r.response->Close().ok()) ++closed;
      }
      cancel();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(read_whole.load(), kSenders / 2);
  EXPECT_EQ(closed.load(), kSenders / 2);
  EXPECT_GT(rx.MaxInFlight(), 32);
  SendResult r = c.Send(Background(), HttpRequest{"GET", rx.Url("/after"), {}, {}});
  ASSERT_TRUE(r.response) << *r.error;
  EXPECT_EQ(ReadAll(*r.response), big);
}

// Header lines as the request gives them: an empty value is sent empty, every value of a header
// goes out in its order, User-Agent once, and libcurl adds none of its own (no Accept, Expect or
// Content-Type).
TEST(HttpClientTest, HeadersGoOutAsGiven) {
  TestReceiver rx([](const ReceivedRequest&) { return Answer{200, {}, "ok"}; });
  HttpClient c;
  util::httpconv::Header h;
  h["X-Empty"] = {""};
  h["X-Two"] = {"first", "second"};
  h["User-Agent"] = {"agent/1", "agent/2"};
  SendResult r = c.Send(Background(), HttpRequest{"POST", rx.Url("/h"), h, "body"});
  ASSERT_TRUE(r.response) << *r.error;
  const auto got = rx.Requests();
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& [k, v] : got[0].headers) {
    if (k != "Host" && k != "Content-Length") sent.emplace_back(k, v);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Accept-Encoding", "gzip"},  // asked for by the client (transparent compression)
      {"User-Agent", "agent/1"},
      {"X-Empty", ""},
      {"X-Two", "first"},
      {"X-Two", "second"}};
  EXPECT_EQ(sent, want);
}

// A space in the path or the query of a destination goes out as %20; an escape already there is
// sent as it stands.
// The path goes out as the destination names it: spaces escaped, dot segments kept (the
// signature's subject is the URL as given, so a receiver that checks it against the path it was
// called at must get that path).
TEST(HttpClientTest, PathsGoOutAsGivenWithSpacesEscaped) {
  TestReceiver rx([](const ReceivedRequest&) { return Answer{200, {}, "ok"}; });
  HttpClient c;
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/sp ace", "/sp%20ace"},
           {"/p?q=a b&c= d ", "/p?q=a%20b&c=%20d%20"},
           {"/a%20b?x=%2B+y", "/a%20b?x=%2B+y"},
           {"/d/a/../b/./c", "/d/a/../b/./c"},
           {"/d/..", "/d/.."}}) {
    SendResult r = c.Send(Background(), HttpRequest{"GET", rx.Url(path), {}, ""});
    ASSERT_TRUE(r.response) << path << ": " << *r.error;
    const auto got = rx.Requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().target, want);
  }
}

// A header value goes out as given unless it holds a control character other than a tab: then
// the request fails as one that cannot be sent, and nothing reaches the receiver. The bad byte
// is put at each place of a long value (the check reads values eight bytes at a time).
TEST(HttpClientTest, HeaderValuesWithControlCharactersAreRefused) {
  TestReceiver rx([](const ReceivedRequest&) { return Answer{200, {}, "ok"}; });
  HttpClient c;
  const std::string text = "abcdefghijklmnopqrstuvwx";  // three blocks of eight
  std::vector<std::string> good = {
      "", "x", text, "a\tb" + text, text + "\t\t" + text, "caf\xc3\xa9 \xff\x80~ " + text};
  std::vector<std::string> bad;
  for (char c : {'\r', '\n', '\0', '\x01', '\x1f', '\x7f'}) {
    for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{15}, size_t{20}, text.size()}) {
      std::string v = text;
      v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), c);
      bad.push_back(v);
    }
    bad.push_back("\t" + text + std::string(1, c));
  }
  size_t sent = 0;
  for (const auto& v : good) {
    util::httpconv::Header h;
    h["X-V"] = {v};
    SendResult r = c.Send(Background(), HttpRequest{"GET", rx.Url("/v"), h, {}});
    ASSERT_TRUE(r.response) << *r.error;
    ++sent;
    ASSERT_EQ(rx.Requests().size(), sent);
    EXPECT_EQ(rx.Requests().back().Header("X-V"), v);
  }
  for (const auto& v : bad) {
    util::httpconv::Header h;
    h["X-V"] = {"fine", v};
    SendResult r = c.Send(Background(), HttpRequest{"GET", rx.Url("/v"), h, {}});
    EXPECT_FALSE(r.response);
    EXPECT_EQ(r.failure, SendFailure::kOther);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->ToString().find("invalid header field value for \"X-V\""),
              std::string::npos);
  }
  EXPECT_EQ(rx.Requests().size(), sent);
}

// One client's requests one after another run on the same reused handle: each goes out with its
// own method, target, body, headers and time limit, whatever the request before it set; a URL
// that does not parse fails on its own and leaves the next request's target as it is.
TEST(HttpClientTest, EachRequestOnAReusedHandleGoesOutAsItsOwn) {
  TestReceiver rx([](const ReceivedRequest& q) {
    if (q.target == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return Answer{200, {}, "ok"};
  });
  HttpClient c;
  struct Case {
    std::string method;  // as given; empty: GET
    std::string target;
    util::httpconv::Header header;
    std::string body;
    std::string want_method;
    bool want_length;           // a Content-Length goes out
    std::string want_encoding;  // Accept-Encoding as sent
  };
  const std::vector<Case> cases = {
      {"HEAD", "/c", {}, "", "HEAD", false, ""},
      {"POST", "/c", {}, "body-1", "POST", true, "gzip"},
      {"", "/c?a=1", {}, "", "GET", false, "gzip"},
      {"PUT", "/c?a=2", {{"Accept-Encoding", {"br"}}}, "body-2", "PUT", true, "br"},
      {"DELETE", "/d", {}, "", "DELETE", false, "gzip"},
      {"POST", "/d", {}, "", "POST", true, "gzip"},
      {"GET", "/c", {{"Range", {"bytes=0-1"}}}, "", "GET", false, ""},
      {"PATCH", "/e/f?g", {}, "body-3", "PATCH", true, "gzip"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    SendResult r = c.Send(Background(), HttpRequest{k.method, rx.Url(k.target), k.header, k.body});
    ASSERT_TRUE(r.response) << i << ": " << *r.error;
    if (k.want_method != "HEAD") {
      EXPECT_EQ(ReadAll(*r.response), "ok") << i;
    }
    r.response.reset();
    const auto got = rx.Requests();
    ASSERT_EQ(got.size(), i + 1);
    const ReceivedRequest& q = got.back();
    EXPECT_EQ(q.method, k.want_method) << i;
    EXPECT_EQ(q.target, k.target) << i;
    EXPECT_EQ(q.body, k.body) << i;
    EXPECT_EQ(!q.Header("Content-Length").empty(), k.want_length) << i;
    EXPECT_EQ(q.Header("Accept-Encoding"), k.want_encoding) << i;
    EXPECT_EQ(q.Header("Range"), i == 6 ? "bytes=0-1" : "") << i;
  }
  for (const std::string bad : {"http://127.0.0.1:99999/c", "http://127.0.0.1:1/a\tb"}) {
    SendResult r = c.Send(Background(), HttpRequest{"GET", bad, {}, {}});
    EXPECT_FALSE(r.response) << bad;
    EXPECT_EQ(r.failure, SendFailure::kOther) << bad;
    SendResult good = c.Send(Background(), HttpRequest{"GET", rx.Url("/g"), {}, {}});
    ASSERT_TRUE(good.response) << *good.error;
    EXPECT_EQ(ReadAll(*good.response), "ok");
    EXPECT_EQ(rx.Requests().back().target, "/g");
  }
  EXPECT_EQ(rx.Requests().size(), cases.size() + 2);
  // A time limit of one request is not the next one's.
  auto [short_ctx, cancel] =
      util::context::WithTimeout(Background(), std::chrono::milliseconds(200));
  SendResult late = c.Send(short_ctx, HttpRequest{"GET", rx.Url("/slow"), {}, {}});
  EXPECT_FALSE(late.response);
  EXPECT_EQ(late.failure, SendFailure::kDeadline);
  cancel();
  SendResult slow = c.Send(Background(), HttpRequest{"GET", rx.Url("/slow"), {}, {}});
  ASSERT_TRUE(slow.response) << *slow.error;
  EXPECT_EQ(ReadAll(*slow.response), "ok");
}

// A kept-alive connection waits between transfers with its socket still watched by the loop:
// one its peer closes meanwhile (the FIN arrives while it waits, or only as the next request
// starts), or that libcurl closes itself, is replaced, and the socket numbers the kernel hands
// out again are watched afresh. Sync and asynchronous sends share the loops.
TEST(HttpClientTest, KeptAliveConnectionsClosedWhileIdleAreReplaced) {
  TestReceiver rx([](const ReceivedRequest& q) {
    Answer a{200, {}, "ok " + q.target};
    a.close_after = q.target.find("/close") != std::string::npos;
    if (q.target.find("/told") != std::string::npos) a.headers = {{"Connection", "close"}};
    return a;
  });
  HttpClient c;
  const std::vector<std::string> targets = {"/a",     "/close1", "/b",      "/told1",  "/c",
                                            "/d",     "/close2", "/told2",  "/close3", "/e",
                                            "/told3", "/f",      "/close4", "/g"};
  int i = 0;
  for (const std::string& t : targets) {
    // Every other request waits long enough for a closed connection's FIN to arrive first.
    if (i++ % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (i % 3 == 0) {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<SendResult> got;
      c.SendAsync(Background(), HttpRequest{"GET", rx.Url(t), {}, {}}, [&](SendResult r) {
        std::lock_guard lock(mu);
        got.emplace(std::move(r));
        cv.notify_all();
      });
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.has_value(); }))
          << t;
      ASSERT_TRUE(got->response) << t << ": " << *got->error;
      EXPECT_EQ(ReadAll(*got->response), "ok " + t);
      continue;
    }
    SendResult r = c.Send(Background(), HttpRequest{"GET", rx.Url(t), {}, {}});
    ASSERT_TRUE(r.response) << t << ": " << *r.error;
    EXPECT_EQ(ReadAll(*r.response), "ok " + t);
  }
  ASSERT_EQ(rx.Requests().size(), targets.size());
  // One connection to begin with, and one more after each that was closed.
  EXPECT_EQ(rx.Connections(), 1 + 7);
}

// The URL in an error text keeps its user name but not its password, whichever way the
// exchange failed: before sending, at the connection, or at a followed redirect's target.
TEST(HttpClientTest, ErrorTextsHideTheUrlPassword) {
  testing::RefusingPort gone;
  const std::string refused = "127.0.0.1:" + std::to_string(gone.Port());
  TestReceiver rx([&](const ReceivedRequest&) {
    return Answer{302, {{"Location", "http://bob:hunter2@" + refused + "/x"}}, ""};
  });
  HttpClient c;
  struct Case {
    std::string method, url, want_prefix;
  };
  const Case cases[] = {
      {"POST", "http://alice:s3cretpw@" + refused + "/u",
       "Post \"http://alice:***@" + refused + "/u\": "},
      {"BAD METHOD", "http://alice:s3cretpw@" + refused + "/u",
       "Bad method \"http://alice:***@" + refused + "/u\": invalid method"},
      {"POST", "http://alice:s3cretpw@" + rx.HostPort() + "/r",
       "Get \"http://bob:***@" + refused + "/x\": "},
      {"POST", "http://alice@" + refused + "/u", "Post \"http://alice@" + refused + "/u\": "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    SendResult r = c.Do(Background(), HttpRequest{tc.method, tc.url, {}, "x"}, nullptr);
    ASSERT_FALSE(r.response);
    ASSERT_TRUE(r.error);
    const std::string text = r.error->ToString();
    EXPECT_EQ(text.rfind(tc.want_prefix, 0), 0u) << text;
    EXPECT_EQ(text.find("s3cretpw"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
}

// A connection closed before the response's headers are complete, wherever they break off,
// is an unexpected end of the response.
TEST(HttpClientTest, ResponseCutBeforeTheEndOfItsHeadersIsAnUnexpectedEOF) {
  const std::string cuts[] = {
      "HTTP/1.1 20",
      "HTTP/1.1 200 OK\r\n",
      "HTTP/1.1 500 Oops\r\nContent-Type: text/plain\r\nX-A: b",
      "HTTP/1.1 204 No Content\r\nX-A: b\r\n",
      "HTTP/1.1 100 Continue\r\n\r\n",
  };
  std::string raw;
  TestReceiver rx([&](const ReceivedRequest&) {
    Answer a;
    a.raw = raw;
    return a;
  });
  HttpClient c;
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut);
    raw = cut;
    for (const auto& [method, op] : {std::pair{"POST", "Post"}, std::pair{"HEAD", "Head"}}) {
      SendResult r = c.Send(Background(), HttpRequest{method, rx.Url("/cut"), {}, "x"});
      EXPECT_FALSE(r.response);
      EXPECT_EQ(r.failure, SendFailure::kUnexpectedEOF);
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->ToString(),
                std::string(op) + " \"" + rx.Url("/cut") + "\": unexpected EOF");
    }
  }
}

// A connection closed before the first byte of a response is a plain end of file: the server
// closed it without answering, nothing broke off.
TEST(HttpClientTest, ConnectionClosedBeforeAnyResponseByteIsAnEOF) {
  TestReceiver rx([](const ReceivedRequest&) {
    Answer a;
    a.hang_up = true;
    return a;
  });
  HttpClient c;
  for (const auto& [method, op] : {std::pair{"POST", "Post"}, std::pair{"GET", "Get"}}) {
    SCOPED_TRACE(method);
    const size_t before = rx.Requests().size();
    SendResult r = c.Send(Background(), HttpRequest{method, rx.Url("/drop"), {}, "x"});
    EXPECT_FALSE(r.response);
    EXPECT_EQ(r.failure, SendFailure::kNetwork);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->ToString(), std::string(op) + " \"" + rx.Url("/drop") + "\": EOF");
    EXPECT_EQ(rx.Requests().size(), before + 1);
  }
}

// The second request on a kept-alive connection is read whole, and the connection closes
// before the answer or inside it: the request is not sent again on a new connection (the
// server may have acted on it), and the failure says how the connection ended.
TEST(HttpClientTest, ARequestOnAReusedConnectionThatClosesIsNotSentAgain) {
  struct Case {
    std::string cut;  // empty: closed without a byte
    SendFailure failure;
    std::string detail;
  } cases[] = {
      {"", SendFailure::kNetwork, "EOF"},
      {"HTTP/1.1 20", SendFailure::kUnexpectedEOF, "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cut);
    std::atomic<int> n{0};
    TestReceiver rx([&](const ReceivedRequest&) {
      Answer a;
      if (n++ == 1) {
        a.hang_up = tc.cut.empty();
        a.raw = tc.cut;
      }
      return a;
    });
    HttpClient c;
    SendResult first = c.Send(Background(), HttpRequest{"POST", rx.Url("/a"), {}, "one"});
    ASSERT_TRUE(first.response);
    EXPECT_EQ(ReadAll(*first.response), "");
    first.response.reset();
    SendResult r = c.Send(Background(), HttpRequest{"POST", rx.Url("/b"), {}, "two"});
    EXPECT_FALSE(r.response);
    EXPECT_EQ(r.failure, tc.failure);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->ToString(), "Post \"" + rx.Url("/b") + "\": " + tc.detail);
    auto reqs = rx.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].connection, reqs[0].connection);  // it did go out on the reused one
    EXPECT_EQ(rx.Connections(), 1);
    // The client goes on with a new connection.
    SendResult next = c.Send(Background(), HttpRequest{"POST", rx.Url("/c"), {}, "three"});
    ASSERT_TRUE(next.response) << *next.error;
    EXPECT_EQ(next.response->Status(), 200);
  }
  // A GET changes nothing where it arrives: libcurl sends it again on a new connection.
  std::atomic<int> n{0};
  TestReceiver rx([&](const ReceivedRequest&) {
    Answer a;
    a.hang_up = n++ == 1;
    return a;
  });
  HttpClient c;
  SendResult first = c.Send(Background(), HttpRequest{"GET", rx.Url("/a"), {}, ""});
  ASSERT_TRUE(first.response);
  EXPECT_EQ(ReadAll(*first.response), "");
  first.response.reset();
  SendResult r = c.Send(Background(), HttpRequest{"GET", rx.Url("/b"), {}, ""});
  ASSERT_TRUE(r.response) << *r.error;
  EXPECT_EQ(r.response->Status(), 200);
  EXPECT_EQ(rx.Requests().size(), 3u);
  EXPECT_EQ(rx.Connections(), 2);
}

// A listener on 127.0.0.1 whose accept queue is full: a connect to it waits for an answer to
// its SYN that never comes.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fill_.push_back(c);
    }
  }
  ~FullListener() {
    for (int c : fill_) ::close(c);
    ::close(fd_);
  }
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fill_;
};

// The TLS handshake has its own limit, counted from the moment the TCP connection stands, and
// the TCP connect of an HTTPS request keeps the connect limit: neither waits for the sum.
TEST(HttpClientTest, HttpsConnectAndHandshakeHaveEachTheirOwnTimeLimit) {
  TestReceiver silent([](const ReceivedRequest&) { return Answer{}; });  // accepts, never speaks
  FullListener full;
  struct Case {
    std::string url;
    std::chrono::milliseconds connect, handshake;
    std::string detail;
  };
  const Case cases[] = {
      {"https://" + silent.HostPort() + "/", std::chrono::milliseconds(1500),
       std::chrono::milliseconds(200), "SSL connection timeout"},
      {"https://127.0.0.1:" + std::to_string(full.Port()) + "/", std::chrono::milliseconds(200),
       std::chrono::milliseconds(1500),
       "Failed to connect to 127.0.0.1 port " + std::to_string(full.Port()) + " after "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    ClientOptions o;
    o.connect_timeout = tc.connect;
    o.tls_handshake_timeout = tc.handshake;
    HttpClient c(o);
    const auto start = std::chrono::steady_clock::now();
    SendResult r = c.Send(Background(), HttpRequest{"POST", tc.url, {}, "x"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(r.response);
    EXPECT_EQ(r.failure, SendFailure::kTransportTimeout);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->ToString().find("\": " + tc.detail), std::string::npos) << *r.error;
    EXPECT_GE(took, std::chrono::milliseconds(190));
    EXPECT_LT(took, std::chrono::milliseconds(1200));
  }
}

TEST(HttpClientTest, UnreadBodyIsDroppedOnClose) {
  TestReceiver rx([](const ReceivedRequest&) {
    return Answer{200, {}, std::string(4 << 20, 'z')};
  });
  HttpClient c;
  for (int i = 0; i < 3; ++i) {
    SendResult r = c.Send(Background(), HttpRequest{"GET", rx.Url("/"), {}, {}});
    ASSERT_TRUE(r.response);
    char b[10];
    ASSERT_TRUE(r.response->Read(b, sizeof b).ok());
  }
  EXPECT_EQ(rx.Requests().size(), 3u);
}

}  // namespace
}  // namespace zolvex::deliver

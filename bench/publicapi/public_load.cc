// Load driver for the public API's publish route: starts an embedded key-value server and the
// public API in this process, opens N keep-alive connections (2000 by default) and has each one
// publish back to back for D seconds (10 by default). Reports requests per second, latency
// percentiles, every answer that was not 201, and the process's thread count while serving.
//
//   build/bench/publicapi/public_load [connections] [seconds] [server threads] [route]
//
// route "publish" (the default) publishes; "liveness" asks GET /v2/liveness, which passes the
// whole chain (authentication from the cache, limits, request log) without touching a database,
// and so measures the HTTP frame and the middlewares alone.
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/api/public/public.h"
#include "service/pool/pool.h"
#include "service/proto/event.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/user.pb.h"
#include "service/publish/pipeline/pipeline.h"
#include "service/testing/embedded_kv.h"
#include "service/util/redisutil/redisutil.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Each connection is a Client that drives itself through asio callbacks: connect, write, read,
// record, then write again until the deadline. The callbacks hold a shared pointer to their
// client, so it lives exactly as long as it has an operation pending. Two driver threads run all
// clients on one io_context and report into a shared Stats. The main thread meanwhile samples the
// thread count and open connections, and it joins the drivers before it reads the latencies.
int ThreadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // "Threads:" is 8 characters long, and stoi skips the whitespace in front of the number.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Clients on both driver threads write here: the latencies under mu, the counters as atomics
// without it.
struct Stats {
  std::mutex mu;
  std::vector<int64_t> latencies_us;
  std::atomic<int64_t> ok{0}, bad{0}, failed_conns{0};
};

// A client has at most one operation pending, so its callbacks never overlap and its members need
// no lock, although either driver thread may run them.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& ioc, tcp::endpoint ep, std::string target, std::string auth,
         Clock::time_point end, Stats& stats, bool get)
      : stream_(ioc), ep_(ep), end_(end), stats_(stats), want_(get ? 200 : 201) {
    req_.method(get ? http::verb::get : http::verb::post);
    req_.target(target);
    req_.version(11);
    req_.set(http::field::host, "127.0.0.1");
    req_.set(http::field::authorization, auth);
    req_.keep_alive(true);
    if (!get) req_.body() = "hello from the load driver";
    // Derives Content-Length from the body, so it has to come after the body is set. The finished
    // request is then reused for every send.
    req_.prepare_payload();
  }
  void Start() {
    // shared_from_this needs an owning shared_ptr to exist already, which is why connecting is a
    // separate step and not part of the constructor.
    stream_.async_connect(ep_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) {
        self->stats_.failed_conns++;
        return;
      }
      self->Send();
    });
  }

 private:
  void Send() {
    // The deadline is tested only before a send, so a request already under way still completes
    // and is counted. Returning here starts no new operation, which lets the last reference to the
    // client go.
    if (Clock::now() >= end_) return;
    start_ = Clock::now();
    http::async_write(stream_, req_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->stats_.failed_conns++;
        return;
      }
      // Emptied so that no header or body text of the previous answer carries over into the next
      // read.
      self->res_ = {};
      // buf_ stays with the connection because a read may take in bytes beyond the current
      // message.
      http::async_read(self->stream_, self->buf_, self->res_,
                       [self](beast::error_code ec, size_t) { self->OnRead(ec); });
    });
  }
  void OnRead(beast::error_code ec) {
    if (ec) {
      stats_.failed_conns++;
      return;
    }
    // The time runs from just before the write to the arrival of the whole answer, body included.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_).count();
    if (static_cast<int>(res_.result_int()) == want_) {
      stats_.ok++;
    } else {
      // The old value is compared, so the first five unexpected answers over all clients are
      // printed and later ones are just counted.
      if (stats_.bad++ < 5) {
        std::fprintf(stderr, "answer %d: %s\n", res_.result_int(), res_.body().c_str());
      }
    }
    local_.push_back(us);
    // Batches of 256 keep clients from contending for the shared lock on every answer. Past the
    // deadline even a partial batch is handed over.
    if (local_.size() >= 256 || Clock::now() >= end_) Flush();
    Send();
  }
  void Flush() {
    std::lock_guard<std::mutex> l(stats_.mu);
    stats_.latencies_us.insert(stats_.latencies_us.end(), local_.begin(), local_.end());
    local_.clear();
  }

 public:
  // Catches the samples of a client that stops early, for example when its connection fails after
  // 100 answers. The Stats object must therefore outlive every client.
  ~Client() { Flush(); }

 private:
  beast::tcp_stream stream_;
  tcp::endpoint ep_;
  Clock::time_point end_, start_;
  Stats& stats_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  beast::flat_buffer buf_;
  std::vector<int64_t> local_;
  int want_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace zolvex;
  int conns = argc > 1 ? std::atoi(argv[1]) : 2000;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  int server_threads = argc > 3 ? std::atoi(argv[3]) : 4;
  const bool liveness = argc > 4 && std::string(argv[4]) == "liveness";

  testing::EmbeddedKv kv;
  auto client = *redisutil::NewRedisClient(kv.URL(), 64);
  std::shared_ptr<users::Store> store =
      std::move(*users::Store::New(client, nullptr, "bench", logging::New()));
  auto validator = *validation::URLValidator::New(true, {}, {});
  pool::Pool::Options po;
  po.consensus = client;
  po.partitions_per_db = 4;
  po.first_sync = po.sync_period = std::chrono::hours(1);
  po.credentials = {{"kv", kv.Password()}};
  std::shared_ptr<pool::Pool> pool = std::move(*pool::Pool::New(std::move(po)));
  if (auto r = pool->AddDatabase("dev_redis_bench", kv.URL()); !r.ok()) {
    std::fprintf(stderr, "add database: %s\n", r.error().ToString().c_str());
    return 1;
  }
  publish::pipeline::PublisherPipeline pipeline(
      std::make_shared<publish::Publisher>(store, pool, validator), pool, store);
  proto::User u;
  u.set_id("bench");
  u.set_active(true);
  // The password hashed here and the user id must match those in the bearer token built below.
  u.set_passwordhash(*api::publicapi::HashPassword("pw"));
  u.set_databaseid("dev_redis_bench");
  u.mutable_quota()->set_maxrequestspersecond(-1);
  u.mutable_quota()->set_maxmessagesize(1 << 20);
  u.mutable_quota()->set_maxmessagesperday(-1);
  u.mutable_quota()->set_maxretries(3);
  if (auto st = store->PutUser(util::context::Background(), u); !st) {
    std::fprintf(stderr, "put user: %s\n", st.error().ToString().c_str());
    return 1;
  }
  api::publicapi::Config cfg;
  cfg.Logger = logging::New();
  cfg.Threads = server_threads;
  // The store is passed as a plain pointer, as is the pipeline, so both locals have to stay alive
  // until the server has been shut down and its thread joined.
  cfg.UserStore = store.get();
  cfg.Pipe = &pipeline;
  cfg.UrlValidator = validator;
  auto pub = api::publicapi::New(std::move(cfg));
  if (!pub) {
    std::fprintf(stderr, "%s\n", pub.error().ToString().c_str());
    return 1;
  }
  std::thread serving([&] { (void)(*pub)->Server().Start("public"); });
  std::string addr = (*pub)->Server().Addr();
  // The port is whatever follows the last colon: "host:8080" gives 8080.
  size_t colon = addr.rfind(':');
  tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)),
                   static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  std::string auth = "Bearer " + *api::publicapi::UserToken{"bench", "pw", "", 0}.Encode();

  // Taken before the driver threads exist, so the later maximum includes those two as well.
  int threads_before = ThreadCount();
  // Declared before ioc, and so destroyed after it: clients still held by handlers in ioc would
  // flush into it.
  Stats stats;
  asio::io_context ioc;
  auto start = Clock::now();
  // The deadline is fixed before the first connection is opened, so connecting uses up part of the
  // run.
  auto end = start + std::chrono::seconds(seconds);
  for (int i = 0; i < conns; ++i) {
    // The temporary pointer dies at the end of the statement; from then on the pending connect's
    // callback keeps the client alive.
    std::make_shared<Client>(ioc, ep,
                             liveness ? "/v2/liveness" : "/v2/publish/http://127.0.0.1:9/bench",
                             auth, end, stats, liveness)
        ->Start();
  }
  std::vector<std::thread> drivers;
  // run() returns once no work is left, so the threads start after the clients have queued their
  // connects.
  for (int i = 0; i < 2; ++i) drivers.emplace_back([&] { ioc.run(); });
  int max_threads = 0;
  int max_open = 0;
  // A sample every 500 ms makes about 20 in a ten-second run; a peak between two samples goes
  // unseen.
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    max_threads = std::max(max_threads, ThreadCount());
    max_open = std::max(max_open, (*pub)->Metrics().Server.open);
  }
  // The drivers return when the last client has finished and flushed, so the latencies can be read
  // below without the lock.
  for (auto& t : drivers) t.join();
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  (void)(*pub)->Shutdown();
  serving.join();

  auto& l = stats.latencies_us;
  std::sort(l.begin(), l.end());
  // Picks from the sorted samples by truncated index: with 200 samples, p50 reads index 100. The
  // cap keeps p = 1 inside the vector, and no samples give 0.
  auto pct = [&](double p) {
    return l.empty() ? 0 : l[std::min(l.size() - 1, size_t(p * l.size()))];
  };
  std::printf("route %s, connections %d (at most %d open at once), %d s, server threads %d\n",
              liveness ? "liveness" : "publish", conns, max_open, seconds, server_threads);
  std::printf("requests %lld ok, %lld other answers, %lld connection failures\n",
              static_cast<long long>(stats.ok.load()), static_cast<long long>(stats.bad.load()),
              static_cast<long long>(stats.failed_conns.load()));
  // Only answers with the wanted status count towards throughput, though the latencies include the
  // others too.
  std::printf("throughput %.0f requests/s\n", static_cast<double>(stats.ok.load()) / took);
  std::printf("latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(0.50) / 1000.0,
              pct(0.99) / 1000.0, l.empty() ? 0 : l.back() / 1000.0);
  std::printf("process threads: %d before the load, at most %d while serving\n", threads_before,
              max_threads);
  // A single unexpected answer or connection failure makes the exit code 1, so a script can tell a
  // disturbed run from a good one.
  return stats.bad.load() == 0 && stats.failed_conns.load() == 0 ? 0 : 1;
}

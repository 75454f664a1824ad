// A small HTTP load client: C connections, each on its own thread, ask GET <path> back to back
// on a keep-alive connection for S seconds and read every answer whole. Prints one line
// "<requests per second> <answers that were not 200> <mean body bytes>".
//
//   http_load host:port path connections seconds [authorization header value]
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: http_load host:port path connections seconds [authorization]\n");
    return 2;
  }
  std::string addr = argv[1];
  std::string path = argv[2];
  int conns = std::stoi(argv[3]);
  double seconds = std::stod(argv[4]);
  std::string auth = argc > 5 ? argv[5] : "";
  size_t colon = addr.rfind(':');
  tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)),
                   static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  std::atomic<int64_t> ok{0}, bad{0}, bytes{0};
  auto end = Clock::now() +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < conns; ++i) {
    threads.emplace_back([&] {
      asio::io_context ioc;
      beast::tcp_stream s(ioc);
      beast::error_code ec;
      s.socket().connect(ep, ec);
      if (ec) {
        bad++;
        return;
      }
      http::request<http::empty_body> req{http::verb::get, path, 11};
      req.set(http::field::host, addr);
      if (!auth.empty()) req.set(http::field::authorization, auth);
      req.keep_alive(true);
      beast::flat_buffer buf;
      while (Clock::now() < end) {
        http::write(s, req, ec);
        if (ec) break;
        http::response_parser<http::string_body> parser;
        parser.body_limit(1ull << 30);
        http::read(s, buf, parser, ec);
        if (ec) break;
        auto& res = parser.get();
        bytes += static_cast<int64_t>(res.body().size());
        if (res.result_int() == 200) {
          ok++;
        } else {
          bad++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  int64_t n = ok + bad;
  std::printf("%.0f %lld %lld\n", static_cast<double>(ok) / elapsed, static_cast<long long>(bad),
              static_cast<long long>(n > 0 ? bytes / n : 0));
  return 0;
}

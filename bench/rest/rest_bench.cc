// REST against RESP on one kvserver: SET and GET from 50 keep-alive connections, one request
// in flight per connection (no pipelining). Prints the throughput of each and the REST/RESP
// ratio measured in the same run (after a warm-up pass that fills the keys).
//
//   rest_bench [--kvserver PATH] [--seconds S] [--conns N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The program forks a server, learns its port from its standard output, and fetches a bearer token
// over RESP. One generic load loop then serves every measurement: each thread owns a socket and
// repeats a function that sends one request and reads one reply. The RESP and REST sides differ in
// the request text, the test for a complete reply, and where they authenticate: once per
// connection or in every request. The server is stopped and reaped after the results are printed.
constexpr const char* kPassword = "bench-pw";

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  // Sends small requests at once instead of letting the kernel hold them back to merge with later
  // data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// send may accept only part of the data, so it loops over the rest. MSG_NOSIGNAL turns a closed
// connection into a false return instead of a SIGPIPE that would end the process.
bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Encodes a command as an array of length-prefixed strings: {"GET", "k1:5"} becomes
// "*2\r\n$3\r\nGET\r\n$4\r\nk1:5\r\n".
std::string Resp(const std::vector<std::string>& args) {
  std::string out = "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
  return out;
}

// Reads until `complete` says the buffer holds one whole reply.
template <typename F>
bool ReadReply(int fd, std::string& buf, F complete) {
  // Dropping the old contents loses nothing, because the next request is not sent until the
  // previous reply is complete.
  buf.clear();
  char tmp[4096];
  while (!complete(buf)) {
    ssize_t n = recv(fd, tmp, sizeof(tmp), 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
  }
  return true;
}

bool RespComplete(const std::string& b) {
  if (b.size() < 3) return false;
  const size_t nl = b.find("\r\n");
  if (nl == std::string::npos) return false;
  // Replies such as "+OK", errors and integers end with their first line; only a bulk string has
  // data after it.
  if (b[0] != '$') return true;
  const long n = std::strtol(b.c_str() + 1, nullptr, 10);
  // A negative length is the nil reply "$-1", which has no data to wait for.
  if (n < 0) return true;
  // For "$5\r\nvalue\r\n" nl is 2, so 2 + 2 + 5 + 2 = 11 bytes are needed.
  return b.size() >= nl + 2 + static_cast<size_t>(n) + 2;
}

bool HttpComplete(const std::string& b) {
  const size_t end = b.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  const char* cl = strcasestr(b.c_str(), "content-length:");
  // 15 is the length of "content-length:", and strtoul skips the space after it. Without that
  // header the reply is taken to end at the blank line.
  const size_t n = cl ? std::strtoul(cl + 15, nullptr, 10) : 0;
  return b.size() >= end + 4 + n;
}

struct Proc {
  pid_t pid = -1;
  int port = 0;
};

Proc StartServer(const std::string& path) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  Proc p;
  p.pid = fork();
  if (p.pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    // Port 0 lets the system choose a free port, which the parent reads back through the pipe.
    execl(path.c_str(), path.c_str(), "--port", "0", "--password", kPassword, nullptr);
    std::perror("exec");
    // Reached only when exec fails. _exit leaves out the exit handlers and buffered output the
    // child inherited from its parent.
    _exit(1);
  }
  // With the parent's write end closed, a child that dies early gives end of file, and the read
  // loop below stops instead of blocking.
  close(out[1]);
  std::string text;
  char c;
  while (text.find("ready") == std::string::npos && read(out[0], &c, 1) == 1) text.push_back(c);
  // sscanf matches from the start of the text, so the output has to begin with "port" and the
  // number.
  if (std::sscanf(text.c_str(), "port %d", &p.port) != 1) {
    std::fprintf(stderr, "kvserver did not start: %s\n", text.c_str());
    std::exit(1);
  }
  return p;
}

std::string Token(int port) {
  int fd = Connect(port);
  std::string buf;
  SendAll(fd, Resp({"AUTH", kPassword}));
  ReadReply(fd, buf, RespComplete);
  SendAll(fd, Resp({"ACL", "RESTTOKEN", "default", kPassword}));
  ReadReply(fd, buf, RespComplete);
  close(fd);
  const size_t nl = buf.find("\r\n");
  // Cuts the data out of a bulk reply: "$5\r\nabcde\r\n" has 11 bytes and nl = 2, so 5 bytes are
  // taken from offset 4.
  return buf.substr(nl + 2, buf.size() - nl - 4);
}

// Requests per second of `conns` connections running `one` in a loop for `secs` seconds.
template <typename Setup, typename One>
double Run(int port, int conns, double secs, Setup setup, One one) {
  std::atomic<bool> stop{false};
  std::atomic<int64_t> total{0};
  std::vector<std::thread> ts;
  // A starting gate: threads wait until all have connected and run their setup, which keeps that
  // cost out of the measured time.
  std::atomic<int> ready{0};
  for (int i = 0; i < conns; ++i) {
    ts.emplace_back([&, i] {
      int fd = Connect(port);
      setup(fd);
      ready.fetch_add(1);
      while (ready.load() < conns) std::this_thread::yield();
      std::string buf;
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // A failed request ends this connection's loop; the requests it completed before still
        // count.
        if (!one(fd, i, n, buf)) break;
        ++n;
      }
      // Counting locally and adding once spares the threads a contended atomic on every request.
      total.fetch_add(n);
      close(fd);
    });
  }
  while (ready.load() < conns) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  stop.store(true);
  for (auto& t : ts) t.join();
  // Read after the joins, so requests that finish after the stop flag are in both the count and
  // the time.
  const double el = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(total.load()) / el;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = "build/tools/kvserver/kvserver";
  double secs = 3;
  int conns = 50;
  // Options are read in pairs, so a last flag without a value is ignored, as are unknown names.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--kvserver") path = argv[i + 1];
    if (a == "--seconds") secs = std::atof(argv[i + 1]);
    if (a == "--conns") conns = std::atoi(argv[i + 1]);
  }
  Proc p = StartServer(path);
  const std::string token = Token(p.port);
  const std::string value(32, 'v');

  auto resp_setup = [&](int fd) {
    std::string buf;
    SendAll(fd, Resp({"AUTH", kPassword}));
    ReadReply(fd, buf, RespComplete);
  };
  // Each connection cycles through 100 keys of its own: request 257 on connection 3 writes
  // "k3:57". The reads and the REST requests build the same names.
  auto resp_set = [&](int fd, int i, int64_t n, std::string& buf) {
    return SendAll(fd,
                   Resp({"SET", "k" + std::to_string(i) + ":" + std::to_string(n % 100), value})) &&
           ReadReply(fd, buf, RespComplete);
  };
  auto resp_get = [&](int fd, int i, int64_t n, std::string& buf) {
    return SendAll(fd, Resp({"GET", "k" + std::to_string(i) + ":" + std::to_string(n % 100)})) &&
           ReadReply(fd, buf, RespComplete);
  };
  // HTTP/1.1 connections persist by default, so no Connection header is needed to reuse the
  // socket.
  auto http = [&](const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: bench\r\nAuthorization: Bearer " + token +
           "\r\n\r\n";
  };
  auto no_setup = [](int) {};
  // The key and the value both travel in the request path, so a write is a GET without a body.
  auto rest_set = [&](int fd, int i, int64_t n, std::string& buf) {
    return SendAll(fd, http("/set/k" + std::to_string(i) + ":" + std::to_string(n % 100) + "/" +
                            value)) &&
           ReadReply(fd, buf, HttpComplete);
  };
  auto rest_get = [&](int fd, int i, int64_t n, std::string& buf) {
    return SendAll(fd, http("/get/k" + std::to_string(i) + ":" + std::to_string(n % 100))) &&
           ReadReply(fd, buf, HttpComplete);
  };

  // A warm-up pass first, so that neither side meets the store empty.
  (void)Run(p.port, conns, secs / 2, resp_setup, resp_set);
  const double hs = Run(p.port, conns, secs, no_setup, rest_set);
  const double rs = Run(p.port, conns, secs, resp_setup, resp_set);
  const double rg = Run(p.port, conns, secs, resp_setup, resp_get);
  const double hg = Run(p.port, conns, secs, no_setup, rest_get);
  std::printf("connections %d, %.1f s each, one request in flight per connection\n", conns, secs);
  std::printf("SET  RESP %10.0f/s  REST %10.0f/s  REST/RESP %.2f\n", rs, hs, hs / rs);
  std::printf("GET  RESP %10.0f/s  REST %10.0f/s  REST/RESP %.2f\n", rg, hg, hg / rg);
  // The wait after the signal reaps the child, so no server process outlasts the benchmark's
  // normal end.
  kill(p.pid, SIGTERM);
  waitpid(p.pid, nullptr, 0);
  return 0;
}

// Load driver for the whole development server: starts `zolvex-cli dev`, runs its own HTTP
// receiver on 127.0.0.1, publishes over keep-alive connections with the bearer token and samples
// the server's /proc/PID/stat. One run reports, in this order:
//   - liveness: GET /v2/liveness back to back (the HTTP frame alone);
//   - idle latency: one message at a time, publish to delivery, p50/p99;
//   - publish only: N messages with "Nelvora-Delay: 1h" (nothing delivered), the rate, the CPU
//     per publish and the RSS each stored delayed message costs;
//   - end to end: publishing back to back for D seconds, deliveries per second and the CPU per
//     delivered message, then every message checked delivered exactly once;
//   - drain: a backlog of 50,000 messages all due at one second, delivered as fast as it goes;
//   - stored-large: on a fresh server of its own, N more messages with "Nelvora-Delay: 1h"
//     (--stored-large, 1,000,000 by default) and the RSS each one costs at that count;
// and every rate's ratio to the liveness rate. Each phase also prints the server's CPU by
// thread name (the HTTP servers' threads are "http-<api>"; unnamed threads count together),
// as a share and as µs per operation.
//
//   build/bench/devroad/dev_road_load [--build build] [--connections 64] [--seconds 5]
//       [--stored 100000] [--backlog 50000] [--idle 200] [--rate 0] [--fail-percent 0]
//       [--skip liveness,idle,publish,e2e,drain,stored-large] [--drain-due-in 0] [--quota payg]
//       [--wait 20] [--keep-server 0] [--store-only 0] [--port 0] [--receiver-port 0]
//       [--server-log FILE] [--probe-share 0.2] [--stored-large 1000000]
//
// --quota names the test users' tier given to `zolvex-cli dev -quota` ("payg", the server's
// default, caps a user's deliveries in flight at 100; "pro" at 1000).
//
// --drain-due-in S makes the drain's backlog due S seconds after it starts publishing (0: from
// the publish-only rate, else 30 s). A large backlog (--backlog 2000000 --drain-due-in 600) is
// the capacity run: it prints the publish latency of the first and the last 100,000 messages,
// and the RSS per stored message once every message is stored, before they come due; and for
// every 100,000 answers the publish p50 and the server's CPU by thread per publish, which shows
// what grows with the stored count.
//
// --wait S is how long a phase waits for its messages with no delivery arriving before it counts
// the rest missing. While it waits for a large backlog it prints the count delivered every 10 s.
// --keep-server 1 leaves the server and the receiver running after the report (deliveries go on
// being counted and printed every 10 s) until the driver is interrupted, so that a stalled server
// can be looked at with gdb or redis-cli.
//
// --port P runs the server on P and its log server on P + 1 (taken ports move it to P + 2 and so
// on); --receiver-port R the receiver on R or the next free port. 0, the default: ports the
// kernel picks, and a start that fails for a port taken meanwhile is tried again on others.
//
// A large backlog also prints, per 100,000 publishes, the publish p50 and the server's CPU per
// publish by thread group, and the CPU per publish and the machine's load of its first and last
// windows: the p50 ratio of the first and last 100k is measured at two moments of a shared
// machine, and its load at each tells a slower server from a busier machine.
//
// The server's output (its log: warnings and errors) goes to a file: the one --server-log names
// (default: the ZV_DEV_LOG environment variable), kept; else a temporary one, kept and named at
// the end only when the run failed (a publish failed, a message missing or delivered twice).
//
// A large backlog also probes the latency without the queueing of its 64 connections: after
// the first 100,000 publishes and again after the last, the bulk load pauses while 8
// connections publish for 2 s at a fixed rate, --probe-share F (default 0.2) of the first
// window's rate, and it prints the probes' p50/p99 and CPU per publish and their ratios (0: no
// probes). The probes' messages join the backlog; the windows leave the probes out.
//
// --store-only 1 ends the drain phase once its backlog is stored (with --drain-due-in 3600: the
// publish latency of a large store with nothing delivered beside it).
//
// --rate R paces the end-to-end publishers to R publishes per second in total (0: as fast as
// the server answers). --fail-percent P has the receiver answer 500 to P% of the requests, so
// retries run under load (the publishes then ask for 200 ms between retries); a message counts
// as delivered at its first 2xx, and one refused at every attempt as gone to the DLQ.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// ---- the server process -------------------------------------------------------------------

struct ProcSample {
  double cpu_s = 0;  // user + system
  int64_t rss_kb = 0;
  int threads = 0;
  int64_t switches = 0;  // context switches of the threads alive now, voluntary or not
  // Per thread alive now: its group (the thread's name; unnamed ones together) and CPU seconds.
  std::unordered_map<int, std::pair<std::string, double>> tasks;
};

// The CPU the threads spent between two samples, by group (threads that ended in between are
// not counted), as "group share% µs-per-op" for `ops` operations.
std::string CpuByGroup(const ProcSample& a, const ProcSample& b, int64_t ops) {
  std::unordered_map<std::string, double> by;
  double total = 0;
  for (const auto& [tid, t] : b.tasks) {
    auto it = a.tasks.find(tid);
    double d = t.second - (it == a.tasks.end() ? 0.0 : it->second.second);
    by[t.first] += d;
    total += d;
  }
  std::vector<std::pair<std::string, double>> v(by.begin(), by.end());
  std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  std::string out;
  char buf[160];
  for (const auto& [g, cpu] : v) {
    if (total <= 0 || cpu / total < 0.005) continue;
    std::snprintf(buf, sizeof buf, "%s%s %.0f%% %.1f us", out.empty() ? "" : ", ", g.c_str(),
                  100 * cpu / total, cpu * 1e6 / std::max<int64_t>(1, ops));
    out += buf;
  }
  return out;
}

// Reads a /proc stat file: the command name (between the parentheses) and the user + system
// CPU seconds. False when the file is gone or cut short.
bool ReadStat(const std::filesystem::path& path, std::string* comm, double* cpu_s) {
  std::ifstream st(path);
  std::string all((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  size_t open = all.find('('), close = all.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  if (comm != nullptr) *comm = all.substr(open + 1, close - open - 1);
  std::istringstream in(all.substr(close + 2));
  std::vector<std::string> f;
  std::string x;
  while (in >> x) f.push_back(x);
  // Fields after the command: state is field 3 of the file, utime 14, stime 15.
  if (f.size() <= 13) return false;
  double tck = static_cast<double>(sysconf(_SC_CLK_TCK));
  *cpu_s = (std::stod(f[11]) + std::stod(f[12])) / tck;
  return true;
}

ProcSample Sample(pid_t pid) {
  ProcSample s;
  ReadStat("/proc/" + std::to_string(pid) + "/stat", nullptr, &s.cpu_s);
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stoll(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) s.threads = std::stoi(line.substr(8));
  }
  std::error_code ec;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    {
      std::string comm;
      double cpu_s = 0;
      if (ReadStat(t.path() / "stat", &comm, &cpu_s)) {
        if (comm.rfind("rocksdb:", 0) == 0) comm = "rocksdb";
        if (comm == "zolvex-cli") comm = "unnamed";
        s.tasks[std::stoi(t.path().filename().string())] = {comm, cpu_s};
      }
    }
    std::ifstream ts(t.path() / "status");
    while (std::getline(ts, line)) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        s.switches += std::stoll(line.substr(line.find(':') + 1));
      }
    }
  }
  return s;
}

// A socket listening on 127.0.0.1 at `port` (0: a port the kernel picks), or -1.
int ListenLoopback(int port, int backlog, bool reuse_address = false) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (reuse_address) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Whether a listener can be opened on 127.0.0.1 at the port now.
bool PortFree(int port) {
  int fd = ListenLoopback(port, 1);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A port the kernel has just handed out, closed again: another listener (the server's own
// key-value servers take ports the same way) may take it before the server binds it, so a start
// that fails is tried again on other ports.
int FreePort() {
  int fd = ListenLoopback(0, 1);
  if (fd < 0) return 0;
  int port = LocalPort(fd);
  close(fd);
  return port;
}

struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string token;
  std::thread drain;
  std::string log_path;  // where the server's output goes
};

// The machine's one-minute load average, 0 when unknown.
double LoadAverage() {
  double l = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = 0;
    std::fclose(f);
  }
  return l;
}

// Starts the server on `port` and its log server on `log_port`.
bool StartServerOn(const std::string& build, const std::string& quota, int port, int log_port,
                   Server& srv) {
  srv.port = port;
  int out[2];
  if (pipe(out) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(out[0]);
    close(out[1]);
    for (char** e = environ; *e;) {
      if (std::strncmp(*e, "ZOLVEX_DEV_", 11) == 0) {
        std::string name(*e, std::strchr(*e, '=') - *e);
        unsetenv(name.c_str());
      } else {
        ++e;
      }
    }
    std::string cli = build + "/cli/zolvex-cli";
    std::string p = std::to_string(srv.port), l = std::to_string(log_port);
    execl(cli.c_str(), cli.c_str(), "dev", "-port", p.c_str(), "-log-port", l.c_str(), "-quota",
          quota.c_str(), nullptr);
    _exit(127);
  }
  close(out[1]);
  srv.pid = pid;
  std::string got;
  char buf[65536];
  double deadline = Now() + 60;
  while (got.find("ZOLVEX_TOKEN=") == std::string::npos ||
         got.find("Console:") == std::string::npos) {
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0 || Now() > deadline) {
      std::fprintf(stderr, "zolvex-cli dev did not start on ports %d and %d:\n%s\n", port, log_port,
                   got.c_str());
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      close(out[0]);
      srv.pid = -1;
      return false;
    }
    got.append(buf, n);
  }
  size_t at = got.find("ZOLVEX_TOKEN=") + 13;
  srv.token = got.substr(at, got.find('\n', at) - at);
  if (!srv.token.empty() && srv.token.back() == '\r') srv.token.pop_back();
  int fd = out[0];
  // The server's output is read to the end so that it never blocks on a full pipe, and kept in
  // its log file, what it printed while starting first.
  FILE* f = srv.log_path.empty() ? nullptr : std::fopen(srv.log_path.c_str(), "w");
  if (f == nullptr && !srv.log_path.empty()) {
    std::fprintf(stderr, "cannot write the server log %s: %s\n", srv.log_path.c_str(),
                 std::strerror(errno));
  }
  if (f) {
    std::fwrite(got.data(), 1, got.size(), f);
    std::fflush(f);
  }
  srv.drain = std::thread([fd, f] {
    char b[65536];
    ssize_t n;
    while ((n = read(fd, b, sizeof b)) > 0) {
      if (f) {
        std::fwrite(b, 1, static_cast<size_t>(n), f);
        std::fflush(f);  // readable while the run goes on, and whole if the driver is killed
      }
    }
    if (f) std::fclose(f);
    close(fd);
  });
  return true;
}

// Starts the server, on `base_port` and the one after it (0: ports the kernel picks), trying
// further pairs (base_port + 2, + 4, ...) when a port is taken or the start fails.
bool StartServer(const std::string& build, const std::string& quota, int base_port, Server& srv) {
  constexpr int kTries = 8;
  const int step = base_port > 0 ? 2 : 0;
  for (int i = 0, port = base_port; i < kTries; ++i, port += step) {
    int p = port, l = port + 1;
    if (base_port == 0) {
      p = FreePort();
      l = FreePort();
      if (l == p) continue;
    } else if (!PortFree(p) || !PortFree(l)) {
      continue;
    }
    if (StartServerOn(build, quota, p, l, srv)) return true;
  }
  std::fprintf(stderr, "zolvex-cli dev did not start after %d tries\n", kTries);
  return false;
}

// ---- HTTP helpers ---------------------------------------------------------------------------

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += n;
  }
  return true;
}

bool IEquals(const char* a, size_t n, const char* b) {
  if (std::strlen(b) != n) return false;
  for (size_t i = 0; i < n; i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

struct Message {
  std::string first_line;
  std::string message_id;  // the "Nelvora-Message-Id" header, when present
  std::string body;
};

// Reads one HTTP message (request or response) from a keep-alive connection. `buf` keeps what
// was read past it. Handles Content-Length and chunked bodies.
bool ReadMessage(int fd, std::string& buf, Message& m) {
  char tmp[16384];
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, n);
  }
  size_t line_end = buf.find("\r\n");
  m.first_line = buf.substr(0, line_end);
  m.message_id.clear();
  size_t length = 0;
  bool chunked = false;
  size_t pos = line_end + 2;
  while (pos < head_end) {
    size_t e = buf.find("\r\n", pos);
    size_t colon = buf.find(':', pos);
    if (colon != std::string::npos && colon < e) {
      const char* k = buf.data() + pos;
      size_t kn = colon - pos;
      size_t v = colon + 1;
      while (v < e && buf[v] == ' ') v++;
      std::string value = buf.substr(v, e - v);
      if (IEquals(k, kn, "content-length")) length = std::stoul(value);
      if (IEquals(k, kn, "nelvora-message-id")) m.message_id = value;
      if (IEquals(k, kn, "transfer-encoding") && value.find("chunked") != std::string::npos) {
        chunked = true;
      }
    }
    pos = e + 2;
  }
  size_t body_at = head_end + 4;
  auto need = [&](size_t upto) {
    while (buf.size() < upto) {
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, n);
    }
    return true;
  };
  m.body.clear();
  if (!chunked) {
    if (!need(body_at + length)) return false;
    m.body = buf.substr(body_at, length);
    buf.erase(0, body_at + length);
    return true;
  }
  size_t at = body_at;
  for (;;) {
    size_t e;
    while ((e = buf.find("\r\n", at)) == std::string::npos) {
      if (!need(buf.size() + 1)) return false;
    }
    size_t size = std::stoul(buf.substr(at, e - at), nullptr, 16);
    if (!need(e + 2 + size + 2)) return false;
    m.body.append(buf, e + 2, size);
    at = e + 2 + size + 2;
    if (size == 0) break;
  }
  buf.erase(0, at);
  return true;
}

int StatusOf(const Message& m) {
  size_t sp = m.first_line.find(' ');
  return sp == std::string::npos ? 0 : std::atoi(m.first_line.c_str() + sp + 1);
}

std::string MessageIdOf(const std::string& body) {
  size_t at = body.find("\"messageId\":\"");
  if (at == std::string::npos) return "";
  at += 13;
  return body.substr(at, body.find('"', at) - at);
}

// ---- the receiver ---------------------------------------------------------------------------

struct Arrival {
  double first_ok = 0;  // time of the first 2xx answer
  int ok = 0;           // 2xx answers
  int requests = 0;
};

class Receiver {
 public:
  // Listens on `port` or, when it is taken, the next free one of the 16 from it (0: a port the
  // kernel picks). ok() tells whether it listens.
  Receiver(int fail_percent, int port) : fail_percent_(fail_percent) {
    for (int i = 0; i < (port > 0 ? 16 : 1) && fd_ < 0; ++i) {
      fd_ = ListenLoopback(port > 0 ? port + i : 0, 4096, true);
    }
    if (fd_ < 0) {
      std::fprintf(stderr, "the receiver could not listen from port %d: %s\n", port,
                   std::strerror(errno));
      return;
    }
    ok_ = true;
    port_ = LocalPort(fd_);
    std::thread([this] { Accept(); }).detach();
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  int64_t oks() const { return oks_.load(); }

  // Copies the arrivals of the ids in `ids`.
  std::unordered_map<std::string, Arrival> Snapshot() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  double LastOk() {
    std::lock_guard<std::mutex> l(mu_);
    return last_ok_;
  }

 private:
  void Accept() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      connections_++;
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([this, c] { Serve(c); }).detach();
    }
  }
  void Serve(int c) {
    std::string buf;
    Message m;
    std::minstd_rand rnd(c * 7919 + 1);
    while (ReadMessage(c, buf, m)) {
      bool fail = fail_percent_ > 0 && static_cast<int>(rnd() % 100) < fail_percent_;
      double t = Now();
      {
        std::lock_guard<std::mutex> l(mu_);
        Arrival& a = seen_[m.message_id];
        a.requests++;
        if (!fail) {
          if (a.ok++ == 0) a.first_ok = t;
          last_ok_ = t;
        }
      }
      if (!fail) oks_++;
      static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      static const std::string bad =
          "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nfail";
      if (!WriteAll(c, fail ? bad : ok)) break;
    }
    close(c);
  }

  int fd_ = -1, port_ = 0;
  bool ok_ = false;
  int fail_percent_;
  std::atomic<int> connections_{0};
  std::atomic<int64_t> oks_{0};
  std::mutex mu_;
  std::unordered_map<std::string, Arrival> seen_;
  double last_ok_ = 0;
};

// ---- publishers -----------------------------------------------------------------------------

// Requests answered by the running Drive, for samplers that follow its progress.
std::atomic<int64_t> g_answered{0};

struct Published {
  std::string id;
  double sent;
  double latency_ms = 0;  // request to answer
};

struct RunResult {
  std::vector<Published> ids;
  int64_t requests = 0, failures = 0;
  double seconds = 0;
  std::vector<double> latencies_ms;  // request to answer
};

// Sends `request` on `connections` keep-alive connections until `count` requests were answered
// (count > 0) or `seconds` passed. `rate` > 0 paces the total. Answers with status `want` count as
// ok (0: every answer).
RunResult Drive(int port, const std::string& request, int connections, int64_t count,
                double seconds, double rate, int want, bool collect_ids) {
  RunResult r;
  std::mutex mu;
  std::atomic<int64_t> issued{0};
  g_answered = 0;
  double t0 = Now();
  double end = t0 + seconds;
  std::vector<std::thread> ts;
  for (int i = 0; i < connections; i++) {
    ts.emplace_back([&, i] {
      std::vector<Published> mine;
      std::vector<double> lat;
      int64_t reqs = 0, fails = 0;
      int fd = Connect(port);
      std::string buf;
      Message m;
      double interval = rate > 0 ? connections / rate : 0;
      double next = t0 + (interval * i) / connections;
      for (;;) {
        if (count > 0 ? issued.fetch_add(1) >= count : Now() >= end) break;
        if (interval > 0) {
          double now = Now();
          if (next > now) std::this_thread::sleep_for(std::chrono::duration<double>(next - now));
          next += interval;
        }
        if (fd < 0) fd = Connect(port);
        double t = Now();
        if (fd < 0 || !WriteAll(fd, request) || !ReadMessage(fd, buf, m)) {
          fails++;
          if (fd >= 0) close(fd);
          fd = -1;
          buf.clear();
          continue;
        }
        reqs++;
        g_answered.fetch_add(1, std::memory_order_relaxed);
        lat.push_back((Now() - t) * 1000);
        if (want != 0 && StatusOf(m) != want) {
          fails++;
          continue;
        }
        if (collect_ids) mine.push_back({MessageIdOf(m.body), t, lat.back()});
      }
      if (fd >= 0) close(fd);
      std::lock_guard<std::mutex> l(mu);
      r.ids.insert(r.ids.end(), mine.begin(), mine.end());
      r.latencies_ms.insert(r.latencies_ms.end(), lat.begin(), lat.end());
      r.requests += reqs;
      r.failures += fails;
    });
  }
  for (auto& t : ts) t.join();
  r.seconds = Now() - t0;
  std::sort(r.latencies_ms.begin(), r.latencies_ms.end());
  return r;
}

std::string PublishRequest(const Server& srv, const std::string& target,
                           const std::string& extra_headers) {
  return "POST /v2/publish/" + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         srv.token + "\r\n" + extra_headers + "Content-Length: 5\r\n\r\nhello";
}

double Pct(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * v.size()));
  return v[i];
}

// Attempts of a message with the default retries (3), and the delay between them the driver
// asks for when its receiver fails requests.
constexpr int kAttempts = 4;
constexpr char kRetryDelayHeader[] = "Nelvora-Retry-Delay: 200\r\n";

// Waits until every id in `ids` got a 2xx at the receiver or `timeout` seconds pass without
// progress. Returns the number still missing and counts the ids answered 2xx more than once.
struct Check {
  int64_t missing = 0, doubled = 0, retried = 0, exhausted = 0;
  double last_ok = 0, first_ok = 0;
};
Check WaitDelivered(Receiver& rcv, const std::vector<Published>& ids, double timeout) {
  Check c;
  int64_t before = -1;
  double progress = Now(), shown = Now();
  for (;;) {
    auto seen = rcv.Snapshot();
    c = Check{};
    c.first_ok = 1e300;
    for (const auto& p : ids) {
      auto it = seen.find(p.id);
      if (it != seen.end() && it->second.ok == 0 && it->second.requests >= kAttempts) {
        c.exhausted++;  // every attempt was refused: the message went to the DLQ
        continue;
      }
      if (it == seen.end() || it->second.ok == 0) {
        c.missing++;
        continue;
      }
      if (it->second.ok > 1) c.doubled++;
      if (it->second.requests > 1) c.retried++;
      c.last_ok = std::max(c.last_ok, it->second.first_ok);
      c.first_ok = std::min(c.first_ok, it->second.first_ok);
    }
    if (c.missing == 0) return c;
    if (ids.size() >= 200000 && Now() - shown >= 10) {
      shown = Now();
      std::printf("  waiting: %" PRId64 " of %zu delivered, %" PRId64 " missing\n",
                  static_cast<int64_t>(ids.size()) - c.missing - c.exhausted, ids.size(),
                  c.missing);
    }
    if (c.missing != before) {
      before = c.missing;
      progress = Now();
    }
    if (Now() - progress > timeout) return c;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The server to stop when the driver is interrupted, and whether the driver is only keeping it
// running (then an interruption ends that wait instead).
std::atomic<pid_t> g_server{-1};
std::atomic<bool> g_keeping{false}, g_interrupted{false};

void OnInterrupt(int) {
  if (g_keeping) {
    g_interrupted = true;
    return;
  }
  if (g_server > 0) kill(g_server, SIGTERM);
  _exit(130);
}

bool Has(const std::string& list, const std::string& name) {
  std::string l = "," + list + ",";
  return l.find("," + name + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  std::string build = getenv("ZV_BUILD_DIR") ? getenv("ZV_BUILD_DIR") : "build";
  int connections = 64;
  double seconds = 5;
  int64_t stored = 100000, backlog = 50000, stored_large = 1000000;
  int idle = 200;
  double rate = 0;
  int fail_percent = 0;
  double drain_due_in = 0;
  double probe_share = 0.2;
  std::string skip;
  std::string quota = "payg";
  double wait = 20;
  bool keep_server = false, store_only = false;
  int port = 0, receiver_port = 0;
  std::string server_log = getenv("ZV_DEV_LOG") ? getenv("ZV_DEV_LOG") : "";
  for (int i = 1; i < argc; i += 2) {
    std::string k = argv[i];
    if (i + 1 >= argc || k == "--help" || k == "-h") {
      std::fprintf(stderr,
                   "usage: %s [--build DIR] [--connections N] [--seconds S] [--stored N] "
                   "[--backlog N] [--idle N] [--rate R] [--fail-percent P] "
                   "[--skip liveness,idle,publish,e2e,drain,stored-large] [--drain-due-in S] "
                   "[--quota payg|pro] [--wait S] [--keep-server 0|1] [--store-only 0|1] "
                   "[--port P] [--receiver-port R] [--server-log FILE] [--probe-share F] "
                   "[--stored-large N]\n",
                   argv[0]);
      return k == "--help" || k == "-h" ? 0 : 2;
    }
    std::string v = argv[i + 1];
    if (k == "--build")
      build = v;
    else if (k == "--connections")
      connections = std::stoi(v);
    else if (k == "--seconds")
      seconds = std::stod(v);
    else if (k == "--stored")
      stored = std::stoll(v);
    else if (k == "--backlog")
      backlog = std::stoll(v);
    else if (k == "--idle")
      idle = std::stoi(v);
    else if (k == "--rate")
      rate = std::stod(v);
    else if (k == "--fail-percent")
      fail_percent = std::stoi(v);
    else if (k == "--skip")
      skip = v;
    else if (k == "--drain-due-in")
      drain_due_in = std::stod(v);
    else if (k == "--quota")
      quota = v;
    else if (k == "--wait")
      wait = std::stod(v);
    else if (k == "--keep-server")
      keep_server = v != "0";
    else if (k == "--store-only")
      store_only = v != "0";
    else if (k == "--port")
      port = std::stoi(v);
    else if (k == "--receiver-port")
      receiver_port = std::stoi(v);
    else if (k == "--server-log")
      server_log = v;
    else if (k == "--probe-share")
      probe_share = std::stod(v);
    else if (k == "--stored-large")
      stored_large = std::stoll(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Receiver rcv(fail_percent, receiver_port);
  if (!rcv.ok()) return 1;
  Server srv;
  const bool log_asked = !server_log.empty();
  srv.log_path = log_asked ? server_log
                           : (std::filesystem::temp_directory_path() /
                              ("dev_road_load." + std::to_string(getpid()) + ".server.log"))
                                 .string();
  signal(SIGINT, OnInterrupt);
  signal(SIGTERM, OnInterrupt);
  if (!StartServer(build, quota, port, srv)) return 1;
  g_server = srv.pid;
  std::string target = "http://127.0.0.1:" + std::to_string(rcv.port()) + "/in";
  int status = 0;
  double liveness_rate = 0, publish_rate = 0;
  auto ratio = [&](double r) { return liveness_rate > 0 ? r / liveness_rate : 0.0; };
  std::printf("server pid %d, %d threads at start; %d publisher connections\n", srv.pid,
              Sample(srv.pid).threads, connections);

  if (!Has(skip, "liveness")) {
    std::string req = "GET /v2/liveness HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      srv.token + "\r\n\r\n";
    ProcSample a = Sample(srv.pid);
    // The route's own burst limit answers most of them 429: every answer passed the whole HTTP
    // frame and the middlewares, which is what this rate measures.
    RunResult r = Drive(srv.port, req, connections, 0, seconds, 0, 0, false);
    ProcSample b = Sample(srv.pid);
    liveness_rate = (r.requests - r.failures) / r.seconds;
    std::printf(
        "liveness: %.0f answers/s, %.1f us CPU per request, p50 %.2f ms p99 %.2f ms (%" PRId64
        " failed), %.1f context switches per request\n",
        liveness_rate, (b.cpu_s - a.cpu_s) * 1e6 / std::max<int64_t>(1, r.requests),
        Pct(r.latencies_ms, 0.5), Pct(r.latencies_ms, 0.99), r.failures,
        static_cast<double>(b.switches - a.switches) / std::max<int64_t>(1, r.requests));
    std::printf("  CPU by thread: %s\n", CpuByGroup(a, b, r.requests).c_str());
  }

  if (!Has(skip, "idle") && idle > 0) {
    std::string req = PublishRequest(srv, target + "/idle", "");
    int fd = Connect(srv.port);
    std::string buf;
    Message m;
    std::vector<double> lat;
    int64_t lost = 0;
    for (int i = 0; i < idle; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      double t = Now();
      if (!WriteAll(fd, req) || !ReadMessage(fd, buf, m) || StatusOf(m) != 201) {
        std::printf("idle: publish failed: %s\n", m.first_line.c_str());
        status = 1;
        break;
      }
      std::string id = MessageIdOf(m.body);
      double deadline = Now() + 10;
      double got = 0;
      while (Now() < deadline) {
        auto seen = rcv.Snapshot();
        auto it = seen.find(id);
        if (it != seen.end() && it->second.ok) {
          got = it->second.first_ok;
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      if (got == 0) {
        lost++;
        continue;
      }
      lat.push_back((got - t) * 1000);
    }
    close(fd);
    std::sort(lat.begin(), lat.end());
    std::printf(
        "idle publish->delivery (%d one at a time): p50 %.2f ms p99 %.2f ms max %.2f ms"
        " (%" PRId64 " not delivered within 10 s)\n",
        idle, Pct(lat, 0.5), Pct(lat, 0.99), lat.empty() ? 0.0 : lat.back(), lost);
  }

  // Publishes n messages with "Nelvora-Delay: 1h" to a server (nothing delivered) and prints
  // the rate, the CPU per publish and the RSS each stored message costs, under `title`; returns
  // the publish rate.
  auto publish_delayed = [&](const Server& s, int64_t n, const std::string& title) {
    std::string req = PublishRequest(s, target + "/delayed", "Nelvora-Delay: 1h\r\n");
    ProcSample a = Sample(s.pid);
    RunResult r = Drive(s.port, req, connections, n, 0, 0, 201, false);
    ProcSample b = Sample(s.pid);
    int64_t ok = r.requests - r.failures;
    double pub_rate = ok / r.seconds;
    std::printf("%s (Nelvora-Delay: 1h, %" PRId64
                " messages): %.0f/s (ratio %.3f), "
                "%.1f us CPU per publish, p50 %.2f ms p99 %.2f ms, %" PRId64 " failed\n",
                title.c_str(), ok, pub_rate, ratio(pub_rate),
                (b.cpu_s - a.cpu_s) * 1e6 / std::max<int64_t>(1, ok), Pct(r.latencies_ms, 0.5),
                Pct(r.latencies_ms, 0.99), r.failures);
    std::printf("  RSS %" PRId64 " -> %" PRId64
                " MB: %.0f bytes per stored delayed message; "
                "threads %d; %.1f context switches per publish\n",
                a.rss_kb / 1024, b.rss_kb / 1024,
                (b.rss_kb - a.rss_kb) * 1024.0 / std::max<int64_t>(1, ok), b.threads,
                static_cast<double>(b.switches - a.switches) / std::max<int64_t>(1, ok));
    std::printf("  CPU by thread: %s\n", CpuByGroup(a, b, ok).c_str());
    if (r.failures) status = 1;
    return pub_rate;
  };
  if (!Has(skip, "publish") && stored > 0) publish_rate = publish_delayed(srv, stored, "publish only");

  double e2e_rate = 0;
  if (!Has(skip, "e2e")) {
    std::string req =
        PublishRequest(srv, target + "/e2e", fail_percent > 0 ? kRetryDelayHeader : "");
    int64_t ok0 = rcv.oks();
    ProcSample a = Sample(srv.pid);
    int max_threads = a.threads;
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        max_threads = std::max(max_threads, Sample(srv.pid).threads);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
    RunResult r = Drive(srv.port, req, connections, 0, seconds, rate, 201, true);
    double last_publish = Now();
    int64_t in_window = rcv.oks() - ok0;
    ProcSample mid = Sample(srv.pid);
    Check c = WaitDelivered(rcv, r.ids, wait);
    ProcSample b = Sample(srv.pid);
    sampling = false;
    sampler.join();
    int64_t published = r.ids.size();
    double pub_rate = published / r.seconds;
    e2e_rate = in_window / r.seconds;
    int64_t delivered = published - c.missing - c.exhausted;
    std::printf(
        "end to end (%.0f s): published %.0f/s, delivered %.0f/s during publishing "
        "(ratio %.3f); %.1f us CPU per delivered message (%.1f during the window)\n",
        r.seconds, pub_rate, e2e_rate, ratio(e2e_rate),
        (b.cpu_s - a.cpu_s) * 1e6 / std::max<int64_t>(1, delivered),
        (mid.cpu_s - a.cpu_s) * 1e6 / std::max<int64_t>(1, in_window));
    std::printf("  %" PRId64 " published, %" PRId64 " delivered, %" PRId64 " missing, %" PRId64
                " doubled, %" PRId64 " retried, %" PRId64
                " refused at every attempt (DLQ), %" PRId64
                " publishes failed; all delivered %.1f s after the last publish; "
                "threads up to %d; receiver connections %d; %.1f context switches per message\n",
                published, delivered, c.missing, c.doubled, c.retried, c.exhausted, r.failures,
                std::max(0.0, c.last_ok - last_publish), max_threads, rcv.connections(),
                static_cast<double>(b.switches - a.switches) / std::max<int64_t>(1, delivered));
    std::printf("  CPU by thread: %s\n", CpuByGroup(a, b, delivered).c_str());
    if (c.missing || c.doubled) status = 1;
  }

  if (!Has(skip, "drain") && backlog > 0) {
    // Every message of the backlog is due at one second, far enough ahead for publishing to
    // end first.
    double est = drain_due_in > 0   ? drain_due_in
                 : publish_rate > 0 ? backlog / publish_rate * 1.5 + 2
                                    : 30;
    int64_t due = static_cast<int64_t>(time(nullptr) + est) + 1;
    // With a failing receiver the retries come 200 ms apart, as in the end-to-end phase, so
    // that the wait below sees them through instead of counting them missing.
    std::string req = PublishRequest(srv, target + "/drain",
                                     "Nelvora-Not-Before: " + std::to_string(due) + "\r\n" +
                                         (fail_percent > 0 ? kRetryDelayHeader : ""));
    int64_t r_failures_probe = 0;
    ProcSample before = Sample(srv.pid);
    // A large backlog is sampled every 100,000 answers: the server's CPU by thread per publish
    // in each window shows what grows with the stored count. Window w runs from starts[w - 1]
    // to marks[w] (a probe between two windows belongs to neither).
    constexpr int64_t kWindow = 100000;
    std::vector<std::pair<double, ProcSample>> marks{{Now(), before}}, starts = marks;
    // The machine's one-minute load with each mark: the latency of a window also follows what
    // else runs beside the server.
    std::vector<double> loads{LoadAverage()};
    // Ends a window: its mark, the next window's start, and the load then.
    auto mark = [&] {
      marks.emplace_back(Now(), Sample(srv.pid));
      starts.push_back(marks.back());
      loads.push_back(LoadAverage());
    };
    const bool large = backlog >= 2 * kWindow;
    // Answers of the bulk runs before the one under way (Drive counts each run from 0).
    int64_t answered_before = 0;
    std::atomic<bool> marking{false};
    std::thread marker;
    auto start_marking = [&] {
      marking = large;
      if (!marking) return;
      marker = std::thread([&] {
        while (marking) {
          if (answered_before + g_answered.load() >= static_cast<int64_t>(marks.size()) * kWindow) {
            mark();
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      });
    };
    auto stop_marking = [&] {
      marking = false;
      if (marker.joinable()) marker.join();
    };
    // A probe: publishing at a fixed rate well below the saturated one for 2 s, the bulk load
    // paused, so that its latency is the server's own without the queueing of 64 connections.
    struct Probe {
      double rate = 0, p50 = 0, p99 = 0, cpu_us = 0;
      int64_t stored = 0;
    };
    std::vector<Published> probed;
    auto probe = [&](double bulk_rate) {
      Probe pr;
      pr.rate = bulk_rate * probe_share;
      ProcSample a = Sample(srv.pid);
      RunResult q = Drive(srv.port, req, 8, 0, 2, pr.rate, 201, true);
      ProcSample b = Sample(srv.pid);
      pr.p50 = Pct(q.latencies_ms, 0.5);
      pr.p99 = Pct(q.latencies_ms, 0.99);
      pr.stored = static_cast<int64_t>(q.ids.size());
      pr.cpu_us = (b.cpu_s - a.cpu_s) * 1e6 / std::max<int64_t>(1, q.requests);
      r_failures_probe += q.failures;
      probed.insert(probed.end(), q.ids.begin(), q.ids.end());
      // The next window starts after the probe.
      starts.back() = {Now(), b};
      return pr;
    };
    const bool probing = large && probe_share > 0;
    std::vector<Probe> probes;
    start_marking();
    RunResult r = Drive(srv.port, req, connections, probing ? kWindow : backlog, 0, 0, 201, true);
    if (probing) {
      stop_marking();
      // The first window ends with the first run (the marker may not have seen its last answers).
      if (marks.size() < 2) {
        mark();
      }
      const double bulk_rate = r.ids.size() / std::max(1e-9, r.seconds);
      probes.push_back(probe(bulk_rate));
      answered_before = kWindow;
      start_marking();
      RunResult rest = Drive(srv.port, req, connections, backlog - kWindow, 0, 0, 201, true);
      stop_marking();
      // The last window ends with the bulk load, before the second probe.
      if (static_cast<int64_t>(marks.size() - 1) * kWindow < backlog) {
        mark();
      }
      probes.push_back(probe(bulk_rate));
      r.ids.insert(r.ids.end(), rest.ids.begin(), rest.ids.end());
      r.requests += rest.requests;
      r.failures += rest.failures;
      r.seconds += rest.seconds;
    }
    stop_marking();
    ProcSample stored_all = Sample(srv.pid);
    if (time(nullptr) >= due) {
      std::printf("drain: publishing the backlog took %.1f s, past its due time\n", r.seconds);
    }
    if (r.ids.size() >= 200000) {
      std::vector<Published> order = r.ids;
      std::sort(order.begin(), order.end(),
                [](const Published& a, const Published& b) { return a.sent < b.sent; });
      auto window = [&](size_t from) {
        std::vector<double> l;
        for (size_t i = from; i < from + 100000 && i < order.size(); i++) {
          l.push_back(order[i].latency_ms);
        }
        std::sort(l.begin(), l.end());
        return std::make_pair(Pct(l, 0.5), Pct(l, 0.99));
      };
      // The server's CPU per publish in window w (from its start to mark w).
      auto cpu = [&](size_t w) {
        return (marks[w].second.cpu_s - starts[w - 1].second.cpu_s) * 1e6 / kWindow;
      };
      for (size_t w = 1; w < marks.size(); w++) {
        const ProcSample &a = starts[w - 1].second, &b = marks[w].second;
        auto l = window((w - 1) * kWindow);
        std::printf("  window %zu (%.1f s): p50 %.2f ms, %.1f us CPU per publish: %s\n", w,
                    marks[w].first - starts[w - 1].first, l.first, cpu(w),
                    CpuByGroup(a, b, kWindow).c_str());
      }
      auto first = window(0), last = window(order.size() - 100000);
      if (marks.size() >= 3) {
        const size_t n = marks.size() - 1;
        std::printf("  first and last window: %.1f and %.1f us CPU per publish (ratio %.2f), "
                    "machine load %.1f and %.1f\n",
                    cpu(1), cpu(n), cpu(1) > 0 ? cpu(n) / cpu(1) : 0.0, loads[1], loads[n]);
      }
      std::printf("drain backlog stored: %zu messages in %.1f s (%" PRId64
                  " publishes failed); publish p50/p99 of the first 100k %.2f/%.2f ms, of the "
                  "last 100k %.2f/%.2f ms (ratio of p50 %.2f); RSS %" PRId64 " -> %" PRId64
                  " MB, %.0f bytes per stored message\n",
                  order.size(), r.seconds, r.failures, first.first, first.second, last.first,
                  last.second, first.first > 0 ? last.first / first.first : 0.0,
                  before.rss_kb / 1024, stored_all.rss_kb / 1024,
                  (stored_all.rss_kb - before.rss_kb) * 1024.0 /
                      std::max<size_t>(1, order.size() + probed.size()));
      if (probes.size() == 2) {
        const Probe &p1 = probes[0], &p2 = probes[1];
        std::printf(
            "  probe at %.0f/s (%.0f%% of the first window's rate, bulk load paused): "
            "p50/p99 %.2f/%.2f ms and %.1f us server CPU per publish (its background work "
            "included) after the first 100k, "
            "%.2f/%.2f ms and %.1f us at the end (ratio of p50 %.2f, of CPU %.2f); "
            "%" PRId64 " more messages stored\n",
            p1.rate, probe_share * 100, p1.p50, p1.p99, p1.cpu_us, p2.p50, p2.p99, p2.cpu_us,
            p1.p50 > 0 ? p2.p50 / p1.p50 : 0.0, p1.cpu_us > 0 ? p2.cpu_us / p1.cpu_us : 0.0,
            p1.stored + p2.stored);
      }
    }
    // The probes' messages are due with the backlog: they are delivered and checked with it.
    r.ids.insert(r.ids.end(), probed.begin(), probed.end());
    r.failures += r_failures_probe;
    if (!store_only) {
      while (time(nullptr) < due) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ProcSample a = Sample(srv.pid);
      double t0 = Now();
      Check c = WaitDelivered(rcv, r.ids, wait);
      ProcSample b = Sample(srv.pid);
      int64_t delivered = r.ids.size() - c.missing;
      double span = c.last_ok - std::max(t0 - 1, c.first_ok);
      double drain_rate = span > 0 ? delivered / span : 0;
      std::printf("drain (%" PRId64
                  " due at once, published at %.0f/s): %.0f deliveries/s (ratio "
                  "%.3f), %.1f us CPU and %.1f context switches per delivery; %" PRId64
                  " missing, %" PRId64 " doubled, %" PRId64 " retried, %" PRId64
                  " refused at every attempt (DLQ)\n",
                  static_cast<int64_t>(r.ids.size()), r.ids.size() / r.seconds, drain_rate,
                  ratio(drain_rate), (b.cpu_s - a.cpu_s) * 1e6 / std::max<int64_t>(1, delivered),
                  static_cast<double>(b.switches - a.switches) / std::max<int64_t>(1, delivered),
                  c.missing, c.doubled, c.retried, c.exhausted);
      std::printf("  CPU by thread: %s\n", CpuByGroup(a, b, delivered).c_str());
      if (c.missing || c.doubled) status = 1;
    }
  }

  ProcSample end = Sample(srv.pid);
  std::printf("server at the end: RSS %" PRId64 " MB, %d threads, %.1f s CPU\n", end.rss_kb / 1024,
              end.threads, end.cpu_s);
  if (keep_server) {
    std::printf(
        "server left running: pid %d, port %d; the driver keeps receiving until it is "
        "interrupted\n",
        srv.pid, srv.port);
    g_keeping = true;
    for (int64_t last = -1; !g_interrupted;) {
      for (int i = 0; i < 100 && !g_interrupted; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (rcv.oks() != last) std::printf("  %" PRId64 " delivered in all\n", last = rcv.oks());
    }
  }
  // Stops a server; its log is kept when asked for or when the run failed.
  auto stop = [&](Server& s) {
    kill(s.pid, SIGTERM);
    int ws;
    waitpid(s.pid, &ws, 0);
    s.drain.join();
    if (log_asked || status != 0) {
      std::printf("server log: %s\n", s.log_path.c_str());
    } else {
      std::filesystem::remove(s.log_path);
    }
  };
  stop(srv);

  // The RSS per stored delayed message at a larger count, on a fresh server: the memory the
  // earlier phases freed would hide part of it, and these messages would weigh on their figures.
  if (!Has(skip, "stored-large") && stored_large > 0 && !g_interrupted) {
    Server big;
    big.log_path = srv.log_path + ".large";
    if (!StartServer(build, quota, port, big)) {
      status = 1;
    } else {
      g_server = big.pid;
      publish_delayed(big, stored_large, "stored-large, a fresh server");
      stop(big);
    }
  }
  std::fflush(stdout);
  _exit(status);
}

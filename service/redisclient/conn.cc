#include "service/redisclient/conn.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "service/redisclient/reply_builder.h"

namespace zolvex::redis {

using Clock = std::chrono::steady_clock;
namespace ctxns = util::context;

namespace {

// Waits on the socket in slices so that a cancelled context is noticed promptly.
constexpr auto kSlice = Conn::kWaitSlice;

}  // namespace

namespace {

// Percent-decoding of the URL's user and password.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = Hex(s[i + 1]), l = Hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool ParseInt(std::string_view s, int* out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

base::Result<Options> ParseURL(std::string_view url) {
  Options o;
  std::string_view rest = url;
  if (rest.substr(0, 8) == "redis://") {
    rest.remove_prefix(8);
  } else if (rest.substr(0, 9) == "rediss://") {
    return base::Error("TLS connections (rediss) are not supported");
  } else {
    return base::Error("invalid URL scheme: " + std::string(url.substr(0, url.find(':'))));
  }
  size_t at = rest.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view info = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    size_t colon = info.find(':');
    if (colon == std::string_view::npos) {
      o.Username = Unescape(info);
    } else {
      o.Username = Unescape(info.substr(0, colon));
      o.Password = Unescape(info.substr(colon + 1));
    }
  }
  std::string_view hostport = rest;
  size_t slash = rest.find('/');
  if (slash != std::string_view::npos) {
    hostport = rest.substr(0, slash);
    std::string_view db = rest.substr(slash + 1);
    if (!db.empty() && !ParseInt(db, &o.DB)) {
      return base::Error("invalid redis database number: \"" + std::string(db) + "\"");
    }
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    if (!hostport.empty()) o.Host = std::string(hostport);
  } else {
    if (colon > 0) o.Host = std::string(hostport.substr(0, colon));
    if (!ParseInt(hostport.substr(colon + 1), &o.Port) || o.Port <= 0 || o.Port > 65535) {
      return base::Error("invalid port \"" + std::string(hostport.substr(colon + 1)) + "\"");
    }
  }
  if (o.Host.size() > 2 && o.Host.front() == '[' && o.Host.back() == ']') {
    o.Host = o.Host.substr(1, o.Host.size() - 2);
  }
  return o;
}

base::Result<std::unique_ptr<Conn>> Conn::Dial(const Options& opts, const ctxns::Context& ctx) {
  if (auto err = ctx.Err()) return *err;
  auto timeout = std::chrono::duration_cast<std::chrono::microseconds>(opts.DialTimeout);
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(*d - Clock::now());
    if (left.count() <= 0) return ctxns::DeadlineExceeded();
    timeout = std::min(timeout, left);
  }
  timeval tv{static_cast<time_t>(timeout.count() / 1000000),
             static_cast<suseconds_t>(timeout.count() % 1000000)};
  redisContext* c = redisConnectWithTimeout(opts.Host.c_str(), opts.Port, tv);
  if (c == nullptr) return base::Error("dial tcp " + opts.Addr() + ": out of memory");
  if (c->err != 0) {
    base::Error e("dial tcp " + opts.Addr() + ": " + c->errstr);
    redisFree(c);
    return e;
  }
  std::unique_ptr<Conn> conn(new Conn(c, opts));
  // A blocking receive on the socket ends after a slice at most (see Receive).
  timeval slice{0, static_cast<suseconds_t>(
                       std::chrono::duration_cast<std::chrono::microseconds>(kSlice).count())};
  if (setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) {
    return base::Error("dial tcp " + opts.Addr() + ": set receive time-out: " + strerror(errno));
  }
  BuildRepliesInto(c->reader, &conn->reply_);
  std::vector<Cmd> init;
  if (!opts.Password.empty()) {
    if (opts.Username.empty()) {
      init.emplace_back(std::vector<std::string>{"AUTH", opts.Password});
    } else {
      init.emplace_back(std::vector<std::string>{"AUTH", opts.Username, opts.Password});
    }
  }
  if (opts.DB != 0) init.emplace_back(std::vector<std::string>{"SELECT", std::to_string(opts.DB)});
  if (!init.empty()) {
    std::vector<Cmd*> ptrs;
    for (Cmd& cmd : init) ptrs.push_back(&cmd);
    if (auto st = conn->RoundTrip(ctx, ptrs); !st.ok()) return st.error();
    for (Cmd& cmd : init) {
      if (cmd.Err()) return *cmd.Err();
    }
  }
  return conn;
}

Conn::~Conn() { redisFree(c_); }

int Conn::Fd() const { return c_->fd; }

bool PeerClosedOrUnexpected(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

base::Status Conn::fail(base::Error e) {
  bad_ = true;
  return e;
}

base::Status Conn::flush(const ctxns::Context& ctx) {
  auto deadline = ctx.Bound(Clock::now() + opts_.WriteTimeout);
  int done = 0;
  while (!done) {
    if (redisBufferWrite(c_, &done) != REDIS_OK) {
      return fail(base::Error("write tcp " + opts_.Addr() + ": " + c_->errstr));
    }
    if (done) break;
    pollfd p{c_->fd, POLLOUT, 0};
    auto now = Clock::now();
    if (now >= deadline) {
      if (auto err = ctx.Err()) return fail(*err);
      return fail(base::Error("write tcp " + opts_.Addr() + ": i/o timeout"));
    }
    auto wait = std::min<Clock::duration>(deadline - now, kSlice);
    int n =
        poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (n < 0 && errno != EINTR) return fail(base::Error(std::string("poll: ") + strerror(errno)));
    if (auto err = ctx.Err()) return fail(*err);
  }
  return base::Ok();
}

base::Result<Reply> Conn::readReply(const ctxns::Context& ctx) {
  auto deadline = ctx.Bound(Clock::now() + opts_.ReadTimeout);
  while (true) {
    void* raw = nullptr;
    if (redisGetReplyFromReader(c_, &raw) != REDIS_OK) {
      bad_ = true;
      return base::Error("redis: protocol error: " + std::string(c_->errstr));
    }
    if (raw != nullptr) {
      return std::move(reply_);
    }
    auto now = Clock::now();
    if (now >= deadline) {
      bad_ = true;
      if (auto err = ctx.Err()) return *err;
      return base::Error("read tcp " + opts_.Addr() + ": i/o timeout");
    }
    char buf[16384];
    ssize_t got = Receive(buf, sizeof buf, deadline);
    if (got > 0) {
      if (redisReaderFeed(c_->reader, buf, static_cast<size_t>(got)) != REDIS_OK) {
        bad_ = true;
        return base::Error("redis: protocol error: " + std::string(c_->reader->errstr));
      }
      continue;
    }
    if (got == 0) {
      bad_ = true;
      return base::Error("read tcp " + opts_.Addr() + ": EOF");
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      bad_ = true;
      return base::Error("read tcp " + opts_.Addr() + ": " + strerror(errno));
    }
    if (auto err = ctx.Err()) {
      bad_ = true;
      return *err;
    }
  }
}

ssize_t Conn::Receive(char* buf, size_t n, Clock::time_point until) {
  const auto left = until - Clock::now();
  if (left < kSlice) {
    if (left <= Clock::duration::zero()) {
      errno = EAGAIN;
      return -1;
    }
    pollfd p{c_->fd, POLLIN, 0};
    int k =
        poll(&p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    if (k < 0) return -1;
    if (k == 0) {
      errno = EAGAIN;
      return -1;
    }
    return ::recv(c_->fd, buf, n, MSG_DONTWAIT);
  }
  return ::recv(c_->fd, buf, n, 0);
}

base::Status Conn::RoundTrip(const ctxns::Context& ctx, std::span<Cmd* const> cmds) {
  if (bad_) return ConnBadState();
  if (auto err = ctx.Err()) return *err;
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (Cmd* cmd : cmds) {
    cmd->Reset();
    argv.clear();
    lens.clear();
    for (const std::string& a : cmd->Args()) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()) !=
        REDIS_OK) {
      return fail(base::Error("redis: cannot format command"));
    }
  }
  ZV_RETURN_IF_ERROR(flush(ctx));
  for (Cmd* cmd : cmds) {
    auto r = readReply(ctx);
    if (!r.ok()) return r.error();
    cmd->SetReply(std::move(*r));
  }
  last_used_ = Clock::now();
  return base::Ok();
}

}  // namespace zolvex::redis

#include "service/redisclient/shared_conn.h"

#include <hiredis/hiredis.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "service/redisclient/reply_builder.h"

namespace zolvex::redis {

using Clock = std::chrono::steady_clock;
namespace ctxns = util::context;

namespace {
// The reader checks its own caller's context at least this often while a reply is late.
constexpr auto kSlice = Conn::kWaitSlice;
// A writer that reads to make room reads at most this many socket buffers at a time.
constexpr int kReadRounds = 64;
// What the reader is given of a read at a time (see Link::FeedSlice).
constexpr size_t kFeedSlice = 1024;
// A caller finding only callers that gave up ahead of it reads and drops their replies when
// they are at most this many; past it the connection is let go and a new one dialled (a dial
// costs a round trip or two, reading thousands of unwanted replies can take seconds).
constexpr size_t kMaxOwedToDrain = 256;

// Arguments at least this long go out from the command itself (a slice of the block of its own);
// shorter ones are copied next to the framing, where a slice would cost more than the copy.
constexpr size_t kInPlaceArg = 256;
// Slices given to one sendmsg at most (the system's bound on a vector of them).
constexpr size_t kMaxSlices = IOV_MAX;
// A thread keeps its block's buffers for its next exchange up to these sizes.
constexpr size_t kKeptText = 64 * 1024;
constexpr size_t kKeptSlices = 4096;
}  // namespace

// A block of commands in the protocol's request form (arrays of bulk strings), as slices for
// sendmsg: the framing and the short arguments are copied into one text, the long arguments
// (message records) go out from the commands themselves, uncopied. Each thread keeps one block
// whose buffers it reuses: RoundTrip runs one exchange at a time on a thread, and the buffers
// stay with it instead of being let go on another. REQUIRES: the commands' arguments outlive
// the write.
struct WireBlock {
  std::vector<iovec> iov;  // valid once Finish ran
  size_t total = 0;        // bytes of the block

  void Clear() {
    if (text_.capacity() > kKeptText) std::string().swap(text_);
    if (slices_.capacity() > kKeptSlices) std::vector<Slice>().swap(slices_);
    if (iov.capacity() > kKeptSlices) std::vector<iovec>().swap(iov);
    text_.clear();
    slices_.clear();
    iov.clear();
    total = 0;
    cut_ = 0;
  }

  void Reserve(size_t text_bytes) { text_.reserve(text_bytes); }

  // The command's framing and short arguments are measured first and written into the text
  // grown once, instead of appended piece by piece (each piece its own growth check): a publish
  // sends a few dozen arguments, most of them a few bytes.
  void Append(const std::vector<std::string>& args) {
    size_t need = 1 + Digits(args.size()) + 2;
    for (const std::string& a : args) {
      need += 1 + Digits(a.size()) + 2 + 2;
      if (a.size() < kInPlaceArg) need += a.size();
    }
    size_t at = text_.size();
    text_.resize(at + need);
    char* base = text_.data();
    char* p = base + at;
    p = PutLen(p, '*', args.size());
    for (const std::string& a : args) {
      p = PutLen(p, '$', a.size());
      if (a.size() < kInPlaceArg) {
        if (!a.empty()) std::memcpy(p, a.data(), a.size());
        p += a.size();
      } else {
        CutTextAt(static_cast<size_t>(p - base));
        slices_.push_back({a.data(), 0, a.size()});
        total += a.size();
      }
      *p++ = '\r';
      *p++ = '\n';
    }
  }

  // Ends the block: the slices point into the text, which no longer grows.
  void Finish() {
    CutText();
    iov.reserve(slices_.size());
    for (const Slice& sl : slices_) {
      const char* at = sl.in_place != nullptr ? sl.in_place : text_.data() + sl.off;
      iov.push_back({const_cast<char*>(at), sl.len});
    }
  }

 private:
  // A range of the text (in_place null) or an argument sent from where it is.
  struct Slice {
    const char* in_place;
    size_t off;
    size_t len;
  };
  // What was written to the text since the last cut, up to `end`, becomes a slice.
  void CutTextAt(size_t end) {
    if (end > cut_) {
      slices_.push_back({nullptr, cut_, end - cut_});
      total += end - cut_;
    }
    cut_ = end;
  }
  void CutText() { CutTextAt(text_.size()); }
  static size_t Digits(size_t n) {
    size_t d = 1;
    while (n >= 10) {
      n /= 10;
      ++d;
    }
    return d;
  }
  // Writes "<tag><n>\r\n" at p; returns the end.
  static char* PutLen(char* p, char tag, size_t n) {
    *p++ = tag;
    if (n < 10) {
      *p++ = static_cast<char>('0' + n);
    } else {
      auto [end, ec] = std::to_chars(p, p + 20, n);
      (void)ec;
      p = end;
    }
    *p++ = '\r';
    *p++ = '\n';
    return p;
  }
  std::string text_;
  std::vector<Slice> slices_;
  size_t cut_ = 0;
};

namespace {
thread_local WireBlock t_wire;
// A waiter kept for its thread's next exchange once no queue holds it any more.
constexpr size_t kKeptReplies = 1024;

int PollMs(Clock::duration d) {
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}
}  // namespace

// The wake-up of one sleeping caller, on a futex word: cheaper than a condition variable,
// whose wait and notify each take a lock of its own, and needing no lock to be woken. The
// waker changes the state the caller waits for, then calls Wake; the caller reads Seen before
// it looks at that state and sleeps in Wait only while no Wake came since. Wake makes the
// system call only when the caller sleeps or is about to.
class Wakeup {
 public:
  uint32_t Seen() const { return word_.load(std::memory_order_seq_cst); }

  void Wake() {
    word_.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst)) {
      syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

  // Sleeps until a Wake after `seen`, or until `until` (a wake-up may also come early).
  void Wait(uint32_t seen, Clock::time_point until) {
    auto left = until - Clock::now();
    if (left <= Clock::duration::zero()) return;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    sleeping_.store(true, std::memory_order_seq_cst);
    if (word_.load(std::memory_order_seq_cst) == seen) {
      syscall(SYS_futex, &word_, FUTEX_WAIT_PRIVATE, seen, &ts, nullptr, 0);
    }
    sleeping_.store(false, std::memory_order_relaxed);
  }

 private:
  // The futex system call takes a 32-bit word.
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
  std::atomic<uint32_t> word_{0};
  std::atomic<bool> sleeping_{false};
};

// One caller's place in the reply queue.
struct SharedConn::Waiter {
  explicit Waiter(size_t n) : want(n) { replies.reserve(n); }
  // Made ready for another exchange of `n` commands by the thread that ran the last one.
  void Renew(size_t n) {
    want = n;
    got = 0;
    replies.clear();
    replies.reserve(n);
    err.reset();
    done = false;
    abandoned = false;
    lead = false;
  }
  size_t want;
  size_t got = 0;  // replies read, kept or (abandoned) dropped
  std::vector<Reply> replies;
  std::optional<base::Error> err;
  bool done = false;       // every reply in, or failed
  bool abandoned = false;  // its caller stopped waiting: the replies are dropped
  bool lead = false;       // handed the reading
  Wakeup wake;             // woken once done or lead was set (under the link's mu)
};

// One dialled connection and its queue of callers; replaced as a whole when it fails.
struct SharedConn::Link {
  Link(std::unique_ptr<Conn> c, const Options& o) : conn(std::move(c)), opts(o) {
    reader = redisReaderCreate();
    if (reader != nullptr) BuildRepliesInto(reader, &built);
  }
  ~Link() {
    if (reader != nullptr) redisReaderFree(reader);
  }

  // REQUIRES: mu held.
  void Fail(const base::Error& e) {
    if (!broken) {
      broken = true;
      ::shutdown(conn->Fd(), SHUT_RDWR);  // wakes a reader waiting on the socket
    }
    for (auto& w : queue) {
      if (w->done) continue;
      w->err = e;
      w->done = true;
      w->wake.Wake();
    }
    queue.clear();
  }

  // The replies still owed to callers that gave up, or 0 when someone still waits for
  // replies of its own. REQUIRES: mu held.
  size_t OwedOnlyToCallersThatGaveUp() const {
    size_t owed = 0;
    for (const auto& w : queue) {
      if (w->done) continue;
      if (!w->abandoned) return 0;
      owed += w->want - w->got;
    }
    return owed;
  }

  // REQUIRES: mu held and the caller held the reading. Gives it to the first caller still
  // waiting, if any.
  void HandOff() {
    reading = false;
    for (auto& w : queue) {
      if (w->done || w->abandoned) continue;
      w->lead = true;
      reading = true;
      w->wake.Wake();
      return;
    }
  }

  // Bytes read from the socket that the reader has not been given yet. They go to it a slice at
  // a time: each reply it hands out once past the first KiB of its buffer moves the rest of
  // that buffer to the front, so a whole read of many small replies (a group's QUEUED answers)
  // would cost a move of up to the whole read per reply. REQUIRES: the caller holds the reading.
  void Stash(const char* bytes, size_t n) { unfed.append(bytes, n); }
  bool FeedSlice() {
    if (unfed_at >= unfed.size()) return false;
    const size_t n = std::min(kFeedSlice, unfed.size() - unfed_at);
    redisReaderFeed(reader, unfed.data() + unfed_at, n);
    unfed_at += n;
    if (unfed_at == unfed.size()) {
      unfed.clear();
      unfed_at = 0;
    }
    return true;
  }
  enum class Parsed { kNone, kOne, kFailed };
  // The next complete reply, feeding the reader more of what was read as it needs it.
  Parsed NextReply(const std::shared_ptr<Waiter>& self) {
    for (;;) {
      Parsed p = TakeReply(self);
      if (p != Parsed::kNone || !FeedSlice()) return p;
    }
  }
  // Hands the next complete reply in the reader's buffer to its caller. REQUIRES: the caller
  // holds the reading; mu not held.
  Parsed TakeReply(const std::shared_ptr<Waiter>& self) {
    void* raw = nullptr;
    if (redisReaderGetReply(reader, &raw) != REDIS_OK) {
      std::lock_guard l(mu);
      Fail(base::Error("redis: protocol error: " + std::string(reader->errstr)));
      return Parsed::kFailed;
    }
    if (raw == nullptr) return Parsed::kNone;
    Reply r = std::move(built);
    std::lock_guard l(mu);
    if (queue.empty()) {
      Fail(base::Error("redis: reply without a command"));
      return Parsed::kFailed;
    }
    Waiter& front = *queue.front();
    if (!front.abandoned) front.replies.push_back(std::move(r));
    if (++front.got == front.want) {
      front.done = true;
      if (&front != self.get()) front.wake.Wake();
      queue.pop_front();
    }
    return Parsed::kOne;
  }

  // Reads what the socket holds now, without waiting, and hands out the replies: a writer
  // whose bytes do not fit makes room so. False when the link failed. REQUIRES: the caller
  // holds the reading; mu not held.
  bool ReadAvailable(const std::shared_ptr<Waiter>& self) {
    char buf[16384];
    // A bounded share: the writer goes back to its own bytes and its deadline in between.
    for (int round = 0; round < kReadRounds; ++round) {
      ssize_t got = ::recv(conn->Fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (got <= 0) {
        std::lock_guard l(mu);
        Fail(base::Error("read tcp " + opts.Addr() + ": " +
                         (got == 0 ? std::string("EOF") : std::string(strerror(errno)))));
        return false;
      }
      Stash(buf, static_cast<size_t>(got));
      for (;;) {
        Parsed p = NextReply(self);
        if (p == Parsed::kFailed) return false;
        if (p == Parsed::kNone) break;
      }
    }
    return true;
  }

  // Reads replies for the queue until `self` is done, its context ends, or the link fails.
  // REQUIRES: the caller holds the reading; mu not held.
  void Read(const ctxns::Context& ctx, const std::shared_ptr<Waiter>& self) {
    auto deadline = ctx.Bound(Clock::now() + opts.ReadTimeout);
    char buf[16384];
    for (;;) {
      Parsed parsed = NextReply(self);
      if (parsed == Parsed::kFailed) return;
      if (parsed == Parsed::kOne) {
        std::lock_guard l(mu);
        if (self->done) {
          HandOff();
          return;
        }
        if (ctx.Done()) {
          // Replies for others keep coming: its own end still comes first.
          self->abandoned = true;
          HandOff();
          return;
        }
        deadline = ctx.Bound(Clock::now() + opts.ReadTimeout);
        continue;
      }
      auto now = Clock::now();
      if (now >= deadline || ctx.Done()) {
        std::lock_guard l(mu);
        if (self->done) return;
        if (auto err = ctx.Err()) {
          self->abandoned = true;
          HandOff();
          return;
        }
        Fail(base::Error("read tcp " + opts.Addr() + ": i/o timeout"));
        return;
      }
      ssize_t got = conn->Receive(buf, sizeof buf, deadline);
      if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (got <= 0) {
        std::lock_guard l(mu);
        if (self->done) return;  // failed by a writer meanwhile
        Fail(base::Error("read tcp " + opts.Addr() + ": " +
                         (got == 0 ? std::string("EOF") : std::string(strerror(errno)))));
        return;
      }
      Stash(buf, static_cast<size_t>(got));
    }
  }

  std::unique_ptr<Conn> conn;
  const Options& opts;
  redisReader* reader;  // used only by the caller holding the reading
  Reply built;          // as the reader: where it builds each reply
  std::string unfed;    // as the reader
  size_t unfed_at = 0;
  std::mutex mu;
  std::deque<std::shared_ptr<Waiter>> queue;  // guarded by mu
  bool reading = false;                       // guarded by mu
  bool broken = false;                        // guarded by mu
  // When a block last went out on it; guarded by the SharedConn's write_mu_.
  Clock::time_point last_write = Clock::now();
};

SharedConn::~SharedConn() { Reset(ClientClosed()); }

// Each thread keeps the waiter of its last exchange when that exchange ended with the waiter
// done: done is set, under the link's mutex, together with the waiter's removal from the queue,
// so once its caller has seen it done nothing else holds it. A waiter that gave up may still be
// in a queue and is never kept.
std::shared_ptr<SharedConn::Waiter>& SharedConn::SpareWaiter() {
  thread_local std::shared_ptr<Waiter> spare;
  return spare;
}

std::shared_ptr<SharedConn::Waiter> SharedConn::TakeWaiter(size_t n) {
  std::shared_ptr<Waiter>& spare = SpareWaiter();
  if (spare == nullptr) return std::make_shared<Waiter>(n);
  std::shared_ptr<Waiter> w = std::move(spare);
  w->Renew(n);
  return w;
}

void SharedConn::KeepWaiter(std::shared_ptr<Waiter> w) {
  if (w.use_count() != 1 || w->replies.capacity() > kKeptReplies) return;
  SpareWaiter() = std::move(w);
}

base::Status SharedConn::Drop(Link& link, base::Error e) {
  link_.reset();
  std::lock_guard l(link.mu);
  link.Fail(e);
  return e;
}

base::Status SharedConn::Write(const ctxns::Context& ctx, Link& link,
                               const std::shared_ptr<Waiter>& self, WireBlock& wire) {
  const int fd = link.conn->Fd();
  auto deadline = ctx.Bound(Clock::now() + opts_.WriteTimeout);
  // The next slice to send and how much of it went already.
  size_t at = 0;
  size_t at_sent = 0;
  size_t left = wire.total;
  // Set once this writer took the reading to make room; it keeps it for its own replies.
  bool reading = false;
  while (left > 0) {
    iovec& first = wire.iov[at];
    first.iov_base = static_cast<char*>(first.iov_base) + at_sent;
    first.iov_len -= at_sent;
    msghdr msg{};
    msg.msg_iov = &first;
    msg.msg_iovlen = std::min(wire.iov.size() - at, kMaxSlices);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    first.iov_base = static_cast<char*>(first.iov_base) - at_sent;
    first.iov_len += at_sent;
    if (n > 0) {
      left -= static_cast<size_t>(n);
      size_t k = static_cast<size_t>(n) + at_sent;
      while (at < wire.iov.size() && k >= wire.iov[at].iov_len) {
        k -= wire.iov[at].iov_len;
        ++at;
      }
      at_sent = k;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      return Drop(link, base::Error("write tcp " + opts_.Addr() + ": " +
                                    (n == 0 ? std::string("EOF") : std::string(strerror(errno)))));
    }
    // The socket is full. The server stops reading while its replies are not read, so when
    // nobody reads them (the callers ahead gave up), this writer does.
    auto now = Clock::now();
    if (now >= deadline || ctx.Done()) {
      base::Error e =
          ctx.Err().value_or(base::Error("write tcp " + opts_.Addr() + ": i/o timeout"));
      // Part of the block is on the wire: nothing can follow it on this connection.
      if (left != wire.total) return Drop(link, e);
      {
        // Nothing sent: the caller leaves the queue. While someone ahead still waits, the
        // connection stays as it is; when only callers that gave up are ahead, what fills the
        // socket are replies nobody wants (gigabytes, maybe), and a later caller would have
        // to read them all before its own: the connection goes instead.
        std::lock_guard l(link.mu);
        std::erase(link.queue, self);
        const bool waited_for = std::any_of(link.queue.begin(), link.queue.end(),
                                            [](auto& w) { return !w->done && !w->abandoned; });
        if (waited_for) {
          if (reading) link.HandOff();
          return e;
        }
      }
      return Drop(link, e);
    }
    {
      std::lock_guard l(link.mu);
      if (link.broken) return self->err.value_or(base::Error("redis: connection closed"));
      if (!reading && (!link.reading || self->lead)) {
        link.reading = true;
        self->lead = false;
        reading = true;
      }
    }
    pollfd pf{fd, static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0};
    int k = poll(&pf, 1, PollMs(std::min<Clock::duration>(deadline - now, kSlice)));
    if (k < 0 && errno != EINTR)
      return Drop(link, base::Error(std::string("poll: ") + strerror(errno)));
    if (k > 0 && reading && (pf.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      if (!link.ReadAvailable(self)) {
        link_.reset();
        std::lock_guard l(link.mu);
        return self->err.value_or(base::Error("redis: connection closed"));
      }
    }
  }
  if (reading) {
    // Its own replies come after those it read for others: it goes on reading for them.
    std::lock_guard l(link.mu);
    self->lead = true;
  }
  return base::Ok();
}

bool SharedConn::Open() const {
  TimedLock l(write_mu_);
  return link_ != nullptr;
}

void SharedConn::Reset(const base::Error& why) {
  std::shared_ptr<Link> link;
  {
    TimedLock l(write_mu_);
    link = std::move(link_);
  }
  if (link == nullptr) return;
  std::lock_guard l(link->mu);
  link->Fail(why);
}

base::Status SharedConn::RoundTrip(const ctxns::Context& ctx, std::span<Cmd* const> cmds) {
  if (auto err = ctx.Err()) return *err;
  WireBlock& wire = t_wire;
  wire.Clear();
  {
    size_t size = 0;
    for (Cmd* cmd : cmds) {
      size += 16;
      for (const std::string& a : cmd->Args()) size += (a.size() < kInPlaceArg ? a.size() : 0) + 24;
    }
    wire.Reserve(size);
  }
  for (Cmd* cmd : cmds) {
    cmd->Reset();
    wire.Append(cmd->Args());
  }
  wire.Finish();

  std::shared_ptr<Waiter> self = TakeWaiter(cmds.size());
  std::shared_ptr<Link> link;
  in_flight_.fetch_add(1, std::memory_order_relaxed);
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { n.fetch_sub(1, std::memory_order_relaxed); }
  } leave{in_flight_};
  {
    // The queue's order is the order on the wire: one writer at a time. A caller waiting for
    // its turn still gives up when its context ends.
    while (!write_mu_.try_lock_for(kSlice)) {
      if (auto err = ctx.Err()) return *err;
    }
    TimedLock wl(write_mu_, std::adopt_lock);
    if (link_ != nullptr) {
      std::unique_lock l(link_->mu);
      if (link_->broken) {
        l.unlock();
        link_.reset();
      } else if (link_->queue.empty() && !link_->reading &&
                 Clock::now() - link_->last_write > Conn::kCheckIdleAfter &&
                 PeerClosedOrUnexpected(link_->conn->Fd())) {
        // Idle, and the server closed it meanwhile (its idle time-out): what was written now
        // would only meet the end of the stream.
        l.unlock();
        std::shared_ptr<Link> old = link_;
        (void)Drop(*old, base::Error("redis: connection closed by the server while idle"));
      } else if (link_->OwedOnlyToCallersThatGaveUp() > kMaxOwedToDrain) {
        // Nobody waits on it, and reading that many replies nobody wants could take longer
        // than this caller's whole exchange: a new connection instead.
        l.unlock();
        std::shared_ptr<Link> old = link_;
        (void)Drop(*old, base::Error("redis: connection left to callers that gave up"));
      }
    }
    if (link_ == nullptr) {
      auto c = Conn::Dial(opts_, ctx);
      if (!c.ok()) return c.error();
      link_ = std::make_shared<Link>(std::move(*c), opts_);
    }
    link = link_;
    {
      std::lock_guard l(link->mu);
      link->queue.push_back(self);
    }
    if (auto st = Write(ctx, *link, self, wire); !st.ok()) return st;
    link->last_write = Clock::now();
  }

  std::stop_token stop = ctx.StopToken();
  auto wake_on_stop = [&w = *self] { w.wake.Wake(); };
  // Registered before the first sleep: a context ending meanwhile wakes the caller.
  std::optional<std::stop_callback<decltype(wake_on_stop)>> on_stop;
  std::unique_lock l(link->mu);
  for (;;) {
    if (self->done) break;
    if (!link->reading || self->lead) {
      link->reading = true;
      self->lead = false;
      l.unlock();
      link->Read(ctx, self);
      l.lock();
      if (self->abandoned) return *ctx.Err();
      continue;
    }
    // Read under mu, before the state is looked at again: a Wake from here on ends the sleep.
    const uint32_t seen = self->wake.Seen();
    if (!on_stop && stop.stop_possible()) on_stop.emplace(stop, wake_on_stop);
    // The context is looked at every slice too, whatever ends it.
    const auto until = std::min(ctx.Bound(Clock::time_point::max()), Clock::now() + kSlice);
    l.unlock();
    self->wake.Wait(seen, until);
    l.lock();
    if (!self->done && !self->lead && ctx.Done()) {
      self->abandoned = true;
      return *ctx.Err();
    }
  }
  l.unlock();
  on_stop.reset();  // it names the waiter, which the next exchange may renew
  if (self->err) {
    {
      TimedLock wl(write_mu_);
      if (link_ == link) link_.reset();
    }
    base::Error e = *self->err;
    KeepWaiter(std::move(self));
    return e;
  }
  for (size_t i = 0; i < cmds.size(); ++i) cmds[i]->SetReply(std::move(self->replies[i]));
  KeepWaiter(std::move(self));
  return base::Ok();
}

}  // namespace zolvex::redis

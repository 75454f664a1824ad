// Conn is one connection to a key-value server: dialled and authenticated once, then used for
// round trips of one or more commands (pipelining). Waits honour both the connection's
// time-outs and the caller's context: a context that ends mid-exchange leaves the connection
// in a bad state (its replies are out of step), and the pool then drops it.
//
// A Conn is used by one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "service/redisclient/reply.h"
#include "service/util/context/context.h"

struct redisContext;

namespace zolvex::redis {

// What a client connects with, parsed from a "redis://[user][:password]@host:port[/db]" URL.
struct Options {
  std::string Host = "127.0.0.1";
  int Port = 6379;
  std::string Username;
  std::string Password;
  int DB = 0;
  std::chrono::milliseconds DialTimeout{600000};
  std::chrono::milliseconds ReadTimeout{600000};
  std::chrono::milliseconds WriteTimeout{600000};
  int PoolSize = 0;  // 0: ten connections per CPU
  // Connections shared by every caller for commands that never wait on other clients (0: none,
  // each call takes a connection of the pool). The server runs one connection's commands one
  // after another: fewer shared connections cost less (replies in batches, less contention
  // between server threads), more of them carry more at once.
  int SharedConns = 8;

  // host:port, the form error messages use (never with the password).
  std::string Addr() const { return Host + ":" + std::to_string(Port); }
};

base::Result<Options> ParseURL(std::string_view url);

class Conn {
 public:
  static base::Result<std::unique_ptr<Conn>> Dial(const Options& opts,
                                                  const util::context::Context& ctx);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends every command, then reads one reply for each into it. A failure of the exchange
  // itself (network, time-out, context end) is returned and marks the connection bad; error
  // replies of the server are kept in their commands and are no failure here.
  base::Status RoundTrip(const util::context::Context& ctx, std::span<Cmd* const> cmds);
  bool Bad() const { return bad_; }
  int Fd() const;

  // Longest a wait on the socket lasts before its caller looks at its context again.
  static constexpr std::chrono::milliseconds kWaitSlice{100};
  // Receives what the socket holds into buf, waiting for it until `until` but at most one
  // slice. A wait of a whole slice or more blocks in the receive itself (the socket carries the
  // slice as its receive time-out), so a reply costs one system call instead of a poll and a
  // read; a shorter one polls with its exact time-out first. Returns the count (> 0), 0 at the
  // end of the stream, -1 with errno set (EAGAIN or EWOULDBLOCK: nothing came in time).
  ssize_t Receive(char* buf, size_t n, std::chrono::steady_clock::time_point until);
  std::chrono::steady_clock::time_point LastUsed() const { return last_used_; }
  // A connection unused this long is checked for a closed peer (PeerClosedOrUnexpected) before
  // it carries commands again: the server closes connections idle past its own time-out.
  static constexpr std::chrono::seconds kCheckIdleAfter{1};

 private:
  Conn(redisContext* c, const Options& opts) : c_(c), opts_(opts) {}
  base::Status flush(const util::context::Context& ctx);
  base::Result<Reply> readReply(const util::context::Context& ctx);
  base::Status fail(base::Error e);

  redisContext* c_;
  const Options& opts_;
  bool bad_ = false;
  Reply reply_;  // where the protocol reader builds each reply (see BuildRepliesInto)
  std::chrono::steady_clock::time_point last_used_ = std::chrono::steady_clock::now();
};

// Whether the socket is readable while no reply is owed on it: the peer closed it (or sent what
// nobody asked for), so it can carry no more commands.
bool PeerClosedOrUnexpected(int fd);

}  // namespace zolvex::redis

// Reply is one answer of a key-value server in our own form, detached from the protocol
// library: nil, a status line, an error line, an integer, a bulk text or an array of replies.
// Cmd is one command of the client layer: its arguments and, once run, its reply or its error.
//
// Values are plain data; a Cmd is used by one thread at a time (the caller that queued it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zolvex::redis {

struct Reply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };
  Type type = Type::kNil;
  int64_t integer = 0;
  std::string str;  // status, error and bulk texts
  std::vector<Reply> elements;

  bool IsNil() const { return type == Type::kNil; }
};

// The errors of the client itself; compare with Is().
const base::Error& Nil();           // "redis: nil": a nil reply where a value was asked for
const base::Error& TxFailed();      // "redis: transaction failed": EXEC found a watched key changed
const base::Error& ClientClosed();  // "redis: client is closed"
const base::Error& ConnBadState();  // "redis: Conn is in a bad state"

// The mark every Redis-kind error carries in its chain: the server's error replies and the
// client's own results above. Network failures, time-outs and context ends do not.
bool IsRedisError(const base::Error& err);
// A server error reply as an error value.
base::Error ServerError(std::string text);

class Cmd {
 public:
  Cmd() = default;
  explicit Cmd(std::vector<std::string> args) : args_(std::move(args)) {}

  const std::vector<std::string>& Args() const { return args_; }
  // Hands the arguments over (the command keeps none until SetArgs gives them back).
  std::vector<std::string> TakeArgs() { return std::move(args_); }
  void SetArgs(std::vector<std::string> args) { args_ = std::move(args); }
  std::string_view Name() const { return args_.empty() ? std::string_view() : args_[0]; }

  // The outcome, set by the client: the reply, and the error: the server's error reply, a
  // failure of the exchange, or Nil() for a nil reply (a missing key), as callers test it.
  void SetReply(Reply r);
  void SetErr(base::Error e) { err_ = std::move(e); }
  void Reset() {
    err_.reset();
    reply_ = Reply();
  }
  const std::optional<base::Error>& Err() const { return err_; }
  const Reply& Value() const { return reply_; }
  Reply TakeReply() { return std::move(reply_); }

  // Typed readers: the error when the command failed, Nil() for a nil reply, else the value.
  base::Result<std::string> Text() const;
  base::Result<int64_t> Int() const;
  base::Result<bool> Bool() const;                       // integer 1 / 0, or "OK"
  base::Result<std::vector<std::string>> Texts() const;  // array of bulk texts (nil elements "")
  // An array reply that may hold nils: nullopt for each nil element.
  base::Result<std::vector<std::optional<std::string>>> OptionalTexts() const;
  base::Status Status() const;  // the error, if any (Nil() for a nil reply)

 private:
  std::vector<std::string> args_;
  Reply reply_;
  std::optional<base::Error> err_;
};

}  // namespace zolvex::redis

/*
 * Turns a command's raw reply into typed values or errors. SetReply translates error and nil
 * replies into err_, and the typed readers test err_ before the reply's type, so a failed exchange
 * and a server error leave by the same path. The shared error values are built on first use, and
 * IsRedisError looks for their common root in an error's chain.
 */
#include "service/redisclient/reply.h"

namespace zolvex::redis {

namespace {
// An empty message leaves no trace in an error's text: it only marks the chain.
const base::Error& RedisKind() {
  static const base::Error e("");
  return e;
}
}  // namespace

const base::Error& Nil() {
  static const base::Error e("redis: nil", RedisKind());
  return e;
}
const base::Error& TxFailed() {
  static const base::Error e("redis: transaction failed", RedisKind());
  return e;
}
const base::Error& ClientClosed() {
  static const base::Error e("redis: client is closed", RedisKind());
  return e;
}
// Built without RedisKind() as its cause, unlike the three above.
const base::Error& ConnBadState() {
  static const base::Error e("redis: Conn is in a bad state");
  return e;
}

bool IsRedisError(const base::Error& err) { return err.Is(RedisKind()); }

base::Error ServerError(std::string text) { return base::Error(std::move(text), RedisKind()); }

void Cmd::SetReply(Reply r) {
  if (r.type == Reply::Type::kError) {
    // Copies the text rather than moving it: r is moved whole into reply_ below, so Value() still
    // shows the error reply.
    err_ = ServerError(r.str);
  } else if (r.type == Reply::Type::kNil) {
    err_ = Nil();
  } else {
    // Drops an error left by an earlier run, which would otherwise hide this reply from the
    // readers.
    err_.reset();
  }
  reply_ = std::move(r);
}

base::Result<std::string> Cmd::Text() const {
  if (err_) return *err_;
  switch (reply_.type) {
    // Reached with err_ unset, as in a Cmd not yet run or just Reset: a default Reply is nil.
    case Reply::Type::kNil:
      return Nil();
    case Reply::Type::kInteger:
      return std::to_string(reply_.integer);
    case Reply::Type::kArray:
      return base::Error("redis: unexpected array reply");
    default:
      return reply_.str;
  }
}

base::Result<int64_t> Cmd::Int() const {
  if (err_) return *err_;
  switch (reply_.type) {
    case Reply::Type::kNil:
      return Nil();
    case Reply::Type::kInteger:
      return reply_.integer;
    case Reply::Type::kString:
    case Reply::Type::kStatus: {
      int64_t v = 0;
      const std::string& s = reply_.str;
      size_t i = 0;
      bool neg = !s.empty() && s[0] == '-';
      if (neg) i = 1;
      // Catches both "" and a lone "-": no digit is left to read.
      if (i == s.size()) return base::Error("redis: can't parse int reply: " + s);
      for (; i < s.size(); ++i) {
        // Digits only, so "+5", " 5" and "1.0" are errors. "-42" starts at i = 1, v goes 4, 42,
        // and -42 is returned.
        if (s[i] < '0' || s[i] > '9') return base::Error("redis: can't parse int reply: " + s);
        v = v * 10 + (s[i] - '0');
      }
      return neg ? -v : v;
    }
    default:
      return base::Error("redis: unexpected reply type for an integer");
  }
}

base::Result<bool> Cmd::Bool() const {
  if (err_) return *err_;
  if (reply_.type == Reply::Type::kNil) return Nil();
  if (reply_.type == Reply::Type::kInteger) return reply_.integer != 0;
  // Another status text gives false, not an error.
  if (reply_.type == Reply::Type::kStatus) return reply_.str == "OK";
  return base::Error("redis: unexpected reply type for a boolean");
}

base::Result<std::vector<std::string>> Cmd::Texts() const {
  if (err_) return *err_;
  if (reply_.type == Reply::Type::kNil) return Nil();
  if (reply_.type != Reply::Type::kArray) return base::Error("redis: expected an array reply");
  std::vector<std::string> out;
  out.reserve(reply_.elements.size());
  for (const Reply& r : reply_.elements) {
    out.push_back(r.type == Reply::Type::kInteger ? std::to_string(r.integer) : r.str);
  }
  return out;
}

base::Result<std::vector<std::optional<std::string>>> Cmd::OptionalTexts() const {
  if (err_) return *err_;
  if (reply_.type == Reply::Type::kNil) return Nil();
  if (reply_.type != Reply::Type::kArray) return base::Error("redis: expected an array reply");
  std::vector<std::optional<std::string>> out;
  out.reserve(reply_.elements.size());
  for (const Reply& r : reply_.elements) {
    // Tested first because a nil element's str is empty and would pass for an empty text.
    if (r.IsNil()) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(r.type == Reply::Type::kInteger ? std::to_string(r.integer) : r.str);
    }
  }
  return out;
}

base::Status Cmd::Status() const {
  // Looks at err_ alone, so a Cmd not yet run gives Ok here but Nil() from Text().
  if (err_) return *err_;
  return base::Ok();
}

}  // namespace zolvex::redis

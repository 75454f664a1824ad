/*
 * Checks the text of a script, without running it, against a small grammar: redis.call and
 * redis.pcall statements with a literal command from two fixed lists and KEYS[n] as the first
 * argument. ConfinedToDeclaredKeys builds a Reader, which pulls one token at a time from the Lexer
 * and descends from Chunk into Call and Arg. The first mismatch ends the reading with false, which
 * means that the text lies outside the grammar, not that the script touches other keys. Tokens and
 * local names are views into the source text, so that text has to outlive the Reader.
 */
#include "kv/scripting/key_confinement.h"

#include <cctype>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"

namespace kv::scripting {

namespace {

// Commands whose one key is their first argument, and that touch nothing else of the keyspace
// (no second key, no pattern, no walk), with any further arguments.
constexpr std::string_view kFirstKeyOnly[] = {
    "APPEND",    "DECR",       "DECRBY",      "EXPIRE",       "EXPIREAT",         "GET",
    "GETDEL",    "GETEX",      "GETRANGE",    "GETSET",       "HDEL",             "HEXISTS",
    "HGET",      "HGETALL",    "HINCRBY",     "HINCRBYFLOAT", "HKEYS",            "HLEN",
    "HMGET",     "HMSET",      "HSET",        "HSETNX",       "HSTRLEN",          "HVALS",
    "INCR",      "INCRBY",     "INCRBYFLOAT", "LINDEX",       "LLEN",             "LPOP",
    "LPUSH",     "LPUSHX",     "LRANGE",      "LREM",         "LSET",             "LTRIM",
    "PERSIST",   "PEXPIRE",    "PEXPIREAT",   "PSETEX",       "PTTL",             "RPOP",
    "RPUSH",     "RPUSHX",     "SADD",        "SCARD",        "SET",              "SETEX",
    "SETNX",     "SETRANGE",   "SISMEMBER",   "SMEMBERS",     "SMISMEMBER",       "SREM",
    "STRLEN",    "TTL",        "TYPE",        "ZADD",         "ZCARD",            "ZCOUNT",
    "ZINCRBY",   "ZMSCORE",    "ZRANGE",      "ZRANGEBYSCORE", "ZRANK",           "ZREM",
    "ZREVRANGE", "ZREVRANGEBYSCORE", "ZREVRANK", "ZSCORE",    "HRANDFIELD",       "SRANDMEMBER",
    "SPOP",      "LPOS",       "ZPOPMIN",     "ZPOPMAX"};
// Commands that take any number of keys: confined only with their first and only argument.
constexpr std::string_view kOneKeyAlone[] = {"DEL", "EXISTS", "TOUCH", "UNLINK"};

// kBad marks text the lexer doesn't handle. No rule of the Reader accepts it, so it makes the
// whole script fail, while kEnd is what lets Chunk succeed.
enum class Tok { kName, kString, kInt, kPunct, kEnd, kBad };

// text points into the source; for a string it leaves out the quotes, and for kEnd and kBad it is
// empty.
struct Token {
  Tok kind = Tok::kEnd;
  std::string_view text;
};

// Splits the source into tokens on demand. Once a long comment has set bad_, each later call
// returns kBad too.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  Token Next() {
    SkipSpaceAndComments();
    if (bad_) return {Tok::kBad, {}};
    if (i_ >= s_.size()) return {Tok::kEnd, {}};
    const size_t from = i_;
    const char c = s_[i_];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      while (i_ < s_.size() &&
             (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) {
        ++i_;
      }
      return {Tok::kName, s_.substr(from, i_ - from)};
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      // A number followed by a letter, a dot or an exponent is not a plain integer.
      if (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' ||
                             s_[i_] == '_')) {
        return {Tok::kBad, {}};
      }
      return {Tok::kInt, s_.substr(from, i_ - from)};
    }
    if (c == '\'' || c == '"') {
      ++i_;
      while (i_ < s_.size() && s_[i_] != c) {
        // Escapes and line breaks are left to the full reader.
        if (s_[i_] == '\\' || s_[i_] == '\n' || s_[i_] == '\r') return {Tok::kBad, {}};
        ++i_;
      }
      if (i_ >= s_.size()) return {Tok::kBad, {}};
      ++i_;
      // i_ is already past the closing quote, so both quotes are taken off the length: 'GET'
      // starting at 0 ends with i_ at 5 and gives substr(1, 3).
      return {Tok::kString, s_.substr(from + 1, i_ - from - 2)};
    }
    if (c == '.' || c == '(' || c == ')' || c == ',' || c == '[' || c == ']' || c == '=' ||
        c == ';') {
      // ".." (concatenation) and "==" are not part of the accepted form.
      if ((c == '.' || c == '=') && i_ + 1 < s_.size() && s_[i_ + 1] == c) {
        return {Tok::kBad, {}};
      }
      ++i_;
      // A long string such as [[x]] needs no case of its own: its first bracket comes out as
      // punctuation, and no argument may start with that.
      return {Tok::kPunct, s_.substr(from, 1)};
    }
    return {Tok::kBad, {}};
  }

 private:
  void SkipSpaceAndComments() {
    for (;;) {
      while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (i_ + 1 < s_.size() && s_[i_] == '-' && s_[i_ + 1] == '-') {
        // A long comment ("--[[", "--[=[") is left to the full reader.
        if (i_ + 2 < s_.size() && s_[i_ + 2] == '[') {
          bad_ = true;
          return;
        }
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      return;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
  bool bad_ = false;
};

// A recursive-descent recogniser with one token of lookahead in t_. The rules return true with t_
// behind what they matched. After false the position is of no use, since nothing backtracks and
// the callers pass the failure up.
class Reader {
 public:
  explicit Reader(std::string_view code) : lex_(code) { Advance(); }

  // Accepts a sequence of calls, each bare or assigned to one new local, with an optional return
  // at the end. An empty script is accepted, and tokens after the return make it fail.
  bool Chunk() {
    for (;;) {
      if (t_.kind == Tok::kEnd) return true;
      if (IsName("return")) {
        Advance();
        if (!AtEndOfReturn() && !Expr()) return false;
        SkipSemicolon();
        return t_.kind == Tok::kEnd;
      }
      if (IsName("local")) {
        Advance();
        // Without this test, local KEYS = redis.call('LRANGE', KEYS[1], 0, 9) would make a later
        // KEYS[1] an element of that list instead of a declared key.
        if (t_.kind != Tok::kName || Reserved(t_.text)) return false;
        std::string_view name = t_.text;
        Advance();
        if (!Punct("=")) return false;
        if (!Call()) return false;
        // The name is added after its call has been read because in Lua a local isn't visible in
        // its own initialiser.
        locals_.push_back(name);
      } else if (!Call()) {
        return false;
      }
      SkipSemicolon();
    }
  }

 private:
  void Advance() { t_ = lex_.Next(); }
  bool IsName(std::string_view n) const { return t_.kind == Tok::kName && t_.text == n; }
  bool IsPunct(std::string_view p) const { return t_.kind == Tok::kPunct && t_.text == p; }
  bool Punct(std::string_view p) {
    if (!IsPunct(p)) return false;
    Advance();
    return true;
  }
  void SkipSemicolon() {
    while (IsPunct(";")) Advance();
  }
  bool AtEndOfReturn() const { return t_.kind == Tok::kEnd || IsPunct(";"); }

  // Names that, declared as locals, would change what the accepted calls mean, and Lua's
  // keywords.
  static bool Reserved(std::string_view n) {
    static constexpr std::string_view kWords[] = {
        "redis", "KEYS",  "ARGV", "and",   "break",  "do",       "else", "elseif", "end",
        "false", "for",   "function", "goto", "if",  "in",       "local", "nil",   "not",
        "or",    "repeat", "return", "then", "true", "until",    "while"};
    for (std::string_view w : kWords) {
      if (n == w) return true;
    }
    return false;
  }

  // KEYS[<n>] or ARGV[<n>], the table's name already read as `table`.
  bool Index() {
    Advance();
    if (!Punct("[")) return false;
    // The index has to be a literal, so KEYS[n] with a local n is refused. Its value isn't
    // compared with the number of keys.
    if (t_.kind != Tok::kInt) return false;
    Advance();
    return Punct("]");
  }

  // An argument is a literal, an element of KEYS or ARGV, or a local declared earlier. Other names
  // and nested calls are refused.
  bool Arg() {
    if (t_.kind == Tok::kString || t_.kind == Tok::kInt) {
      Advance();
      return true;
    }
    if (IsName("KEYS") || IsName("ARGV")) return Index();
    if (t_.kind == Tok::kName) {
      for (std::string_view l : locals_) {
        if (l == t_.text) {
          Advance();
          return true;
        }
      }
    }
    return false;
  }

  bool Expr() {
    if (IsName("redis")) return Call();
    return Arg();
  }

  bool Call() {
    if (!IsName("redis")) return false;
    Advance();
    if (!Punct(".")) return false;
    if (!IsName("call") && !IsName("pcall")) return false;
    Advance();
    if (!Punct("(")) return false;
    if (t_.kind != Tok::kString) return false;
    std::string command(t_.text);
    // Upper-casing lets 'get' and 'Get' match the lists, which hold upper-case names.
    for (char& ch : command) ch = absl::ascii_toupper(static_cast<unsigned char>(ch));
    Advance();
    if (!Punct(",")) return false;
    // The key has to come from KEYS; the same position filled from ARGV, a literal or a local is
    // refused. Index is reached only if the name matched, as it steps over that name unchecked.
    if (!IsName("KEYS") || !Index()) return false;
    int extra = 0;
    while (Punct(",")) {
      if (!Arg()) return false;
      ++extra;
    }
    if (!Punct(")")) return false;
    // The command is looked up after its arguments have been read, because the second list depends
    // on their count. A command in neither list is refused.
    for (std::string_view c : kFirstKeyOnly) {
      if (command == c) return true;
    }
    for (std::string_view c : kOneKeyAlone) {
      // A further argument would be another key: with redis.call('DEL', KEYS[1], ARGV[1]) extra is
      // 1 and the call is refused, since ARGV[1] could name an undeclared key.
      if (command == c) return extra == 0;
    }
    return false;
  }

  Lexer lex_;
  Token t_;
  std::vector<std::string_view> locals_;
};

}  // namespace

bool ConfinedToDeclaredKeys(std::string_view code) {
  Reader r(code);
  return r.Chunk();
}

}  // namespace kv::scripting

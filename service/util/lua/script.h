// Script: one Lua script of the data layer, its text and the SHA-1 digest of the text, fixed
// when the program starts. Run sends EVALSHA with the digest and, when the server does not know
// the script (NOSCRIPT, after a restart or SCRIPT FLUSH), EVAL with the whole text, which also
// stores it in the server's cache. Every call passes through the client's hooks.
//
// The shared pieces that many scripts are assembled from (bit operations, the key hash in two
// 32-bit halves, the protobuf reader and writer, the record schemas) are in pieces.h; a script
// made of pieces is their join with one line feed between them.
//
// A script built with Link carries only the library definitions its body reaches: every
// definition of the library pieces is run on each run of the script, so a script that carried
// the whole library would build dozens of closures and tables it never calls.
//
// A Script is immutable after construction and may be run from any number of threads.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/redisutil/redisutil.h"

namespace zolvex::lua {

class Script {
 public:
  explicit Script(std::string text);
  // The join of pieces with "\n" between them.
  static Script Join(std::initializer_list<std::string_view> pieces);
  // `header` (a "#!lua" line, or empty), then the top-level statements of the `library` pieces
  // that define a name the `body` pieces reach, directly or through other such statements (in
  // the library's order), then the body pieces; joined with "\n". A library statement begins
  // on a line that starts in its first column with `local`, `function`, a comment or an
  // assignment (`name = ...`); the lines that follow belong to it until the next such line.
  // A name counts as reached wherever it appears as a word, so a statement is kept on any
  // mention of a name it defines (a superset of what runs, never less).
  static Script Link(std::string_view header, const std::vector<std::string_view>& library,
                     std::initializer_list<std::string_view> body);

  const std::string& Text() const { return text_; }
  const std::string& Hash() const { return sha_; }

  // Runs the script; the command holds the reply or the error.
  redis::Cmd Run(const redisutil::Context& ctx, redisutil::Client& client,
                 const std::vector<std::string>& keys, const std::vector<std::string>& args) const;
  // The start of a run's command line with `keys` keys (EVALSHA, the digest, the key count), to
  // which the caller appends the keys and then the arguments; Run(ctx, client, command) runs it
  // as the other Run runs its keys and arguments, without copying them.
  std::vector<std::string> Command(size_t keys) const;
  redis::Cmd Run(const redisutil::Context& ctx, redisutil::Client& client,
                 std::vector<std::string> command) const;
  // Whether a run failed because the server does not have the script (it is then sent whole).
  static bool Lost(const redis::Cmd& cmd);

 private:
  std::string text_;
  std::string sha_;
};

// The 40 lower-case hex digits of the SHA-1 of a text.
std::string Sha1Hex(std::string_view text);

}  // namespace zolvex::lua

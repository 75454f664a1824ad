// Script: one Lua script of the data layer, its text and the SHA-1 digest of the text, fixed
// when the program starts. Run sends EVALSHA with the digest and, when the server does not know
// the script (NOSCRIPT, after a restart or SCRIPT FLUSH), EVAL with the whole text, which also
// stores it in the server's cache. Every call passes through the client's hooks.
//
// The shared pieces that many scripts are assembled from (bit operations, the key hash in two
// 32-bit halves, the protobuf reader and writer, the record schemas) are in pieces.h; a script
// made of pieces is their join with one line feed between them.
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

  const std::string& Text() const { return text_; }
  const std::string& Hash() const { return sha_; }

  // Runs the script; the command holds the reply or the error.
  redis::Cmd Run(const redisutil::Context& ctx, redisutil::Client& client,
                 const std::vector<std::string>& keys, const std::vector<std::string>& args) const;

 private:
  std::string text_;
  std::string sha_;
};

// The 40 lower-case hex digits of the SHA-1 of a text.
std::string Sha1Hex(std::string_view text);

}  // namespace zolvex::lua

#include "service/util/lua/script.h"

#include <openssl/sha.h>

namespace zolvex::lua {

std::string Sha1Hex(std::string_view text) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Script::Script(std::string text) : text_(std::move(text)), sha_(Sha1Hex(text_)) {}

Script Script::Join(std::initializer_list<std::string_view> pieces) {
  std::string text;
  bool first = true;
  for (std::string_view p : pieces) {
    if (!first) text.push_back('\n');
    first = false;
    text.append(p);
  }
  return Script(std::move(text));
}

redis::Cmd Script::Run(const redisutil::Context& ctx, redisutil::Client& client,
                       const std::vector<std::string>& keys,
                       const std::vector<std::string>& args) const {
  auto build = [&](std::string_view verb, const std::string& body) {
    std::vector<std::string> argv;
    argv.reserve(3 + keys.size() + args.size());
    argv.emplace_back(verb);
    argv.push_back(body);
    argv.push_back(std::to_string(keys.size()));
    argv.insert(argv.end(), keys.begin(), keys.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  redis::Cmd cmd = client.Do(ctx, build("EVALSHA", sha_));
  if (cmd.Err() && redis::IsRedisError(*cmd.Err()) &&
      cmd.Err()->ToString().rfind("NOSCRIPT", 0) == 0) {
    cmd = client.Do(ctx, build("EVAL", text_));
  }
  return cmd;
}

}  // namespace zolvex::lua

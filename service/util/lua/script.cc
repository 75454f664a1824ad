/*
 * Builds script texts, hashes them and runs them by digest. Join simply concatenates, while Link
 * splits library pieces into top-level statements, keeps those whose names the body reaches, and
 * adds the body last. Both end in the constructor, which computes the digest once. Running sends
 * that digest and falls back to the full text when Lost recognises the server's answer.
 */
#include "service/util/lua/script.h"

#include <openssl/sha.h>

#include <set>
#include <vector>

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

// The digest is taken from text_ because text has been moved from by then. This relies on text_
// being declared before sha_ in the class, since members are initialised in declaration order.
Script::Script(std::string text) : text_(std::move(text)), sha_(Sha1Hex(text_)) {}

Script Script::Join(std::initializer_list<std::string_view> pieces) {
  std::string text;
  // A flag rather than a test for empty text, so that an empty first piece still gets its line
  // feed.
  bool first = true;
  for (std::string_view p : pieces) {
    if (!first) text.push_back('\n');
    first = false;
    text.append(p);
  }
  return Script(std::move(text));
}

namespace {

bool IdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IdentChar(char c) { return IdentStart(c) || (c >= '0' && c <= '9'); }

// Every identifier-like word of a text, comments and strings included.
void Words(std::string_view text, std::set<std::string_view>* out) {
  size_t i = 0;
  while (i < text.size()) {
    // A letter that follows a digit does not start a word, so 0x1f yields nothing.
    if (!IdentStart(text[i]) || (i > 0 && IdentChar(text[i - 1]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && IdentChar(text[j])) ++j;
    // The set holds views into the text, so the pieces must outlive it.
    out->insert(text.substr(i, j - i));
    i = j;
  }
}

std::string_view Ident(std::string_view s) {
  size_t j = 0;
  while (j < s.size() && IdentChar(s[j])) ++j;
  return s.substr(0, j);
}

struct Statement {
  std::string_view text;
  std::vector<std::string_view> defines;
};

// The names a statement's first line (after its comment lines) defines.
std::vector<std::string_view> Defines(std::string_view line) {
  std::vector<std::string_view> out;
  auto eat = [&](std::string_view word) {
    if (line.substr(0, word.size()) != word) return false;
    line.remove_prefix(word.size());
    return true;
  };
  // Ident stops at the dot, so "function bit.band(a, b)" defines bit and is kept whenever bit is.
  if (eat("local function ") || eat("function ")) {
    if (auto n = Ident(line); !n.empty()) out.push_back(n);
    return out;
  }
  if (eat("local ")) {
    for (;;) {
      std::string_view n = Ident(line);
      if (n.empty()) break;
      out.push_back(n);
      line.remove_prefix(n.size());
      if (!eat(", ")) break;
    }
    return out;
  }
  // Gives a forward-declared local and its later assignment the same name, so that both are kept
  // together.
  if (std::string_view n = Ident(line); !n.empty() && line.substr(n.size(), 3) == " = ") {
    out.push_back(n);
  }
  return out;
}

bool StartsStatement(std::string_view line) {
  if (line.empty() || line[0] == ' ' || line[0] == '\t') return false;
  // These are compared as prefixes, so no top-level name in a library piece may begin with one of
  // them; its line would be joined to the statement above.
  for (std::string_view w : {"end", "}", ")", "else", "until"}) {
    if (line.substr(0, w.size()) == w) return false;
  }
  return true;
}

void Split(std::string_view piece, std::vector<Statement>* out) {
  size_t start = 0;
  // True while the open statement has only comment lines, so that the code line after them joins
  // it and the comment travels with its definition.
  bool only_comments = false;
  bool open = false;
  size_t pos = 0;
  auto close = [&](size_t end) {
    if (!open) return;
    std::string_view text = piece.substr(start, end - start);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    Statement st{text, {}};
    size_t at = 0;
    while (at < text.size()) {
      size_t nl = text.find('\n', at);
      std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
      if (line.substr(0, 2) != "--") {
        st.defines = Defines(line);
        break;
      }
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
    out->push_back(st);
    open = false;
  };
  while (pos < piece.size()) {
    size_t nl = piece.find('\n', pos);
    size_t end = nl == std::string_view::npos ? piece.size() : nl + 1;
    std::string_view line = piece.substr(pos, end - pos);
    const bool comment = line.substr(0, 2) == "--";
    if (StartsStatement(line) && !(open && only_comments)) {
      close(pos);
      start = pos;
      open = true;
      only_comments = comment;
    } else if (open && only_comments && !comment && StartsStatement(line)) {
      only_comments = false;
    } else if (!open) {
      start = pos;
      open = true;
      only_comments = false;
    }
    pos = end;
  }
  close(piece.size());
}

}  // namespace

Script Script::Link(std::string_view header, const std::vector<std::string_view>& library,
                    std::initializer_list<std::string_view> body) {
  std::vector<Statement> statements;
  for (std::string_view piece : library) Split(piece, &statements);
  std::set<std::string_view> reached;
  for (std::string_view piece : body) Words(piece, &reached);
  std::vector<bool> kept(statements.size(), false);
  // Passes repeat until one adds nothing, because a kept statement can reach an earlier one. A
  // body that mentions bit first keeps "local bit = {}" and its functions; their text mentions
  // bit32, so the next pass keeps "local bit32 = bit".
  for (bool grew = true; grew;) {
    grew = false;
    for (size_t i = 0; i < statements.size(); ++i) {
      if (kept[i]) continue;
      for (std::string_view name : statements[i].defines) {
        if (reached.count(name) > 0) {
          kept[i] = true;
          break;
        }
      }
      if (kept[i]) {
        Words(statements[i].text, &reached);
        grew = true;
      }
    }
  }
  std::string text;
  auto add = [&](std::string_view part) {
    if (!text.empty()) text.push_back('\n');
    text.append(part);
  };
  if (!header.empty()) add(header);
  // Library order is preserved, whatever order the statements were reached in, because a Lua local
  // must be defined above its use.
  for (size_t i = 0; i < statements.size(); ++i) {
    if (kept[i]) add(statements[i].text);
  }
  for (std::string_view piece : body) add(piece);
  return Script(std::move(text));
}

redis::Cmd Script::Run(const redisutil::Context& ctx, redisutil::Client& client,
                       const std::vector<std::string>& keys,
                       const std::vector<std::string>& args) const {
  // The server divides the values into KEYS and ARGV by this count, so keys must be appended
  // before args.
  std::vector<std::string> argv = Command(keys.size());
  argv.reserve(argv.size() + keys.size() + args.size());
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(ctx, client, std::move(argv));
}

std::vector<std::string> Script::Command(size_t keys) const {
  return {"EVALSHA", sha_, std::to_string(keys)};
}

// Only an error that begins with NOSCRIPT counts. In that case nothing was executed, so sending
// the script again cannot apply it twice.
bool Script::Lost(const redis::Cmd& cmd) {
  return cmd.Err() && redis::IsRedisError(*cmd.Err()) &&
         cmd.Err()->ToString().rfind("NOSCRIPT", 0) == 0;
}

redis::Cmd Script::Run(const redisutil::Context& ctx, redisutil::Client& client,
                       std::vector<std::string> command) const {
  redis::Cmd cmd = client.Do(ctx, std::move(command));
  if (Lost(cmd)) {
    // The command was moved into the first call, so its arguments are taken back from the result.
    std::vector<std::string> again = cmd.TakeArgs();
    // A caller may pass its own command line; the first two words are replaced only when it has
    // the EVALSHA shape. Otherwise the first error is returned.
    if (again.size() >= 3 && again[0] == "EVALSHA") {
      again[0] = "EVAL";
      again[1] = text_;
      cmd = client.Do(ctx, std::move(again));
    }
  }
  return cmd;
}

}  // namespace zolvex::lua

// The header-line parser.
#include "kv/scripting/shebang.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "base/utf8.h"

namespace kv::scripting {

const base::Error ErrNoShebang("ERR shebang must start with '#!'");
const base::Error ErrMissingLibraryName("ERR shebang must contain engine and library name");

namespace {
// Kept as text because Parse builds a fresh Error from it, so callers get no named constant to
// compare with.
constexpr std::string_view kNoNewline = "ERR shebang must end with newline";
constexpr std::string_view kScriptNameKey = "script_name=";
constexpr std::string_view kNameKey = "name=";
constexpr std::string_view kFlagsKey = "flags=";

// Used around the header line, not inside it: Parse skips these four characters before "#!" and
// again before the body. Words within the header are split by the wider set in spaceLen.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Length of the Unicode white-space character at s[i] (UTF-8), 0 when there is none.
size_t spaceLen(std::string_view s, size_t i) {
  // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char and match none
  // of the constants below.
  unsigned char c = s[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Reads past the end give 0, which matches no continuation byte, so a sequence cut off at the
  // end of s is not taken for white space.
  auto at = [&](size_t k) -> unsigned char { return i + k < s.size() ? s[i + k] : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;
  return 0;
}

// The results are views into line, so they last only as long as the text given to Parse. Quotes do
// not hold a word together: name="a b" yields two words, and Parse then rejects the second as
// unknown metadata.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    size_t n = spaceLen(line, i);
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(line.substr(start));
  return out;
}

// Removes one matching pair only. A lone quote or a mixed pair such as 'x" stays, and the size
// test keeps a single quote character from counting as both ends.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 &&
      ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\''))) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

// Whether the last character of s is a complete, valid UTF-8 sequence.
bool lastRuneValid(std::string_view s) {
  // s must not be empty, since n - 1 would wrap. The walk back over continuation bytes covers at
  // most four bytes, the longest UTF-8 sequence.
  size_t n = s.size();
  size_t start = n - 1;
  size_t lim = n >= 4 ? n - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  char32_t cp;
  return base::DecodeUtf8(s, start, &cp) == n - start;
}
}  // namespace

bool Shebang::HasFlag(std::string_view f) const {
  return std::find(Flags.begin(), Flags.end(), f) != Flags.end();
}

std::string truncateName(std::string_view name) {
  if (name.size() <= kMaxScriptNameLen) return std::string(name);
  // Bytes are dropped from the end until the last character is whole. With 99 ASCII bytes followed
  // by a two-byte character, the cut at 100 leaves half of it, so the result has 99 bytes.
  std::string_view p = name.substr(0, kMaxScriptNameLen);
  while (!p.empty() && !lastRuneValid(p)) p.remove_suffix(1);
  return std::string(p);
}

base::Result<Shebang> Parse(std::string_view text) {
  size_t skip = 0;
  while (skip < text.size() && blank(text[skip])) ++skip;
  std::string_view code = text.substr(skip);
  if (code.size() < 3 || code[0] != '#' || code[1] != '!') return ErrNoShebang;
  size_t nl = code.find('\n');
  if (nl == std::string_view::npos) return base::Error(std::string(kNoNewline));
  // The newline is excluded; a '\r' before it stays but is white space to fields.
  std::string_view line = code.substr(2, nl - 2);
  size_t body = nl + 1;
  while (body < code.size() && blank(code[body])) ++body;

  Shebang sb;
  sb.Code = std::string(code);
  // An offset into Code, not into text, whose leading blanks are gone. For "#!lua name=x\n\nreturn
  // 1" the newline is at 12, the blank line is skipped and the body starts at 14.
  sb.codeIndex = body;
  std::vector<std::string_view> words = fields(line);
  // A bare "#!" line is no error here; ParseLibrary turns the empty Engine into one.
  if (words.empty()) return sb;
  // The first word is the engine whatever it looks like, so "#!name=x" sets no Library. Only the
  // engine is lowercased; keys, names and flags keep their case.
  sb.Engine = absl::AsciiStrToLower(std::string(words[0]));
  bool have_flags = false;
  for (size_t i = 1; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (w.size() >= kScriptNameKey.size() && w.substr(0, kScriptNameKey.size()) == kScriptNameKey) {
      if (!sb.ScriptName.empty()) {
        return base::Error(
            "ERR Invalid metadata value, script_name argument was given multiple times");
      }
      // Quotes go first so that they do not use up the length limit. Library below is not
      // shortened.
      sb.ScriptName = truncateName(unquote(w.substr(kScriptNameKey.size())));
    } else if (w.size() >= kNameKey.size() && w.substr(0, kNameKey.size()) == kNameKey) {
      if (!sb.Library.empty()) {
        return base::Error("ERR Invalid metadata value, name argument was given multiple times");
      }
      sb.Library = unquote(w.substr(kNameKey.size()));
    } else if (w.size() >= kFlagsKey.size() && w.substr(0, kFlagsKey.size()) == kFlagsKey) {
      if (have_flags) {
        return base::Error("ERR Invalid metadata value, flags argument was given multiple times");
      }
      have_flags = true;
      std::string_view v = w.substr(kFlagsKey.size());
      std::vector<std::string> items;
      size_t from = 0;
      // Splits on each comma and keeps empty pieces: "a,,b" gives three flags and an empty value
      // gives one empty flag, all counted against the limit.
      while (true) {
        size_t comma = v.find(',', from);
        items.emplace_back(v.substr(from, comma == std::string_view::npos ? v.npos : comma - from));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
      if (items.size() > kMaxFlags) {
        return base::Error(
            absl::StrCat("ERR Invalid metadata value, at most ", kMaxFlags, " flags are allowed"));
      }
      for (const std::string& f : items) {
        if (f.size() > kMaxFlagLen) {
          return base::Error(absl::StrCat("ERR Invalid metadata value, flag cannot be longer than ",
                                          kMaxFlagLen, " bytes"));
        }
      }
      sb.Flags = std::move(items);
    } else {
      return base::Error("ERR Unknown metadata value: " + std::string(w));
    }
  }
  return sb;
}

base::Result<Shebang> ParseLibrary(std::string_view text) {
  auto sb = Parse(text);
  if (!sb.ok()) return sb;
  // An empty value such as name="" counts as missing too.
  if (sb->Engine.empty() || sb->Library.empty()) return ErrMissingLibraryName;
  return sb;
}

}  // namespace kv::scripting

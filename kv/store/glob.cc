#include "kv/store/glob.h"

#include <cctype>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "kv/util/glob.h"

namespace kv::store {

namespace {

constexpr std::string_view kInvalidGlob = "invalid glob pattern";
// What a byte that is not valid UTF-8 reads as, for "?" and classes.
constexpr uint32_t kReplacement = 0xFFFD;

struct Rune {
  uint32_t cp;
  size_t len;
  bool valid;
};

// The UTF-8 character at s[i] (i < s.size()); a byte that does not start a valid sequence is a
// character of its own.
Rune Decode(std::string_view s, size_t i) {
  char32_t cp;
  const size_t len = base::DecodeUtf8(s, i, &cp);
  if (len == 0) return {kReplacement, 1, false};
  return {static_cast<uint32_t>(cp), len, true};
}

struct Class {
  bool negated = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  bool Has(uint32_t cp) const {
    bool in = false;
    for (const auto& [lo, hi] : ranges) in = in || (cp >= lo && cp <= hi);
    return in != negated;
  }
};

struct Token {
  enum class Kind : uint8_t { kLiteral, kOne, kStar, kClass };
  Kind kind;
  std::string literal;
  Class cls;
};
using Program = std::vector<Token>;

enum class Outcome {
  kOk,
  kUntranslatable,  // matches only the glob's own text
  kInvalid,         // a class that does not compile
  // A class member this matcher leaves to the regular-expression engine (a Perl or POSIX class
  // such as "\d" or "[:alpha:]", "\" before a letter, a class of only "^", bytes that are not
  // UTF-8): the glob is matched by the shared translation.
  kRegexOnly,
};

// A class body as the glob writes it (between "[" and its "]", escapes kept; never empty, never
// ending in a lone backslash).
Outcome ParseClass(std::string_view body, Class* out) {
  size_t i = 0;
  if (body[0] == '^') {
    out->negated = true;
    i = 1;
  }
  if (i == body.size()) return Outcome::kRegexOnly;
  auto read = [&](uint32_t* cp) {
    if (body[i] == '\\') {
      const auto e = static_cast<unsigned char>(body[i + 1]);
      if (e >= 0x80 || !std::ispunct(e) || e == '_') return false;
      *cp = e;
      i += 2;
      return true;
    }
    if (body[i] == '[' && i + 1 < body.size() && body[i + 1] == ':') return false;
    const Rune r = Decode(body, i);
    if (!r.valid) return false;
    *cp = r.cp;
    i += r.len;
    return true;
  };
  bool reversed = false;
  while (i < body.size()) {
    uint32_t lo = 0, hi = 0;
    if (!read(&lo)) return Outcome::kRegexOnly;
    hi = lo;
    // A "-" last in the class is itself a member.
    if (i + 1 < body.size() && body[i] == '-') {
      ++i;
      if (!read(&hi)) return Outcome::kRegexOnly;
      reversed = reversed || hi < lo;
    }
    out->ranges.emplace_back(lo, hi);
  }
  return reversed ? Outcome::kInvalid : Outcome::kOk;
}

Outcome Compile(std::string_view p, Program* prog) {
  bool invalid = false, regex_only = false;
  std::string lit;
  auto flush = [&] {
    if (lit.empty()) return;
    prog->push_back(Token{Token::Kind::kLiteral, std::move(lit), {}});
    lit.clear();
  };
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '*') {
      flush();
      if (prog->empty() || prog->back().kind != Token::Kind::kStar) {
        prog->push_back(Token{Token::Kind::kStar, {}, {}});
      }
    } else if (c == '?') {
      flush();
      prog->push_back(Token{Token::Kind::kOne, {}, {}});
    } else if (c == '[') {
      // The class ends at the next "]" that no backslash escapes, or at the end of the glob.
      size_t j = i + 1;
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') {
          if (j + 1 >= p.size()) return Outcome::kUntranslatable;
          j += 2;
        } else {
          ++j;
        }
      }
      const std::string_view body = p.substr(i + 1, j - i - 1);
      if (body.empty()) return Outcome::kUntranslatable;
      flush();
      Token t{Token::Kind::kClass, {}, {}};
      const Outcome o = ParseClass(body, &t.cls);
      invalid = invalid || o == Outcome::kInvalid;
      regex_only = regex_only || o == Outcome::kRegexOnly;
      prog->push_back(std::move(t));
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return Outcome::kUntranslatable;
      lit += p[++i];
    } else {
      lit += c;
    }
  }
  flush();
  if (regex_only) return Outcome::kRegexOnly;
  return invalid ? Outcome::kInvalid : Outcome::kOk;
}

// Tokens match at character boundaries: "*" gives back one character at a time, so a character
// is never split between a star and a "?" or class after it.
bool Run(const Program& prog, std::string_view s) {
  constexpr size_t kNone = static_cast<size_t>(-1);
  const size_t n = s.size();
  size_t ti = 0, si = 0, star_t = kNone, star_s = 0;
  while (true) {
    if (ti < prog.size()) {
      const Token& t = prog[ti];
      switch (t.kind) {
        case Token::Kind::kStar:
          if (ti + 1 == prog.size()) return true;
          star_t = ti++;
          star_s = si;
          continue;
        case Token::Kind::kLiteral:
          if (s.substr(si).starts_with(t.literal)) {
            si += t.literal.size();
            ++ti;
            continue;
          }
          break;
        case Token::Kind::kOne:
          if (si < n) {
            si += Decode(s, si).len;
            ++ti;
            continue;
          }
          break;
        case Token::Kind::kClass:
          if (si < n) {
            const Rune r = Decode(s, si);
            if (t.cls.Has(r.cp)) {
              si += r.len;
              ++ti;
              continue;
            }
          }
          break;
      }
    } else if (si == n) {
      return true;
    }
    if (star_t == kNone || star_s >= n) return false;
    star_s += Decode(s, star_s).len;
    si = star_s;
    ti = star_t + 1;
  }
}

using Predicate = std::function<bool(std::string_view)>;

}  // namespace

base::Result<Predicate> CompileGlob(std::string_view pattern) {
  if (pattern.empty() || pattern == "*") {
    return Predicate([](std::string_view) { return true; });
  }
  auto prog = std::make_shared<Program>();
  switch (Compile(pattern, prog.get())) {
    case Outcome::kUntranslatable:
      return Predicate([text = std::string(pattern)](std::string_view s) { return s == text; });
    case Outcome::kInvalid:
      return base::Error(std::string(kInvalidGlob));
    case Outcome::kRegexOnly: {
      std::optional<base::Error> err;
      Predicate pred = util::GlobToPredicate(pattern, &err);
      if (err) return base::Error(std::string(kInvalidGlob));
      return pred;
    }
    case Outcome::kOk:
      break;
  }
  // Exact keys and prefix walks are the common patterns: no token loop for them.
  const Program& p = *prog;
  if (p.size() == 1 && p[0].kind == Token::Kind::kLiteral) {
    return Predicate([text = p[0].literal](std::string_view s) { return s == text; });
  }
  if (p.size() == 2 && p[0].kind == Token::Kind::kLiteral && p[1].kind == Token::Kind::kStar) {
    return Predicate([prefix = p[0].literal](std::string_view s) { return s.starts_with(prefix); });
  }
  return Predicate([prog = std::shared_ptr<const Program>(std::move(prog))](std::string_view s) {
    return Run(*prog, s);
  });
}

std::string GlobLiteralPrefix(std::string_view pattern) {
  Program prog;
  if (Compile(pattern, &prog) == Outcome::kUntranslatable) return std::string(pattern);
  if (prog.empty() || prog[0].kind != Token::Kind::kLiteral) return std::string();
  return prog[0].literal;
}

bool GlobMatch(std::string_view p, std::string_view s) {
  auto pred = CompileGlob(p);
  return pred.ok() && (*pred)(s);
}

}  // namespace kv::store
